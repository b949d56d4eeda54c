/*
 * Checks the cutting and excerpting of request messages at their exact limits, with ASCII, Korean
 * and invalid bytes, and compares full excerpt texts. Small helpers build long strings and
 * tool-result messages. A JSON snapshot of a list, taken before and after a call, shows that the
 * input was not changed. The last test runs both steps in sequence, because the excerpt then
 * counts the note that the cut added.
 */
#include "runtime/request_shaping.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/utf8.h"
#include "runtime/json_forms.h"

namespace velmar::runtime {
namespace {

// n counts units, not bytes: 64000 repeats of one Korean syllable are 64000 characters but 192000
// bytes.
std::string ShapingRepeat(const std::string& unit, size_t n) {
  std::string out;
  out.reserve(unit.size() * n);
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// The error flag, source and time have distinctive values, so a field dropped while a message is
// rebuilt shows up in the checks.
Message ResultMessage(const std::string& id, const std::string& content) {
  Message m;
  m.role = "user";
  m.content.push_back(ContentBlock::ToolResult(id, content, true));
  m.source = "tool";
  m.created_at = 42;
  return m;
}

// Compares as much of a message as ToJson writes, one line per message.
std::string Snapshot(const std::vector<Message>& messages) {
  std::string out;
  for (const auto& m : messages) out += ToJson(m) + "\n";
  return out;
}

// Spelled out instead of built from kRequestTruncationNote, so a change to the wording fails here.
// It includes the line break in front, which makes 77 characters.
const std::string kNote = "\n[content truncated for request budget; full text remains in session history]";

TEST(RequestShapingTest, CapBoundaries) {
  struct Case {
    std::string text;
    int64_t limit;
    std::string want;
  };
  // Pairs at 64000 and 64001 fix the limit as inclusive, for one-byte and three-byte characters
  // alike. In the \xff row the literal is split because d, e and f would otherwise be read as more
  // hex digits; the bad byte counts as one character and comes out as U+FFFD. Limits of 0 and -1
  // leave the text uncut.
  std::vector<Case> cases = {
      {ShapingRepeat("a", 64000), 64000, ShapingRepeat("a", 64000)},
      {ShapingRepeat("a", 64001), 64000, ShapingRepeat("a", 64000) + kNote},
      {ShapingRepeat("한", 64001), 64000, ShapingRepeat("한", 64000) + kNote},
      {ShapingRepeat("한", 64000), 64000, ShapingRepeat("한", 64000)},
      {"abc\xff" "def", 4, "abc\xEF\xBF\xBD" + kNote},
      {ShapingRepeat("a", 10), 0, ShapingRepeat("a", 10)},
      {ShapingRepeat("a", 10), -1, ShapingRepeat("a", 10)},
  };
  for (const auto& c : cases) {
    Message m;
    m.role = "assistant";
    m.reasoning = "thinking";
    m.content.push_back(ContentBlock::TextBlock(c.text));
    // The same text goes in as a text block and as a tool result, since both must be cut alike
    // while the id and the error flag survive.
    m.content.push_back(ContentBlock::ToolResult("t", c.text, true));
    auto out = CapMessageBlockText({m}, c.limit);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].content[0].text, c.want) << c.text.size() << " / " << c.limit;
    EXPECT_EQ(out[0].content[1].content, c.want);
    EXPECT_EQ(out[0].content[1].tool_use_id, "t");
    EXPECT_TRUE(out[0].content[1].is_error);
    EXPECT_EQ(out[0].reasoning, "thinking");
  }
  EXPECT_EQ(base::RuneCount(CapTextForRequest(ShapingRepeat("a", 64001), 64000)), 64000u + 77u);
  EXPECT_TRUE(CapMessageBlockText({}, 64000).empty());
}

// Tool input, reasoning and a block of another type all exceed the default limit of 64000, yet
// must come back whole. A cut in the middle would leave the tool input as broken JSON.
TEST(RequestShapingTest, CapLeavesToolUseAndOtherBlocksAlone) {
  Message m;
  m.role = "assistant";
  std::string input = "{\"data\":\"" + ShapingRepeat("x", 100000) + "\"}";
  m.content.push_back(ContentBlock::ToolUse("id", "write", input));
  m.content.push_back(ContentBlock{"thinking", ShapingRepeat("t", 70000)});
  m.reasoning = ShapingRepeat("r", 70000);
  const std::vector<Message> history = {m};
  auto out = CapMessageBlockText(history, DefaultRequestBlockCharLimit);
  EXPECT_EQ(Snapshot(out), Snapshot(history));
}

TEST(RequestShapingTest, GoldenExcerpt) {
  // 14 characters with threshold 12: the head is 12 * 2 / 3 = 8, the tail is 4, and the two
  // characters between them are dropped.
  auto r = SummarizeToolResultForRequest("toolu_01", "가나다라마바사아자차카타파하", 12);
  EXPECT_TRUE(r.replaced);
  EXPECT_EQ(r.text,
            "[tool_result summarized for request budget]\n"
            "tool_use_id: toolu_01\n"
            "original_chars: 14\n"
            "full_result: preserved in session history; this request view keeps only bounded excerpts.\n"
            "\n"
            "--- excerpt_start ---\n"
            "가나다라마바사아\n"
            "--- excerpt_end ---\n"
            "카타파하\n"
            "[tool_result summary end]");
  // An empty id leaves out the tool_use_id line. Threshold 9 gives a head of 6 and a tail of 3, so
  // only the g is missing.
  auto no_id = SummarizeToolResultForRequest("", "abcdefghij", 9);
  EXPECT_EQ(no_id.text,
            "[tool_result summarized for request budget]\n"
            "original_chars: 10\n"
            "full_result: preserved in session history; this request view keeps only bounded excerpts.\n"
            "\n"
            "--- excerpt_start ---\n"
            "abcdef\n"
            "--- excerpt_end ---\n"
            "hij\n"
            "[tool_result summary end]");
}

TEST(RequestShapingTest, ExcerptBudgets) {
  struct Case {
    size_t chars;
    int64_t threshold;
    bool replaced;
    size_t head;
    size_t tail;
  };
  // 8000 characters at threshold 8000 stay whole, and one more triggers the excerpt. Thresholds 0
  // and -5 act as 8000, 12000 still uses the fixed 5200 and 1800, and from 3000 down the budget is
  // split two to one.
  std::vector<Case> cases = {
      {8000, 8000, false, 0, 0}, {8001, 8000, true, 5200, 1800}, {8001, 0, true, 5200, 1800},
      {8001, -5, true, 5200, 1800}, {20000, 12000, true, 5200, 1800}, {3001, 3000, true, 2000, 1000},
      {101, 100, true, 66, 34},    {2, 1, true, 0, 1},
  };
  for (const auto& c : cases) {
    // Distinct characters, Korean and ASCII, so a wrong count shows.
    std::string content;
    for (size_t i = 0; i < c.chars; ++i) base::AppendRune(content, i % 2 ? U'가' + (i % 500) : U'a' + (i % 26));
    auto r = SummarizeToolResultForRequest("id", content, c.threshold);
    ASSERT_EQ(r.replaced, c.replaced) << c.chars << " / " << c.threshold;
    if (!c.replaced) {
      EXPECT_EQ(r.text, content);
      continue;
    }
    std::string head = content.substr(0, base::RuneOffset(content, c.head));
    std::string tail = content.substr(base::RuneOffset(content, c.chars - c.tail));
    EXPECT_NE(r.text.find("original_chars: " + std::to_string(c.chars) + "\n"), std::string::npos);
    // Compares everything from the start marker to the end, so a head or tail that is one
    // character off fails. For threshold 1 the head is empty but keeps its line break.
    EXPECT_TRUE(r.text.ends_with("--- excerpt_start ---\n" + head + "\n--- excerpt_end ---\n" + tail +
                                 "\n[tool_result summary end]"))
        << c.chars << " / " << c.threshold;
  }
}

TEST(RequestShapingTest, OnlyEarlierTurnsAreExcerptedAndInputStaysWhole) {
  const std::string big = ShapingRepeat("결과", 5000);  // 10000 characters
  // Four messages, each with its own reason: an old long result, a result of exactly the threshold
  // length, a long text block and the current result.
  std::vector<Message> history = {ResultMessage("old", big), ResultMessage("small", ShapingRepeat("x", 8000)),
                                  Message::UserText(big), ResultMessage("current", big)};
  const std::string before = Snapshot(history);

  // Protecting one of four messages leaves indexes 0 to 2 open to excerpting.
  auto out = SummarizeHistoricalToolResultsForRequest(history, 1, DefaultToolResultSummaryCharThreshold);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_TRUE(out[0].content[0].content.starts_with("[tool_result summarized for request budget]\n"
                                                    "tool_use_id: old\noriginal_chars: 10000\n"));
  EXPECT_TRUE(out[0].content[0].is_error);
  EXPECT_EQ(out[0].content[0].tool_use_id, "old");
  EXPECT_EQ(out[0].source, "tool");
  EXPECT_EQ(out[0].created_at, 42);
  EXPECT_EQ(out[1].content[0].content, ShapingRepeat("x", 8000));
  EXPECT_EQ(out[2].content[0].text, big);  // text blocks are never excerpted
  EXPECT_EQ(out[3].content[0].content, big);
  EXPECT_EQ(Snapshot(history), before);

  struct Tail {
    int64_t protected_tail;
    bool first_excerpted;
  };
  // With four messages a tail of 3 still exposes the first, while 4 or more protects them all. The
  // -3 acts as 0, so even the last message is excerpted then. The threshold of 0 passed below
  // means 8000.
  for (Tail t : std::vector<Tail>{{-3, true}, {0, true}, {3, true}, {4, false}, {100, false}}) {
    auto v = SummarizeHistoricalToolResultsForRequest(history, t.protected_tail, 0);
    EXPECT_EQ(v[0].content[0].content != big, t.first_excerpted) << t.protected_tail;
    EXPECT_EQ(v[3].content[0].content != big, t.protected_tail <= 0) << t.protected_tail;
  }
}

TEST(RequestShapingTest, CutThenExcerptedCountsTheNote) {
  std::vector<Message> history = {ResultMessage("huge", ShapingRepeat("가", 70000)), Message::UserText("now")};
  const std::string before = Snapshot(history);
  auto capped = CapMessageBlockText(history, DefaultRequestBlockCharLimit);
  auto view = SummarizeHistoricalToolResultsForRequest(capped, 1, DefaultToolResultSummaryCharThreshold);
  const std::string& excerpt = view[0].content[0].content;
  // 70000 characters are cut to 64000, and the line break and note add 77, so the excerpt reports
  // 64077 and not the original length.
  EXPECT_NE(excerpt.find("original_chars: 64077\n"), std::string::npos);
  // The note sits at the very end of the capped text, so it falls inside the 1800-character tail:
  // 1723 syllables followed by the 77 characters of the note.
  EXPECT_TRUE(excerpt.ends_with(kNote + "\n[tool_result summary end]"));
  EXPECT_EQ(Snapshot(history), before);
  // The current turn's result is only cut, never excerpted.
  auto current = SummarizeHistoricalToolResultsForRequest(capped, 2, 0);
  EXPECT_EQ(current[0].content[0].content, ShapingRepeat("가", 64000) + kNote);
}

}  // namespace
}  // namespace velmar::runtime
