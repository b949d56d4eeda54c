/*
 * Shortens over-long text blocks and tool results for a model request, either by cutting them with
 * a note or by replacing them with a head and tail excerpt. Both steps go through ReshapedMessage,
 * which builds a new message only when a block changes; the list functions copy the original
 * otherwise. Lengths are counted in code points, not bytes. When a list is first capped and then
 * excerpted, the excerpt sees the capped text, including its note.
 */
#include "runtime/request_shaping.h"

#include <algorithm>
#include <optional>

#include "base/utf8.h"

namespace velmar::runtime {

namespace {

// Head and tail together make 7000 characters, and they apply only to thresholds above 7000, so
// the two parts cannot overlap.
constexpr int64_t kToolResultSummaryHeadChars = 5200;
constexpr int64_t kToolResultSummaryTailChars = 1800;
// Above this threshold the excerpt shows head and tail of fixed size.
constexpr int64_t kFixedExcerptThreshold = 7000;

// More than n characters, walking at most n+1 of them.
bool LongerThan(std::string_view s, size_t n) { return s.size() > n && base::RuneOffset(s, n) < s.size(); }

// m with its blocks passed through reshape(block) -> optional new text for
// the block's Text (text blocks) or Content (tool results); nothing when no
// block changes. Long texts that are replaced are never copied first.
template <typename Reshape>
std::optional<Message> ReshapedMessage(const Message& m, Reshape&& reshape) {
  // Stays empty until the first block changes, so a message that needs no shortening costs no
  // copy.
  std::optional<Message> out;
  for (size_t j = 0; j < m.content.size(); ++j) {
    const ContentBlock& b = m.content[j];
    std::optional<std::string> replaced = reshape(b);
    if (!replaced) {
      if (out) out->content.push_back(b);
      continue;
    }
    // On the first change the blocks already passed are copied in: if block 2 is the first to
    // change, blocks 0 and 1 go in here. The message fields are listed one by one, so a field
    // added to Message must be added here too or shortened messages lose it.
    if (!out) {
      out.emplace();
      out->role = m.role;
      out->reasoning = m.reasoning;
      out->source = m.source;
      out->created_at = m.created_at;
      out->content.reserve(m.content.size());
      out->content.insert(out->content.end(), m.content.begin(), m.content.begin() + static_cast<std::ptrdiff_t>(j));
    }
    // Also filled field by field, to leave out the long text; a new ContentBlock field belongs
    // here as well.
    ContentBlock c;
    c.type = b.type;
    c.id = b.id;
    c.name = b.name;
    c.input = b.input;
    c.tool_use_id = b.tool_use_id;
    c.is_error = b.is_error;
    // For a type other than text the new string goes into content, so reshape may return one only
    // for text blocks and tool results.
    if (b.type == kBlockText) {
      c.text = std::move(*replaced);
      c.content = b.content;
    } else {
      c.text = b.text;
      c.content = std::move(*replaced);
    }
    out->content.push_back(std::move(c));
  }
  return out;
}

}  // namespace

std::string CapTextForRequest(std::string_view text, int64_t max_chars) {
  // Zero and negative limits are handled before the cast to an unsigned size.
  if (max_chars <= 0 || !LongerThan(text, static_cast<size_t>(max_chars))) return std::string(text);
  std::string out = base::TruncateRunes(text, static_cast<size_t>(max_chars));
  // The note comes on top of max_chars, so the result is longer than the limit. Capping it again
  // with the same limit cuts at the same place and gives the same text.
  out += '\n';
  out += kRequestTruncationNote;
  return out;
}

std::optional<Message> CapMessageForRequest(const Message& message, int64_t limit) {
  if (limit <= 0) return std::nullopt;
  auto max = static_cast<size_t>(limit);
  return ReshapedMessage(message, [&](const ContentBlock& b) -> std::optional<std::string> {
    // The length test belongs here although CapTextForRequest repeats it: returning a string for a
    // short block would count as a change and rebuild the message.
    if (b.type == kBlockText && LongerThan(b.text, max)) return CapTextForRequest(b.text, limit);
    if (b.type == kBlockToolResult && LongerThan(b.content, max)) return CapTextForRequest(b.content, limit);
    return std::nullopt;
  });
}

std::vector<Message> CapMessageBlockText(const std::vector<Message>& messages, int64_t limit) {
  if (limit <= 0) return messages;
  std::vector<Message> out;
  out.reserve(messages.size());
  for (const auto& m : messages) {
    std::optional<Message> capped = CapMessageForRequest(m, limit);
    out.push_back(capped ? std::move(*capped) : m);
  }
  return out;
}

ToolResultExcerpt SummarizeToolResultForRequest(std::string_view tool_use_id, std::string_view content,
                                                int64_t threshold) {
  if (threshold <= 0) threshold = DefaultToolResultSummaryCharThreshold;
  auto limit = static_cast<size_t>(threshold);
  // This test stops after limit + 1 characters, so the full count below is paid only for content
  // that will be replaced.
  if (!LongerThan(content, limit)) return {std::string(content), false};
  const size_t n = base::RuneCount(content);

  size_t head_budget = 0, tail_budget = 0;
  if (threshold > kFixedExcerptThreshold) {
    head_budget = kToolResultSummaryHeadChars;
    tail_budget = kToolResultSummaryTailChars;
  } else {
    // Integer division rounds the head down and the tail takes the rest, so both always add up to
    // the threshold: 100 gives 66 and 34, and 1 gives 0 and 1.
    head_budget = limit * 2 / 3;
    tail_budget = limit - head_budget;
  }
  size_t head = std::min(n, head_budget);
  size_t tail = std::min(n - head, tail_budget);

  std::string out = "[tool_result summarized for request budget]\n";
  if (!tool_use_id.empty()) {
    out += "tool_use_id: ";
    out += tool_use_id;
    out += '\n';
  }
  out += "original_chars: " + std::to_string(n) + "\n";
  out += "full_result: preserved in session history; this request view keeps only bounded excerpts.\n";
  out += "\n--- excerpt_start ---\n";
  out += base::TruncateRunes(content, head);
  out += '\n';
  if (tail > 0) {
    out += "--- excerpt_end ---\n";
    // Counts in characters and converts to a byte offset, so the tail starts on a character
    // boundary. With 14 characters and a tail of 4 it starts at character index 10.
    out += base::ToValidUTF8(content.substr(base::RuneOffset(content, n - tail)));
    out += '\n';
  }
  out += "[tool_result summary end]";
  return {std::move(out), true};
}

std::optional<Message> SummarizeToolResultsForRequest(const Message& message, int64_t threshold) {
  if (threshold <= 0) threshold = DefaultToolResultSummaryCharThreshold;
  auto limit = static_cast<size_t>(threshold);
  return ReshapedMessage(message, [&](const ContentBlock& b) -> std::optional<std::string> {
    // Uses the same limit as the call below, so the text returned there is an excerpt and not a
    // plain copy.
    if (b.type != kBlockToolResult || !LongerThan(b.content, limit)) return std::nullopt;
    return SummarizeToolResultForRequest(b.tool_use_id, b.content, threshold).text;
  });
}

std::vector<Message> SummarizeHistoricalToolResultsForRequest(const std::vector<Message>& messages,
                                                              int64_t protected_tail, int64_t threshold) {
  // Must come before the unsigned cast below, where -3 would turn into a huge number and protect
  // the whole list.
  if (protected_tail < 0) protected_tail = 0;
  // Avoids an unsigned subtraction below zero: of 4 messages a tail of 1 protects index 3 onwards,
  // and a tail of 100 protects all from index 0.
  size_t protected_start =
      static_cast<uint64_t>(protected_tail) >= messages.size() ? 0 : messages.size() - static_cast<size_t>(protected_tail);
  std::vector<Message> out;
  out.reserve(messages.size());
  for (size_t i = 0; i < messages.size(); ++i) {
    std::optional<Message> excerpted;
    if (i < protected_start) excerpted = SummarizeToolResultsForRequest(messages[i], threshold);
    out.push_back(excerpted ? std::move(*excerpted) : messages[i]);
  }
  return out;
}

}  // namespace velmar::runtime
