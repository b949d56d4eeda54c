/*
 * Sends requests to the PR task routes through a test front door with a database and checks the
 * answer, the events on the bus and the calls to the linked-agent-task hook side by side. One test
 * stands apart and compares the event payload's text without a server. The fixture installs the
 * stores, the hook and the subscription, then starts the door; its helpers send requests and drain
 * the events, so a test sees only what was published since the last drain. The tests go from
 * create and refusals through status moves and list filters to a worktree made with real git in a
 * scratch repository.
 */
#include "server/prtasks/pr_task_routes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/utf8.h"
#include "server/prtasks/pr_task_command.h"
#include "server/prtasks/pr_task_events.h"
#include "server/server_test_fixture.h"

namespace velmar::server::prtasks {
namespace {

using testing::FrontDoor;

// Gives the names in the order the parsed object iterates them, so a comparison with a sorted list
// covers the set of keys and that order at once.
std::vector<std::string> PRTaskPayloadKeys(const base::Json& payload) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : payload.items()) keys.push_back(k);
  return keys;
}

// Must stay in byte order, because the first check compares against it directly. A new summary
// field has to be added both here and in the literal payload text below.
const std::vector<std::string> kPRTaskSummaryKeys = {
    "agent_id", "agent_name", "base_branch", "branch",       "changed_files", "error",  "error_kind",
    "id",       "issue_id",   "last_check",  "merge_commit", "pr_number",     "pr_url", "revision_count",
    "status",   "title",      "updated_at",  "workspace_id", "worktree_path"};

