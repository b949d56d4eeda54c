// Heuristic compaction: keeps a conversation history within a model's
// context without asking a model. When the history after an earlier summary
// holds more than the recent tail and its estimated size reaches the
// threshold, everything before the tail becomes one system message (the
// continuation message: preamble, rule-based summary, closing instruction);
// the tail follows verbatim. A later compaction replaces that message and
// keeps the earlier timeline, so at most one leads a history and it carries
// at most two generations of timeline lines.
//
// Pure functions over their arguments: the given list is never modified,
// and the result may share nothing mutable with it. Safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/compaction_result.h"
#include "runtime/conversation.h"

namespace velmar::runtime {

// Defaults, also the terminal's "/compact".
inline constexpr int64_t kDefaultCompactionPreserveRecent = 4;
inline constexpr int64_t kDefaultCompactionMaxEstimatedTokens = 10000;
// The turn engine's request view before every model call.
inline constexpr int64_t kTurnCompactionPreserveRecent = 64;
inline constexpr int64_t kTurnCompactionMaxEstimatedTokens = 120000;
// Coding-CLI hand-off.
inline constexpr int64_t kHandoffCompactionPreserveRecent = 8;
inline constexpr int64_t kHandoffCompactionMaxEstimatedTokens = 12000;

inline constexpr std::string_view kContinuationPreamble =
    "This session is being continued from a previous conversation that ran out of context. "
    "The summary below covers the earlier portion of the conversation.\n\n";
inline constexpr std::string_view kContinuationInstruction =
    "Continue the conversation from where it left off without asking the user any further questions. "
    "Resume directly — do not acknowledge the summary, do not recap what was happening, and do not preface "
    "with continuation text.";
inline constexpr std::string_view kPreservedVerbatimLine = "Recent messages are preserved verbatim.";

CompactionConfig DefaultHandoffCompactionConfig();

// Byte-based estimates (length / 4 + 1 per text, tool-use and tool-result
// block), never a tokenizer.
int64_t EstimateMessageTokens(const Message& message);
int64_t EstimateSessionTokens(const std::vector<Message>& messages);

// A system message whose first block is text beginning with the preamble.
bool IsContinuationMessage(const Message& message);

bool ShouldCompact(const std::vector<Message>& messages, CompactionConfig config);
CompactionResult Compact(const std::vector<Message>& messages, CompactionConfig config);

// What compaction learns from each message of one history that only grows
// at its end, so that compacting it again reads each removed message's
// texts once rather than every time (the key files are the one part of the
// summary that needs every byte); RequestView goes further for the turn
// engine and keeps the whole summary. Entries are
// kept by position and checked against each message's block types, sizes
// and sampled bytes; a caller whose history is replaced or edited, not just
// appended to, calls Reset. Results are identical to the uncached Compact.
// Not thread-safe: one cache per history, used by one thread at a time.
class CompactionCache {
 public:
  void Reset() { entries_.clear(); }

 private:
  friend CompactionResult Compact(const std::vector<Message>&, CompactionConfig, CompactionCache*);
  struct Entry {
    uint64_t fingerprint = 0;
    std::vector<std::string> key_files;
  };
  std::vector<Entry> entries_;
};

// Compact with a cache (nullptr: none).
CompactionResult Compact(const std::vector<Message>& messages, CompactionConfig config, CompactionCache* cache);

namespace detail {
inline bool StartsWithToolResult(const Message& m) {
  return !m.content.empty() && m.content[0].type == kBlockToolResult;
}
inline bool HasToolUse(const Message& m) {
  for (const auto& b : m.content) {
    if (b.type == kBlockToolUse) return true;
  }
  return false;
}
// The first preserved index: moved back so a preserved tool result keeps the
// assistant message that asked for it. Messages is any list with size() and
// operator[] (std::vector<Message>, MessageList).
template <typename Messages>
size_t AdjustKeepFromForToolPairsIn(const Messages& messages, size_t raw_keep_from, size_t prefix_len) {
  size_t k = raw_keep_from;
  while (k > prefix_len && k > 0 && k < messages.size()) {
    if (!StartsWithToolResult(messages[k])) break;
    --k;
    if (HasToolUse(messages[k])) break;
  }
  return k;
}
size_t AdjustKeepFromForToolPairs(const std::vector<Message>& messages, size_t raw_keep_from, size_t prefix_len);

// A message a conversation handed on may start with: a user message that
// is not a tool result.
inline bool OpensKeptTail(const Message& m) {
  return m.role == kRoleUser && !m.content.empty() && !StartsWithToolResult(m);
}

// The cut of a compaction, from the raw cut (PreserveRecent messages from
// the end) moved back so a preserved tool result keeps the assistant message
// that asked for it. tail_tokens(k) is the estimate of messages [k, end).
//
// With a bound on the kept tail (max_kept_tokens above 0: the turn engine's
// requests) that is the cut, so a long running turn loses its first rounds;
// and when the tail from there would reach the bound (a few huge tool
// results), the cut moves on to the first later message that does not begin
// with a tool result and leaves a tail below it, or to the last such message
// when none does. No tool pair is split either way.
//
// Without a bound (the terminal's /compact, the coding-CLI hand-off, whose
// tails are resumed as conversations) the cut is further moved onto a
// message that opens the kept tail (OpensKeptTail): the nearest before it
// (keeping more than asked), else the nearest after it (keeping less), else
// the first message after the prefix when it opens (nothing is removed);
// without any, the tool-pair index stays.
template <typename Messages, typename TailTokens>
size_t KeepFromIn(const Messages& messages, size_t raw_keep_from, size_t prefix_len, int64_t max_kept_tokens,
                  const TailTokens& tail_tokens) {
  const size_t k = AdjustKeepFromForToolPairsIn(messages, raw_keep_from, prefix_len);
  if (max_kept_tokens > 0) {
    if (k >= messages.size() || tail_tokens(k) < max_kept_tokens) return k;
    size_t last = k;
    for (size_t f = k + 1; f < messages.size(); ++f) {
      if (StartsWithToolResult(messages[f])) continue;
      if (tail_tokens(f) < max_kept_tokens) return f;
      last = f;
    }
    return last;
  }
  if (k >= messages.size() || OpensKeptTail(messages[k])) return k;
  for (size_t b = k; b-- > prefix_len + 1;) {
    if (OpensKeptTail(messages[b])) return b;
  }
  for (size_t f = k + 1; f < messages.size(); ++f) {
    if (OpensKeptTail(messages[f])) return f;
  }
  if (prefix_len < k && OpensKeptTail(messages[prefix_len])) return prefix_len;
  return k;
}
// The earlier summary of a continuation message in raw tagged form: from the
// formatted text this component writes, or a literal <summary> block.
std::optional<std::string> ExtractExistingSummary(const Message& message);
// Only the timelines survive: the earlier one (or its newer half when it was
// a merge itself) and the new one.
std::string MergeSummaries(const std::string& existing, const std::string& current);
std::vector<std::string> ExtractSummaryLines(std::string_view summary, std::string_view section);
std::string BuildContinuation(const std::string& summary, bool preserved_tail);
std::string FormatSummary(std::string_view summary);
std::optional<std::string> ExtractTagBlock(std::string_view content, std::string_view tag);
std::string StripTagBlock(std::string_view content, std::string_view tag);
std::string CollapseBlankLines(std::string_view text);
}  // namespace detail

}  // namespace velmar::runtime
