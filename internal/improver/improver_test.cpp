/*
 * Tests the text helpers directly and Analyze against real stores with a scripted model. The
 * fixture adds turns through TurnStore, the scripted provider hands out prepared answers and
 * records what it was asked, and the tests then compare both the stored lessons and the recorded
 * prompt. Replies must be queued before Analyze is called, since it asks for its answer at once. A
 * failing insert is provoked inside the database, so the partial-save path runs through the real
 * lesson store.
 */
#include "improver/improver.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "store/table_store_test_fixture.h"

namespace velmar::improver {
namespace {

using runtime::ChatRequest;
using runtime::ChatResponse;
using runtime::ContentBlock;

// Answers each Chat with the next scripted text (or a failure) and keeps
// every request.
class ImproverScriptedProvider : public runtime::Provider {
 public:
  // Queues one answer; answers are used up in the order queued. Call it before Analyze starts,
  // because mu_ is not taken here.
  void Reply(std::string text) {
    ChatResponse r;
    r.content.push_back(ContentBlock::TextBlock(std::move(text)));
    replies_.push_back(std::move(r));
  }
  // Stays in force once set: each later Chat fails with this text, and queued replies are left
  // untouched.
  void Fail(std::string text) { failure_ = std::move(text); }

  base::Result<ChatResponse> Chat(const base::Context&, const ChatRequest& req) override {
    std::lock_guard l(mu_);
    // Recorded before the outcome is decided, so a failed call shows up in requests() too.
    requests_.push_back(req);
    if (!failure_.empty()) return base::Error::New(failure_);
    // With the script used up, the response has no content, from which Analyze saves nothing.
    if (replies_.empty()) return ChatResponse{};
    ChatResponse r = std::move(replies_.front());
    replies_.pop_front();
    return r;
  }
  std::string Name() const override { return "scripted"; }

  // Returns a copy made under the lock, so the caller can inspect it without holding mu_.
  std::vector<ChatRequest> requests() {
    std::lock_guard l(mu_);
    return requests_;
  }

 private:
  std::mutex mu_;
  std::deque<ChatResponse> replies_;
  std::vector<ChatRequest> requests_;
  std::string failure_;
};

// The rows mark the limits of the cleaning: a bullet and a number may both go, but only one
// bullet, a number of at most three digits, and only when a dot or bracket follows it. A blank
// line becomes empty, which Analyze takes as nothing to save.
TEST(ImproverText, CleanLessonLineStripsOneBulletAndShortNumbers) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"  - 2) 파일을 먼저 읽어라  ", "파일을 먼저 읽어라"},
      {"• 답을 짧게 하라", "답을 짧게 하라"},
      {"* 3. avoid retries", "avoid retries"},
      {"12) rule", "rule"},
      {"1234. rule", "1234. rule"},
      {". rule", ". rule"},
      {"- - twice", "- twice"},
      {"7", "7"},
      {"   ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanLessonLine(c.in), c.want) << c.in;
}

// Covers upper and mixed case, key words inside Korean sentences, and the fallback for a lesson
// without a key word.
TEST(ImproverText, DetectCategoryByKeyWords) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"Check the ERROR text first", "failure"},
      {"도구가 fail 하면 멈춰라", "failure"},
      {"Avoid long replies", "failure"},
      {"Keep a friendly Tone", "style"},
      {"답변 format을 지켜라", "style"},
      {"매일 요약을 남겨라", "habit"},
  };
  for (const Case& c : cases) EXPECT_EQ(DetectCategory(c.in), c.want) << c.in;
}

TEST(ImproverText, FormatForSystemPromptKeepsActiveLessonsInOrder) {
  std::vector<store::Lesson> none = {{.lesson = "off", .active = false}};
  // A list holding only inactive lessons must give the same empty text as an empty list, with no
  // bare tags.
  EXPECT_EQ(FormatForSystemPrompt(none), "");
  EXPECT_EQ(FormatForSystemPrompt({}), "");
  std::vector<store::Lesson> some = {
      {.lesson = "첫째", .active = true}, {.lesson = "off", .active = false}, {.lesson = "둘째", .active = true}};
  std::string got = FormatForSystemPrompt(some);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(got.rfind("\n\n<lessons-learned>\n", 0), 0u) << got;
  EXPECT_NE(got.find("\n- 첫째\n- 둘째\n</lessons-learned>"), std::string::npos) << got;
  EXPECT_EQ(got.find("off"), std::string::npos);
  // The closing tag is 18 characters long; comparing the tail shows that no line feed follows it.
  EXPECT_EQ(got.substr(got.size() - 18), "</lessons-learned>");
}

