// A PushTrigger for tests: records every push with the context values that
// would go with the turn, and starts nothing. Safe for concurrent pushes.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "runtime/turn_context.h"
#include "tools/push_trigger.h"

namespace velmar::tools {

class RecordingPushTrigger : public PushTrigger {
 public:
  struct Push {
    std::string agent_id;
    std::string message;
    std::string expected_issue;  // runtime::ExpectedIssueFromContext
    std::string source;          // runtime::SourceFromContext
  };

  void FireTurn(const base::Context& ctx, const std::string& agent_id, const std::string& message) override {
    Push push{agent_id, message, runtime::ExpectedIssueFromContext(ctx), runtime::SourceFromContext(ctx)};
    std::lock_guard<std::mutex> lock(mu_);
    pushes_.push_back(std::move(push));
  }

  std::vector<Push> Pushes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return pushes_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Push> pushes_ VELMAR_GUARDED_BY(mu_);
};

}  // namespace velmar::tools
