/*
 * Checks the text BuildScoutPrompt returns for a task and a run, and the errors it returns
 * instead. Every case starts from the same valid task and run, built afresh, and the table tests
 * then overwrite task fields, so cases share no state. The text is split into lines, which are
 * compared by position where order matters and by whole-line search elsewhere.
 */
#include "agenttasks/scout_prompt.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace velmar::agenttasks {
namespace {

// The padded reason and the blank second read_scope entry are inputs too: the first test expects
// "reason: slow pages" and a single read_scope line, "- internal/cache".
store::AgentTask ScoutTask() {
  store::AgentTask t;
  t.id = "agt-1";
  t.type = "scout";
  t.mode = "read_only";
  t.title = "Cache layer";
  t.goal = "";
  t.reason = " slow pages ";
  t.dedupe_key = "scout:cache-layer";
  t.read_scope = {"internal/cache", " "};
  t.allowed_tools = {"read_file"};
  t.input_payload = "{}";
  return t;
}

store::AgentTaskRun ScoutRun() {
  store::AgentTaskRun r;
  r.id = "run-9";
  return r;
}

// getline drops the newline and yields no empty last line for a trailing one, so "a\n" gives one
// element. The final newline therefore needs its own check on the raw text.
std::vector<std::string> PromptLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool HasLine(const std::vector<std::string>& lines, const std::string& want) {
  for (const std::string& l : lines) {
    if (l == want) return true;
  }
  return false;
}

TEST(ScoutPrompt, KeyLinesListsAndRules) {
  base::Result<std::string> got = BuildScoutPrompt(ScoutTask(), ScoutRun());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  // Must stop the test here, as back() on an empty string is undefined.
  ASSERT_FALSE(got->empty());
  EXPECT_EQ(got->back(), '\n');
  const std::vector<std::string> lines = PromptLines(*got);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[2], "");
  // These lines must follow one another in this order. An empty goal and an empty tool list both
  // show "(empty)", and the topic is the dedupe key without "scout:", since the payload "{}" names
  // none.
  const std::vector<std::string> block = {"task_id: agt-1",
                                          "run_id: run-9",
                                          "title: Cache layer",
                                          "goal: (empty)",
                                          "reason: slow pages",
                                          "topic: cache-layer",
                                          "issue_source: agent_task:agt-1:run-9",
                                          "read_scope:",
                                          "- internal/cache",
                                          "allowed_tools:",
                                          "- read_file",
                                          "forbidden_tools:",
                                          "- (empty)",
                                          "max_issue_count: 1",
                                          "",
                                          "Rules:"};
  // 3 lines of heading, 16 of block and 7 rules make 26. Checked fatally because the loop below
  // indexes without bounds checks.
  ASSERT_GE(lines.size(), 3 + block.size() + 7);
  for (size_t i = 0; i < block.size(); ++i) EXPECT_EQ(lines[3 + i], block[i]) << i;
  const size_t rules = 3 + block.size();
  EXPECT_EQ(lines.size(), rules + 7);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  for (size_t i = rules; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind("- ", 0), 0u) << lines[i];
  EXPECT_FALSE(HasLine(lines, "provider: "));
}

TEST(ScoutPrompt, PayloadChoices) {
  struct Case {
    const char* name;
    std::string payload;
    std::string dedupe_key;
    std::vector<std::string> want_lines;
  };
  // The topic comes from the payload, else from the dedupe key after "scout:", else from the
  // title; "  scout:  " leaves nothing once trimmed, so the title is used. A count of 0 becomes 1.
  const std::vector<Case> cases = {
      {"payload topic and provider",
       R"({"topic":" hot path ","provider":"codex","read_scope":["a.go"],"max_issue_count":3})",
       "scout:x",
       {"topic: hot path", "provider: codex", "- a.go", "max_issue_count: 3"}},
      {"zero count", R"({"max_issue_count":0})", "scout:x", {"max_issue_count: 1", "topic: x"}},
      {"null payload", "null", "", {"topic: Cache layer", "- internal/cache"}},
      {"empty payload", "", "  scout:  ", {"topic: Cache layer"}},
      {"keys of any case", R"({"Topic":"upper"})", "", {"topic: upper"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store::AgentTask t = ScoutTask();
    t.input_payload = c.payload;
    t.dedupe_key = c.dedupe_key;
    base::Result<std::string> got = BuildScoutPrompt(t, ScoutRun());
    ASSERT_TRUE(got.ok()) << got.error().Message();
    const std::vector<std::string> lines = PromptLines(*got);
    for (const std::string& want : c.want_lines) EXPECT_TRUE(HasLine(lines, want)) << want << "\n" << *got;
  }
}

TEST(ScoutPrompt, Refusals) {
  struct Case {
    const char* name;
    void (*change)(store::AgentTask&);
    // Only the start is compared, so the detail after "payload: " may vary.
    std::string error_prefix;
  };
  const std::vector<Case> cases = {
      {"type", [](store::AgentTask& t) { t.type = "pr"; }, "agenttasks: scout prompt requires scout task, got \"pr\""},
      {"mode", [](store::AgentTask& t) { t.mode = "write"; },
       "agenttasks: scout prompt requires read_only task, got \"write\""},
      {"write scope", [](store::AgentTask& t) { t.write_scope = {"x"}; },
       "agenttasks: scout prompt cannot include write_scope"},
      {"not JSON", [](store::AgentTask& t) { t.input_payload = "{"; }, "agenttasks: invalid scout input payload: "},
      {"not an object", [](store::AgentTask& t) { t.input_payload = "[1]"; },
       "agenttasks: invalid scout input payload: "},
      {"count not whole", [](store::AgentTask& t) { t.input_payload = R"({"max_issue_count":1.5})"; },
       "agenttasks: invalid scout input payload: "},
      {"topic not text", [](store::AgentTask& t) { t.input_payload = R"({"topic":7})"; },
       "agenttasks: invalid scout input payload: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store::AgentTask t = ScoutTask();
    c.change(t);
    base::Result<std::string> got = BuildScoutPrompt(t, ScoutRun());
    // Fatal, so that error() is read only from a failed result.
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message().rfind(c.error_prefix, 0), 0u) << got.error().Message();
  }
}

}  // namespace
}  // namespace velmar::agenttasks
