// TurnStore: the record of every finished agent turn (table turns): input,
// final output, tool calls, stop reason, tokens and context breakdown.
//
// Thread safety: stateless over the shared Store; any thread may call it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "store/store.h"

namespace velmar::store {

struct Turn {
  std::string id{};
  std::string workspace_id{};
  std::string agent_id{};
  std::string input{};
  std::string output{};
  std::string tool_calls{};  // JSON array text, "[]" when none
  std::string stop_reason{};
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  std::string context_breakdown{};  // JSON object text, "{}" when none
  int64_t created_at = 0;         // Unix nanoseconds
};

// The API form: the field names as keys (ID, WorkspaceID, ...), tool calls
// and breakdown as JSON strings holding their text.
std::string TurnJson(const Turn& turn);

struct TurnAppendOptions {
  std::string workspace_id{};
  std::string agent_id{};
  std::string input{};
  std::string output{};
  std::string tool_calls{};
  std::string stop_reason{};
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  std::string context_breakdown{};
  // When the turn ended (Unix nanoseconds); now when 0. Turns are persisted
  // in the background, so the time they are written in does not order them.
  int64_t created_at = 0;
};

struct TurnListOptions {
  std::string workspace_id{};
  std::string agent_id{};
  int limit = 0;       // 100 when 0 or less
  int64_t before = 0;  // only turns created before it; 0 unset
};

struct AgentUsage {
  std::string agent_id{};
  int64_t turn_count = 0;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
};

// The API form: AgentID, TurnCount, InputTokens, OutputTokens.
std::string AgentUsageJson(const AgentUsage& usage);

class TurnStore {
 public:
  explicit TurnStore(Store& s) : s_(s) {}

  Result<Turn> Append(const base::Context& ctx, TurnAppendOptions opts);
  // The agent's turns, newest first.
  Result<std::vector<Turn>> List(const base::Context& ctx, const TurnListOptions& opts);
  Result<int64_t> CountByAgent(const base::Context& ctx, const std::string& workspace_id,
                               const std::string& agent_id);
  // Every turn of the agent id, in every workspace; returns how many.
  Result<int64_t> DeleteByAgent(const base::Context& ctx, const std::string& agent_id);
  // Turn count and token sums per agent of the workspace, in no fixed order.
  Result<std::vector<AgentUsage>> AggregateByAgent(const base::Context& ctx, const std::string& workspace_id);

 private:
  Store& s_;
};

inline TurnStore NewTurnStore(Store& s) { return TurnStore(s); }

}  // namespace velmar::store
