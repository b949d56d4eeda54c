/*
 * Turns an agent's recent conversation into stored behaviour rules and renders stored rules back
 * into system prompt text. Analyze drives the first half: it lists turns and known lessons, builds
 * one prompt, sends a single chat request, then cleans, compares, categorises and saves the answer
 * line by line. Rendering is separate and works on whatever lessons the caller passes. The text
 * helpers keep no state, so the order of calls matters only inside Analyze.
 */
#include "improver/improver.h"

#include <time.h>

#include <fmt/format.h>

#include "base/utf8.h"
#include "runtime/conversation.h"

namespace velmar::improver {
namespace {

// Limits count bytes, not characters: a Hangul syllable takes three in UTF-8, so 400 bytes hold
// about 133 of them.
constexpr size_t kImproverTurnTextBytes = 400;
constexpr size_t kImproverToolCallBytes = 300;
constexpr int64_t kImproverMaxTokens = 512;

constexpr std::string_view kImproverSystemText =
    "당신은 AI 에이전트의 자기 개선을 돕는 코치입니다. 최근 대화를 읽고 에이전트가 앞으로 지켜야 할 "
    "구체적인 행동 규칙을 뽑아냅니다. 한국어로, 한 줄에 규칙 하나씩, 설명 없이 규칙 문장만 답하세요.";

constexpr std::string_view kImproverRuleFormat =
    "규칙 형식:\n"
    "- 한 줄에 규칙 하나만 적습니다.\n"
    "- 한국어 명령형으로 씁니다 (무엇을 하라, 또는 하지 마라).\n"
    "- 구체적이고 바로 실천할 수 있게 씁니다. 일반론이나 격언은 적지 않습니다.\n"
    "- 되풀이된 도구 오류, 사용자의 정정, 문체 선호, 턴을 낭비한 실수에 집중합니다.\n"
    "- 사소한 성공이나 시스템 프롬프트에 이미 있는 내용은 빼고, 눈에 띄는 점이 없으면 아무것도 출력하지 "
    "않습니다.\n"
    "\n";

constexpr std::string_view kImproverExistingHeading =
    "이미 등록된 규칙입니다. 같은 내용을 다시 쓰거나 겹치게 만들지 마세요:\n";

constexpr std::string_view kImproverTurnsHeading = "최근 턴 (오래된 것부터):\n";

constexpr std::string_view kLessonsBlockLine = "이전 대화에서 배운 규칙입니다. 반드시 지키세요.";

// A text cut to max bytes at a character boundary, marked with "…" when cut.
std::string ImproverClip(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::string out(base::TruncateBytes(text, max_bytes));
  // The mark comes on top of the limit: a text cut at 400 bytes ends up 403 bytes long.
  out += "…";
  return out;
}

// year-month-day hour:minute in the local zone.
std::string ImproverLocalMinute(int64_t unix_nanos) {
  time_t secs = static_cast<time_t>(unix_nanos / 1'000'000'000);
  struct tm local {};
  // localtime_r fills the caller's struct, where localtime would share one static buffer between
  // threads running Analyze.
  localtime_r(&secs, &local);
  char buf[32];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &local);
  return std::string(buf, n);
}

// Changes only A to Z. Bytes of multi-byte UTF-8 characters lie outside that range, so Korean text
// passes through intact.
std::string ImproverAsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Removes the prefix at most once. A string shorter than the prefix simply compares unequal and
// stays as it is.
bool ImproverStripPrefix(std::string& s, std::string_view prefix) {
  if (s.compare(0, prefix.size(), prefix) != 0) return false;
  s.erase(0, prefix.size());
  return true;
}

}  // namespace

Analyzer::Analyzer(std::shared_ptr<runtime::Provider> provider, std::optional<store::TurnStore> turns,
                   std::optional<store::LessonStore> lessons)
    : provider_(std::move(provider)), turns_(std::move(turns)), lessons_(std::move(lessons)) {}

std::string BuildAnalysisPrompt(const std::vector<store::Turn>& turns_newest_first,
                                const std::vector<store::Lesson>& existing) {
  std::string out = fmt::format(
      "다음은 에이전트가 최근에 진행한 턴 {}개입니다. 살펴보고, 이 에이전트가 다음번에 따라야 할 구체적인 "
      "규칙을 0개에서 {}개까지 적어 주세요.\n\n",
      turns_newest_first.size(), kMaxLessonsPerRun);
  out += kImproverRuleFormat;
  if (!existing.empty()) {
    out += kImproverExistingHeading;
    for (const store::Lesson& l : existing) {
      out += "- ";
      out += l.lesson;
      out += "\n";
    }
    out += "\n";
  }
  out += kImproverTurnsHeading;
  int position = 0;
  // The store lists newest first, so walking backwards numbers the oldest turn 1 and matches the
  // heading's promise of oldest first.
  for (auto it = turns_newest_first.rbegin(); it != turns_newest_first.rend(); ++it) {
    const store::Turn& t = *it;
    out += fmt::format("\n--- 턴 {} ({}) ---\n", ++position, ImproverLocalMinute(t.created_at));
    out += "사용자: " + ImproverClip(t.input, kImproverTurnTextBytes) + "\n";
    out += "에이전트: " + ImproverClip(t.output, kImproverTurnTextBytes) + "\n";
    // Ordinary endings and empty tool lists are left out, so these lines appear only where they
    // tell the model something.
    if (!t.stop_reason.empty() && t.stop_reason != "end_turn") {
      out += "종료 사유: " + t.stop_reason + "\n";
    }
    if (!t.tool_calls.empty() && t.tool_calls != "[]") {
      out += "사용한 도구: " + ImproverClip(t.tool_calls, kImproverToolCallBytes) + "\n";
    }
  }
  return out;
}

// Each bullet is tried once, in this order, then one list number. "  - 2) rule " is trimmed to "-
// 2) rule", loses "- " to give "2) rule", then loses two characters and the blank. "- - twice"
// keeps its second dash.
std::string CleanLessonLine(std::string_view line) {
  std::string s(base::TrimSpace(line));
  ImproverStripPrefix(s, "- ");
  ImproverStripPrefix(s, "• ");
  ImproverStripPrefix(s, "* ");
  size_t digits = 0;
  while (digits < s.size() && digits < 4 && s[digits] >= '0' && s[digits] <= '9') ++digits;
  // The mark must follow one to three digits: "12) rule" becomes "rule", while "1234. rule" and a
  // lone "7" stay whole.
  if (digits >= 1 && digits <= 3 && digits < s.size() && (s[digits] == '.' || s[digits] == ')')) {
    s.erase(0, digits + 1);
  }
  return std::string(base::TrimSpace(s));
}

// Words match anywhere in the lower-cased text, and the first group that matches wins: "Avoid a
// harsh tone" is "failure", not "style". A lesson with none of these English words is a "habit".
std::string DetectCategory(std::string_view lesson) {
  const std::string lower = ImproverAsciiLower(lesson);
  auto has = [&lower](std::string_view word) { return lower.find(word) != std::string::npos; };
  if (has("error") || has("fail") || has("avoid")) return "failure";
  if (has("tone") || has("style") || has("format")) return "style";
  return "habit";
}

std::string FormatForSystemPrompt(const std::vector<store::Lesson>& lessons) {
  std::string items;
  for (const store::Lesson& l : lessons) {
    if (!l.active) continue;
    items += "- ";
    items += l.lesson;
    items += "\n";
  }
  // With no active lesson not even the tags are produced, so the caller can append the result
  // unconditionally.
  if (items.empty()) return "";
  std::string out = "\n\n<lessons-learned>\n";
  out += kLessonsBlockLine;
  out += "\n";
  out += items;
  out += "</lessons-learned>";
  return out;
}

base::Result<int> Analyzer::Analyze(const base::Context& ctx, const std::string& workspace_id,
                                    const std::string& agent_id) {
  // Tested before the ids, so an analyzer that lacks a part returns 0 even when an id is empty.
  if (provider_ == nullptr || !turns_ || !lessons_) return 0;
  if (workspace_id.empty() || agent_id.empty()) {
    return base::Error::New("improver: workspace_id and agent_id required");
  }
  std::vector<store::Turn> turns = VELMAR_TRY_WRAP(
      turns_->List(ctx, store::TurnListOptions{.workspace_id = workspace_id, .agent_id = agent_id,
                                               .limit = kAnalyzeWindow}),
      "improver: list turns");
  // A single turn is too little to learn from; returning here also spares the model call.
  if (turns.size() < 2) return 0;
  std::vector<store::Lesson> existing;
  // A failed listing is tolerated: the prompt then names no known rules, and HasSimilar below
  // still checks each line.
  if (auto listed = lessons_->ListForAgent(ctx, workspace_id, agent_id); listed.ok()) existing = *listed;

  runtime::ChatRequest req;
  req.system = std::string(kImproverSystemText);
  req.messages = runtime::MessageList{runtime::Message::UserText(BuildAnalysisPrompt(turns, existing))};
  req.max_tokens = kImproverMaxTokens;
  runtime::ChatResponse resp = VELMAR_TRY_WRAP(provider_->Chat(ctx, req), "improver: chat");

  std::string answer;
  // Only the first text block counts, even if it is blank; later blocks are not read.
  for (const runtime::ContentBlock& b : resp.content) {
    if (b.type == "text") {
      answer = std::string(base::TrimSpace(b.text));
      break;
    }
  }
  if (answer.empty()) return 0;

  int saved = 0;
  const std::string source = fmt::format("auto:turns={}", turns.size());
  size_t start = 0;
  // Only saved lessons count towards the limit, so skipped lines leave room for later ones. For
  // "a\nb" (size 3) start goes 0, 2, 4: the last line ends at size, which pushes start past it and
  // ends the loop.
  while (saved < kMaxLessonsPerRun && start <= answer.size()) {
    size_t end = answer.find('\n', start);
    if (end == std::string::npos) end = answer.size();
    std::string lesson = CleanLessonLine(std::string_view(answer).substr(start, end - start));
    start = end + 1;
    if (lesson.empty()) continue;
    auto similar = lessons_->HasSimilar(ctx, workspace_id, agent_id, lesson);
    // If the check itself fails, the lesson is treated as new and saved.
    if (similar.ok() && *similar) continue;
    auto created = lessons_->Create(ctx, store::LessonCreateOptions{.workspace_id = workspace_id,
                                                                    .agent_id = agent_id,
                                                                    .lesson = lesson,
                                                                    .category = DetectCategory(lesson),
                                                                    .source = source});
    // Carries the count and the error together. Lessons saved earlier stay in the store, and the
    // remaining lines are not tried.
    if (!created.ok()) return base::Result<int>(saved, base::Error::Wrap("improver: create lesson", created.error()));
    ++saved;
  }
  return saved;
}

}  // namespace velmar::improver
