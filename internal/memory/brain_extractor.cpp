/*
 * Turns a finished turn into a few cleaned memory candidates with one model call. Extract picks
 * the turn's answer, lets a cheap test on text and tool count decide whether the call is worth
 * making, builds a prompt from excerpts, and parses the first text block of the reply. Parsing is
 * strict about JSON types, where one bad element fails the whole reply, but lenient about values,
 * which are trimmed, shortened or replaced by defaults. Apart from the provider, the functions
 * share only constants.
 */
#include "memory/brain_extractor.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <unordered_set>

#include "base/json.h"
#include "base/json_decode.h"
#include "base/utf8.h"
#include "memory/prompt_text.h"
#include "runtime/provider.h"
#include "runtime/turn.h"
#include "store/brain_page_store.h"

namespace velmar::memory {

namespace {

constexpr size_t kMaxBrainPromptTurnChars = 1800;  // user input and assistant result, each
constexpr size_t kMaxBrainToolExcerptChars = 260;  // tool input and output, each
// Counts lines written, so calls without a name use up none of them.
constexpr size_t kMaxBrainToolEvidenceLines = 6;
constexpr size_t kMaxBrainCandidateTitleChars = 120;
constexpr size_t kMaxBrainCandidateTags = 8;
// Stands in for a confidence that is absent or outside the range above 0 up to 1.
constexpr double kDefaultBrainCandidateConfidence = 0.7;
// A reply cut off at this length lacks its closing bracket and ends as a parse error.
constexpr int64_t kBrainExtractMaxTokens = 600;

constexpr std::string_view kBrainExtractSystem = "You are a long-term memory curator. Output only valid JSON.";

// Searched as substrings of lower-cased text, so entries must be lower case, and "fixed" is also
// found in "prefixed". The array size must equal the number of entries: a larger size would leave
// empty strings at the end, which are found in any text and would promote every turn.
constexpr std::array<std::string_view, 35> kBrainPromotionKeywords = {
    "결정",
    "합의",
    "승인",
    "우선순위",
    "회의",
    "결과",
    "보고",
    "구현",
    "수정",
    "검증",
    "빌드",
    "테스트",
    "차단",
    "완료",
    "계획",
    "기억",
    "지식",
    "저장",
    "implemented",
    "fixed",
    "verified",
    "decision",
    "agreed",
    "approved",
    "priority",
    "meeting",
    "result",
    "report",
    "blocked",
    "tested",
    "built",
    "completed",
    "remember_knowledge",
    "write_file",
    "delete_knowledge",
};

// Tools whose inputs may be quoted to the model; every other tool's input
// (shell command lines, file contents read back ...) never is.
constexpr std::array<std::string_view, 7> kBrainSafeInputTools = {
    "write_file",        "update_issue",       "delegate_task",           "delete_knowledge",
    "dispatch_to_agent", "remember_knowledge", "rebuild_knowledge_graph",
};

// Compared after lower-casing, so entries must be lower case. As above, too large an array size
// would add an empty entry, and a missing type would then pass as valid.
constexpr std::array<std::string_view, 7> kBrainCandidateTypes = {"agent",   "issue",    "lesson",  "person",
                                                                  "project", "decision", "workflow"};

// Requests to the model, sent one per line. The 4 in the first rule is plain text and has to be
// changed together with kBrainExtractMaxCandidates.
constexpr std::array<std::string_view, 10> kBrainExtractionRules = {
    "Keep at most 4 candidates.",
    "Prefer project decisions, user-approved direction, meeting conclusions, completed work, deliverable paths, "
    "lessons, blockers, dogfood results and workflow state.",
    "When the turn reports finished work, capture what changed and how it was verified.",
    "For a meeting, an approval or a priority decision, capture the final agreement rather than each opinion.",
    "When tools wrote files or knowledge, capture durable artifact paths or titles when they are visible.",
    "Use decision for explicit decisions and agreements, project for implementation state, issue for bug or "
    "blocker status, workflow for workflow or meeting state, lesson for reusable operating lessons, agent for "
    "agent-specific behaviour.",
    "Skip greetings, casual confirmations and transient chat.",
    "Never store secrets, API keys or private credentials.",
    "body is a concise summary, not raw conversation.",
    "evidence says why this memory exists.",
};

template <size_t N>
bool BrainListHolds(const std::array<std::string_view, N>& list, std::string_view s) {
  // An exact, case-sensitive comparison, so callers trim first, and lower-case too where case
  // should not matter.
  return std::find(list.begin(), list.end(), s) != list.end();
}

std::string SummarizeSafeToolInput(std::string_view name, std::string_view input) {
  // An empty result makes the caller leave out the input part, so an unlisted tool still gets a
  // line with its name and output.
  if (!BrainListHolds(kBrainSafeInputTools, name)) return "";
  return detail::CutRunesWithEllipsis(detail::SingleLineText(base::TrimSpace(input)), kMaxBrainToolExcerptChars);
}

// Writes lines such as "- write_file input=... output=..." for the first named calls in turn
// order. Outputs are quoted for every tool, listed or not.
std::string SummarizeToolEvidence(const std::vector<runtime::ToolCallRecord>& calls) {
  std::string out;
  size_t lines = 0;
  for (const runtime::ToolCallRecord& call : calls) {
    std::string_view name = base::TrimSpace(call.tool_name);
    if (name.empty()) continue;
    std::string line = "- " + std::string(name);
    if (std::string input = SummarizeSafeToolInput(name, call.input); !input.empty()) line += " input=" + input;
    // The text is put on one line before the cut, so the limit applies to what the prompt really
    // shows and each call keeps to its own line.
    if (std::string output = detail::CutRunesWithEllipsis(detail::SingleLineText(base::TrimSpace(call.output)),
                                                          kMaxBrainToolExcerptChars);
        !output.empty()) {
      line += " output=" + output;
    }
    if (!out.empty()) out += "\n";
    out += line;
    if (++lines >= kMaxBrainToolEvidenceLines) break;
  }
  return out;
}

std::string BuildBrainExtractionPrompt(std::string_view agent_name, std::string_view user_input,
                                       std::string_view result, const std::vector<runtime::ToolCallRecord>& calls) {
  std::string p = "Extract long-term Velmar brain memory candidates from this completed turn.\n";
  p += "Return JSON array only. Return [] if there is nothing durable.\n\n";
  p += "Candidate schema:\n";
  // A description for the model, not valid JSON itself (see the confidence range). The keys must
  // stay those that DecodeBrainCandidate recognises, because unknown keys are ignored there.
  p += R"({"type":"decision|project|agent|issue|workflow|lesson","title":"short stable title",)"
       R"("tags":["short","tags"],"body":"compiled truth, not a transcript",)"
       R"("evidence":"one timeline sentence with concrete outcome","confidence":0.1-1.0})"
       "\n";
  p += "\nRules:\n";
  for (std::string_view rule : kBrainExtractionRules) {
    p += "- ";
    p += rule;
    p += "\n";
  }
  p += "\n";
  if (!agent_name.empty()) {
    p += "Agent: ";
    p += agent_name;
    p += "\n";
  }
  if (!calls.empty()) {
    // Lists the name of each named call, repeats included, also of those beyond the limit on
    // evidence lines.
    std::string names;
    for (const runtime::ToolCallRecord& call : calls) {
      std::string_view name = base::TrimSpace(call.tool_name);
      if (name.empty()) continue;
      if (!names.empty()) names += ", ";
      names += name;
    }
    p += "Tools used: " + names + "\n";
    if (std::string evidence = SummarizeToolEvidence(calls); !evidence.empty()) {
      p += "Tool evidence:\n" + evidence + "\n";
    }
  }
  // Input and answer are cut separately, so a long input cannot push out the answer.
  p += "User input:\n" + detail::CutRunesWithEllipsis(user_input, kMaxBrainPromptTurnChars);
  p += "\n\nAssistant result:\n" + detail::CutRunesWithEllipsis(result, kMaxBrainPromptTurnChars);
  return p;
}

// Keys match their field in any letter case (simple case folding), as a
// JSON decoder into a record does.
bool BrainCandidateKeyIs(std::string_view key, std::string_view field) {
  // Two positions are needed because equal letters can differ in byte length: the long s (U+017F)
  // takes two bytes and folds to "s", so i moves by two and j by one.
  size_t i = 0;
  size_t j = 0;
  while (i < key.size() && j < field.size()) {
    const base::DecodedRune a = base::DecodeRune(key, i);
    const base::DecodedRune b = base::DecodeRune(field, j);
    if (u_foldCase(static_cast<UChar32>(a.rune), U_FOLD_CASE_DEFAULT) !=
        u_foldCase(static_cast<UChar32>(b.rune), U_FOLD_CASE_DEFAULT)) {
      return false;
    }
    i += a.size;
    j += b.size;
  }
  // Both must be used up; otherwise "tag" would match "tags".
  return i == key.size() && j == field.size();
}

// Gives for example "json: candidate 0: title is not a string". The index counts from zero in the
// reply's array, and the key is spelled as the model wrote it.
base::Error BrainFieldTypeError(size_t index, std::string_view key, std::string_view want) {
  return base::Error::New("json: candidate " + std::to_string(index) + ": " + std::string(key) + " is not " +
                          std::string(want));
}

// One element of the reply's array, as written (before cleaning). A later
// key overrides an earlier one of the same field; null leaves a field as is.
base::Result<BrainCandidate> DecodeBrainCandidate(std::string_view raw, size_t index) {
  BrainCandidate c;
  // Not an error: the untouched candidate has no title and is dropped after cleaning.
  if (raw == "null") return c;
  // Walks the members as a list in written order, so that "Title" after "title" replaces the
  // earlier value.
  base::Result<std::vector<base::RawMember>> members = base::RawObjectMembers(raw);
  if (!members.ok()) return base::Error::New("json: candidate " + std::to_string(index) + " is not an object");
  for (const base::RawMember& m : *members) {
    const base::Json value = VELMAR_TRY(base::ParseJson(m.value));
    if (value.is_null()) continue;
    // Points to the matching string field so that the four share one type check; it stays null for
    // tags, confidence and unknown keys.
    std::string* text = nullptr;
    if (BrainCandidateKeyIs(m.key, "type")) text = &c.type;
    if (BrainCandidateKeyIs(m.key, "title")) text = &c.title;
    if (BrainCandidateKeyIs(m.key, "body")) text = &c.body;
    if (BrainCandidateKeyIs(m.key, "evidence")) text = &c.evidence;
    if (text != nullptr) {
      if (!value.is_string()) return BrainFieldTypeError(index, m.key, "a string");
      *text = value.get<std::string>();
    } else if (BrainCandidateKeyIs(m.key, "tags")) {
      if (!value.is_array()) return BrainFieldTypeError(index, m.key, "a list of strings");
      // A second tag list replaces the first instead of adding to it.
      c.tags.clear();
      for (const base::Json& tag : value) {
        if (tag.is_null()) {
          // Becomes an empty tag, which cleaning removes.
          c.tags.emplace_back();
          continue;
        }
        if (!tag.is_string()) return BrainFieldTypeError(index, m.key, "a list of strings");
        c.tags.push_back(tag.get<std::string>());
      }
    } else if (BrainCandidateKeyIs(m.key, "confidence")) {
      if (!value.is_number()) return BrainFieldTypeError(index, m.key, "a number");
      // Any number is taken here, even 5 or -1; the range is settled in cleaning.
      c.confidence = value.get<double>();
    }
  }
  return c;
}

// Repairs a candidate in place and never rejects it; the caller drops those left without title or
// body. Texts are trimmed before they are cut, so surrounding blanks use up none of the limit.
void CleanBrainCandidate(BrainCandidate& c) {
  c.type = detail::LowerText(base::TrimSpace(c.type));
  // An unknown type such as "note", or a missing one, becomes "project" instead of losing the
  // candidate.
  if (!BrainListHolds(kBrainCandidateTypes, c.type)) c.type = "project";
  c.title = detail::CutRunesWithEllipsis(base::TrimSpace(c.title), kMaxBrainCandidateTitleChars);
  std::vector<std::string> tags;
  for (const std::string& tag : c.tags) {
    // Copied into a string at once, because the trimmed view refers to a temporary that ends with
    // this statement. Tags are compared in this form, so " Ops " and "ops" give one tag.
    std::string t(base::TrimSpace(detail::LowerText(tag)));
    if (t.empty() || std::find(tags.begin(), tags.end(), t) != tags.end()) continue;
    tags.push_back(std::move(t));
    // Counts the tags kept, so blanks and repeats take no place.
    if (tags.size() >= kMaxBrainCandidateTags) break;
  }
  c.tags = std::move(tags);
  c.body = detail::CutRunesWithEllipsis(base::TrimSpace(c.body), kMaxBrainCandidateField);
  c.evidence = detail::CutRunesWithEllipsis(base::TrimSpace(c.evidence), kMaxBrainCandidateField);
  // Written as a negation so that NaN, for which both comparisons are false, gets the default too.
  // 0 and 1.5 become 0.7, while 1 stays.
  if (!(c.confidence > 0 && c.confidence <= 1)) c.confidence = kDefaultBrainCandidateConfidence;
}

base::Result<std::vector<BrainCandidate>> ParseBrainCandidates(std::string_view reply) {
  std::string_view text = reply;
  // The fence must be the very end of the text, so the reply has to arrive trimmed, as Extract
  // passes it. The blanks left inside the fences are trimmed afterwards.
  if (text.ends_with("```")) text.remove_suffix(3);
  if (text.starts_with("```json")) text.remove_prefix(7);
  text = base::TrimSpace(text);

  // The text may refer to this buffer after the substitution, and the elements are views of that
  // text, so it must live until the last element is decoded.
  std::string scratch;
  text = base::SubstituteInvalidText(text, scratch);
  // Used only to tell null, an array and anything else apart; the elements are decoded from their
  // raw text. A null reply counts as no candidates.
  const base::Json doc = VELMAR_TRY_WRAP(base::ParseJsonText(text), "brain extractor: parse json");
  std::vector<BrainCandidate> out;
  if (doc.is_null()) return out;
  if (!doc.is_array()) {
    return base::Error::New(std::string("brain extractor: parse json: json: cannot decode a JSON ") + doc.type_name() +
                            " as a list of candidates");
  }
  const std::vector<std::string_view> elements =
      VELMAR_TRY_WRAP(base::RawArrayElements(text), "brain extractor: parse json");
  std::unordered_set<std::string> slugs;
  std::vector<BrainCandidate> decoded;
  for (size_t i = 0; i < elements.size(); ++i) {
    // All elements are decoded before any is chosen, so a wrong type in the fifth fails the reply
    // even when the first four are good.
    decoded.push_back(VELMAR_TRY_WRAP(DecodeBrainCandidate(elements[i], i), "brain extractor: parse json"));
  }
  for (BrainCandidate& c : decoded) {
    // Cleaning comes before the checks below, so a title of blanks counts as empty.
    CleanBrainCandidate(c);
    if (c.title.empty() || c.body.empty()) continue;
    // Of candidates whose titles give the same slug the first wins. The check follows the one for
    // empty fields, so a dropped candidate does not block a later complete one.
    if (!slugs.insert(store::SlugifyBrainTitle(c.title)).second) continue;
    out.push_back(std::move(c));
    // Counts candidates kept: of five with one repeat, four are returned.
    if (out.size() >= kBrainExtractMaxCandidates) break;
  }
  return out;
}

}  // namespace

bool ShouldPromoteBrainTurn(std::string_view input, std::string_view output, size_t tool_count) {
  if (tool_count > 0) return true;
  std::string joined(input);
  // Keeps a keyword from forming across the join, as "fix" and "ed" would. It also counts towards
  // the length: 300 and 299 characters make 600 and pass.
  joined += "\n";
  joined += output;
  const std::string text = detail::LowerText(base::TrimSpace(joined));
  // Characters, not bytes, so that Korean text with three bytes a character is not promoted at a
  // third of the length.
  if (base::RuneCount(text) >= kBrainPromotionChars) return true;
  for (std::string_view keyword : kBrainPromotionKeywords) {
    if (text.find(keyword) != std::string::npos) return true;
  }
  return false;
}

std::string LastAssistantText(const runtime::TurnSummary& summary) {
  // Returns the first non-blank text block of a range, trimmed; an empty range gives "".
  auto first_text = [](auto from, auto to) -> std::string {
    for (; from != to; ++from) {
      if (from->type != runtime::kBlockText) continue;
      if (std::string_view t = base::TrimSpace(from->text); !t.empty()) return std::string(t);
    }
    return "";
  };
  for (auto m = summary.assistant_messages.rbegin(); m != summary.assistant_messages.rend(); ++m) {
    // Ends up just past the last tool call, or stays at the start when there is none, which makes
    // the second search below empty.
    auto after_tools = m->content.begin();
    for (auto b = m->content.begin(); b != m->content.end(); ++b) {
      if (b->type == runtime::kBlockToolUse) after_tools = std::next(b);
    }
    // With text A, a call and text B the answer is B. With A, a call, B and another call, nothing
    // follows the last call, so the second search returns A. A message without any text passes the
    // search on to the one before it.
    if (std::string t = first_text(after_tools, m->content.end()); !t.empty()) return t;
    if (std::string t = first_text(m->content.begin(), after_tools); !t.empty()) return t;
  }
  return "";
}

base::Result<std::vector<BrainCandidate>> BrainExtractor::Extract(const base::Context& ctx, std::string_view agent_name,
                                                                  std::string_view user_input,
                                                                  const runtime::TurnSummary* summary) const {
  std::vector<BrainCandidate> none;
  if (!provider_ || summary == nullptr) return none;
  const std::string result = LastAssistantText(*summary);
  // Comes before the prompt is built, so an unremarkable turn costs no model call.
  if (!ShouldPromoteBrainTurn(user_input, result, summary->tool_calls.size())) return none;

  runtime::ChatRequest req;
  req.system = std::string(kBrainExtractSystem);
  runtime::Message user;
  user.role = std::string(runtime::kRoleUser);
  user.content.push_back(runtime::ContentBlock::TextBlock(
      BuildBrainExtractionPrompt(agent_name, user_input, result, summary->tool_calls)));
  req.messages.push_back(std::move(user));
  req.max_tokens = kBrainExtractMaxTokens;  // model and temperature stay the provider's own
  const runtime::ChatResponse resp = VELMAR_TRY_WRAP(provider_->Chat(ctx, req), "brain extractor: chat");

  // Blocks of other types are skipped and the first text block decides: if it is blank, the result
  // is empty even when more text follows.
  for (const runtime::ContentBlock& block : resp.content) {
    if (block.type != runtime::kBlockText) continue;
    std::string_view text = base::TrimSpace(block.text);
    if (text.empty()) return none;
    return ParseBrainCandidates(text);
  }
  return none;
}

}  // namespace velmar::memory
