/*
 * Checks how a finished turn becomes a short list of memory candidates: a gate decides whether the
 * model is asked at all, a prompt is built from the turn, and the JSON reply is parsed and
 * cleaned. A scripted provider takes the model's place, so a test queues a reply, runs Extract,
 * then compares the returned candidates or the recorded request. Turns that must get past the gate
 * carry the answer "완료" or at least one tool call. Expected error texts begin with the stage that
 * failed, such as "chat" or "parse json".
 */
#include "memory/brain_extractor.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "egressguard/egress_guard.h"
#include "runtime/provider.h"
#include "runtime/turn.h"

namespace velmar::memory {
namespace {

using runtime::ChatRequest;
using runtime::ChatResponse;
using runtime::ContentBlock;
using runtime::Message;
using runtime::ToolCallRecord;
using runtime::TurnSummary;

// Answers each Chat with the next scripted reply and keeps every request.
class ScriptedProvider : public runtime::Provider {
 public:
  // Queues a reply of one text block; queued replies are handed out first in, first out.
  void Reply(std::string text) {
    ChatResponse r;
    r.content.push_back(ContentBlock::TextBlock(std::move(text)));
    replies_.push_back(std::move(r));
  }
  void ReplyBlocks(std::vector<ContentBlock> blocks) {
    ChatResponse r;
    r.content = std::move(blocks);
    replies_.push_back(std::move(r));
  }
  // The failure stays set: from then on Chat returns it even when replies are still queued.
  void Fail(std::string text) { failure_ = std::move(text); }

  base::Result<ChatResponse> Chat(const base::Context&, const ChatRequest& req) override {
    std::lock_guard l(mu_);
    // Recorded before the failure check, so a call that fails still shows up in requests().
    requests_.push_back(req);
    if (!failure_.empty()) return base::Error::New(failure_);
    // An empty queue gives a reply with no content blocks rather than an error.
    if (replies_.empty()) return ChatResponse{};
    ChatResponse r = std::move(replies_.front());
    replies_.pop_front();
    return r;
  }
  std::string Name() const override { return "scripted"; }

  // Returns a copy made under the lock, so the caller can go through it without holding mu_.
  std::vector<ChatRequest> requests() {
    std::lock_guard l(mu_);
    return requests_;
  }
  // The prompt of the last request.
  std::string LastPrompt() {
    std::lock_guard l(mu_);
    // No request yet gives "". A recorded request must hold at least one message, and at(0) throws
    // when the last one has no content block.
    return requests_.empty() ? "" : requests_.back().messages.back().content.at(0).text;
  }

