/*
 * Turns the stored status row of one agent into a tagged text block. The row is read once, its
 * fields are trimmed, cut one by one and written in a fixed order, and the finished block is cut
 * once more as a whole.
 */
#include "memory/working_state_block.h"

#include <array>
#include <utility>

#include "base/format.h"
#include "base/utf8.h"
#include "memory/prompt_text.h"
#include "store/database.h"
#include "store/working_state_store.h"

namespace velmar::memory {

namespace {

constexpr size_t kMaxWorkingFieldChars = 700;

}  // namespace

base::Result<std::string> RenderWorkingStateForAgent(const base::Context& ctx, store::WorkingStateStore* states,
                                                     const std::string& workspace_id, const std::string& agent_id) {
  if (states == nullptr || workspace_id.empty() || agent_id.empty()) return std::string();
  base::Result<store::WorkingState> got = states->Get(ctx, workspace_id, agent_id);
  if (!got.ok()) {
    if (got.error().Is(store::kErrNoRows)) return std::string();
    return got.error();
  }
  const store::WorkingState& ws = *got;
  // The pointers refer to the row inside got, which stays alive until the function returns.
  const std::array<std::pair<std::string_view, const std::string*>, 5> fields = {{
      {"current_goal", &ws.current_goal},
      {"current_work", &ws.current_work},
      {"recent_decisions", &ws.recent_decisions},
      {"open_questions", &ws.open_questions},
      {"next_actions", &ws.next_actions},
  }};
  // Looked at before anything is written, so a row of blank fields gives "" and not an empty pair
  // of tags, even when it has an update time.
  bool any = false;
  for (const auto& [label, value] : fields) any = any || !base::TrimSpace(*value).empty();
  if (!any) return std::string();

  std::string out =
      "<working-state>\n"
      "Current operational state for this agent. Treat this as a concise status snapshot, not a new user request.\n";
  for (const auto& [label, value] : fields) {
    std::string_view trimmed = base::TrimSpace(*value);
    if (trimmed.empty()) continue;
    out += label;
    out += ": ";
    out += detail::CutRunesWithEllipsis(trimmed, kMaxWorkingFieldChars);
    out += "\n";
  }
  // The store keeps Unix nanoseconds; the block shows them in UTC.
  if (ws.updated_at != 0) out += "updated_at: " + base::FormatRFC3339(ws.updated_at, base::Zone::kUTC) + "\n";
  out += "</working-state>";
  // Five full fields alone exceed 3000 characters, so this cut can take effect and then removes
  // the closing tag; with its "..." the result has up to 3003 characters.
  return detail::CutRunesWithEllipsis(out, kMaxWorkingStateChars);
}

}  // namespace velmar::memory
