// Runtime: the native turn engine. It holds one conversation of one agent
// and runs one turn at a time: model call, the tool calls the model asks for
// (permission policy, hooks, tool), results back to the model, until the
// model answers without tools or the iteration limit is reached; a finished
// turn is appended to the session file.
//
// The runtime keeps the session's history between turns as shared messages
// (read again only when the session changed under it) and the request view
// built over it, so a turn costs what it sends and adds, not what the
// conversation holds.
//
// Thread-safety: RunTurn runs entirely in the caller's thread and must not
// run twice at once on one Runtime (the supervisor and the terminal loop
// serialise turns). Session() may be called from any thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/compaction_result.h"
#include "runtime/policy.h"
#include "runtime/request_view.h"
#include "runtime/session.h"
#include "runtime/provider.h"
#include "runtime/turn.h"

namespace velmar::runtime {

inline const base::ErrorKind kErrNoProvider{"runtime: no provider configured"};

// The corrective prompt, sent at most once per turn when the model answered
// with neither tool calls nor text; never stored in the session.
inline constexpr std::string_view kCorrectivePrompt = "방금 한 작업을 한국어 1-2 문장으로 요약해서 사용자에게 보고해.";

struct EngineOptions {
  std::string model{};
  int64_t max_iterations = 0;  // 0 becomes 100
  std::string system_prompt{};
  std::function<std::string()> system_prompt_func{};
  int64_t max_tokens = 0;  // 0 becomes 4096
  std::optional<runtime::Policy> policy{};
  std::shared_ptr<HookRunner> hooks{};
  bool tool_retry_enabled = false;
  CompactionConfig context_compaction{};
  std::function<base::Result<std::string>(const base::Context&, const std::string&)> brain_context_func{};
};

class Runtime : public Runner {
 public:
  Runtime(std::shared_ptr<Provider> provider, std::vector<std::shared_ptr<Tool>> tools,
          std::shared_ptr<runtime::Session> session, EngineOptions options);

  base::Result<TurnSummary> RunTurn(const base::Context& ctx, const std::string& input) override;
  std::shared_ptr<runtime::Session> Session() override { return session_; }
  void ReleaseMemory() override;

  const EngineOptions& options() const { return options_; }
  const std::vector<std::shared_ptr<Tool>>& tools() const { return tools_; }
  const std::shared_ptr<Provider>& provider() const { return provider_; }

 private:
  // Brings history_ up to the session's history.
  void SyncHistory();
  // Appends the turn's pending messages to the session; history_ from
  // turn_start on becomes what the session stored.
  base::Error CommitTurn(const MessageList& pending, size_t turn_start, std::optional<size_t> nudge_at);
  // Takes a turn that is not committed out of history_ again.
  void AbandonTurn(size_t turn_start);
  ContentBlock RunTool(const base::Context& ctx, const ContentBlock& call, TurnSummary& summary);

  std::shared_ptr<Provider> provider_;
  std::vector<std::shared_ptr<Tool>> tools_;
  std::shared_ptr<runtime::Session> session_;
  EngineOptions options_;
  // The tools by name, sorted, one per name (the last of tools_ wins).
  std::vector<std::pair<std::string, Tool*>> by_name_;
  // The session's history as of history_revision_ (when history_loaded_),
  // followed during a turn by the turn's messages.
  MessageList history_;
  uint64_t history_revision_ = 0;
  bool history_loaded_ = false;
  // Made by the first request after a start or a ReleaseMemory: an idle
  // runtime holds none. Absent, it knows nothing, as after Reset.
  std::unique_ptr<RequestView> view_;
  RequestView& View();
};

std::shared_ptr<Runtime> New(std::shared_ptr<Provider> provider, std::vector<std::shared_ptr<Tool>> tools,
                             std::shared_ptr<runtime::Session> session, EngineOptions options);

// The per-request estimate of what is sent to the model.
ContextBreakdown BuildNativeContextBreakdown(const std::string& system_prompt, const std::string& brain_context,
                                             const MessageList& request_messages, const std::string& user_input);
std::map<std::string, int64_t> EstimateBrainSectionTokens(const std::string& brain_context);
// bytes/4+1, 0 for an empty text.
inline int64_t EstimateTokens(size_t bytes) { return bytes == 0 ? 0 : static_cast<int64_t>(bytes / 4 + 1); }

}  // namespace velmar::runtime