class ImproverTest : public store::TableStoreTest {
 protected:
  // The defaults are the very values BuildAnalysisPrompt leaves out, so a plain turn adds no stop
  // reason or tool line to the prompt.
  void AddTurn(const std::string& input, const std::string& output, const std::string& stop = "end_turn",
               const std::string& tools = "[]", const std::string& agent = "a1") {
    store::TurnStore turns(*db_);
    ASSERT_TRUE(turns
                    .Append(base::Context(), store::TurnAppendOptions{.workspace_id = "/ws",
                                                                      .agent_id = agent,
                                                                      .input = input,
                                                                      .output = output,
                                                                      .tool_calls = tools,
                                                                      .stop_reason = stop})
                    .ok());
  }
  // Builds a new Analyzer on each call, but all of them share provider_ and db_, so requests and
  // lessons add up within a test.
  Analyzer Make() { return New(provider_, store::TurnStore(*db_), store::LessonStore(*db_)); }
  std::vector<store::Lesson> Lessons() {
    return store::LessonStore(*db_).ListForAgent(base::Context(), "/ws", "a1").value();
  }

  std::shared_ptr<ImproverScriptedProvider> provider_ = std::make_shared<ImproverScriptedProvider>();
};

// Covers each missing part, an empty agent id, and a single turn, one short of the required two.
// The final check shows that none of these cases reached the model.
TEST_F(ImproverTest, MissingPartsOrTooFewTurnsSaveNothing) {
  EXPECT_EQ(New(nullptr, store::TurnStore(*db_), store::LessonStore(*db_)).Analyze({}, "/ws", "a1").value(), 0);
  EXPECT_EQ(New(provider_, std::nullopt, store::LessonStore(*db_)).Analyze({}, "/ws", "a1").value(), 0);
  EXPECT_EQ(New(provider_, store::TurnStore(*db_), std::nullopt).Analyze({}, "/ws", "a1").value(), 0);
  auto no_agent = Make().Analyze({}, "/ws", "");
  ASSERT_FALSE(no_agent.ok());
  EXPECT_EQ(no_agent.error().Message(), "improver: workspace_id and agent_id required");
  AddTurn("hi", "hello");
  EXPECT_EQ(Make().Analyze({}, "/ws", "a1").value(), 0);
  EXPECT_TRUE(provider_->requests().empty());
}

// The answer has five rules and a blank line. The first rule resembles the stored one and is
// skipped, the blank line is dropped, the next three are saved, and the fifth is never reached
// because the limit is full.
TEST_F(ImproverTest, SavesAtMostThreeNewLessonsSkippingSimilarOnes) {
  ASSERT_TRUE(store::LessonStore(*db_)
                  .Create({}, {.workspace_id = "/ws", .agent_id = "a1", .lesson = "Always read the file before editing"})
                  .ok());
  AddTurn("first", "one");
  AddTurn("second", "two", "max_tokens", R"([{"name":"bash"}])");
  AddTurn("third", "three");
  provider_->Reply(
      "1. always read the file before editing it twice\n"
      "\n"
      "• Avoid the error of guessing paths\n"
      "- 2) Keep a calm tone\n"
      "3. 보고는 표로 정리하라\n"
      "5. 다섯째 규칙\n");
  auto got = Make().Analyze({}, "/ws", "a1");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, 3);
  std::vector<store::Lesson> lessons = Lessons();
  // One lesson stored by hand plus the three saved from the answer.
  ASSERT_EQ(lessons.size(), 4u);
  // Newest first.
  EXPECT_EQ(lessons[0].lesson, "보고는 표로 정리하라");
  EXPECT_EQ(lessons[0].category, "habit");
  EXPECT_EQ(lessons[1].lesson, "Keep a calm tone");
  EXPECT_EQ(lessons[1].category, "style");
  EXPECT_EQ(lessons[2].lesson, "Avoid the error of guessing paths");
  EXPECT_EQ(lessons[2].category, "failure");
  // The source records how many turns were read, not how many lessons came of them.
  EXPECT_EQ(lessons[2].source, "auto:turns=3");
  EXPECT_TRUE(lessons[2].active);

  std::vector<ChatRequest> reqs = provider_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].max_tokens, 512);
  EXPECT_TRUE(reqs[0].tools.empty());
  EXPECT_FALSE(reqs[0].system.empty());
  const std::string prompt = reqs[0].messages.back().content.at(0).text;
  size_t first = prompt.find("\n--- 턴 1 (");
  size_t third = prompt.find("사용자: third\n");
  ASSERT_NE(first, std::string::npos) << prompt;
  // The store lists the newest turn first, so this order proves that the prompt reverses it.
  EXPECT_LT(prompt.find("사용자: first\n"), prompt.find("사용자: second\n"));
  EXPECT_LT(prompt.find("사용자: second\n"), third);
  EXPECT_NE(prompt.find("종료 사유: max_tokens\n"), std::string::npos);
  EXPECT_NE(prompt.find("사용한 도구: [{\"name\":\"bash\"}]\n"), std::string::npos);
  // The two turns with the ordinary ending must not get a stop reason line.
  EXPECT_EQ(prompt.find("종료 사유: end_turn"), std::string::npos);
  EXPECT_NE(prompt.find("규칙 형식:\n"), std::string::npos);
  EXPECT_NE(prompt.find("- Always read the file before editing\n"), std::string::npos);
}

