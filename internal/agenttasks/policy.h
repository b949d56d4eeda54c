// Agent-task policies: for each task type (scout, pr, research) the
// defaults a new task gets and the checks that decide whether it may be
// created and started. The store enforces the lifecycle; a policy only
// knows what its type allows.
//
// Policies and the registry hold no mutable state: after construction any
// thread may call them.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "store/agent_task_store.h"

namespace velmar::agenttasks {

inline constexpr std::string_view kTaskTypeScout = "scout";
inline constexpr std::string_view kTaskTypePR = "pr";
inline constexpr std::string_view kTaskTypeResearch = "research";

inline constexpr std::string_view kModeReadOnly = "read_only";
inline constexpr std::string_view kModeWrite = "write";

inline constexpr int64_t kScoutDefaultTimeoutSeconds = 900;
inline constexpr int64_t kScoutMinTimeoutSeconds = 60;
inline constexpr int64_t kScoutMaxTimeoutSeconds = 3600;
inline constexpr size_t kDedupeKeyMaxBytes = 96;

class Policy {
 public:
  virtual ~Policy() = default;
  // Fills the type's defaults, then validates; the error is the refusal.
  virtual base::Result<store::AgentTaskCreateOptions> NormalizeCreate(store::AgentTaskCreateOptions opts) const = 0;
  virtual std::string_view Type() const = 0;
  virtual base::Error ValidateCreate(const store::AgentTaskCreateOptions& opts) const = 0;
  virtual base::Error ValidateStart(const store::AgentTask& task) const = 0;
};

// A bounded read-only look at a topic that may end in scout issues.
class ScoutPolicy final : public Policy {
 public:
  base::Result<store::AgentTaskCreateOptions> NormalizeCreate(store::AgentTaskCreateOptions opts) const override;
  std::string_view Type() const override { return kTaskTypeScout; }
  base::Error ValidateCreate(const store::AgentTaskCreateOptions& opts) const override;
  base::Error ValidateStart(const store::AgentTask& task) const override;
};

// A task linked to a worker PR task; it never starts on its own.
class PRPolicy final : public Policy {
 public:
  base::Result<store::AgentTaskCreateOptions> NormalizeCreate(store::AgentTaskCreateOptions opts) const override;
  std::string_view Type() const override { return kTaskTypePR; }
  base::Error ValidateCreate(const store::AgentTaskCreateOptions& opts) const override;
  base::Error ValidateStart(const store::AgentTask& task) const override;
};

// A parent that groups scout tasks; its children run, it never does.
class ResearchPolicy final : public Policy {
 public:
  base::Result<store::AgentTaskCreateOptions> NormalizeCreate(store::AgentTaskCreateOptions opts) const override;
  std::string_view Type() const override { return kTaskTypeResearch; }
  base::Error ValidateCreate(const store::AgentTaskCreateOptions& opts) const override;
  base::Error ValidateStart(const store::AgentTask& task) const override;
};

// The policies by exact type text.
class Registry {
 public:
  void Register(std::shared_ptr<const Policy> policy);
  // Null for an unknown type.
  const Policy* Lookup(std::string_view type) const;
  // The type's NormalizeCreate; an unknown type is refused.
  base::Result<store::AgentTaskCreateOptions> NormalizeCreate(store::AgentTaskCreateOptions opts) const;
  base::Error ValidateStart(const store::AgentTask& task) const;

 private:
  std::map<std::string, std::shared_ptr<const Policy>, std::less<>> policies_;
};

// scout, pr and research.
Registry NewDefaultPolicyRegistry();
// The registry every caller shares (built once, read-only).
const Registry& DefaultPolicyRegistry();

// Trimmed, lower-cased, every run of characters other than a-z 0-9 . _ : -
// one "-", "-" trimmed from both ends, at most 96 bytes.
std::string NormalizeDedupeKey(std::string_view text);

}  // namespace velmar::agenttasks
