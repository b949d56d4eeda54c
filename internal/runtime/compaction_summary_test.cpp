/*
 * Pins the text that the summary gives for small hand-built runs, mostly by exact comparison of
 * whole sections. The helpers make messages of one block, SummarizeMessages turns a run into text,
 * and Section cuts one heading's bullets out of it again, so a test can look at one collector
 * apart from the others. Block rendering and path extraction are checked directly with tables of
 * cases. The last test ties the incremental builder to the whole-run function by comparing the two
 * after each added message.
 */
#include "runtime/compaction_summary.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/utf8.h"

namespace velmar::runtime {
namespace {

Message Text(const std::string& role, const std::string& text) {
  Message m;
  m.role = role;
  m.content.push_back(ContentBlock::TextBlock(text));
  return m;
}

// The role is user because tool results travel in user messages; the summary has to tell them from
// real requests by their block type.
Message ToolResults(const std::string& content, bool is_error = false) {
  Message m;
  m.role = "user";
  m.content.push_back(ContentBlock::ToolResult("tu1", content, is_error));
  return m;
}

std::string Repeat(const std::string& unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// The lines of one section (its heading excluded), up to the next heading.
std::vector<std::string> Section(const std::string& summary, const std::string& heading) {
  std::vector<std::string> lines;
  size_t at = summary.find(heading + "\n");
  if (at == std::string::npos) return lines;
  size_t pos = at + heading.size() + 1;
  // Stops at the first line that is not a bullet. An entry whose text spans lines would therefore
  // end the section early; the runs read through here give single-line entries.
  while (pos < summary.size() && summary.compare(pos, 4, "  - ") == 0) {
    size_t nl = summary.find('\n', pos);
    lines.push_back(summary.substr(pos + 4, nl - pos - 4));
    // Needs a newline after each bullet, which the closing tag on its own line guarantees; with
    // npos the sum would wrap to 0 and the scan would start over.
    pos = nl + 1;
  }
  return lines;
}

TEST(CompactionSummaryTest, EmptyRunHasOnlyScopeAndTimelineHeading) {
  EXPECT_EQ(SummarizeMessages({}),
            "<summary>\nConversation summary:\n"
            "- Scope: 0 earlier messages compacted (user=0, assistant=0, tool=0).\n"
            "- Key timeline:\n</summary>");
}

TEST(CompactionSummaryTest, TimelineKeepsFortyAndOmitsTheMiddleBeyond) {
  struct Case {
    size_t messages;
    size_t entries;
    std::string omitted;
  };
  // At 41 messages the first 8 and the last 32 stay, so m8 alone goes: index 7 is m7, index 8 is
  // m9 and index 39 is m40.
  for (const Case& c : std::vector<Case>{{40, 40, ""}, {41, 40, "  - system: 1 middle messages omitted"}}) {
    std::vector<Message> run;
    for (size_t i = 0; i < c.messages; ++i) run.push_back(Text("assistant", "m" + std::to_string(i)));
    std::string s = SummarizeMessages(run);
    auto timeline = Section(s, "- Key timeline:");
    ASSERT_EQ(timeline.size(), c.omitted.empty() ? c.entries : c.entries + 1) << c.messages;
    EXPECT_EQ(timeline[7], "assistant: m7");
    if (c.omitted.empty()) {
      EXPECT_EQ(timeline[8], "assistant: m8");
      EXPECT_EQ(s.find("omitted"), std::string::npos);
    } else {
      EXPECT_EQ(timeline[8], "assistant: m9");  // the last 32 follow the first 8
      EXPECT_EQ(timeline[39], "assistant: m40");
      EXPECT_EQ("  - " + timeline[40] + "\n",
                "  - system: 1 middle messages omitted from this compacted timeline.\n");
    }
  }
}

TEST(CompactionSummaryTest, ToolResultOnlyUserMessageCountsAsTool) {
  std::vector<Message> run = {Text("user", "run the tests"), ToolResults("ok: 12 passed"),
                              ToolResults("boom", true), Text("system", "be brief")};
  std::string s = SummarizeMessages(run);
  // The system message is in the total but in none of the three counts: 1 + 0 + 2 makes 3 of 4.
  EXPECT_NE(s.find("- Scope: 4 earlier messages compacted (user=1, assistant=0, tool=2).\n"), std::string::npos);
  EXPECT_EQ(Section(s, "- Recent user requests:"), std::vector<std::string>{"run the tests"});
  auto timeline = Section(s, "- Key timeline:");
  EXPECT_EQ(timeline[1], "user: tool_result: ok: 12 passed");
  EXPECT_EQ(timeline[2], "user: tool_result error: boom");
  EXPECT_EQ(timeline[3], "system: be brief");
}

TEST(CompactionSummaryTest, BlankFirstTextBlockGivesWayToTheNext) {
  Message m;
  m.role = "user";
  m.content.push_back(ContentBlock::TextBlock(" \t\n\u3000"));
  m.content.push_back(ContentBlock::TextBlock("  real request  "));
  std::string s = SummarizeMessages(std::vector<Message>{m});
  EXPECT_EQ(Section(s, "- Recent user requests:"), std::vector<std::string>{"  real request  "});
  // The text is tested for blankness but not trimmed: the one space after the colon is followed by
  // the request's own two.
  EXPECT_NE(s.find("- Current work:   real request  \n"), std::string::npos);
}

TEST(CompactionSummaryTest, KeywordHighlightsMatchInsideWordsAndDropRepeats) {
  std::vector<Message> run = {
      Text("user", "We AGREED on the plan."),       Text("user", "We AGREED on the plan."),
      Text("assistant", "Use the ruler."),          Text("assistant", "Try nextjs."),
      Text("user", "이 방향으로 결정했습니다."),   Text("assistant", "남은 작업을 확인합니다."),
  };
  std::string s = SummarizeMessages(run);
  // Matching ignores case and the speaker's role, and one message can land in two lists, as the
  // first Korean one does here and in the preferences. The repeated first message is listed once.
  EXPECT_EQ(Section(s, "- Decisions and agreements:"),
            (std::vector<std::string>{"user: We AGREED on the plan.", "user: 이 방향으로 결정했습니다."}));
  EXPECT_EQ(Section(s, "- User preferences and operating rules:"),
            (std::vector<std::string>{"assistant: Use the ruler.", "user: 이 방향으로 결정했습니다."}));
  EXPECT_EQ(Section(s, "- Open questions and follow-ups:"),
            (std::vector<std::string>{"assistant: Try nextjs.", "assistant: 남은 작업을 확인합니다."}));
  // Pending work goes by other words than the open questions do: the Korean follow-up above is
  // absent. Its entries carry no role prefix.
  EXPECT_EQ(Section(s, "- Pending work:"), std::vector<std::string>{"Try nextjs."});
}

TEST(CompactionSummaryTest, CollectorsKeepTheirLimitsNewestLastAndCutOnCharacters) {
  std::vector<Message> run;
  for (int i = 0; i < 6; ++i) {
    run.push_back(Text("user", "request " + std::to_string(i) + " must be done next"));
  }
  run.push_back(Text("assistant", Repeat("가", 250)));
  std::string s = SummarizeMessages(run);
  EXPECT_EQ(Section(s, "- Recent user requests:"),
            (std::vector<std::string>{"request 3 must be done next", "request 4 must be done next",
                                      "request 5 must be done next"}));
  auto prefs = Section(s, "- User preferences and operating rules:");
  // Asserted before front(), which is undefined on an empty vector. All six requests match, and
  // the newest four, 2 to 5, stay.
  ASSERT_EQ(prefs.size(), 4u);
  EXPECT_EQ(prefs.front(), "user: request 2 must be done next");
  EXPECT_EQ(Section(s, "- Pending work:").size(), 3u);
  // 250 Korean characters: 200 for the current work, 160 in the timeline.
  EXPECT_NE(s.find("- Current work: " + Repeat("가", 200) + "…\n"), std::string::npos);
  EXPECT_EQ(Section(s, "- Key timeline:").back(), "assistant: " + Repeat("가", 160) + "…");
}

TEST(CompactionSummaryTest, TimelineBlockBoundaryAt160Characters) {
  struct Case {
    ContentBlock block;
    std::string rendering;
  };
  std::string long_input = "{\"q\":\"" + Repeat("x", 200000) + "\"}";
  // The limit covers the whole rendering, prefix included: tool_use grep({"q":" takes 20
  // characters and leaves 140 for the x's, and the tool_result prefix takes 13 and leaves 147.
  // Exactly 160 gets no ellipsis, 161 does.
  std::vector<Case> cases = {
      {ContentBlock::TextBlock(Repeat("a", 160)), Repeat("a", 160)},
      {ContentBlock::TextBlock(Repeat("a", 161)), Repeat("a", 160) + "…"},
      {ContentBlock::TextBlock(Repeat("한", 161)), Repeat("한", 160) + "…"},
      {ContentBlock::ToolUse("id", "grep", long_input), ("tool_use grep({\"q\":\"" + Repeat("x", 140)) + "…"},
      {ContentBlock::ToolResult("id", Repeat("r", 500000), false), "tool_result: " + Repeat("r", 147) + "…"},
      {ContentBlock::ToolResult("id", "bad", true), "tool_result error: bad"},
      {ContentBlock{"image"}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::SummarizeBlocks({c.block}), c.rendering) << c.block.type;
  }
  // A block of another type renders as nothing but still takes its place in the join, hence the
  // two separators in a row.
  EXPECT_EQ(detail::SummarizeBlocks({ContentBlock::TextBlock("a"), ContentBlock{"image"},
                                     ContentBlock::ToolUse("i", "Bash", "{}")}),
            "a |  | tool_use Bash({})");
  // An invalid byte counts as one character and comes out as U+FFFD when cut.
  EXPECT_EQ(detail::SummarizeBlocks({ContentBlock::TextBlock("\xff" + Repeat("b", 160))}),
            "\xEF\xBF\xBD" + Repeat("b", 159) + "…");
}

TEST(CompactionSummaryTest, FileCandidates) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  // A candidate needs a slash and an accepted extension at its end, in either case. Punctuation
  // around a field is trimmed, which also takes the dot of ./cmd. JSON without spaces is a single
  // field that does not end in a path, so it gives none, while the same JSON with spaces gives
  // src/app.ts. No-break and ideographic spaces split fields too.
  std::vector<Case> cases = {
      {"see ./cmd/main.go, then", {"/cmd/main.go"}},
      {"main.go alone", {}},
      {"docs/README.MD", {"docs/README.MD"}},
      {"a/b.c/file", {}},
      {"dir/", {}},
      {"(`web/app.tsx`); \"conf/a.yaml\": 'x/y.toml'", {"web/app.tsx", "conf/a.yaml", "x/y.toml"}},
      {"{\"path\": \"src/app.ts\", \"mode\": 1}", {"src/app.ts"}},
      {"{\"path\":\"src/app.ts\",\"mode\":1}", {}},
      {"a/x.go a/x.go", {"a/x.go", "a/x.go"}},
      {"한글\u00a0경로/파일.md\u3000그리고\tb/c.py\nd/e.rs", {"경로/파일.md", "b/c.py", "d/e.rs"}},
      {"\xff/bad.json", {"\xff/bad.json"}},
      {"x/notes.txt y/.go z/Q.GO", {"y/.go", "z/Q.GO"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::ExtractFileCandidates(c.text), c.want) << c.text;
  }
}

TEST(CompactionSummaryTest, KeyFilesAreUniqueSortedFirstEightFromEveryBlockKind) {
  Message m;
  m.role = "assistant";
  m.content.push_back(ContentBlock::TextBlock("z/9.go z/9.go b/2.go"));
  m.content.push_back(ContentBlock::ToolUse("t", "read", "{\"path\": \"a/1.go\", \"x\": 1}"));
  std::string big;
  for (int i = 3; i <= 12; ++i) big += Repeat("filler ", 2000) + "c/" + std::to_string(i) + ".md ";
  Message r = ToolResults(big);
  std::string s = SummarizeMessages(std::vector<Message>{m, r});
  // Twelve distinct paths compete for eight places in byte order, where c/10.md comes before
  // c/3.md; c/6.md to c/9.md drop out.
  EXPECT_NE(s.find("- Key files referenced: a/1.go, b/2.go, c/10.md, c/11.md, c/12.md, c/3.md, c/4.md, c/5.md.\n"),
            std::string::npos)
      << s.substr(0, 600);
}

TEST(CompactionSummaryTest, ToolNamesUniqueAndSortedByByteValue) {
  Message m;
  m.role = "assistant";
  m.content.push_back(ContentBlock::ToolUse("1", "bash", "{}"));
  m.content.push_back(ContentBlock::ToolUse("2", "Bash", "{}"));
  m.content.push_back(ContentBlock::ToolUse("3", "", "{}"));
  m.content.push_back(ContentBlock::ToolUse("4", "bash", "{}"));
  std::string s = SummarizeMessages(std::vector<Message>{m});
  EXPECT_NE(s.find("- Tools mentioned: Bash, bash.\n"), std::string::npos);
}

// The builder the request view grows message by message gives, at every
// length, the summary of the whole run: repeated and distinct highlights,
// more than the limits of every collector, the timeline past forty.
TEST(CompactionSummaryTest, BuilderEqualsTheWholeRunAtEveryLength) {
  const char* const texts[] = {"We decided to keep it. TODO: internal/a.go", "I prefer tabs; next: web/src/x.tsx",
                               "결정했습니다, 다음 단계 확인", "plain words", "   ", "We decided to keep it. TODO: internal/a.go",
                               "question: unclear rule?"};
  std::vector<Message> run;
  SummaryBuilder builder;
  for (size_t i = 0; i < 90; ++i) {
    Message m = Text(i % 3 == 1 ? "assistant" : "user", texts[i % std::size(texts)] + std::string(i % 5, '!'));
    if (i % 4 == 2) {
      m = ToolResults("read docs/README.md and cmd/main.go " + std::to_string(i), i % 8 == 2);
    } else if (i % 6 == 5) {
      m.content.push_back(ContentBlock::ToolUse("t" + std::to_string(i), i % 12 == 5 ? "bash" : "read_file",
                                                R"({"path":"internal/p)" + std::to_string(i) + R"(.go"})"));
    }
    run.push_back(m);
    const std::vector<std::string> files = MessageKeyFiles(m);  // as a caller that keeps them passes them
    // Even steps pass the key files, odd ones let the builder find them itself. Both ways have to
    // lead to the same set.
    builder.Add(m, i % 2 ? nullptr : &files);
    // Summary is read after each Add, so it must leave the builder's state as it was. Stopping at
    // the first mismatch names the shortest run that shows it.
    ASSERT_EQ(builder.Summary(), SummarizeMessages(run)) << "after " << run.size();
  }
}

}  // namespace
}  // namespace velmar::runtime