 private:
  std::mutex mu_;
  std::deque<ChatResponse> replies_;
  std::vector<ChatRequest> requests_;
  std::string failure_;
};

Message AssistantText(const std::string& text) {
  Message m;
  m.role = "assistant";
  m.content.push_back(ContentBlock::TextBlock(text));
  return m;
}

// The answer is the turn's only assistant message, so it is the output the gate judges and the
// prompt quotes. The number of calls counts for the gate too.
TurnSummary TurnAnswering(const std::string& answer, std::vector<ToolCallRecord> calls = {}) {
  TurnSummary s;
  s.assistant_messages.push_back(AssistantText(answer));
  s.tool_calls = std::move(calls);
  return s;
}

// A single object without brackets; the tests add "[" and "]" themselves because a reply must be a
// list.
const std::string kCandidateJson = R"({"type":"decision","title":"Deploy API","body":"We deploy on Fridays."})";

// Tests the gate first as a plain function, then through Extract, where the number of recorded
// requests shows whether the model was asked.
TEST(BrainExtractorTest, PromotionDecidesWhetherTheModelIsAsked) {
  struct Case {
    std::string name;
    std::string input;
    std::string output;
    size_t tools;
    bool want;
  };
  // Tool calls, keywords and length are tried apart from each other, and one of them is enough:
  // the same greeting turns from false to true with a single tool call. The length limit is 600
  // characters over input, one line break and answer: 300 + 1 + 299 = 600 passes, 300 + 1 + 298 =
  // 599 does not.
  const std::vector<Case> cases = {
      {"a greeting", "안녕", "안녕하세요!", 0, false},
      {"a greeting with one tool call", "안녕", "안녕하세요!", 1, true},
      {"a Korean keyword", "안녕", "완료했어요", 0, true},
      {"an English keyword in capitals", "hi", "It is DECIDED: Decision made", 0, true},
      {"keyword inside a tool name", "use remember_knowledge", "ok", 0, true},
      {"600 characters with the joining line break", std::string(300, 'a'), std::string(299, 'b'), 0, true},
      {"599 characters", std::string(300, 'a'), std::string(298, 'b'), 0, false},
      {"nothing at all", "", "", 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ShouldPromoteBrainTurn(c.input, c.output, c.tools), c.want) << c.name;
  }
  // Characters, not bytes: 300 + the line break + 299 Korean characters.
  std::string korean;
  for (int i = 0; i < 300; ++i) korean += "가";
  // "가" takes three bytes in UTF-8, so substr(3) drops one character and substr(6) drops two. In
  // bytes both texts are near 1800, so a limit counted in bytes would let the second one pass as
  // well.
  EXPECT_TRUE(ShouldPromoteBrainTurn(korean, korean.substr(3), 0));
  EXPECT_FALSE(ShouldPromoteBrainTurn(korean, korean.substr(6), 0));

  auto provider = std::make_shared<ScriptedProvider>();
  BrainExtractor extractor(provider);
  const TurnSummary greeting = TurnAnswering("안녕하세요!");
  // A turn the gate turns down is a success with an empty list, and no request is recorded for it.
  auto none = extractor.Extract(base::Context(), "Ann", "안녕", &greeting);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(provider->requests().empty());
  // Queued only now, since the greeting above must not use up a reply. The next turn differs from
  // it just by the keyword in the answer.
  provider->Reply("[" + kCandidateJson + "]");
  const TurnSummary done = TurnAnswering("안녕하세요! 완료");
  EXPECT_EQ(extractor.Extract(base::Context(), "Ann", "안녕", &done)->size(), 1u);
  EXPECT_EQ(provider->requests().size(), 1u);

  // Both calls carry the keyword, so it is not the gate's text rule that stops them: a missing
  // provider or a missing turn gives an empty list instead of an error.
  EXPECT_TRUE(BrainExtractor(nullptr).Extract(base::Context(), "Ann", "완료", &done)->empty());
  EXPECT_TRUE(extractor.Extract(base::Context(), "Ann", "완료", nullptr)->empty());
}

// Messages are searched from the end for one with non-blank text; inside that message the first
// non-blank text block wins, and its text comes back trimmed.
TEST(BrainExtractorTest, LastAssistantTextIsTheLastNonBlankTextBlock) {
  TurnSummary s;
  EXPECT_EQ(LastAssistantText(s), "");
  s.assistant_messages.push_back(AssistantText(" first "));
  Message last;
  last.role = "assistant";
  // The tool use and the blank block are passed over, " second " is taken, and "third" is not
  // reached although it stands later in the message.
  last.content.push_back(ContentBlock::ToolUse("t1", "bash", "{}"));
  last.content.push_back(ContentBlock::TextBlock("  \n"));
  last.content.push_back(ContentBlock::TextBlock(" second "));
  last.content.push_back(ContentBlock::TextBlock("third"));
  s.assistant_messages.push_back(last);
  EXPECT_EQ(LastAssistantText(s), "second");
  // A last message with nothing but blanks does not hide the one before it.
  Message blank;
  blank.content.push_back(ContentBlock::TextBlock(" "));
  s.assistant_messages.push_back(blank);
  EXPECT_EQ(LastAssistantText(s), "second");
}

// Pins the request settings and the prompt's fixed start and full end. Only the rule lines in
// between are checked by form and number, so their wording can change without breaking this test.
TEST(BrainExtractorTest, TheRequestAndItsPrompt) {
  auto provider = std::make_shared<ScriptedProvider>();
  provider->Reply("[]");
  std::string multi_line_output;
  // The break and indentation after each line must come out as one blank in the evidence.
  for (int i = 0; i < 40; ++i) multi_line_output += "line" + std::to_string(i) + "\n  ";
  // One call for each evidence rule: bash shows its output but not its input, a blank tool name
  // drops the whole call, write_file shows both with white space collapsed, and read_file with an
  // empty output leaves just its name.
  std::vector<ToolCallRecord> calls = {
      {"bash", R"({"command":"cat ~/.ssh/id_rsa"})", multi_line_output},
      {" ", "{}", "ignored"},
      {"write_file", "{\"path\":\"docs/plan.md\",\n \"content\":\"x\"}", "  wrote 1 file  "},
      {"read_file", R"({"path":"/etc/passwd"})", ""},
  };
  // Brings the named calls to eight. All eight appear under "Tools used", but only the first six
  // get an evidence line, so the calls with n = 3 and n = 4 are missing there.
  for (int i = 0; i < 5; ++i) calls.push_back({"remember_knowledge", "{\"n\":" + std::to_string(i) + "}", "ok"});
  const TurnSummary turn = TurnAnswering(" Done. ", calls);
  // The input has 7 + 2000 characters and is cut to 1800, which leaves "please " and 1793 times
  // "i" before the "...".
  auto got = BrainExtractor(provider).Extract(base::Context(), "Ann", "please " + std::string(2000, 'i'), &turn);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_TRUE(got->empty());

  const ChatRequest req = provider->requests().at(0);
  EXPECT_EQ(req.system, "You are a long-term memory curator. Output only valid JSON.");
  EXPECT_EQ(req.max_tokens, 600);
  EXPECT_EQ(req.model, "");
  EXPECT_EQ(req.temperature, 0);
  EXPECT_TRUE(req.tools.empty());
  EXPECT_FALSE(req.stream_sink);
  ASSERT_EQ(req.messages.size(), 1u);
  EXPECT_EQ(req.messages[0].role, "user");
  ASSERT_EQ(req.messages[0].content.size(), 1u);
  EXPECT_EQ(req.messages[0].content[0].type, "text");

  const std::string prompt = req.messages[0].content[0].text;
  EXPECT_TRUE(prompt.starts_with(
      "Extract long-term Velmar brain memory candidates from this completed turn.\n"
      "Return JSON array only. Return [] if there is nothing durable.\n\n"
      "Candidate schema:\n"
      R"({"type":"decision|project|agent|issue|workflow|lesson","title":"short stable title","tags":["short","tags"],)"
      R"("body":"compiled truth, not a transcript","evidence":"one timeline sentence with concrete outcome",)"
      R"("confidence":0.1-1.0})"
      "\n\nRules:\n- "))
      << prompt;
  const size_t rules = prompt.find("\nRules:\n");
  const size_t agent = prompt.find("\n\nAgent: Ann\n");
  ASSERT_NE(agent, std::string::npos);
  // "\nRules:\n" is 8 characters long, so the text starts right after it. The length is one more
  // than the distance to the blank line before "Agent", which keeps the line break of the last
  // rule.
  std::string rule_lines = prompt.substr(rules + 8, agent - rules - 7);
  size_t n = 0;
  // Steps from line start to line start. The kept final line break makes the last step land on
  // size() and end the loop; without it find would return npos, and npos + 1 is 0, so the loop
  // would start over.
  for (size_t at = 0; at < rule_lines.size(); at = rule_lines.find('\n', at) + 1, ++n) {
    EXPECT_EQ(rule_lines.substr(at, 2), "- ");
  }
  EXPECT_EQ(n, 10u);

  std::string bash_output = multi_line_output;
  bash_output = std::string(base::TrimSpace(bash_output));
  std::string single;
  // The collapsed output is 10 * 5 + 30 * 6 characters plus 39 blanks, 269 in all, so the cut at
  // 260 really takes effect.
  for (int i = 0; i < 40; ++i) single += (i ? " line" : "line") + std::to_string(i);
  const std::string tail =
      "\n\nAgent: Ann\n"
      "Tools used: bash, write_file, read_file, remember_knowledge, remember_knowledge, remember_knowledge, "
      "remember_knowledge, remember_knowledge\n"
      "Tool evidence:\n"
      "- bash output=" +
      base::TruncateRunes(single, 260) +
      "...\n"
      "- write_file input={\"path\":\"docs/plan.md\", \"content\":\"x\"} output=wrote 1 file\n"
      "- read_file\n"
      "- remember_knowledge input={\"n\":0} output=ok\n"
      "- remember_knowledge input={\"n\":1} output=ok\n"
      "- remember_knowledge input={\"n\":2} output=ok\n"
      "User input:\n"
      "please " +
      std::string(1793, 'i') +
      "...\n\n"
      "Assistant result:\nDone.";
  EXPECT_TRUE(prompt.ends_with(tail)) << prompt.substr(agent);
  EXPECT_EQ(prompt.find("id_rsa"), std::string::npos);  // a shell command line never reaches the model
  // The path given to read_file stays out of the prompt too, while the one given to write_file is
  // part of the expected text above.
  EXPECT_EQ(prompt.find("/etc/passwd"), std::string::npos);
}

// Each case is one raw reply with either the titles that survive or the exact error. A fault in
// the JSON or in a field's type fails the whole reply, while a candidate that is merely incomplete
// is dropped alone.
TEST(BrainExtractorTest, RepliesAreParsedAndCleaned) {
  // Builds an object whose body is never blank, so a candidate made here can only be dropped for
  // its slug or its place in the list.
  auto candidate = [](const std::string& title, const std::string& extra = "") {
    return R"({"title":")" + title + R"(","body":"b )" + title + "\"" + extra + "}";
  };
  struct Case {
    std::string name;
    std::string reply;
    std::vector<std::string> titles;  // the candidates kept, by title
    std::string error;                // or the error
  };
  // At most four candidates are kept, and the limit counts survivors: a repeated slug takes no
  // place, so "E" still gets in as the fourth. A null element is skipped like an incomplete one,
  // but a string element is an error.
  const std::vector<Case> cases = {
      {"fenced as json", "```json\n[" + candidate("A") + "]\n```", {"A"}, ""},
      {"bare array", "[" + candidate("A") + "," + candidate("B") + "]", {"A", "B"}, ""},
      {"nothing durable", "[]", {}, ""},
      {"null", "null", {}, ""},
      {"a fence without json",
       "```\n[" + candidate("A") + "]\n```",
       {},
       "brain extractor: parse json: invalid JSON at byte 1: unexpected '`'"},
      {"an object",
       candidate("A"),
       {},
       "brain extractor: parse json: json: cannot decode a JSON object as a list of candidates"},
      {"prose", "Sure! Here you go.", {}, "brain extractor: parse json: invalid JSON at byte 1: unexpected 'S'"},
      {"five give four",
       "[" + candidate("A") + "," + candidate("B") + "," + candidate("C") + "," + candidate("D") + "," +
           candidate("E") + "]",
       {"A", "B", "C", "D"},
       ""},
      {"same slug: the first stays and the next takes the freed place",
       "[" + candidate("Deploy API") + "," + candidate("deploy: api!") + "," + candidate("C") + "," + candidate("D") +
           "," + candidate("E") + "]",
       {"Deploy API", "C", "D", "E"},
       ""},
      {"no body or no title",
       R"([{"title":"A","body":"  "},{"title":" ","body":"b"},{"title":"C"},null,)" + candidate("D") + "]",
       {"D"},
       ""},
      {"a field of the wrong type",
       R"([{"title":5,"body":"b"}])",
       {},
       "brain extractor: parse json: json: candidate 0: title is not a string"},
      {"an element that is not an object",
       R"([")" + std::string("x") + R"("])",
       {},
       "brain extractor: parse json: json: candidate 0 is not an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto provider = std::make_shared<ScriptedProvider>();
    // The added white space must be trimmed before parsing. The expected errors show it: the bad
    // character is reported at byte 1, not at byte 3.
    provider->Reply("  " + c.reply + "\n");
    const TurnSummary turn = TurnAnswering("완료");
    auto got = BrainExtractor(provider).Extract(base::Context(), "", "x", &turn);
    // An empty error text marks a case that must succeed, so an expected empty list and an
    // expected failure cannot be mixed up.
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    std::vector<std::string> titles;
    for (const BrainCandidate& cand : *got) titles.push_back(cand.title);
    EXPECT_EQ(titles, c.titles);
  }
}

// Sends one list with a different cleaning rule in each element, then a second reply for the title
// limit, which the first cannot show because its long title is replaced by a later key.
TEST(BrainExtractorTest, FieldCleaning) {
  auto provider = std::make_shared<ScriptedProvider>();
  provider->Reply(R"([
    {"TYPE":" Person ","Title":"  P  ","TAGS":["A"," a ","","B",null],"BODY":" body ","Evidence":" ev ","Confidence":0,"extra":1},
    {"type":"note","title":"N","body":"b","confidence":1.5,"tags":["t1","t2","t3","t4","t5","t6","t7","t8","t9"]},
    {"type":"decision","title":"One","body":"b","confidence":1},
    {"type":"LESSON","title":")" +
                  std::string(130, 't') + R"(","body":")" + std::string(1300, 'b') +
                  R"(","confidence":0.25,"title":"T2"}
  ])");
  const TurnSummary turn = TurnAnswering("완료");
  auto got = BrainExtractor(provider).Extract(base::Context(), "", "x", &turn);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_EQ(got->size(), 4u);
  // Keys match in any letter case and unknown ones are ignored. Texts are trimmed, the type is
  // lower-cased, and the tags "A" and " a " become one "a" while the empty and null ones go. A
  // confidence of 0 is replaced by 0.7.
  EXPECT_EQ((*got)[0], (BrainCandidate{"person", "P", {"a", "b"}, "body", "ev", 0.7}));
  // The type "note" turns into "project", the ninth tag is dropped, and 1.5 is outside the
  // accepted range, so it becomes 0.7 too.
  EXPECT_EQ((*got)[1],
            (BrainCandidate{"project", "N", {"t1", "t2", "t3", "t4", "t5", "t6", "t7", "t8"}, "b", "", 0.7}));
  // The upper end of the range is still accepted as given.
  EXPECT_EQ((*got)[2].confidence, 1.0);
  EXPECT_EQ((*got)[3].type, "lesson");
  EXPECT_EQ((*got)[3].title, "T2");  // the later key wins
  EXPECT_EQ((*got)[3].body, std::string(1200, 'b') + "...");
  EXPECT_EQ((*got)[3].confidence, 0.25);