TEST(WorkerPRTaskEventPayload, SortedSummaryKeysAndExtraEntries) {
  store::WorkerPRTask task;
  task.id = "wpr-1";
  task.title = "a <b> & c";
  task.status = "running";
  task.last_check_status = "passed";
  // Nanoseconds since the epoch: 1,700,000,000 seconds plus 120,000,000 ns. The payload shows this
  // as 22:13:20.12Z, so trailing zeros of the fraction are dropped.
  task.updated_at = 1'700'000'000'120'000'000;
  const std::string plain = WorkerPRTaskEventPayload(task, {});
  // Keys in byte order, texts HTML-escaped, an empty list as null.
  EXPECT_EQ(plain,
            R"({"agent_id":"","agent_name":"","base_branch":"","branch":"","changed_files":null,"error":"",)"
            R"("error_kind":"","id":"wpr-1","issue_id":"","last_check":"passed","merge_commit":"","pr_number":0,)"
            R"("pr_url":"","revision_count":0,"status":"running","title":"a \u003cb\u003e \u0026 c",)"
            R"("updated_at":"2023-11-14T22:13:20.12Z","workspace_id":"","worktree_path":""})");
  EXPECT_EQ(PRTaskPayloadKeys(base::ParseJson(plain).value()), kPRTaskSummaryKeys);

  // An extra entry whose key is already in the summary replaces that value and adds no second key.
  // That is why the "replaces status" case expects no added keys although it passes two entries,
  // and why its status ends as "pushed" while the task itself says "running".
  struct Case {
    const char* name;
    std::vector<PRTaskEventEntry> extra;
    std::vector<std::string> added;  // keys beyond the summary
    const char* status;              // the payload's status afterwards
  } cases[] = {
      {"previous status", {PRTaskEventText("previous_status", "created")}, {"previous_status"}, "running"},
      {"replaces status", {PRTaskEventText("error_kind", "push"), PRTaskEventText("status", "pushed")}, {}, "pushed"},
      {"lock keys and a flag",
       {PRTaskEventList("lock_keys", {"area:server", "path:a"}), PRTaskEventBool("orchestrated", true)},
       {"lock_keys", "orchestrated"},
       "running"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const base::Json payload = base::ParseJson(WorkerPRTaskEventPayload(task, c.extra)).value();
    std::vector<std::string> want = kPRTaskSummaryKeys;
    want.insert(want.end(), c.added.begin(), c.added.end());
    // Extra entries belong at their sorted place, not at the end: "lock_keys" falls between
    // "last_check" and "merge_commit", and "orchestrated" between "merge_commit" and "pr_number".
    std::sort(want.begin(), want.end());
    EXPECT_EQ(PRTaskPayloadKeys(payload), want);
    EXPECT_EQ(payload["status"], c.status);
  }
}

// A front door with the PR-task and lock stores, a subscription that sees
// every event and a recording linked-agent-task hook.
class PRTaskRoutesTest : public ::testing::Test {
 protected:
  // Everything is put in place before the door starts: the hook may not change once the server
  // runs, and subscribing first means that no request's event can be missed. The database check is
  // an ASSERT because the two stores dereference the pointer.
  void SetUp() override {
    ServerDeps& deps = door_.deps();
    ASSERT_NE(deps.database, nullptr);
    deps.worker_pr_tasks = std::make_unique<store::WorkerPRTaskStore>(*deps.database);
    deps.task_locks = std::make_unique<store::TaskLockStore>(*deps.database);
    // Notes the task, its status and whether the context it ran under can be cancelled. The suffix
    // lets a test tell a call made under the request's context from one made under a detached
    // context.
    deps.sync_linked_pr_agent_task = [this](const base::Context& ctx, const store::WorkerPRTask& task) {
      synced_.push_back(task.id + " " + task.status + (ctx.StopToken().stop_possible() ? " cancellable" : ""));
    };
    events_ = deps.bus->Subscribe(256);
    door_.Start();
  }
  // A failed exchange marks the test as failed and yields a default response, so callers can go on
  // without a check. It uses EXPECT because gtest's ASSERT macros need a function that returns
  // void.
  testsupport::HttpTestResponse Call(std::string_view method, std::string_view target, std::string_view body = {}) {
    auto r = door_.Do(method, target, door_.Auth(), body);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.value_or(testsupport::HttpTestResponse{});
  }
  // Creates through the route, so it also publishes a created event and calls the hook; a test
  // that counts either must drain or clear them afterwards.
  base::Json Create(const std::string& body) {
    auto r = Call("POST", "/v1/pr-tasks", body);
    EXPECT_EQ(r.status, 201) << body << ": " << r.body;
    return base::ParseJson(r.body).value_or(base::Json());
  }
  // "type status [extra]" of each event so far.
  std::vector<std::string> Events() {
    std::vector<std::string> out;
    // TryReceive does not wait, so the tests rely on events being published before the response
    // arrives. Reading also empties the subscription, and a second call returns only newer events.
    while (auto e = events_->TryReceive()) {
      EXPECT_EQ(e->tenant_id, door_.deps().CurrentWorkspaceID());
      EXPECT_EQ(e->actor_id, "system");
      base::Json p = base::ParseJson(e->payload.view()).value();
      std::string line = e->type + " " + p["status"].get<std::string>();
      // Only payloads that carry the earlier status get this part, for example
      // "worker_pr_task.status_changed pushed from running".
      if (p.contains("previous_status")) line += " from " + p["previous_status"].get<std::string>();
      out.push_back(line);
    }
    return out;
  }

  FrontDoor door_{{.with_database = true}};
  std::shared_ptr<events::Subscription> events_;
  std::vector<std::string> synced_;
};

TEST_F(PRTaskRoutesTest, CreateReadAndRefusals) {
  // The title is trimmed, while the summary keeps its surrounding spaces exactly as sent.
  base::Json made = Create(R"({"title":"  Fix it  ","summary":"  as sent  "})");
  const std::string id = made["id"];
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(id.rfind("wpr-", 0), 0u);
  EXPECT_EQ(made["status"], "created");
  EXPECT_EQ(made["base_branch"], "main");
  EXPECT_EQ(made["title"], "Fix it");
  EXPECT_EQ(made["summary"], "  as sent  ");
  EXPECT_EQ(Events(), (std::vector<std::string>{"worker_pr_task.created created"}));
  EXPECT_EQ(synced_, (std::vector<std::string>{id + " created cancellable"}));  // under the request's context

  // The encoded spaces around the id are decoded and trimmed before the lookup.
  auto got = Call("GET", "/v1/pr-tasks/%20" + id + "%20");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.Header("Content-Type"), "application/json");
  EXPECT_EQ(base::ParseJson(got.body).value()["id"], id);

  // An empty text means that only the status is checked, as for the duplicate id. An unknown task
  // is 404 when read but 400 when its status is changed. In the oversized case the title alone is
  // 1,048,576 bytes, with 12 bytes of JSON around it.
  struct Case {
    const char* method;
    std::string target, body;
    int status;
    std::string text;
  } cases[] = {
      {"POST", "/v1/pr-tasks", R"({"title":"x","status":"done"})", 400,
       "store: invalid worker PR task status \"done\"\n"},
      {"POST", "/v1/pr-tasks", R"({"title":"   "})", 400, "store: worker PR task title required\n"},
      {"POST", "/v1/pr-tasks", R"({"title":"x","owner":"y"})", 400, "json: unknown field \"owner\"\n"},
      {"POST", "/v1/pr-tasks", R"({"title":"x","allowed_paths":"a"})", 400,
       "json: field \"allowed_paths\" must be a list of strings\n"},
      {"POST", "/v1/pr-tasks", R"({"id":")" + id + R"(","title":"dup"})", 400, ""},
      {"POST", "/v1/pr-tasks", R"({"title":")" + std::string(1 << 20, 'x') + R"("})", 400,
       "http: request body too large\n"},
      {"GET", "/v1/pr-tasks/nope", "", 404, "store: worker PR task not found\n"},
      {"POST", "/v1/pr-tasks/nope/status", R"({"status":"running"})", 400, "store: worker PR task not found\n"},
      {"POST", "/v1/pr-tasks/" + id + "/status", R"({"status":"bogus"})", 400,
       "store: invalid worker PR task status \"bogus\"\n"},
      {"POST", "/v1/pr-tasks/" + id + "/status", R"({"pr_number":"7"})", 400,
       "json: field \"pr_number\" must be an integer\n"},
      {"POST", "/v1/pr-tasks/" + id + "/status", R"({"x":1})", 400, "json: unknown field \"x\"\n"},
  };
  for (const Case& c : cases) {
    auto r = Call(c.method, c.target, c.body);
    // The cut keeps the body of over a megabyte out of a failure message.
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.body.substr(0, 60) << ": " << r.body;
    if (!c.text.empty()) {
      EXPECT_EQ(r.body, c.text) << c.body.substr(0, 60);
    }
  }
  EXPECT_TRUE(Events().empty());  // nothing published for a refused request
  auto list = Call("GET", "/v1/pr-tasks");
  // Only the first task is listed, so none of the refused creates left a record behind.
  EXPECT_EQ(base::ParseJson(list.body).value().size(), 1u);
}

