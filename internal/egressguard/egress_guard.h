// The egress guard: every text of an outgoing model request is scanned for
// secrets and personal data, each finding is replaced by a placeholder
// naming its category and a fingerprint, and the policy mode decides whether
// the request may leave. GuardProvider puts the guard in front of any
// Provider so that every Chat call is checked, reported and possibly refused.
//
// Guard holds no mutable state. The guarded provider keeps, behind one mutex,
// what it found in the messages and texts of recent requests (a conversation
// is sent again and again with a little more at its end), so only what it has
// not seen is scanned; the request it sends and its report are those of a
// check of the whole request. Any number of threads may call both at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "egressguard/egress_report.h"
#include "runtime/provider.h"

namespace velmar::egressguard {

struct CheckedChatRequest {
  runtime::ChatRequest request;  // with every checked text masked
  EgressReport report;
};

struct CheckedTextBundle {
  EgressTextBundle bundle;  // masked texts under the same paths
  EgressReport report;
};

// The checks a guarded provider (and the coding-agent runner) relies on.
class EgressGuard {
 public:
  virtual ~EgressGuard() = default;
  virtual base::Result<CheckedChatRequest> CheckChatRequest(const base::Context& ctx, const runtime::ChatRequest& req,
                                                            const EgressMeta& meta) const = 0;
  // Does not call meta.report: the caller reports.
  virtual base::Result<CheckedTextBundle> CheckTextBundle(const base::Context& ctx, const EgressTextBundle& bundle,
                                                          const EgressMeta& meta) const = 0;
};

class Guard;
using GuardOption = std::function<void(Guard&)>;

// The guard for chat requests and text bundles. It never fails on its input.
class Guard final : public EgressGuard {
 public:
  // Mode "balanced", then each option in order, then normalised again.
  static std::shared_ptr<Guard> New(const std::vector<GuardOption>& options = {});

  const std::string& policy_mode() const { return mode_; }

  // Field paths: "system" (always), message.I.content.J.{text,tool_input,
  // tool_result} and tool.K.{name,description,input_schema}. Tool inputs and
  // input schemas stay valid JSON.
  base::Result<CheckedChatRequest> CheckChatRequest(const base::Context& ctx, const runtime::ChatRequest& req,
                                                    const EgressMeta& meta) const override;
  base::Result<CheckedTextBundle> CheckTextBundle(const base::Context& ctx, const EgressTextBundle& bundle,
                                                  const EgressMeta& meta) const override;

 private:
  friend GuardOption WithPolicyMode(std::string_view mode);
  Guard() = default;
  std::string mode_{kModeBalanced};
};

// Sets the mode: "dev", "balanced", "review" or "strict" exactly; any other
// text (other case included) gives "balanced".
GuardOption WithPolicyMode(std::string_view mode);

// Wraps base so that every Chat is checked with meta, reported to
// meta.report (for every call, "allow" included) and, on "block", refused
// with kErrEgressBlocked without calling base. A request's on_rewritten is
// called with the masked request (and the guard's masking of one text) just
// before base is, and not passed on. With meta.report_audited_only, a call
// with nothing to audit (decision "allow", no findings) is not reported.
// The request hash is computed only for a report that is delivered. Returns base itself when base or guard is absent. An
// empty destination provider becomes base->Name().
std::shared_ptr<runtime::Provider> GuardProvider(std::shared_ptr<runtime::Provider> base,
                                                 std::shared_ptr<const EgressGuard> guard, EgressMeta meta);

}  // namespace velmar::egressguard
