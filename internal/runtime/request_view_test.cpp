/*
 * Checks the incremental request view against a full recomputation of the same list. A seeded
 * generator grows histories turn by turn, and after each added message the view's output is
 * compared, as JSON, with the three request steps run over everything. Between turns the history
 * is cut back, restamped or altered while the same view lives on, so state left over from earlier
 * calls can show as a difference. A second test compares pointers to see that unchanged messages
 * are shared and that a repeated call reuses its results.
 */
#include "runtime/request_view.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "runtime/compaction.h"
#include "runtime/request_shaping.h"
#include "runtime/json_forms.h"

namespace velmar::runtime {
namespace {

// Words of several bytes per character are mixed with ASCII words and paths, so the limits also
// meet text where byte and character counts differ.
const char* const kViewWords[] = {"decided", "prefer", "todo", "next", "결정", "확인", "진행하도록", "internal/a.go",
                              "web/src/app.tsx", "docs/README.md", "plain", "words", "가나다", "\xF0\x9F\x99\x82"};

// Gives 0 to max_words words, so an empty text is possible too.
std::string ViewRandomText(std::mt19937& rng, size_t max_words) {
  std::uniform_int_distribution<size_t> count(0, max_words);
  std::uniform_int_distribution<size_t> pick(0, std::size(kViewWords) - 1);
  std::string out;
  for (size_t i = count(rng); i > 0; --i) {
    if (!out.empty()) out += ' ';
    out += kViewWords[pick(rng)];
  }
  return out;
}

// One turn as the engine grows a history: a request, tool calls with their
// results (some far over the limits below), a reply.
void AddViewTurn(MessageList& history, std::mt19937& rng, int& ids) {
  history.push_back(Message::UserText("ask " + ViewRandomText(rng, 12)));
  std::uniform_int_distribution<int> calls(0, 3);
  // Each call adds two messages, so a turn with its request and reply has 2 to 8.
  for (int c = calls(rng); c > 0; --c) {
    std::string id = "t" + std::to_string(ids++);
    Message call;
    call.role = std::string(kRoleAssistant);
    if (rng() % 2) call.content.push_back(ContentBlock::TextBlock(ViewRandomText(rng, 6)));
    call.content.push_back(ContentBlock::ToolUse(id, rng() % 2 ? "read_file" : "bash", R"({"path":"internal/x.go"})"));
    history.push_back(std::move(call));
    Message result;
    result.role = std::string(kRoleUser);
    // About one result in four may reach 400 words and the others at most 20, so short and long
    // results can mix within a turn.
    result.content.push_back(ContentBlock::ToolResult(id, ViewRandomText(rng, rng() % 4 == 0 ? 400 : 20), rng() % 5 == 0));
    history.push_back(std::move(result));
  }
  Message reply;
  reply.role = std::string(kRoleAssistant);
  reply.content.push_back(ContentBlock::TextBlock(rng() % 6 == 0 ? ViewRandomText(rng, 300) : ViewRandomText(rng, 10)));
  history.push_back(std::move(reply));
}

// The three request steps over the whole history.
std::vector<Message> ThreeStepsOver(const MessageList& history, const RequestViewOptions& o, int64_t protected_tail) {
  // Capping runs on Compact's output and excerpting on the capped text, so protected_tail counts
  // from the end of the compacted list.
  return SummarizeHistoricalToolResultsForRequest(
      CapMessageBlockText(Compact(history.ToVector(), o.compaction).messages, o.block_char_limit), protected_tail,
      o.tool_result_summary_threshold);
}

// A failed ASSERT only leaves this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop
// the test as well.
void ExpectSameMessages(const MessageList& got, const std::vector<Message>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(ToJson(got[i]), ToJson(want[i])) << "message " << i;
}

TEST(RequestViewTest, EqualsTheThreeStepsAsTheHistoryGrows) {
  struct Case {
    const char* name;
    RequestViewOptions options;
  } cases[] = {
      {"compacting often", {{6, 400}, 300, 200}},
      {"compacting rarely", {{20, 3000}, 1000, 500}},
      {"defaults", {{0, 0}, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Seeding inside the loop gives each case the same sequence of generated turns.
    std::mt19937 rng(42);
    int ids = 0;
    MessageList history;
    if (std::string(c.name) == "compacting rarely") {
      // A history that already opens with a continuation message.
      history.push_back(Compact({Message::UserText("old decided todo internal/old.go"), Message::UserText("x")},
                                {1, 1})
                            .messages[0]);
    }
    RequestView view(c.options);
    for (int turn = 0; turn < 60; ++turn) {
      const size_t base = history.size();
      AddViewTurn(history, rng, ids);
      // Every model call of the turn: the view grows with the turn.
      for (size_t end = base + 1; end <= history.size(); ++end) {
        MessageList sofar(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(end));
        // Keep the shared messages, as the engine's history does.
        MessageList shared;
        // Pushing the shared pointers keeps message identity, by which the view recognises
        // messages it has already shortened.
        for (size_t i = 0; i < end; ++i) shared.push_back(history.SharedAt(i));
        // At end = base + 3 the last 3 messages, those of the turn in progress, are protected.
        const auto pending = static_cast<int64_t>(end - base);
        ASSERT_NO_FATAL_FAILURE(ExpectSameMessages(view.Build(shared, pending), ThreeStepsOver(shared, c.options, pending)))
            << "turn " << turn << " at " << end;
      }
      switch (turn % 5) {
        case 1: {  // the turn is not kept
          history.Truncate(base);
          view.Truncate(base);
          break;
        }
        case 2: {  // committed: the same messages again, stamped
          for (size_t i = base; i < history.size(); ++i) {
            Message stamped = history[i];
            // The stamped copy is a new object, so the view has to make its shortened forms again
            // without being told.
            stamped.created_at = 1700000000000 + turn;
            history.Set(i, std::move(stamped));
          }
          break;
        }
        case 3: {  // a corrective prompt before the reply, left out when committed
          Message reply = history.back();
          history.pop_back();
          history.push_back(Message::UserText("nudge"));
          ASSERT_NO_FATAL_FAILURE(ExpectSameMessages(view.Build(history, 2), ThreeStepsOver(history, c.options, 2)));
          history.Set(history.size() - 1, std::move(reply));
          view.Truncate(history.size() - 1);
          break;
        }
        case 4: {  // every other time: back to a point well inside the compacted part
          if (turn % 10 == 4) {
            // A history of 50 messages goes back to 25; where the summary had read past that
            // point, it has to start over.
            const size_t keep = std::max<size_t>(history.size() / 2, 2);
            history.Truncate(keep);
            view.Truncate(keep);
          }
          break;
        }
        default:
          break;
      }
    }
    ASSERT_NO_FATAL_FAILURE(ExpectSameMessages(view.Build(history, 0), ThreeStepsOver(history, c.options, 0)));
  }
}

TEST(RequestViewTest, UnchangedMessagesAreSharedNotCopied) {
  MessageList history;
  for (int i = 0; i < 40; ++i) {
    history.push_back(Message::UserText("question " + std::to_string(i)));
    Message reply;
    reply.role = std::string(kRoleAssistant);
    // Only the reply at index 61 is longer than the limit of 200 set below.
    reply.content.push_back(ContentBlock::TextBlock(i == 30 ? std::string(500, 'x') : "answer"));
    history.push_back(std::move(reply));
  }
  RequestView view({{8, 100}, 200, 0});
  MessageList out = view.Build(history, 1);
  ASSERT_GT(out.size(), 2u);
  EXPECT_TRUE(IsContinuationMessage(out[0]));
  // One entry of out is the continuation: 9 entries over 80 messages would put the cut at 80 - 8 =
  // 72.
  const size_t cut = history.size() - (out.size() - 1);
  for (size_t v = 1; v < out.size(); ++v) {
    const size_t i = cut + v - 1;
    const bool cut_long = history[i].content[0].text.size() > 200;
    // A message within the limit must be the history's own object, and one over it must be
    // another.
    EXPECT_EQ(out.SharedAt(v) == history.SharedAt(i), !cut_long) << i;
  }
  // The next call reuses the continuation and the shortened message.
  MessageList again = view.Build(history, 1);
  for (size_t v = 0; v < out.size(); ++v) EXPECT_EQ(again.SharedAt(v), out.SharedAt(v)) << v;
}

}  // namespace
}  // namespace velmar::runtime
