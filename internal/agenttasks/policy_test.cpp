/*
 * Pins the defaults, refusals and exact error texts of the three task policies, mostly through a
 * registry as a caller would reach them. Tables of small changes to a valid request drive the
 * create checks; the start checks use tasks built by hand. The last test covers the dedupe key on
 * its own, since scout tasks derive theirs from the title.
 */
#include "agenttasks/policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmar::agenttasks {
namespace {

// The smallest request scout accepts. Mode, priority, timeout, keys and tool lists stay unset so
// the defaults show, and the runner id is padded to show that it is trimmed.
store::AgentTaskCreateOptions ScoutCreate() {
  store::AgentTaskCreateOptions o;
  o.type = "scout";
  o.title = "Look at the cache layer";
  o.reason = "slow pages";
  o.runner_agent_id = " agent-7 ";
  return o;
}

TEST(AgentTaskPolicy, ScoutCreateDefaultsAndRefusals) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, because the lambdas in the table capture nothing.
    void (*change)(store::AgentTaskCreateOptions&);
    std::string error;  // empty: accepted
  };
  // The timeouts sit around the limits of 60 and 3600: 30 is too short, 3600 is the last accepted
  // value and 3601 the first refused above it. The last case breaks two rules at once to fix which
  // error is reported first.
  const std::vector<Case> cases = {
      {"defaults", [](store::AgentTaskCreateOptions&) {}, ""},
      {"write mode is forced read-only", [](store::AgentTaskCreateOptions& o) { o.mode = "write"; }, ""},
      {"write scope", [](store::AgentTaskCreateOptions& o) { o.write_scope = {"src/"}; },
       "agenttasks: scout task cannot have write_scope"},
      {"30 s", [](store::AgentTaskCreateOptions& o) { o.timeout_seconds = 30; },
       "agenttasks: scout timeout_seconds out of range"},
      {"3601 s", [](store::AgentTaskCreateOptions& o) { o.timeout_seconds = 3601; },
       "agenttasks: scout timeout_seconds out of range"},
      {"3600 s", [](store::AgentTaskCreateOptions& o) { o.timeout_seconds = 3600; }, ""},
      {"negative", [](store::AgentTaskCreateOptions& o) { o.timeout_seconds = -5; },
       "agenttasks: scout timeout_seconds out of range"},
      {"blank runner", [](store::AgentTaskCreateOptions& o) { o.runner_agent_id = "  "; },
       "agenttasks: scout runner_agent_id required"},
      {"blank reason", [](store::AgentTaskCreateOptions& o) { o.reason = " \t"; }, "agenttasks: scout reason required"},
      {"runner checked before write scope",
       [](store::AgentTaskCreateOptions& o) {
         o.runner_agent_id = "";
         o.write_scope = {"x"};
       },
       "agenttasks: scout runner_agent_id required"},
  };
  const Registry registry = NewDefaultPolicyRegistry();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh request for each case, so one change does not carry over into the next.
    store::AgentTaskCreateOptions o = ScoutCreate();
    c.change(o);
    // Passed as a copy, so o still shows what the caller asked for when the timeout is checked
    // below.
    base::Result<store::AgentTaskCreateOptions> got = registry.NormalizeCreate(o);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    // Holds for the "write" case too, because scout overwrites the mode.
    EXPECT_EQ(got->mode, "read_only");
    EXPECT_EQ(got->priority, "normal");
    EXPECT_EQ(got->dedupe_key, "scout:look-at-the-cache-layer");
    EXPECT_EQ(got->resource_keys, std::vector<std::string>{"agent:agent-7"});
    EXPECT_EQ(got->allowed_tools,
              (std::vector<std::string>{"search_files", "read_file", "list_issues", "create_scout_issue"}));
    EXPECT_EQ(got->forbidden_tools, (std::vector<std::string>{"write_file", "create_pr_task", "run_pr_task_with_worker",
                                                              "shell_write", "read_secret"}));
    // The 3600 case is accepted as well but keeps its own timeout, so the default is checked only
    // where none was given.
    if (o.timeout_seconds == 0) {
      EXPECT_EQ(got->timeout_seconds, 900);
    }
  }
}

// Each field set here has a default that would replace it if it were empty. Mode is left out
// because scout forces it.
TEST(AgentTaskPolicy, ScoutKeepsWhatTheCallerGave) {
  store::AgentTaskCreateOptions o = ScoutCreate();
  o.priority = "high";
  o.resource_keys = {"repo:x"};
  o.dedupe_key = "mine";
  o.allowed_tools = {"read_file"};
  o.forbidden_tools = {"bash"};
  // Calls the policy directly, so the type text plays no part here.
  base::Result<store::AgentTaskCreateOptions> got = ScoutPolicy().NormalizeCreate(o);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->priority, "high");
  EXPECT_EQ(got->resource_keys, std::vector<std::string>{"repo:x"});
  EXPECT_EQ(got->dedupe_key, "mine");
  EXPECT_EQ(got->allowed_tools, std::vector<std::string>{"read_file"});
  EXPECT_EQ(got->forbidden_tools, std::vector<std::string>{"bash"});
}

