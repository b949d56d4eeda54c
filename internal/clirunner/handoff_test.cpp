#include "clirunner/handoff.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/utf8.h"

namespace velmar::clirunner {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kHandoffHeading = "### 이전 대화 (다른 프로바이더에서 이어짐)\n\n";

runtime::Message HandoffSaid(const char* role, std::string text) {
  runtime::Message m;
  m.role = role;
  m.content.push_back(runtime::ContentBlock::TextBlock(std::move(text)));
  return m;
}

// The entries after the heading and its two sentences.
std::string HandoffEntries(const std::string& handoff) {
  const size_t first = handoff.find("**");
  return first == std::string::npos ? "" : handoff.substr(first);
}

TEST(Handoff, EntriesLabelsAndWhatIsLeftOut) {
  EXPECT_EQ(FormatHandoff({}), "");
  runtime::Message tool_only;
  tool_only.role = "assistant";
  tool_only.content.push_back(runtime::ContentBlock::ToolUse("t1", "Read", "{}"));
  runtime::Message two_blocks = HandoffSaid("assistant", "  first  ");
  two_blocks.content.push_back(runtime::ContentBlock::TextBlock(" "));
  two_blocks.content.push_back(runtime::ContentBlock::TextBlock("second"));
  struct Case {
    const char* name;
    std::vector<runtime::Message> messages;
    std::string entries;
  };
  const std::vector<Case> cases = {
      {"user, assistant, user",
       {HandoffSaid("user", "hi"), HandoffSaid("assistant", "hello"), HandoffSaid("user", "next")},
       "**사용자:** hi\n\n**에이전트:** hello\n\n**사용자:** next"},
      {"a system message that is no summary is left out, a summary is kept",
       {HandoffSaid("system", "you are the CTO"), HandoffSaid("system", "Conversation summary: earlier work"),
        HandoffSaid("user", "go")},
       "**요약:** Conversation summary: earlier work\n\n**사용자:** go"},
      {"messages without text are skipped; text blocks join", {tool_only, two_blocks}, "**에이전트:** first\nsecond"},
      {"another role keeps its name", {HandoffSaid("tool", "ran")}, "**tool:** ran"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = FormatHandoff(c.messages);
    EXPECT_THAT(text, StartsWith(kHandoffHeading));
    EXPECT_EQ(HandoffEntries(text), c.entries);
  }
}

TEST(Handoff, BudgetsCutOnCharacterBoundaries) {
  // One message over the per-message limit (Korean: three bytes a character).
  std::string long_korean;
  for (int i = 0; i < 3000; ++i) long_korean += "한";
  const std::string one = HandoffEntries(FormatHandoff({HandoffSaid("user", long_korean)}));
  EXPECT_EQ(one, "**사용자:** " + long_korean.substr(0, 2400 * 3) + "\n[handoff excerpt truncated]");
  EXPECT_TRUE(base::ValidUTF8(one));

  // Entries beyond 48000 characters end the text with a budget note, and no
  // later message follows. Many short messages stay below the compaction
  // threshold (one estimated token each) while their entries pass the
  // budget: "**사용자:** m\n\n" is 12 characters, "**에이전트:** m\n\n" 13, so
  // 1920 pairs fill it exactly and a 14-character first entry makes the
  // next entry not fit.
  struct Case {
    const char* name;
    std::string first;  // "" = none
    std::string ending;
    size_t entries_chars;  // before the ending (the last entry's "\n\n" belongs to it when it fits)
  };
  const Case cases[] = {
      {"an entry cut at the budget", "xyz", "\n\n**system:** handoff budget reached after 48000 chars.", 48000},
      {"the budget used up exactly", "", "\n\n**system:** handoff budget reached; older details omitted.", 47998},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<runtime::Message> many;
    if (!c.first.empty()) many.push_back(HandoffSaid("user", c.first));
    for (int i = 0; i < 4000; ++i) many.push_back(HandoffSaid(i % 2 == 0 ? "user" : "assistant", "m"));
    many.push_back(HandoffSaid("user", "LAST"));
    const std::string all = FormatHandoff(many);
    ASSERT_TRUE(all.ends_with(c.ending)) << all.substr(all.size() - 200);
    EXPECT_EQ(all.find("LAST"), std::string::npos);
    const std::string entries = HandoffEntries(all);
    EXPECT_EQ(base::RuneCount(entries) - base::RuneCount(c.ending), c.entries_chars);
  }
}

TEST(Handoff, CompactionSummaryMessages) {
  runtime::Message empty_system;
  empty_system.role = "system";
  struct Case {
    runtime::Message m;
    bool summary;
  };
  const Case cases[] = {
      {HandoffSaid("system", "Summary:\n- did things"), true},
      {HandoffSaid("system", "Conversation summary follows"), true},
      {HandoffSaid("system", "rules"), false},
      {HandoffSaid("user", "Summary: mine"), false},
      {empty_system, false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsCompactionSummaryMessage(c.m), c.summary);
}

}  // namespace
}  // namespace velmar::clirunner
