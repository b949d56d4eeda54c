/*
 * Compacts the messages first, then renders those with text as labelled entries charged against
 * one running budget. The charge is the code points of the whole entry, label and blank line
 * included; the preamble and the closing notes are not charged. A long message is shortened on its
 * own before the total is checked, and the first entry that does not fit is cut and ends the text.
 */
#include "clirunner/handoff.h"

#include <algorithm>
#include <string_view>

#include "base/utf8.h"
#include "runtime/compaction.h"

namespace velmar::clirunner {

namespace {

constexpr std::string_view kHandoffPreamble =
    "### 이전 대화 (다른 프로바이더에서 이어짐)\n\n"
    "아래는 이 에이전트가 이전 프로바이더 세션에서 사용자와 나눈 대화입니다. "
    "긴 원문은 요약되거나 발췌되었으니, 세부 내용이 필요하면 velmar 도구로 다시 확인하세요.\n\n";
constexpr std::string_view kHandoffBudgetUsedUp = "**system:** handoff budget reached; older details omitted.\n\n";
// The 48000 is typed into the text, so it must change together with kHandoffBudgetChars.
constexpr std::string_view kHandoffBudgetReachedAfter = "\n\n**system:** handoff budget reached after 48000 chars.\n\n";
constexpr std::string_view kHandoffExcerptTruncated = "\n[handoff excerpt truncated]";

std::string HandoffMessageText(const runtime::Message& m) {
  std::string out;
  for (const runtime::ContentBlock& b : m.content) {
    if (b.type != runtime::kBlockText) continue;
    std::string_view t = base::TrimSpace(b.text);
    if (t.empty()) continue;
    if (!out.empty()) out += '\n';
    out += t;
  }
  return out;
}

// The first n code points, never cut inside a character.
std::string_view HandoffPrefix(std::string_view s, size_t n) { return s.substr(0, base::RuneOffset(s, n)); }

}  // namespace

bool IsCompactionSummaryMessage(const runtime::Message& message) {
  if (message.role != runtime::kRoleSystem || message.content.empty()) return false;
  const runtime::ContentBlock& first = message.content.front();
  return first.type == runtime::kBlockText && (first.text.find("Conversation summary") != std::string::npos ||
                                               first.text.find("Summary:") != std::string::npos);
}

std::string FormatHandoff(const std::vector<runtime::Message>& messages) {
  if (messages.empty()) return "";
  const runtime::CompactionResult compacted = runtime::Compact(messages, runtime::DefaultHandoffCompactionConfig());
  std::string out(kHandoffPreamble);
  size_t remaining = kHandoffBudgetChars;
  for (const runtime::Message& m : compacted.messages) {
    // Reached when earlier entries used the budget to the last character and another message
    // follows, even one that would be skipped below.
    if (remaining == 0) {
      out += kHandoffBudgetUsedUp;
      break;
    }
    std::string label;
    if (m.role == runtime::kRoleUser) {
      label = "사용자";
    } else if (m.role == runtime::kRoleAssistant) {
      label = "에이전트";
    } else if (m.role == runtime::kRoleSystem) {
      if (!IsCompactionSummaryMessage(m)) continue;
      label = "요약";
    } else {
      label = m.role;
    }
    std::string text = HandoffMessageText(m);
    if (text.empty()) continue;
    const size_t limit = std::min(remaining, kHandoffMessageChars);
    if (base::RuneCount(text) > limit) {
      text = std::string(HandoffPrefix(text, limit)) + std::string(kHandoffExcerptTruncated);
    }
    const std::string entry = "**" + label + ":** " + text + "\n\n";
    const size_t entry_chars = base::RuneCount(entry);
    // The limit above covers the text alone, so label and marks can still push the entry over.
    // With 12 left, a user's "xyz" makes an entry of 14, which is cut to 12 and loses its closing
    // line breaks.
    if (entry_chars > remaining) {
      out += HandoffPrefix(entry, remaining);
      out += kHandoffBudgetReachedAfter;
      break;
    }
    out += entry;
    remaining -= entry_chars;
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace velmar::clirunner