// The Hangul and the spaces between form a single run, which becomes one "-" and is then trimmed
// away. Only the prefix is left; it is not blank, so the task is still accepted.
TEST(AgentTaskPolicy, KoreanOnlyTitleGivesBareScoutKey) {
  store::AgentTaskCreateOptions o = ScoutCreate();
  o.title = "캐시 계층 점검";
  base::Result<store::AgentTaskCreateOptions> got = ScoutPolicy().NormalizeCreate(o);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->dedupe_key, "scout:");
}

TEST(AgentTaskPolicy, OtherTypesCreateAndStart) {
  const Registry registry = NewDefaultPolicyRegistry();
  struct Case {
    const char* name;
    store::AgentTaskCreateOptions opts;
    // Empty means creation must succeed; only then are the mode and the start error compared.
    std::string create_error;
    std::string mode;  // after normalising
    std::string start_error;
  };
  store::AgentTaskCreateOptions research;
  research.type = "research";
  research.reason = "round";
  // Each variant copies the valid request and spoils one field, so its error can have only one
  // cause.
  store::AgentTaskCreateOptions research_write = research;
  research_write.mode = "write";
  store::AgentTaskCreateOptions research_scope = research;
  research_scope.write_scope = {"a"};
  store::AgentTaskCreateOptions research_no_reason = research;
  research_no_reason.reason = " ";
  store::AgentTaskCreateOptions pr;
  pr.type = "pr";
  pr.linked_pr_task_id = "wpr-1";
  store::AgentTaskCreateOptions pr_unlinked = pr;
  pr_unlinked.linked_pr_task_id = "";
  store::AgentTaskCreateOptions unknown;
  // Types match by exact text, so the capital letter makes this unknown.
  unknown.type = "Scout";
  const std::vector<Case> cases = {
      {"research", research, "", "read_only",
       "agenttasks: research task runner is not implemented; run child scout tasks explicitly"},
      {"research write", research_write, "agenttasks: research task must be read_only in V1", "", ""},
      {"research write scope", research_scope, "agenttasks: research task cannot have write_scope in V1", "", ""},
      {"research reason", research_no_reason, "agenttasks: research reason required", "", ""},
      {"pr", pr, "", "write", "agenttasks: cannot start generic pr task before PR bridge"},
      {"pr unlinked", pr_unlinked, "agenttasks: pr task requires linked_pr_task_id until PR bridge is implemented", "",
       ""},
      {"type matched exactly", unknown, "agenttasks: unsupported task type \"Scout\"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<store::AgentTaskCreateOptions> got = registry.NormalizeCreate(c.opts);
    if (!c.create_error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.create_error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->mode, c.mode);
    // Type and mode are enough, since the pr and research start checks refuse without reading the
    // task.
    store::AgentTask task;
    task.type = got->type;
    task.mode = got->mode;
    base::Error err = registry.ValidateStart(task);
    // Neither type may start, even when its creation was accepted.
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.start_error);
  }
}

// One task is spoiled step by step. When both the scope and the mode are wrong, the mode error
// wins; with an empty type the registry refuses before a policy is asked.
TEST(AgentTaskPolicy, ScoutStartChecks) {
  const Registry registry = NewDefaultPolicyRegistry();
  store::AgentTask task;
  task.type = "scout";
  task.mode = "read_only";
  // An error that tests false means the start is allowed.
  EXPECT_FALSE(registry.ValidateStart(task));
  task.write_scope = {"src/"};
  EXPECT_EQ(registry.ValidateStart(task).Message(), "agenttasks: scout task cannot start with write_scope");
  task.mode = "write";
  EXPECT_EQ(registry.ValidateStart(task).Message(), "agenttasks: scout task must start read_only");
  task.type = "";
  EXPECT_EQ(registry.ValidateStart(task).Message(), "agenttasks: unsupported task type \"\"");
}

TEST(AgentTaskPolicy, NormalizeDedupeKey) {
  // More than twice the limit, and made only of key characters, so the 96 left come from the cut
  // alone.
  const std::string long_input(200, 'a');
  // Pairs of input and wanted key. In "한글 title 한글" the text on either side turns into one dash
  // each, giving "-title-", and trimming leaves "title".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  Fix The Cache  ", "fix-the-cache"},
      {"a/b\\c  d", "a-b-c-d"},
      {"--keep.dots_and:colons--", "keep.dots_and:colons"},
      {"한글 title 한글", "title"},
      {"캐시", ""},
      {"\xff\xfe bad bytes", "bad-bytes"},
      {"\xe2\x84\xaa"
       "elvin",
       "kelvin"},  // KELVIN SIGN lower-cases to k
      {long_input, std::string(96, 'a')},
      {"!!!", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizeDedupeKey(in), want) << in;
}

}  // namespace
}  // namespace velmar::agenttasks
