/*
 * Turns a run of messages into a tagged, rule-based summary: counts, tool names, recent requests,
 * keyword highlights, pending work, file paths and a shortened timeline. There are two ways in.
 * SummarizeMessages takes the whole run and walks it section by section, mostly from the newest
 * message back, while SummaryBuilder takes one message at a time through Add, keeps just what the
 * sections can still show, and writes the text in Summary. Both share the keyword lists, limits,
 * path scanner and timeline formatting, and pick the same items in the same order, so a change to
 * one path has to be mirrored in the other. Path sets found per message can be computed ahead with
 * MessageKeyFiles and handed to either.
 */
#include "runtime/compaction_summary.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <set>

#include <unicode/uchar.h>
#include <unicode/uset.h>

#include "base/utf8.h"
#include "runtime/compaction_text.h"

namespace velmar::runtime {

namespace {

// The Items values cap how many entries a section holds, the Chars values the length each entry is
// cut to. When there are too many entries the newest win, except for key files, where the smallest
// paths in byte order do.
constexpr size_t kRecentRequestItems = 3;
constexpr size_t kRecentRequestChars = 160;
constexpr size_t kHighlightItems = 4;
constexpr size_t kHighlightChars = 180;
constexpr size_t kPendingItems = 3;
constexpr size_t kPendingChars = 160;
constexpr size_t kKeyFileItems = 8;
constexpr size_t kCurrentWorkChars = 200;
constexpr size_t kTimelineBlockChars = 160;

// Keywords are looked up in lower-cased text, so an entry with a capital letter would never match.
// The lists overlap, and one message may appear under several headings.
constexpr std::string_view kDecisionKeywords[] = {
    "decided", "decision", "agreed", "approved", "confirmed", "결정", "합의", "승인", "확정", "정하기로", "진행하도록",
};
constexpr std::string_view kPreferenceKeywords[] = {
    "prefer", "preference", "want", "should", "must", "rule", "선호", "원해", "원하는", "좋아", "해야", "규칙", "방향",
};
constexpr std::string_view kOpenQuestionKeywords[] = {
    "question", "unclear", "unknown", "todo", "follow up", "next", "질문",
    "불명확",   "확인",    "남은",    "다음", "후속",      "해야",
};
constexpr std::string_view kPendingKeywords[] = {"todo", "next", "pending", "follow up", "remaining"};

// Entries are lower-case and include the dot. HasKeyFileExtension relies on their lengths of 3 to
// 5 bytes and on none holding an "i" or "k"; an entry that breaks either rule needs that function
// changed too.
constexpr std::string_view kFileExtensions[] = {".go",  ".js",  ".md",   ".py",   ".rs",  ".ts",
                                                ".tsx", ".yml", ".json", ".toml", ".yaml"};

// Tool results can come in messages with the user role, so the role alone does not tell a person's
// request from a tool's output. Only the first block decides; an empty message is not a tool
// result.
bool SummaryStartsWithToolResult(const Message& m) { return !m.content.empty() && m.content[0].type == kBlockToolResult; }

// The first text block that is not blank, untrimmed; nullptr when none.
const std::string* FirstTextBlock(const Message& m) {
  for (const auto& b : m.content) {
    if (b.type == kBlockText && !detail::IsBlank(b.text)) return &b.text;
  }
  return nullptr;
}

std::string RoleLabel(const std::string& role) { return role; }

// Matches anywhere in the text, not on word borders: "preferred" matches "prefer".
template <size_t N>
bool ContainsAny(const std::string& lowered, const std::string_view (&keywords)[N]) {
  for (auto k : keywords) {
    if (lowered.find(k) != std::string::npos) return true;
  }
  return false;
}

// Keeps the newest `limit` items at the back.
template <typename List, typename Item>
void PushNewest(List& items, Item item, size_t limit) {
  items.push_back(std::move(item));
  // One erase is enough because the list grows by one item per call and so is never more than one
  // over the limit.
  if (items.size() > limit) items.erase(items.begin());
}

// Lower-cased texts, made at most once per message and shared by the
// keyword collectors, which may all walk the whole run.
class LoweredTexts {
 public:
  // Only a view of the messages is kept, so they must outlive this object and stay unchanged while
  // it is in use; the cached texts are never refreshed.
  explicit LoweredTexts(std::span<const Message> messages) : messages_(messages), lowered_(messages.size()) {}
  const std::string* Text(size_t i) const { return FirstTextBlock(messages_[i]); }
  // Text(i) must not be null here, since it is dereferenced unchecked. The collectors test it
  // first and rely on the short-circuit of their condition.
  const std::string& Lowered(size_t i) {
    if (!lowered_[i]) lowered_[i] = detail::ToLowerUnicode(*Text(i));
    return *lowered_[i];
  }

