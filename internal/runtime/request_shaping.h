// Request shaping: the two bounding steps that turn the (compacted) stored
// history into the message list of one model request. Both return new lists
// and never modify the messages they are given, so the session and the
// turn's own records keep every text in full, as the notes placed into the
// request say. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/conversation.h"

namespace velmar::runtime {

// Characters (code points) kept of one text block or tool-result content.
inline constexpr int64_t DefaultRequestBlockCharLimit = 64000;
// Tool results of earlier turns longer than this are replaced by an excerpt.
inline constexpr int64_t DefaultToolResultSummaryCharThreshold = 8000;

inline constexpr std::string_view kRequestTruncationNote =
    "[content truncated for request budget; full text remains in session history]";

// Every text block and tool-result content longer than limit characters is
// cut to limit characters plus a line with the truncation note. A limit of 0
// or less copies the list uncut.
std::vector<Message> CapMessageBlockText(const std::vector<Message>& messages, int64_t limit);

// Tool results before the last protected_tail messages whose content is
// longer than threshold characters (0 or less: 8000) are replaced by a head
// and tail excerpt.
std::vector<Message> SummarizeHistoricalToolResultsForRequest(const std::vector<Message>& messages,
                                                              int64_t protected_tail, int64_t threshold);

// The same two steps for one message: the shortened message, or nothing when
// the step leaves it as it is.
std::optional<Message> CapMessageForRequest(const Message& message, int64_t limit);
std::optional<Message> SummarizeToolResultsForRequest(const Message& message, int64_t threshold);

struct ToolResultExcerpt {
  std::string text;
  bool replaced = false;
};
// The excerpt of one tool-result content, or the content itself when it is
// not longer than the threshold.
ToolResultExcerpt SummarizeToolResultForRequest(std::string_view tool_use_id, std::string_view content,
                                                int64_t threshold);
// One text cut to max_chars characters with the truncation note, or itself.
std::string CapTextForRequest(std::string_view text, int64_t max_chars);

}  // namespace velmar::runtime
