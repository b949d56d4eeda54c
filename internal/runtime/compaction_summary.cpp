#include "runtime/compaction_summary.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <set>

#include "base/utf8.h"
#include "runtime/compaction_text.h"

namespace velmar::runtime {

namespace {

constexpr size_t kRecentRequestItems = 3;
constexpr size_t kRecentRequestChars = 160;
constexpr size_t kHighlightItems = 4;
constexpr size_t kHighlightChars = 180;
constexpr size_t kPendingItems = 3;
constexpr size_t kPendingChars = 160;
constexpr size_t kKeyFileItems = 8;
constexpr size_t kCurrentWorkChars = 200;
constexpr size_t kTimelineBlockChars = 160;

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

constexpr std::string_view kFileExtensions[] = {".go",  ".js",  ".md",   ".py",   ".rs",  ".ts",
                                                ".tsx", ".yml", ".json", ".toml", ".yaml"};
constexpr std::string_view kPathStripChars = ",.:;()\"'`";

bool StartsWithToolResult(const Message& m) { return !m.Content.empty() && m.Content[0].Type == kBlockToolResult; }

// The first text block that is not blank, untrimmed; nullptr when none.
const std::string* FirstTextBlock(const Message& m) {
  for (const auto& b : m.Content) {
    if (b.Type == kBlockText && !detail::IsBlank(b.Text)) return &b.Text;
  }
  return nullptr;
}

std::string RoleLabel(const std::string& role) { return role; }

// Lower-cased texts, made at most once per message and shared by the
// keyword collectors, which may all walk the whole run.
class LoweredTexts {
 public:
  explicit LoweredTexts(std::span<const Message> messages) : messages_(messages), lowered_(messages.size()) {}
  const std::string* Text(size_t i) const { return FirstTextBlock(messages_[i]); }
  const std::string& Lowered(size_t i) {
    if (!lowered_[i]) lowered_[i] = detail::ToLowerUnicode(*Text(i));
    return *lowered_[i];
  }

