// The brain-context block: knowledge pages ("brain pages") recalled for an
// agent's turn, as tagged text that the daemon puts into the turn's context
// after the working-state block. From the turn's input it derives a short
// query, reads the workspace's pages once, keeps those the agent may read
// (global pages and its own), fills five recall lists - related (ranked by
// the query), decisions, in-progress, user preferences, open questions -
// and writes them within a budget of about 10,000 bytes, each page at most
// once. It changes nothing in the store.
//
// No state between calls; each call works on its own copies of the pages,
// so calls for different agents may run at the same time.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace velmar::store {
class BrainPageStore;
}  // namespace velmar::store

namespace velmar::memory {

inline constexpr int kDefaultBrainContextLimit = 6;     // related pages when the caller gives 0 or less
inline constexpr size_t kMaxBrainContextChars = 10000;  // section budget (bytes) and final cut (characters)
inline constexpr size_t kMaxBrainBodyChars = 900;
inline constexpr size_t kMaxBrainTimelineChars = 500;
inline constexpr int kMaxBrainPagesRead = 10000;

// "<brain-context>" ... "</brain-context>", or "" when there is nothing to
// add (no store, no workspace, no readable page). limit is the size of the
// related list. A store failure is returned unchanged.
base::Result<std::string> RenderBrainContextForAgent(const base::Context& ctx, store::BrainPageStore* pages,
                                                     const std::string& workspace_id, const std::string& agent_id,
                                                     std::string_view input, int limit);

// At most four distinct words of the input: lower-cased, stripped of
// anything but letters and digits at both ends, two characters or more, no
// stop word; joined by one blank.
std::string BrainQueryFromInput(std::string_view input);

}  // namespace velmar::memory