TEST_F(PRTaskRoutesTest, TransitionTableThroughTheStatusRoute) {
  // A known status that can't be reached from the current one is answered with 409, unlike an
  // unknown status name, which is 400. Moving to the status a task already has is accepted even at
  // the end of its life, as "cleaned" to "cleaned" shows.
  struct Case {
    const char* from;
    const char* to;
    int status;
  } cases[] = {
      {"created", "assigned", 200},
      {"created", "pushed", 409},
      {"assigned", "running", 200},
      {"assigned", "checks_failed", 409},
      {"running", "ready_to_push", 200},
      {"running", "pr_opened", 409},
      {"checks_failed", "running", 200},
      {"checks_failed", "pushed", 409},
      {"ready_to_push", "pushed", 200},
      {"ready_to_push", "running", 409},
      {"pushed", "pr_opened", 200},
      {"pushed", "merged", 409},
      {"pr_opened", "merged", 200},
      {"pr_opened", "cancelled", 409},
      {"review_requested", "closed", 200},
      {"review_requested", "running", 409},
      {"revision_requested", "running", 200},
      {"revision_requested", "merged", 409},
      {"merged", "cleaned", 200},
      {"failed", "running", 409},
      {"cancelled", "cleaned", 200},
      {"cleaned", "created", 409},
      {"cleaned", "cleaned", 200},
      {"closed", "closed", 200},
  };
  for (const Case& c : cases) {
    // Create accepts a starting status, so each case begins directly in its "from" state and needs
    // no walk through the earlier ones.
    const std::string id = Create(std::string(R"({"title":"t","status":")") + c.from + R"("})")["id"];
    auto r = Call("POST", "/v1/pr-tasks/" + id + "/status", std::string(R"({"status":")") + c.to + R"("})");
    EXPECT_EQ(r.status, c.status) << c.from << " -> " << c.to << ": " << r.body;
    if (c.status == 409) {
      EXPECT_EQ(r.body, std::string("store: invalid worker PR task transition: ") + c.from + " -> " + c.to + "\n");
    }
  }
}

TEST_F(PRTaskRoutesTest, StatusChangesPublishTheirEvents) {
  const std::string id = Create(R"({"title":"t","status":"running"})")["id"];
  (void)Events();
  // The create above has already called the hook. Without this clear, the count at the end would
  // be one more than the number of steps.
  synced_.clear();
  // The steps share one task and depend on their order, since each starts from the status the one
  // before left. Sending check output or a check status adds a checks_recorded event, and an empty
  // object still publishes status_changed. Repeating "pr_opened" publishes status_changed again
  // but no second pr_opened event.
  struct Step {
    std::string body;
    std::vector<std::string> events;
  } steps[] = {
      {R"({"last_check_status":"failed"})",
       {"worker_pr_task.status_changed running from running", "worker_pr_task.checks_recorded running"}},
      {R"({"last_check_output":"new output"})",
       {"worker_pr_task.status_changed running from running", "worker_pr_task.checks_recorded running"}},
      {R"({})", {"worker_pr_task.status_changed running from running"}},
      {R"({"status":"pushed"})", {"worker_pr_task.status_changed pushed from running"}},
      {R"({"status":"pr_opened","pr_url":"https://example/pr/1"})",
       {"worker_pr_task.status_changed pr_opened from pushed", "worker_pr_task.pr_opened pr_opened"}},
      {R"({"status":"pr_opened"})", {"worker_pr_task.status_changed pr_opened from pr_opened"}},
      {R"({"status":"review_requested"})",
       {"worker_pr_task.status_changed review_requested from pr_opened",
        "worker_pr_task.review_requested review_requested"}},
      {R"({"status":"closed"})", {"worker_pr_task.status_changed closed from review_requested"}},
      {R"({"status":"cleaned"})",
       {"worker_pr_task.status_changed cleaned from closed", "worker_pr_task.cleaned cleaned"}},
  };
  std::string pr_opened_at;
  for (const Step& s : steps) {
    auto r = Call("POST", "/v1/pr-tasks/" + id + "/status", s.body);
    ASSERT_EQ(r.status, 200) << s.body << ": " << r.body;
    EXPECT_EQ(Events(), s.events) << s.body;
    const base::Json task = base::ParseJson(r.body).value();
    if (task.contains("pr_opened_at")) {
      // The first time seen is remembered and every later answer must repeat it, including the one
      // to the second "pr_opened" step.
      if (pr_opened_at.empty()) pr_opened_at = task["pr_opened_at"];
      EXPECT_EQ(task["pr_opened_at"], pr_opened_at);  // set once
    }
  }
  // Without this the check in the loop could pass simply because the field never appeared.
  EXPECT_FALSE(pr_opened_at.empty());
  // The linked agent task follows every change, under a context of its own.
  ASSERT_EQ(synced_.size(), std::size(steps));
  // The missing " cancellable" suffix is the point here: a create calls the hook under the
  // request's context, a status change does not.
  EXPECT_EQ(synced_.back(), id + " cleaned");
}

TEST_F(PRTaskRoutesTest, RevisionCountAndListFilters) {
  const std::string id = Create(R"({"title":"Revise me","status":"review_requested","agent_id":"a1"})")["id"];
  // Only the move into "revision_requested" raises the count. Asking again while already there
  // leaves it at 1, and so does going back to "running".
  struct Step {
    const char* status;
    int64_t revision_count;
  } steps[] = {{"revision_requested", 1}, {"revision_requested", 1}, {"running", 1}};
  for (const Step& s : steps) {
    auto r = Call("POST", "/v1/pr-tasks/" + id + "/status", std::string(R"({"status":")") + s.status + R"("})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(base::ParseJson(r.body).value().value("revision_count", int64_t{0}), s.revision_count) << s.status;
  }

  // Blocked tasks in every status: the terminal ones drop out of a
  // decision filter without a status.
  ServerDeps& deps = door_.deps();
  const base::Context ctx = base::Context::Background();
  // These go straight into the store with their decision set. With the task created above, the
  // workspace now holds eight.
  for (const char* status : {"created", "running", "merged", "closed", "failed", "cancelled", "cleaned"}) {
    store::WorkerPRTaskCreateOptions o;
    o.workspace_id = deps.CurrentWorkspaceID();
    o.title = std::string("blocked ") + status;
    o.status = status;
    o.scheduler_decision = "blocked";
    ASSERT_TRUE(deps.worker_pr_tasks->Create(ctx, o).ok());
  }
  // Of the seven blocked tasks only "created" and "running" survive the plain decision filter,
  // hence 2; naming a status brings a finished one back. The text search ignores case, the agent
  // id and the limit are trimmed, and a limit above the number of tasks returns all eight.
  struct Query {
    std::string query;
    int status;
    size_t count;
  } queries[] = {
      {"?scheduler_decision=blocked", 200, 2},
      {"?scheduler_decision=blocked&status=merged", 200, 1},
      {"?agent_id=%20a1%20", 200, 1},
      {"?q=REVISE", 200, 1},
      {"?limit=3", 200, 3},
      {"?limit=+2", 200, 2},
      {"?limit=%205%20", 200, 5},
      {"?limit=99999999999", 200, 8},
  };
  for (const Query& q : queries) {
    auto r = Call("GET", "/v1/pr-tasks" + q.query);
    EXPECT_EQ(r.status, q.status) << q.query;
    EXPECT_EQ(base::ParseJson(r.body).value().size(), q.count) << q.query;
  }
  // The limit must be a positive whole number that fits 64 bits: 99999999999 was accepted above,
  // but the twenty-digit value here exceeds 9,223,372,036,854,775,807 and is refused.
  for (const char* bad : {"0", "-1", "x", "1.5", "99999999999999999999"}) {
    auto r = Call("GET", std::string("/v1/pr-tasks?limit=") + bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, "bad request: invalid limit\n");
  }
  // No match gives an empty list, not null, so clients can iterate over the answer without a
  // special case.
  EXPECT_EQ(Call("GET", "/v1/pr-tasks?status=failed&agent_id=none").body, "[]\n");
}

TEST_F(PRTaskRoutesTest, ClientRefsAndFoldersAreCheckedBeforeTheyAreStored) {
  // Git would read a value with a leading dash as an option, and ".." is its range notation, which
  // a ref name can't contain. A worktree path must start at the root and hold no ".." step.
  struct Case {
    std::string body;
    std::string text;
  } cases[] = {
      {R"({"title":"t","branch":"-c core.pager=evil"})", "branch is not a valid git ref: \"-c core.pager=evil\"\n"},
      {R"({"title":"t","branch":"a..b"})", "branch is not a valid git ref: \"a..b\"\n"},
      {R"({"title":"t","base_branch":"--upload-pack=x"})", "base_branch is not a valid git ref: \"--upload-pack=x\"\n"},
      {R"({"title":"t","worktree_path":"relative/wt"})",
       "worktree_path must be an absolute, clean path: \"relative/wt\"\n"},
      {R"({"title":"t","worktree_path":"/w/a/../b"})",
       "worktree_path must be an absolute, clean path: \"/w/a/../b\"\n"},
  };
  for (const Case& c : cases) {
    auto r = Call("POST", "/v1/pr-tasks", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, c.text);
  }
  EXPECT_EQ(Call("GET", "/v1/pr-tasks").body, "[]\n");
  // The counterpart to the refusals: slashes and a dot inside a ref, and an absolute path, are
  // accepted.
  Create(R"({"title":"t","branch":"velmar/a/b","base_branch":"release/1.2","worktree_path":"/w/velmar-a-b"})");
}

// A repository with a bare origin as the daemon's workspace: the route makes
// the branch and a clean worktree beside it, then records and announces it.
TEST_F(PRTaskRoutesTest, CreateWorktreeEndToEnd) {
  const std::string repo = door_.deps().workspace;
  // The bare origin and the worktrees folder both live beside the repository, not inside it, so
  // neither shows up in its status.
  const std::string parent = repo.substr(0, repo.rfind('/'));
  const std::string origin = parent + "/origin.git";
  ASSERT_FALSE(base::MkdirAll(repo, 0755));
  const base::Context ctx = base::Context::Background();
  // A failed ASSERT leaves only this lambda, not the test, so the setup steps after it still run
  // and the first message reported is the one to look at.
  auto git = [&](const std::string& dir, std::vector<std::string> args) {
    auto out = RunPRTaskCommand(ctx, dir, "git", args);
    ASSERT_TRUE(out.ok()) << out.error().Message();
  };
  git(parent, {"init", "-q", "--bare", origin});
  // Naming the branch makes the setup independent of the machine's default branch setting; the
  // route falls back to "main" as the base.
  git(repo, {"init", "-q", "-b", "main"});
  ASSERT_FALSE(base::WriteFileAtomic(repo + "/README.md", "hello\n", 0644));
  git(repo, {"add", "README.md"});
  // The identity is passed on the command line so that the commit works on a machine without any
  // git configuration.
  git(repo, {"-c", "user.name=Test", "-c", "user.email=test@example.com", "commit", "-q", "-m", "first"});
  git(repo, {"remote", "add", "origin", origin});
  git(repo, {"push", "-q", "origin", "main"});

  auto r =
      Call("POST", "/v1/pr-tasks/actions/create-worktree", R"({"title":"Fix login form!","agent_name":"Dev Agent"})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  const base::Json task = base::ParseJson(r.body).value();
  // Both names come from the agent name and the title, lower-cased with other characters turned
  // into dashes or dropped: "Dev Agent" gives "dev-agent" and "Fix login form!" gives
  // "fix-login-form". The branch joins the parts with slashes, the folder with dashes so that it
  // stays a single level.
  const std::string worktree = parent + "/velmar-worktrees/velmar-dev-agent-fix-login-form";
  EXPECT_EQ(task["branch"], "velmar/dev-agent/fix-login-form");
  EXPECT_EQ(task["worktree_path"], worktree);
  EXPECT_EQ(task["status"], "created");
  EXPECT_EQ(task["base_branch"], "main");
  EXPECT_FALSE(task.contains("scheduler_decision"));
  // Porcelain status prints one line for each changed or untracked file, so empty output means a
  // clean worktree.
  auto status = RunPRTaskCommand(ctx, worktree, "git", {"status", "--porcelain"});
  ASSERT_TRUE(status.ok()) << status.error().Message();
  EXPECT_EQ(*status, "");
  // Prints the name of the checked-out branch; a detached checkout would print "HEAD" instead.
  auto head = RunPRTaskCommand(ctx, worktree, "git", {"rev-parse", "--abbrev-ref", "HEAD"});
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(base::TrimSpace(*head), "velmar/dev-agent/fix-login-form");

  // Draining here also prepares the check after the refusals, which expects the subscription to be
  // empty.
  std::vector<base::Json> created;
  while (auto e = events_->TryReceive()) created.push_back(base::ParseJson(e->payload.view()).value());
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]["repo_root"], repo);
  EXPECT_EQ(created[0]["id"], task["id"]);
  EXPECT_EQ(synced_.size(), 1u);

  struct Refusal {
    std::string body;
    std::string text;  // empty: only the status is checked
  } refusals[] = {
      {R"({"title":"   "})", "title required\n"},
      {R"({"title":"x","agent":"y"})", "json: unknown field \"agent\"\n"},
      {R"({"title":"x","base_branch":"no-such-branch"})", ""},
      {R"({"title":"x","branch":"-f"})", ""},
  };
  for (const Refusal& f : refusals) {
    auto bad = Call("POST", "/v1/pr-tasks/actions/create-worktree", f.body);
    EXPECT_EQ(bad.status, 400) << f.body << ": " << bad.body;
    if (!f.text.empty()) {
      EXPECT_EQ(bad.body, f.text);
    }
  }
  EXPECT_FALSE(events_->TryReceive().has_value());  // nothing recorded, nothing announced
  // Still just the task from the successful call, so a refusal by git itself, such as the unknown
  // base branch, leaves no record either.
  EXPECT_EQ(base::ParseJson(Call("GET", "/v1/pr-tasks").body).value().size(), 1u);
}

}  // namespace
}  // namespace velmar::server::prtasks