 private:
  std::span<const Message> messages_;
  std::vector<std::optional<std::string>> lowered_;
};

template <size_t N>
bool ContainsAny(const std::string& lowered, const std::string_view (&keywords)[N]) {
  for (auto k : keywords) {
    if (lowered.find(k) != std::string::npos) return true;
  }
  return false;
}

std::vector<std::string> UniqueToolNames(std::span<const Message> messages) {
  std::set<std::string> names;
  for (const auto& m : messages) {
    for (const auto& b : m.Content) {
      if (b.Type == kBlockToolUse && !b.Name.empty()) names.insert(b.Name);
    }
  }
  return {names.begin(), names.end()};
}

std::vector<std::string> CollectRecentTextByRole(std::span<const Message> messages, std::string_view role,
                                                 size_t limit, bool exclude_tool_result_only) {
  std::vector<std::string> items;
  for (size_t i = messages.size(); i-- > 0 && items.size() < limit;) {
    const auto& m = messages[i];
    if (m.Role != role) continue;
    if (exclude_tool_result_only && StartsWithToolResult(m)) continue;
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
    if (text == nullptr || !ContainsAny(texts.Lowered(i), keywords)) continue;
    std::string line = RoleLabel(messages[i].Role) + ": " + detail::TruncateSummary(*text, kHighlightChars);
    if (std::find(lines.begin(), lines.end(), line) == lines.end()) lines.push_back(std::move(line));
  }
  std::reverse(lines.begin(), lines.end());
  return lines;
}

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

bool IsAsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view TrimPathChars(std::string_view field) {
  size_t start = field.find_first_not_of(kPathStripChars);
  if (start == std::string_view::npos) return {};
  size_t end = field.find_last_not_of(kPathStripChars);
  return field.substr(start, end - start + 1);
}

bool HasKeyFileExtension(std::string_view candidate) {
  std::string_view element = candidate.substr(candidate.rfind('/') + 1);
  size_t dot = element.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view ext = element.substr(dot);
  // Lower-casing never shrinks a text below a third of its bytes, and the
  // longest listed extension has five.
  if (ext.size() > 16) return false;
  std::string lowered = detail::ToLowerUnicode(ext);
  return std::find(std::begin(kFileExtensions), std::end(kFileExtensions), lowered) != std::end(kFileExtensions);
}

// Calls emit for every candidate path in text order. Only fields holding a
// "/" can be candidates, so the scan jumps from slash to slash (memchr) and
// widens each hit to its whitespace-separated field: tool results of
// hundreds of kilobytes cost little more than one pass over their bytes.
template <typename Emit>
void ScanFileCandidates(std::string_view text, Emit&& emit) {
  size_t pos = 0;
  while (pos < text.size()) {
    const void* hit = std::memchr(text.data() + pos, '/', text.size() - pos);
    if (hit == nullptr) return;
    size_t slash = static_cast<size_t>(static_cast<const char*>(hit) - text.data());
    size_t start = slash;
    while (start > pos) {
      auto c = static_cast<unsigned char>(text[start - 1]);
      if (c < 0x80) {
        if (IsAsciiSpace(c)) break;
        --start;
        continue;
      }
      auto last = detail::DecodeLastRune(text, start);
      bool invalid = last.rune == base::kRuneError && last.size == 1;
      if (!invalid && detail::IsSpaceRune(last.rune)) break;
      start -= last.size;
    }
    size_t end = slash + 1;
    while (end < text.size()) {
      auto c = static_cast<unsigned char>(text[end]);
      if (c < 0x80) {
        if (IsAsciiSpace(c)) break;
        ++end;
        continue;
      }
      auto d = base::DecodeRune(text, end);
      bool invalid = d.rune == base::kRuneError && d.size == 1;
      if (!invalid && detail::IsSpaceRune(d.rune)) break;
      end += d.size;
    }
    std::string_view candidate = TrimPathChars(text.substr(start, end - start));
    // Stripping never removes the "/", so every stripped field holds one.
    if (HasKeyFileExtension(candidate)) emit(candidate);
    pos = end;
  }
}

std::vector<std::string> CollectKeyFiles(std::span<const Message> messages) {
  // Only the 8 smallest distinct paths survive, so keep just those.
  std::set<std::string, std::less<>> paths;
  auto add = [&](std::string_view candidate) {
    if (paths.size() == kKeyFileItems && candidate >= *paths.rbegin()) return;
    if (paths.find(candidate) != paths.end()) return;
    paths.emplace(candidate);
    if (paths.size() > kKeyFileItems) paths.erase(std::prev(paths.end()));
  };
  for (const auto& m : messages) {
    for (const auto& b : m.Content) {
      if (b.Type == kBlockText) {
        ScanFileCandidates(b.Text, add);
      } else if (b.Type == kBlockToolUse) {
        ScanFileCandidates(b.Input, add);
      } else if (b.Type == kBlockToolResult) {
        ScanFileCandidates(b.Content, add);
      }
    }
  }
  return {paths.begin(), paths.end()};
}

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

void AppendTimelineEntry(std::string& out, const Message& m) {
  out += "  - ";
  out += RoleLabel(m.Role);
  out += ": ";
  out += detail::SummarizeBlocks(m.Content);
  out += '\n';
}

}  // namespace

namespace detail {

std::vector<std::string> ExtractFileCandidates(std::string_view text) {
  std::vector<std::string> out;
  ScanFileCandidates(text, [&](std::string_view c) { out.emplace_back(c); });
  return out;
}

std::string SummarizeBlocks(const std::vector<ContentBlock>& blocks) {
  std::string out;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const auto& b = blocks[i];
    if (i > 0) out += " | ";
    if (b.Type == kBlockText) {
      out += TruncateSummary(b.Text, kTimelineBlockChars);
    } else if (b.Type == kBlockToolUse) {
      // Inputs and contents may be huge, but only their first characters can
      // show: a part cut from 161 of them is already over the bound.
      std::string_view input = b.Input;
      input = input.substr(0, base::RuneOffset(input, kTimelineBlockChars + 1));
      out += TruncateSummary("tool_use " + b.Name + "(" + std::string(input) + ")", kTimelineBlockChars);
    } else if (b.Type == kBlockToolResult) {
      std::string_view content = b.Content;
      std::string_view prefix = b.IsError ? "tool_result error: " : "tool_result: ";
      content = content.substr(0, base::RuneOffset(content, kTimelineBlockChars + 1));
      out += TruncateSummary(std::string(prefix) + std::string(content), kTimelineBlockChars);
    }
  }
  return out;
}

}  // namespace detail

std::string SummarizeMessages(std::span<const Message> messages) {
  size_t users = 0, assistants = 0, tools = 0;
  for (const auto& m : messages) {
    if (m.Role == kRoleUser) {
      if (StartsWithToolResult(m)) {
        ++tools;
      } else {
        ++users;
      }
    } else if (m.Role == kRoleAssistant) {
      ++assistants;
    }
  }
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
  if (auto files = CollectKeyFiles(messages); !files.empty()) {
    out += "- Key files referenced: " + Join(files, ", ") + ".\n";
  }
  if (auto current = InferCurrent(messages)) {
    out += "- Current work: " + *current + "\n";
  }
  out += "- Key timeline:\n";
  if (messages.size() > kCompactMaxTimelineEntries) {
    size_t tail = kCompactMaxTimelineEntries - kCompactTimelineHeadEntries;
    for (size_t i = 0; i < kCompactTimelineHeadEntries; ++i) AppendTimelineEntry(out, messages[i]);
    for (size_t i = messages.size() - tail; i < messages.size(); ++i) AppendTimelineEntry(out, messages[i]);
    out += "  - system: " + std::to_string(messages.size() - kCompactMaxTimelineEntries) +
           " middle messages omitted from this compacted timeline.\n";
  } else {
    for (const auto& m : messages) AppendTimelineEntry(out, m);
  }
  out += "</summary>";
  return out;
}

}  // namespace velmar::runtime
