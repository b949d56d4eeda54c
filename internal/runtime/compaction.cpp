/*
 * Shortens a long message history by replacing its older part with one system message that holds a
 * summary. ShouldCompact compares the estimated tokens with a threshold, CompactionCut picks the
 * first message to keep, and Compact summarizes what lies before it and puts the continuation
 * message in front of the kept tail. A history that already starts with such a message is handled
 * through a prefix of 1: that message is neither counted nor summarized again, but its summary is
 * read back and merged into the new one. The text written by BuildContinuation must therefore stay
 * readable for RecoverFormattedSummary.
 */
#include "runtime/compaction.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "runtime/compaction_summary.h"
#include "runtime/compaction_text.h"

namespace velmar::runtime {

namespace {

constexpr std::string_view kSummaryOpen = "<summary>";
constexpr std::string_view kSummaryClose = "</summary>";
constexpr std::string_view kFormattedSummaryHeading = "Summary:";

// Leaves max_kept_tokens alone, since zero or less there means no bound. The other two are
// positive afterwards, which the later casts of preserve_recent to unsigned types rely on.
CompactionConfig WithDefaults(CompactionConfig c) {
  if (c.preserve_recent <= 0) c.preserve_recent = kDefaultCompactionPreserveRecent;
  if (c.max_estimated_tokens <= 0) c.max_estimated_tokens = kDefaultCompactionMaxEstimatedTokens;
  return c;
}

// Four bytes count as one token, plus one, so even an empty text costs something: 0 bytes give 1,
// 10 bytes give 3.
int64_t EstimateBytes(size_t bytes) { return static_cast<int64_t>(bytes / 4) + 1; }

size_t SummaryPrefixLen(const std::vector<Message>& messages) {
  return !messages.empty() && IsContinuationMessage(messages[0]) ? 1 : 0;
}

std::string_view TrimRightSpaceTab(std::string_view s) {
  size_t end = s.find_last_not_of(" \t");
  return end == std::string_view::npos ? std::string_view() : s.substr(0, end + 1);
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The formatted summary that BuildContinuation wrote, turned back into the
// raw tagged form the merge reads: preamble and closing lines stripped, the
// "Summary:" heading replaced by the tags again.
std::optional<std::string> RecoverFormattedSummary(std::string_view text) {
  if (!text.starts_with(kContinuationPreamble)) return std::nullopt;
  std::string_view body = text.substr(kContinuationPreamble.size());
  // The parts come off in the reverse order of BuildContinuation: the instruction, then the
  // optional line about the preserved tail, then the heading.
  std::string instruction = "\n" + std::string(kContinuationInstruction);
  if (!EndsWith(body, instruction)) return std::nullopt;
  body.remove_suffix(instruction.size());
  std::string preserved = "\n\n" + std::string(kPreservedVerbatimLine);
  if (EndsWith(body, preserved)) body.remove_suffix(preserved.size());
  // An empty summary ends up as the bare heading, because FormatSummary trims the newline after
  // it. Without this case the check for heading plus newline would reject it.
  if (body == kFormattedSummaryHeading) return std::string(kSummaryOpen) + "\n\n" + std::string(kSummaryClose);
  std::string heading = std::string(kFormattedSummaryHeading) + "\n";
  if (!body.starts_with(heading)) return std::nullopt;
  body.remove_prefix(heading.size());
  return std::string(kSummaryOpen) + "\n" + std::string(body) + "\n" + std::string(kSummaryClose);
}

// A mix of the block types, the sizes of every text and a few 8-byte
// samples of each (start, quarters, end): cheap whatever the size of the
// texts. Never 0, so an unused cache entry never matches.
uint64_t Fingerprint(const Message& m) {
  uint64_t h = 0x9E3779B97F4A7C15ull;
  auto mix = [&h](uint64_t v) {
    h = (h ^ v) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
  };
  // Reads up to 8 bytes and leaves the rest zero, so a short string or a last partial word is
  // never read past its end.
  auto load = [](const std::string& s, size_t at) {
    uint64_t v = 0;
    std::memcpy(&v, s.data() + at, std::min<size_t>(8, s.size() - at));
    return v;
  };
  auto sample = [&](const std::string& s) {
    // The size goes in first, so moving a character from one field to the next changes the result
    // even when the joined text stays the same.
    mix(s.size());
    if (s.empty()) return;
    if (s.size() <= 40) {
      for (size_t at = 0; at < s.size(); at += 8) mix(load(s, at));
      return;
    }
    // For 100 bytes the samples start at 0, 25, 50 and 75, and the last one at 92. Above 40 bytes
    // these reads all lie inside the string.
    for (size_t q = 0; q < 4; ++q) mix(load(s, s.size() / 4 * q));
    mix(load(s, s.size() - 8));
  };
  mix(m.content.size());
  for (const auto& b : m.content) {
    sample(b.type);
    sample(b.text);
    sample(b.input);
    sample(b.content);
  }
  return h == 0 ? 1 : h;
}

// The two-space indent matters: ExtractSummaryLines ends a section at a line that starts with "-
// ", so an item that itself begins with a dash stays in its section only when indented. An empty
// list writes no heading either.
void AppendIndented(std::string& out, std::string_view heading, const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  out += heading;
  out += '\n';
  for (const auto& line : lines) {
    out += "  ";
    out += line;
    out += '\n';
  }
}

}  // namespace

CompactionConfig DefaultHandoffCompactionConfig() {
  return CompactionConfig{kHandoffCompactionPreserveRecent, kHandoffCompactionMaxEstimatedTokens};
}

// Blocks of other types add nothing to the estimate.
int64_t EstimateMessageTokens(const Message& message) {
  int64_t total = 0;
  for (const auto& b : message.content) {
    if (b.type == kBlockText) {
      total += EstimateBytes(b.text.size());
    } else if (b.type == kBlockToolUse) {
      total += EstimateBytes(b.name.size() + b.input.size());
    } else if (b.type == kBlockToolResult) {
      total += EstimateBytes(b.tool_use_id.size() + b.content.size());
    }
  }
  return total;
}

int64_t EstimateSessionTokens(const std::vector<Message>& messages) {
  int64_t total = 0;
  for (const auto& m : messages) total += EstimateMessageTokens(m);
  return total;
}

bool IsContinuationMessage(const Message& message) {
  return message.role == kRoleSystem && !message.content.empty() && message.content[0].type == kBlockText &&
         std::string_view(message.content[0].text).starts_with(kContinuationPreamble);
}

namespace {

// tokens[k]: the estimate of messages [k, end).
std::vector<int64_t> TailTokens(const std::vector<Message>& messages) {
  std::vector<int64_t> tokens(messages.size() + 1, 0);
  // Summed from the back, so the cost of any tail is one lookup. Messages costing 3, 5 and 2 give
  // 10, 7, 2, 0; the extra last entry is the empty tail.
  for (size_t i = messages.size(); i-- > 0;) tokens[i] = tokens[i + 1] + EstimateMessageTokens(messages[i]);
  return tokens;
}

// The cut of a history that reached the threshold (see KeepFromIn); the
// prefix itself when nothing can go.
size_t CompactionCut(const std::vector<Message>& messages, size_t prefix, const CompactionConfig& config,
                     const std::vector<int64_t>& tail) {
  const size_t n = messages.size() - prefix;
  // Capped at n so that the subtraction below cannot reach into the prefix. With 11 messages, a
  // prefix of 1 and 4 to preserve, the cut starts at 7 before KeepFromIn settles it.
  const size_t keep = std::min(static_cast<size_t>(config.preserve_recent), n);
  return detail::KeepFromIn(messages, messages.size() - keep, prefix, config.max_kept_tokens,
                            [&](size_t k) { return tail[k]; });
}

}  // namespace

bool ShouldCompact(const std::vector<Message>& messages, CompactionConfig config) {
  config = WithDefaults(config);
  size_t prefix = SummaryPrefixLen(messages);
  size_t n = messages.size() - prefix;
  if (n == 0) return false;
  int64_t total = 0;
  bool reached = false;
  // Starts after the prefix, so a large earlier summary cannot trigger compaction by itself, and
  // stops as soon as the threshold is met.
  for (size_t i = prefix; i < messages.size() && !reached; ++i) {
    total += EstimateMessageTokens(messages[i]);
    reached = total >= config.max_estimated_tokens;
  }
  if (!reached) return false;
  if (static_cast<uint64_t>(config.preserve_recent) < n) return true;
  // No more than PreserveRecent messages, but above the bound of the kept
  // tail: compact when a shorter tail can be kept.
  if (config.max_kept_tokens <= 0) return false;
  return CompactionCut(messages, prefix, config, TailTokens(messages)) > prefix;
}

CompactionResult Compact(const std::vector<Message>& messages, CompactionConfig config) {
  return Compact(messages, config, nullptr);
}

// The returned history is the continuation message followed by the messages from the cut on. With
// 11 messages, a prefix of 1 and a cut at 7, that makes 5 messages and a removed_count of 6. Below
// the threshold the history is returned unchanged.
CompactionResult Compact(const std::vector<Message>& messages, CompactionConfig config, CompactionCache* cache) {
  config = WithDefaults(config);
  CompactionResult result;
  if (!ShouldCompact(messages, config)) {
    result.messages = messages;
    return result;
  }
  size_t prefix = SummaryPrefixLen(messages);
  size_t cut = CompactionCut(messages, prefix, config, TailTokens(messages));

  std::span<const Message> removed = std::span<const Message>(messages).subspan(prefix, cut - prefix);
  std::vector<const std::vector<std::string>*> key_files;
  if (cache != nullptr) {
    auto& entries = cache->entries_;
    // Must grow before the loop: key_files collects pointers into the entries, and a resize in
    // between could leave them dangling.
    if (entries.size() < cut) entries.resize(cut);
    key_files.reserve(removed.size());
    for (size_t i = prefix; i < cut; ++i) {
      uint64_t fingerprint = Fingerprint(messages[i]);
      auto& entry = entries[i];
      // Entries are keyed by position, so after a compaction shifts the messages, a differing
      // fingerprint makes the entry be computed again.
      if (entry.fingerprint != fingerprint) {
        entry.key_files = MessageKeyFiles(messages[i]);
        entry.fingerprint = fingerprint;
      }
      key_files.push_back(&entry.key_files);
    }
  }
  std::string summary = SummarizeMessages(removed, key_files);
  // The old continuation message is not copied into the result, so its summary survives only
  // through this merge.
  if (prefix == 1) {
    if (auto existing = detail::ExtractExistingSummary(messages[0])) {
      summary = detail::MergeSummaries(*existing, summary);
    }
  }
  Message continuation;
  continuation.role = std::string(kRoleSystem);
  continuation.content.push_back(ContentBlock::TextBlock(detail::BuildContinuation(summary, cut < messages.size())));

  result.messages.reserve(1 + messages.size() - cut);
  result.messages.push_back(std::move(continuation));
  result.messages.insert(result.messages.end(), messages.begin() + static_cast<std::ptrdiff_t>(cut), messages.end());
  // Moved only now, after BuildContinuation has read it. The result carries the tagged form, while
  // the message holds the formatted one.
  result.summary = std::move(summary);
  result.removed_count = static_cast<int64_t>(cut - prefix);
  return result;
}

namespace detail {

size_t AdjustKeepFromForToolPairs(const std::vector<Message>& messages, size_t raw_keep_from, size_t prefix_len) {
  return AdjustKeepFromForToolPairsIn(messages, raw_keep_from, prefix_len);
}

std::optional<std::string> ExtractExistingSummary(const Message& message) {
  if (message.role != kRoleSystem || message.content.empty() || message.content[0].type != kBlockText) {
    return std::nullopt;
  }
  std::string_view text = message.content[0].text;
  // Tried first because messages written by BuildContinuation normally no longer contain the tags.
  // The search below covers text that still has them, and returns the block with its tags.
  if (auto recovered = RecoverFormattedSummary(text)) return recovered;
  size_t open = text.find(kSummaryOpen);
  size_t close = text.find(kSummaryClose);
  if (open == std::string_view::npos || close == std::string_view::npos || open > close) return std::nullopt;
  return std::string(text.substr(open, close + kSummaryClose.size() - open));
}

std::vector<std::string> ExtractSummaryLines(std::string_view summary, std::string_view section) {
  std::vector<std::string> lines;
  std::string heading = "- " + std::string(section);
  bool in_section = false;
  size_t pos = 0;
  // The <= lets a last line without a newline through; pos is then set past the end to stop the
  // loop.
  while (pos <= summary.size()) {
    size_t nl = summary.find('\n', pos);
    std::string_view line = summary.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? summary.size() + 1 : nl + 1;
    // Only the right side is trimmed here, since the leading spaces tell an indented item from the
    // next section's "- " heading.
    line = TrimRightSpaceTab(line);
    if (line.find(heading) != std::string_view::npos) {
      in_section = true;
      continue;
    }
    if (!in_section) continue;
    if (line.starts_with("- ")) {
      in_section = false;
      continue;
    }
    if (line.find(kSummaryClose) != std::string_view::npos) break;
    std::string_view trimmed = TrimSpace(line);
    if (!trimmed.empty()) lines.emplace_back(trimmed);
  }
  return lines;
}

std::string MergeSummaries(const std::string& existing, const std::string& current) {
  std::vector<std::string> earlier = ExtractSummaryLines(existing, "Key timeline:");
  // A summary that was merged before has no "Key timeline:" section; its latest lines stand under
  // this heading instead.
  if (earlier.empty()) earlier = ExtractSummaryLines(existing, "Newly compacted context:");
  std::vector<std::string> newer = ExtractSummaryLines(current, "Key timeline:");
  std::string out = "<summary>\nConversation summary:\n";
  AppendIndented(out, "- Previously compacted context:", earlier);
  AppendIndented(out, "- Newly compacted context:", newer);
  out += kSummaryClose;
  return out;
}

// RecoverFormattedSummary matches these parts exactly, so a change in their order or line breaks
// has to be made there as well.
std::string BuildContinuation(const std::string& summary, bool preserved_tail) {
  std::string out(kContinuationPreamble);
  out += FormatSummary(summary);
  if (preserved_tail) {
    out += "\n\n";
    out += kPreservedVerbatimLine;
  }
  out += '\n';
  out += kContinuationInstruction;
  return out;
}

// Drops the analysis block and turns the tags into a heading: "<summary>\nA\n</summary>" becomes
// "Summary:\nA". Text without a complete summary block keeps its wording.
std::string FormatSummary(std::string_view summary) {
  std::string text = StripTagBlock(summary, "analysis");
  if (auto inner = ExtractTagBlock(text, "summary")) {
    std::string block = std::string(kSummaryOpen) + *inner + std::string(kSummaryClose);
    size_t at = text.find(block);
    if (at != std::string::npos) {
      text.replace(at, block.size(), std::string(kFormattedSummaryHeading) + "\n" + std::string(TrimSpace(*inner)));
    }
  }
  return std::string(TrimSpace(CollapseBlankLines(text)));
}

std::optional<std::string> ExtractTagBlock(std::string_view content, std::string_view tag) {
  std::string open = "<" + std::string(tag) + ">";
  std::string close = "</" + std::string(tag) + ">";
  size_t start = content.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  size_t inner = start + open.size();
  // Searched from behind the opening tag, so a stray closing tag earlier in the text is ignored.
  size_t end = content.find(close, inner);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(content.substr(inner, end - inner));
}

// Removes only the first block, tags included. If either tag is missing the text comes back
// unchanged, so an unclosed tag does not swallow what follows.
std::string StripTagBlock(std::string_view content, std::string_view tag) {
  std::string open = "<" + std::string(tag) + ">";
  std::string close = "</" + std::string(tag) + ">";
  size_t start = content.find(open);
  if (start == std::string_view::npos) return std::string(content);
  size_t end = content.find(close, start + open.size());
  if (end == std::string_view::npos) return std::string(content);
  return std::string(content.substr(0, start)) + std::string(content.substr(end + close.size()));
}

std::string CollapseBlankLines(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 1);
  bool last_blank = false;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    bool blank = IsBlank(line);
    // Keeps the first blank line of a run: "a\n\n\nb" becomes "a\n\nb\n". The newline added at the
    // end is trimmed off by FormatSummary.
    if (blank && last_blank) continue;
    out += line;
    out += '\n';
    last_blank = blank;
  }
  return out;
}

}  // namespace detail

}  // namespace velmar::runtime