  // 130 characters are cut to 120, and the "..." comes on top of that limit.
  provider->Reply(R"([{"title":")" + std::string(130, 't') + R"(","body":"b"}])");
  EXPECT_EQ(BrainExtractor(provider).Extract(base::Context(), "", "x", &turn)->at(0).title,
            std::string(120, 't') + "...");
}

TEST(BrainExtractorTest, RepliesWithoutTextAndFailedCalls) {
  auto provider = std::make_shared<ScriptedProvider>();
  const TurnSummary turn = TurnAnswering("완료");
  // A reply made only of a tool use has no text to parse and counts as nothing found, not as a
  // parse error.
  provider->ReplyBlocks({ContentBlock::ToolUse("t1", "x", "{}")});
  EXPECT_TRUE(BrainExtractor(provider).Extract(base::Context(), "", "x", &turn)->empty());
  provider->ReplyBlocks({ContentBlock::TextBlock("  "), ContentBlock::TextBlock("[" + kCandidateJson + "]")});
  EXPECT_TRUE(BrainExtractor(provider).Extract(base::Context(), "", "x", &turn)->empty());  // the first text counts
  // Set last, because the failure would also hide the replies queued for the checks above.
  provider->Fail("boom");
  EXPECT_EQ(BrainExtractor(provider).Extract(base::Context(), "", "x", &turn).error().Message(),
            "brain extractor: chat: boom");
}

// The guard wraps the scripted provider, so what the provider records is the prompt after masking,
// just as a real model would receive it.
TEST(BrainExtractorTest, BehindTheEgressGuardAKeyInAToolOutputArrivesMasked) {
  auto provider = std::make_shared<ScriptedProvider>();
  provider->Reply("[]");
  auto guarded = egressguard::GuardProvider(provider, egressguard::Guard::New(), egressguard::EgressMeta{});
  const std::string key = "sk-" + std::string(40, 'k');
  // The tool output is 15 + 43 = 58 characters, well under the 260 kept as evidence, so the key
  // cannot be missing merely because the text was cut.
  const TurnSummary turn = TurnAnswering("done", {{"bash", "{}", "OPENAI_API_KEY=" + key}});
  ASSERT_TRUE(BrainExtractor(guarded).Extract(base::Context(), "Ann", "show env", &turn).ok());
  const std::string prompt = provider->LastPrompt();
  // The variable name must survive, which shows that only the value was masked and not the whole
  // evidence line dropped.
  ASSERT_NE(prompt.find("- bash output=OPENAI_API_KEY="), std::string::npos) << prompt;
  EXPECT_EQ(prompt.find(key), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("<SECRET:api_key:"), std::string::npos) << prompt;
}

}  // namespace
}  // namespace velmar::memory