TEST_F(ImproverTest, PromptCutsLongTextsAndReadsTenTurns) {
  // With the turn added below there are 13, and the window holds ten: that last turn and turn11
  // down to turn3. So turn3 becomes number 1 in the prompt, and turn2 falls out.
  for (int i = 0; i < 12; ++i) AddTurn("turn" + std::to_string(i), std::string(500, 'x'));
  // The text is 399 + 3 = 402 bytes. A cut at 400 would split the last character, so the whole
  // character goes and 399 letters remain before the mark.
  AddTurn(std::string(399, 'y') + "가", "ok");  // the cut falls inside the last character
  // An empty answer ends the analysis after the request was recorded, which is all this test
  // needs.
  provider_->Reply("");
  EXPECT_EQ(Make().Analyze({}, "/ws", "a1").value(), 0);
  const std::string prompt = provider_->requests().at(0).messages.back().content.at(0).text;
  EXPECT_NE(prompt.find("\n--- 턴 10 ("), std::string::npos);
  EXPECT_EQ(prompt.find("\n--- 턴 11 ("), std::string::npos);
  EXPECT_EQ(prompt.find("turn2\n"), std::string::npos);
  EXPECT_NE(prompt.find("turn3\n"), std::string::npos);
  EXPECT_NE(prompt.find("에이전트: " + std::string(400, 'x') + "…\n"), std::string::npos);
  EXPECT_NE(prompt.find("사용자: " + std::string(399, 'y') + "…\n"), std::string::npos);
  // No lesson is stored, so the heading for known rules must be absent as well.
  EXPECT_EQ(prompt.find("이미 등록된"), std::string::npos);
}

TEST_F(ImproverTest, ModelFailureIsReturned) {
  AddTurn("a", "b");
  AddTurn("c", "d");
  provider_->Fail("boom");
  auto got = Make().Analyze({}, "/ws", "a1");
  ASSERT_FALSE(got.ok());
  // The prefix is added by Analyze around the provider's own message.
  EXPECT_EQ(got.error().Message(), "improver: chat: boom");
  EXPECT_TRUE(Lessons().empty());
}

TEST_F(ImproverTest, FailedSaveKeepsEarlierLessonsAndReportsTheCount) {
  AddTurn("a", "b");
  AddTurn("c", "d");
  // The database rejects just this one lesson, so the first insert succeeds and the second fails.
  FailOn("lessons", "BEFORE INSERT", "NEW.lesson = 'second rule'");
  provider_->Reply("first rule\nsecond rule\nthird rule");
  auto got = Make().Analyze({}, "/ws", "a1");
  ASSERT_FALSE(got.ok());
  // The result is an error and still holds a value: the one lesson saved before the failure.
  // "third rule" is never tried, as the stored list below confirms.
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 1);
  EXPECT_EQ(got.error().Message().rfind("improver: create lesson: ", 0), 0u) << got.error().Message();
  std::vector<store::Lesson> lessons = Lessons();
  ASSERT_EQ(lessons.size(), 1u);
  EXPECT_EQ(lessons[0].lesson, "first rule");
}

}  // namespace
}  // namespace velmar::improver