 private:
  std::span<const Message> messages_;
  std::vector<std::optional<std::string>> lowered_;
};

// The set removes duplicates and sorts, so names come out in byte order rather than in order of
// first use. SummaryBuilder gets the same order from its own set.
std::vector<std::string> UniqueToolNames(std::span<const Message> messages) {
  std::set<std::string> names;
  for (const auto& m : messages) {
    for (const auto& b : m.content) {
      if (b.type == kBlockToolUse && !b.name.empty()) names.insert(b.name);
    }
  }
  return {names.begin(), names.end()};
}

std::vector<std::string> CollectRecentTextByRole(std::span<const Message> messages, std::string_view role,
                                                 size_t limit, bool exclude_tool_result_only) {
  std::vector<std::string> items;
  // The decrement sits in the condition so that the body sees indexes from size - 1 down to 0
  // without an unsigned index going below zero in a comparison. Walking from the end lets the loop
  // stop as soon as the limit is reached; the reverse afterwards restores conversation order.
  // Equal texts are not merged.
  for (size_t i = messages.size(); i-- > 0 && items.size() < limit;) {
    const auto& m = messages[i];
    if (m.role != role) continue;
    if (exclude_tool_result_only && SummaryStartsWithToolResult(m)) continue;
    const std::string* text = FirstTextBlock(m);
    if (text == nullptr) continue;
    items.push_back(detail::TruncateSummary(*text, kRecentRequestChars));
  }
  std::reverse(items.begin(), items.end());
  return items;
}

template <size_t N>
std::vector<std::string> CollectKeywordHighlights(std::span<const Message> messages, LoweredTexts& texts,
                                                  size_t limit, const std::string_view (&keywords)[N]) {
  std::vector<std::string> lines;
  if (limit == 0 || N == 0) return lines;
  for (size_t i = messages.size(); i-- > 0 && lines.size() < limit;) {
    const std::string* text = texts.Text(i);
    // Lower-casing is the costly part, so it happens only for messages the walk reaches; once
    // enough lines are found, older messages are left alone.
    if (text == nullptr || !ContainsAny(texts.Lowered(i), keywords)) continue;
    std::string line = RoleLabel(messages[i].role) + ": " + detail::TruncateSummary(*text, kHighlightChars);
    // Duplicates are judged on the finished line, role and truncation included. Since the walk
    // runs backwards, the latest occurrence is the one that keeps its place: lines A, B, A are met
    // as A, B, A, the last is dropped, and the reverse gives B, A.
    if (std::find(lines.begin(), lines.end(), line) == lines.end()) lines.push_back(std::move(line));
  }
  std::reverse(lines.begin(), lines.end());
  return lines;
}

// Unlike the highlights, entries carry no role label and repeated texts are kept, so the same text
// said twice takes two of the three places.
std::vector<std::string> InferPending(std::span<const Message> messages, LoweredTexts& texts) {
  std::vector<std::string> items;
  for (size_t i = messages.size(); i-- > 0 && items.size() < kPendingItems;) {
    const std::string* text = texts.Text(i);
    if (text == nullptr || !ContainsAny(texts.Lowered(i), kPendingKeywords)) continue;
    items.push_back(detail::TruncateSummary(*text, kPendingChars));
  }
  std::reverse(items.begin(), items.end());
  return items;
}

bool IsPathStripChar(char c) {
  switch (c) {
    case ',': case '.': case ':': case ';': case '(': case ')': case '"': case '\'': case '`':
      return true;
    default:
      return false;
  }
}

// Strips sentence punctuation and quotes from both ends only; the same characters inside the path
// stay. For example "(src/main.go)," becomes src/main.go.
std::string_view TrimPathChars(std::string_view field) {
  while (!field.empty() && IsPathStripChar(field.front())) field.remove_prefix(1);
  while (!field.empty() && IsPathStripChar(field.back())) field.remove_suffix(1);
  return field;
}

// The extension is compared lower-cased. Only two non-ASCII characters
// lower-case to ASCII letters (U+0130 to "i", U+212A to "k") and no listed
// extension holds either letter, so an extension with any non-ASCII byte can
// never match and ASCII folding gives the Unicode answer without decoding.
bool HasKeyFileExtension(std::string_view candidate) {
  // With no slash, rfind gives npos and adding 1 wraps to 0, so the whole candidate is the last
  // element. Taking the last element first keeps a dot in a directory name from counting:
  // v1.2/readme has no extension.
  std::string_view element = candidate.substr(candidate.rfind('/') + 1);
  size_t dot = element.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view ext = element.substr(dot);
  constexpr size_t kLongest = 5;  // ".json", ".toml", ".yaml"
  // The length check also protects the fixed buffer below, which holds five bytes. For
  // docs/README.MD the extension is three bytes, folds to ".md" and matches.
  if (ext.size() < 3 || ext.size() > kLongest) return false;
  char lowered[kLongest];
  for (size_t i = 0; i < ext.size(); ++i) {
    auto c = static_cast<unsigned char>(ext[i]);
    if (c >= 0x80) return false;
    lowered[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : static_cast<char>(c);
  }
  std::string_view folded(lowered, ext.size());
  for (auto e : kFileExtensions) {
    if (e == folded) return true;
  }
  return false;
}

// Calls emit for every candidate path in text order. Only fields holding a
// "/" can be candidates, so the scan jumps from slash to slash (memchr) and
// widens each hit to its whitespace-separated field: tool results of
// hundreds of kilobytes cost little more than one pass over their bytes.
// Bytes that may end a field, from the Unicode White_Space set: every ASCII
// white-space byte, and the first (forward scan) or last (backward scan)
// byte of each longer white-space character. Other bytes are skipped without
// decoding; a flagged byte is decoded to decide.
struct FieldStopTables {
  // A set flag means only that the byte might belong to white space. "é" ends in byte 0xA9, as the
  // line separator's neighbour U+2029 does, so a backward scan has to decode there before
  // deciding. A clear flag must be certain: a white-space character whose bytes were not flagged
  // would be swallowed into a field.
  bool forward[256] = {};
  bool backward[256] = {};
};

const FieldStopTables& StopTables() {
  // Built on the first call and then only read; initialization of a function-local static is
  // thread-safe, so concurrent scans can share it.
  static const FieldStopTables tables = [] {
    FieldStopTables t;
    UErrorCode err = U_ZERO_ERROR;
    const USet* spaces = u_getBinaryPropertySet(UCHAR_WHITE_SPACE, &err);
    if (U_FAILURE(err) || spaces == nullptr) {  // cannot happen with a working ICU; then decode every byte
      for (int b = 0x80; b < 256; ++b) t.forward[b] = t.backward[b] = true;
      spaces = nullptr;
    }
    // UTF-8 encodes the character and flags its outer bytes: U+3000 is E3 80 80, so E3 stops the
    // forward scan and 80 the backward one. An ASCII character is a single byte and is flagged in
    // both tables.
    auto mark = [&t](UChar32 c) {
      std::string utf8;
      base::AppendRune(utf8, static_cast<char32_t>(c));
      t.forward[static_cast<unsigned char>(utf8.front())] = true;
      t.backward[static_cast<unsigned char>(utf8.back())] = true;
    };
    for (int c = 0; c < 0x80; ++c) {
      if (detail::IsSpaceRune(static_cast<char32_t>(c))) mark(c);
    }
    if (spaces != nullptr) {
      for (int32_t i = 0; i < uset_getRangeCount(spaces); ++i) {
        UChar32 lo = 0, hi = 0;
        uset_getItem(spaces, i, &lo, &hi, nullptr, 0, &err);
        // Starts at 0x80 because the ASCII range was settled by the loop above with IsSpaceRune,
        // the same test that later makes the decision.
        for (UChar32 c = std::max<UChar32>(lo, 0x80); c <= hi; ++c) mark(c);
      }
    }
    return t;
  }();
  return tables;
}

bool IsSpaceAt(std::string_view text, size_t pos) {
  auto d = base::DecodeRune(text, pos);
  // A byte that does not decode is reported as the error rune with size 1 and counts as part of
  // the field, so malformed text or a position inside a character never ends one.
  return !(d.rune == base::kRuneError && d.size == 1) && detail::IsSpaceRune(d.rune);
}

// Looks at the character ending just before end, the mirror of IsSpaceAt; end must be above 0,
// which the caller's loop condition ensures.
bool IsSpaceBefore(std::string_view text, size_t end) {
  auto last = detail::DecodeLastRune(text, end);
  return !(last.rune == base::kRuneError && last.size == 1) && detail::IsSpaceRune(last.rune);
}

// Calls emit for every candidate path in text order. Only fields holding a
// "/" can be candidates, so the scan jumps from slash to slash (memchr) and
// widens each hit to its whitespace-separated field: tool results of
// hundreds of kilobytes cost little more than one pass over their bytes.
template <typename Emit>
void ScanFileCandidates(std::string_view text, Emit&& emit) {
  const FieldStopTables& stops = StopTables();
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t size = text.size();
  size_t pos = 0;
  while (pos < size) {
    const void* hit = std::memchr(bytes + pos, '/', size - pos);
    if (hit == nullptr) return;
    size_t slash = static_cast<size_t>(static_cast<const unsigned char*>(hit) - bytes);
    size_t start = slash;
    // pos is the end of the previous field, so widening to the left never re-reads text already
    // handled.
    while (start > pos) {
      if (!stops.backward[bytes[start - 1]]) {
        // Moves by single bytes, not characters. That is enough because the flagged bytes are the
        // outer bytes of white space, and any other flagged byte is settled by decoding.
        --start;
      } else if (IsSpaceBefore(text, start)) {
        break;
      } else {
        --start;
      }
    }
    size_t end = slash + 1;
    while (end < size) {
      if (!stops.forward[bytes[end]]) {
        ++end;
      } else if (IsSpaceAt(text, end)) {
        break;
      } else {
        ++end;
      }
    }
    // In "see src/a/b.go, now" the first slash is at 7, the field spans 4 to 15 and trimming
    // leaves src/a/b.go.
    std::string_view candidate = TrimPathChars(text.substr(start, end - start));
    // Stripping never removes the "/", so every stripped field holds one.
    if (HasKeyFileExtension(candidate)) emit(candidate);
    // Continuing after the field, not after the slash, emits a path with several slashes once. In
    // the example above the search resumes at 15 and never stops at the slash at 9.
    pos = end;
  }
}

// Keeps only the kKeyFileItems smallest distinct paths: the smallest of a
// union are the smallest of the parts' smallest, so per-message sets merge.
using PathSet = std::set<std::string, std::less<>>;

// Once the set is full its largest path can only get smaller, so a path turned away or pushed out
// could not have belonged to the final result, and the order of calls does not matter. Both early
// returns come before a string is built, which keeps repeated paths in large tool results cheap.
void AddSmallestPath(PathSet& paths, std::string_view candidate) {
  if (paths.size() == kKeyFileItems && candidate >= *paths.rbegin()) return;
  if (paths.find(candidate) != paths.end()) return;
  paths.emplace(candidate);
  // The new path is smaller than the former largest, so it is the old last entry that goes, not
  // the new one.
  if (paths.size() > kKeyFileItems) paths.erase(std::prev(paths.end()));
}

// Reads the one field that carries the payload of each block type; a block of another type adds
// nothing.
void AddMessagePaths(PathSet& paths, const Message& m) {
  auto add = [&paths](std::string_view c) { AddSmallestPath(paths, c); };
  for (const auto& b : m.content) {
    if (b.type == kBlockText) {
      ScanFileCandidates(b.text, add);
    } else if (b.type == kBlockToolUse) {
      ScanFileCandidates(b.input, add);
    } else if (b.type == kBlockToolResult) {
      ScanFileCandidates(b.content, add);
    }
  }
}

std::vector<std::string> CollectKeyFiles(std::span<const Message> messages,
                                         std::span<const std::vector<std::string>* const> per_message) {
  PathSet paths;
  // The prepared lists are used only when there is exactly one per message; otherwise all messages
  // are scanned again. The pointers must not be null, and each list has to hold its message's
  // smallest paths, as MessageKeyFiles returns them, or the two branches would differ.
  if (!per_message.empty() && per_message.size() == messages.size()) {
    for (const auto* files : per_message) {
      for (const auto& f : *files) AddSmallestPath(paths, f);
    }
  } else {
    for (const auto& m : messages) AddMessagePaths(paths, m);
  }
  return {paths.begin(), paths.end()};
}

// The newest non-blank text wins whatever its role; there is no value when no message has one.
std::optional<std::string> InferCurrent(std::span<const Message> messages) {
  for (size_t i = messages.size(); i-- > 0;) {
    if (const std::string* text = FirstTextBlock(messages[i])) return detail::TruncateSummary(*text, kCurrentWorkChars);
  }
  return std::nullopt;
}

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

// Writes nothing for an empty list, so a heading never stands without items.
void AppendSection(std::string& out, std::string_view heading, const std::vector<std::string>& items) {
  if (items.empty()) return;
  out += heading;
  out += '\n';
  for (const auto& item : items) {
    out += "  - ";
    out += item;
    out += '\n';
  }
}

std::string TimelineEntry(const Message& m) {
  std::string out = "  - ";
  out += RoleLabel(m.role);
  out += ": ";
  out += detail::SummarizeBlocks(m.content);
  out += '\n';
  return out;
}

}  // namespace

namespace detail {

// Returns the raw scan: text order, duplicates kept and no limit, unlike the sorted, capped sets
// used for the summary.
std::vector<std::string> ExtractFileCandidates(std::string_view text) {
  std::vector<std::string> out;
  ScanFileCandidates(text, [&](std::string_view c) { out.emplace_back(c); });
  return out;
}

// Each block is cut on its own, so an entry grows with the number of blocks rather than with their
// size.
std::string SummarizeBlocks(const std::vector<ContentBlock>& blocks) {
  std::string out;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const auto& b = blocks[i];
    if (i > 0) out += " | ";
    if (b.type == kBlockText) {
      out += TruncateSummary(b.text, kTimelineBlockChars);
    } else if (b.type == kBlockToolUse) {
      // Inputs and contents may be huge, but only their first characters can
      // show: a part cut from 161 of them is already over the bound.
      std::string_view input = b.input;
      input = input.substr(0, base::RuneOffset(input, kTimelineBlockChars + 1));
      out += TruncateSummary("tool_use " + b.name + "(" + std::string(input) + ")", kTimelineBlockChars);
    } else if (b.type == kBlockToolResult) {
      std::string_view content = b.content;
      std::string_view prefix = b.is_error ? "tool_result error: " : "tool_result: ";
      content = content.substr(0, base::RuneOffset(content, kTimelineBlockChars + 1));
      out += TruncateSummary(std::string(prefix) + std::string(content), kTimelineBlockChars);
    }
  }
  return out;
}

}  // namespace detail

// At most eight sorted paths are enough to keep for a message: a path outside its own eight
// smallest has eight smaller ones beside it and cannot be among the smallest eight of any larger
// run.
std::vector<std::string> MessageKeyFiles(const Message& message) {
  PathSet paths;
  AddMessagePaths(paths, message);
  return {paths.begin(), paths.end()};
}

// Messages must be added once each and in conversation order, since "newest" here means added
// last. key_files, when given, replaces the scan of this message and must be what MessageKeyFiles
// returns for it; null scans the message here.
void SummaryBuilder::Add(const Message& m, const std::vector<std::string>* key_files) {
  const size_t index = count_++;
  const bool tool_result = SummaryStartsWithToolResult(m);
  if (m.role == kRoleUser) {
    if (tool_result) {
      // The three counters need not add up to the total, because a message with another role
      // raises only count_. A system message, a user request, an assistant reply, a tool result
      // and another reply give 5 messages with user=1, assistant=2, tool=1.
      ++tools_;
    } else {
      ++users_;
    }
  } else if (m.role == kRoleAssistant) {
    ++assistants_;
  }
  for (const auto& b : m.content) {
    if (b.type == kBlockToolUse && !b.name.empty()) tool_names_.insert(b.name);
  }

  if (const std::string* text = FirstTextBlock(m)) {
    if (m.role == kRoleUser && !tool_result) {
      PushNewest(recent_requests_, detail::TruncateSummary(*text, kRecentRequestChars), kRecentRequestItems);
    }
    // Lowered once and tested against all four keyword lists.
    const std::string lowered = detail::ToLowerUnicode(*text);
    auto highlight = [&](std::vector<std::string>& lines, bool matches) {
      if (!matches) return;
      // Distinct lines, ordered by their latest occurrence.
      std::string line = RoleLabel(m.role) + ": " + detail::TruncateSummary(*text, kHighlightChars);
      auto it = std::find(lines.begin(), lines.end(), line);
      // Removing the old copy before pushing moves the line to the back without pushing out
      // another one. With A, B held, a new A gives B, A, the order CollectKeywordHighlights
      // reaches by walking backwards.
      if (it != lines.end()) lines.erase(it);
      PushNewest(lines, std::move(line), kHighlightItems);
    };
    highlight(highlights_[0], ContainsAny(lowered, kDecisionKeywords));
    highlight(highlights_[1], ContainsAny(lowered, kPreferenceKeywords));
    highlight(highlights_[2], ContainsAny(lowered, kOpenQuestionKeywords));
    if (ContainsAny(lowered, kPendingKeywords)) {
      PushNewest(pending_, detail::TruncateSummary(*text, kPendingChars), kPendingItems);
    }
    // Overwritten by each message that has text, so it ends up holding what InferCurrent would
    // find.
    current_ = detail::TruncateSummary(*text, kCurrentWorkChars);
  }

  if (key_files != nullptr) {
    for (const auto& f : *key_files) AddSmallestPath(key_files_, f);
  } else {
    AddMessagePaths(key_files_, m);
  }

  // The first entries are fixed for good; later ones pass through a window of the newest. If the
  // maximum were 5 and the head 2, seven messages 0 to 6 would leave 0 and 1 in the head and 4, 5
  // and 6 in the tail.
  if (index < kCompactTimelineHeadEntries) {
    timeline_head_.push_back(TimelineEntry(m));
  } else {
    PushNewest(timeline_tail_, TimelineEntry(m), kCompactMaxTimelineEntries - kCompactTimelineHeadEntries);
  }
}

// Reads the collected state without changing it, so it can be called between calls to Add and
// covers the messages added so far. Headings, order and punctuation have to stay equal to those in
// SummarizeMessages.
std::string SummaryBuilder::Summary() const {
  std::string out = "<summary>\nConversation summary:\n";
  out += "- Scope: " + std::to_string(count_) + " earlier messages compacted (user=" + std::to_string(users_) +
         ", assistant=" + std::to_string(assistants_) + ", tool=" + std::to_string(tools_) + ").\n";
  if (!tool_names_.empty()) {
    out += "- Tools mentioned: " + Join({tool_names_.begin(), tool_names_.end()}, ", ") + ".\n";
  }
  AppendSection(out, "- Recent user requests:", {recent_requests_.begin(), recent_requests_.end()});
  AppendSection(out, "- Decisions and agreements:", highlights_[0]);
  AppendSection(out, "- User preferences and operating rules:", highlights_[1]);
  AppendSection(out, "- Open questions and follow-ups:", highlights_[2]);
  AppendSection(out, "- Pending work:", {pending_.begin(), pending_.end()});
  if (!key_files_.empty()) {
    out += "- Key files referenced: " + Join({key_files_.begin(), key_files_.end()}, ", ") + ".\n";
  }
  if (current_) out += "- Current work: " + *current_ + "\n";
  out += "- Key timeline:\n";
  for (const auto& entry : timeline_head_) out += entry;
  for (const auto& entry : timeline_tail_) out += entry;
  // Up to the maximum, head and tail together hold each message and nothing is reported. The line
  // comes after the newest entries, not at the gap itself.
  if (count_ > kCompactMaxTimelineEntries) {
    out += "  - system: " + std::to_string(count_ - kCompactMaxTimelineEntries) +
           " middle messages omitted from this compacted timeline.\n";
  }
  out += "</summary>";
  return out;
}

// Keeps no state between calls. per_message_key_files is either empty or parallel to messages. An
// empty run still gives a valid block with a scope of 0 and a timeline heading without entries.
std::string SummarizeMessages(std::span<const Message> messages,
                              std::span<const std::vector<std::string>* const> per_message_key_files) {
  size_t users = 0, assistants = 0, tools = 0;
  for (const auto& m : messages) {
    if (m.role == kRoleUser) {
      if (SummaryStartsWithToolResult(m)) {
        ++tools;
      } else {
        ++users;
      }
    } else if (m.role == kRoleAssistant) {
      ++assistants;
    }
  }
  // Shared by the four keyword walks below, so a text reached by several of them is lowered once.
  LoweredTexts texts(messages);

  std::string out = "<summary>\nConversation summary:\n";
  out += "- Scope: " + std::to_string(messages.size()) + " earlier messages compacted (user=" + std::to_string(users) +
         ", assistant=" + std::to_string(assistants) + ", tool=" + std::to_string(tools) + ").\n";
  if (auto names = UniqueToolNames(messages); !names.empty()) {
    out += "- Tools mentioned: " + Join(names, ", ") + ".\n";
  }
  AppendSection(out, "- Recent user requests:",
                CollectRecentTextByRole(messages, kRoleUser, kRecentRequestItems, /*exclude_tool_result_only=*/true));
  AppendSection(out, "- Decisions and agreements:",
                CollectKeywordHighlights(messages, texts, kHighlightItems, kDecisionKeywords));
  AppendSection(out, "- User preferences and operating rules:",
                CollectKeywordHighlights(messages, texts, kHighlightItems, kPreferenceKeywords));
  AppendSection(out, "- Open questions and follow-ups:",
                CollectKeywordHighlights(messages, texts, kHighlightItems, kOpenQuestionKeywords));
  AppendSection(out, "- Pending work:", InferPending(messages, texts));
  if (auto files = CollectKeyFiles(messages, per_message_key_files); !files.empty()) {
    out += "- Key files referenced: " + Join(files, ", ") + ".\n";
  }
  if (auto current = InferCurrent(messages)) {
    out += "- Current work: " + *current + "\n";
  }
  out += "- Key timeline:\n";
  if (messages.size() > kCompactMaxTimelineEntries) {
    // More messages than the maximum means head and tail cannot overlap and the start of the tail
    // cannot go below zero. The head size must not exceed the maximum, or this unsigned
    // subtraction would wrap.
    size_t tail = kCompactMaxTimelineEntries - kCompactTimelineHeadEntries;
    for (size_t i = 0; i < kCompactTimelineHeadEntries; ++i) out += TimelineEntry(messages[i]);
    for (size_t i = messages.size() - tail; i < messages.size(); ++i) out += TimelineEntry(messages[i]);
    out += "  - system: " + std::to_string(messages.size() - kCompactMaxTimelineEntries) +
           " middle messages omitted from this compacted timeline.\n";
  } else {
    for (const auto& m : messages) out += TimelineEntry(m);
  }
  out += "</summary>";
  return out;
}

}  // namespace velmar::runtime
