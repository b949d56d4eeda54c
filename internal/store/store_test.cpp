#include "store/store.h"

#include <libpq-fe.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "store/agent_task_store.h"
#include "store/brain_page_store.h"
#include "store/issue_store.h"
#include "store/lesson_store.h"
#include "store/schema.h"
#include "store/turn_queue_store.h"
#include "store/worker_pr_task_store.h"
#include "store/working_state_store.h"
#include "store/test_database.h"
#include "testsupport/database.h"
#include "testsupport/testsupport.h"

namespace velmar::store {
namespace {

using base::Context;

// Statements run beside the store, on a connection of the test's own.
class RawConnection {
 public:
  explicit RawConnection(const std::string& url) : conn_(PQconnectdb(url.c_str())) {
    EXPECT_EQ(PQstatus(conn_), CONNECTION_OK) << PQerrorMessage(conn_);
  }
  ~RawConnection() { PQfinish(conn_); }
  void Exec(const std::string& sql) {
    PGresult* r = PQexec(conn_, sql.c_str());
    EXPECT_TRUE(PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK)
        << sql << ": " << PQerrorMessage(conn_);
    PQclear(r);
  }
  std::string One(const std::string& sql) {
    PGresult* r = PQexec(conn_, sql.c_str());
    std::string v = PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : "";
    PQclear(r);
    return v;
  }

 private:
  PGconn* conn_;
};

std::unique_ptr<Store> MustOpen(const std::string& url, StoreOptions options = {}) {
  auto store = Store::Open(Context(), url, options);
  if (!store.ok()) ADD_FAILURE() << store.error().Message();
  return store.ok() ? std::move(*store) : nullptr;
}

std::string DatabaseName(const std::string& url) {
  size_t q = url.find('?');
  std::string path = url.substr(0, q);
  return path.substr(path.rfind('/') + 1);
}

// The schema as the rest of the daemon relies on it: tables with their
// column counts, and every index with its columns, uniqueness and predicate.
TEST(SchemaTest, EmptyDatabaseGetsEveryTableAndIndexAndReopens) {
  const std::string url = testsupport::FreshDatabaseURL();
  const std::map<std::string, int> want_tables = {
      {"event_log", 6}, {"issues", 15}, {"turns", 11}, {"agent_working_states", 9},
      {"routines", 11}, {"goals", 9}, {"goal_issues", 3}, {"lessons", 9},
      {"workflows", 11}, {"event_consumers", 5}, {"issue_escalations", 5},
      {"brain_pages", 15}, {"agent_runs", 20}, {"chat_events", 7}, {"egress_audit_log", 13},
      {"executive_meetings", 14}, {"executive_meeting_reports", 6}, {"agent_turn_queue", 18},
      {"worker_pr_tasks", 55}, {"agent_task_locks", 16}, {"agent_tasks", 37},
      {"agent_task_runs", 20}, {"scout_automation_policies", 4},
      {"scout_automation_decisions", 14}, {"schema_version", 2}};
  struct Index {
    const char* name;
    const char* table;
    const char* columns;
    bool unique;
    const char* where;
  };
  const std::vector<Index> want_indexes = {
      {"event_log_tenant_time", "event_log", "tenant_id, created_at DESC", false, ""},
      {"issues_workspace_status", "issues", "workspace_id, status, created_at DESC", false, ""},
      {"turns_agent_time", "turns", "workspace_id, agent_id, created_at DESC", false, ""},
      {"routines_workspace_next", "routines", "workspace_id, enabled, next_run_at", false, ""},
      {"goals_workspace_status", "goals", "workspace_id, status, created_at DESC", false, ""},
      {"goal_issues_issue", "goal_issues", "issue_id", false, ""},
      {"lessons_workspace_agent", "lessons", "workspace_id, agent_id, active", false, ""},
      {"issues_workspace_dept", "issues", "workspace_id, department_id, status, created_at DESC", false, ""},
      {"event_log_actor_time", "event_log", "actor_id, created_at DESC", false, ""},
      {"workflows_tenant_status", "workflows", "tenant_id, status, created_at DESC", false, ""},
      {"issues_workflow", "issues", "workflow_id, step_id", false, ""},
      {"issues_parent", "issues", "parent_issue_id", false, ""},
      {"brain_pages_workspace_type", "brain_pages", "workspace_id, type, updated_at DESC", false, ""},
      {"brain_pages_workspace_owner", "brain_pages", "workspace_id, owner_agent_id, updated_at DESC", false, ""},
      {"brain_pages_workspace_deleted", "brain_pages", "workspace_id, deleted_at, updated_at DESC", false, ""},
      {"brain_pages_workspace_archived", "brain_pages", "workspace_id, archived_at, updated_at DESC", false, ""},
      {"agent_runs_agent_started", "agent_runs", "workspace_id, agent_id, started_at DESC", false, ""},
      {"agent_runs_workspace_status", "agent_runs", "workspace_id, status, started_at DESC", false, ""},
      {"chat_events_agent_time", "chat_events", "workspace_id, agent_id, created_at DESC, id DESC", false, ""},
      {"egress_audit_workspace_time", "egress_audit_log", "workspace_id, created_at DESC, id DESC", false, ""},
      {"egress_audit_tenant_time", "egress_audit_log", "tenant_id, created_at DESC, id DESC", false, ""},
      {"executive_meetings_workspace_status", "executive_meetings", "workspace_id, status, created_at DESC", false, ""},
      {"executive_meeting_reports_meeting", "executive_meeting_reports", "meeting_id, created_at", false, ""},
      {"agent_turn_queue_agent_client", "agent_turn_queue", "agent_id, client_id", true, "(client_id <> ''::text)"},
      {"agent_turn_queue_agent_status", "agent_turn_queue", "agent_id, status, priority DESC, created_at", false, ""},
      {"agent_turn_queue_tenant_status", "agent_turn_queue", "tenant_id, status, created_at", false, ""},
      {"worker_pr_tasks_workspace_status", "worker_pr_tasks", "workspace_id, status, updated_at DESC", false, ""},
      {"worker_pr_tasks_workspace_agent", "worker_pr_tasks", "workspace_id, agent_id, updated_at DESC", false, ""},
      {"worker_pr_tasks_workspace_branch", "worker_pr_tasks", "workspace_id, branch", true, "(branch <> ''::text)"},
      {"agent_task_locks_active_key", "agent_task_locks", "workspace_id, lock_key", true, "(released_at = 0)"},
      {"agent_task_locks_workspace_task", "agent_task_locks", "workspace_id, task_id, acquired_at DESC", false, ""},
      {"agent_task_locks_workspace_active", "agent_task_locks", "workspace_id, released_at, acquired_at DESC", false, ""},
      {"agent_tasks_workspace_status", "agent_tasks", "workspace_id, status, updated_at DESC", false, ""},
      {"agent_tasks_workspace_runner", "agent_tasks", "workspace_id, runner_agent_id, updated_at DESC", false, ""},
      {"agent_tasks_workspace_type", "agent_tasks", "workspace_id, type, updated_at DESC", false, ""},
      {"agent_tasks_workspace_linked_pr_task", "agent_tasks", "workspace_id, linked_pr_task_id, updated_at DESC", false, "(linked_pr_task_id <> ''::text)"},
      {"agent_tasks_workspace_scheduler", "agent_tasks", "workspace_id, scheduler_decision, updated_at DESC", false, ""},
      {"agent_tasks_workspace_idempotency", "agent_tasks", "workspace_id, idempotency_key", true, "(idempotency_key <> ''::text)"},
      {"agent_tasks_workspace_dedupe", "agent_tasks", "workspace_id, type, dedupe_key, updated_at DESC", false, "(dedupe_key <> ''::text)"},
      {"agent_task_runs_task_attempt", "agent_task_runs", "workspace_id, task_id, attempt", true, ""},
      {"agent_task_runs_task", "agent_task_runs", "workspace_id, task_id, created_at DESC", false, ""},
      {"agent_task_runs_status", "agent_task_runs", "workspace_id, status, updated_at DESC", false, ""},
      {"scout_automation_decisions_workspace_created", "scout_automation_decisions", "workspace_id, created_at DESC", false, ""},
      {"scout_automation_decisions_workspace_task", "scout_automation_decisions", "workspace_id, task_id, created_at DESC", false, ""},
  };
  ASSERT_EQ(want_tables.size(), 25u);
  ASSERT_EQ(want_indexes.size(), 44u);
  ASSERT_EQ(Migrations().size(), 110u);

  for (int open = 0; open < 2; ++open) {  // the second opening only reads the version
    auto store = MustOpen(url);
    ASSERT_TRUE(store);
    auto tables = store->Query(Context(),
                               "SELECT c.relname, count(a.attnum) FROM pg_class c"
                               " JOIN pg_namespace n ON n.oid = c.relnamespace"
                               " JOIN pg_attribute a ON a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped"
                               " WHERE n.nspname = 'public' AND c.relkind = ? GROUP BY c.relname",
                               "r");
    ASSERT_TRUE(tables.ok()) << tables.error().Message();
    std::map<std::string, int> got_tables;
    for (const Row& row : *tables) got_tables[row.Text(0)] = static_cast<int>(row.Int64(1));
    EXPECT_EQ(got_tables, want_tables);

    // Indexes behind primary keys and UNIQUE constraints are not the schema's own.
    auto indexes = store->Query(Context(),
                                "SELECT indexname, indexdef FROM pg_indexes WHERE schemaname = 'public'"
                                " AND indexname NOT IN (SELECT conname FROM pg_constraint)");
    ASSERT_TRUE(indexes.ok()) << indexes.error().Message();
    std::map<std::string, std::string> got_indexes;
    for (const Row& row : *indexes) got_indexes[row.Text(0)] = row.Text(1);
    std::map<std::string, std::string> want;
    for (const Index& ix : want_indexes) {
      std::string def = std::string("CREATE ") + (ix.unique ? "UNIQUE " : "") + "INDEX " + ix.name +
                        " ON public." + ix.table + " USING btree (" + ix.columns + ")";
      if (*ix.where) def += std::string(" WHERE ") + ix.where;
      want[ix.name] = def;
    }
    EXPECT_EQ(got_indexes, want);
  }
}

TEST(SchemaTest, UniqueIndexesRefuseDuplicatesOutsideTheirExclusions) {
  const std::string url = testsupport::FreshDatabaseURL();
  auto store = MustOpen(url);
  ASSERT_TRUE(store);
  struct Case {
    const char* name;
    const char* first;
    const char* second;
    bool refused;
  };
  const Case cases[] = {
      {"brain page slug",
       "INSERT INTO brain_pages (id, workspace_id, slug, type, title, created_at, updated_at) VALUES ('p1', 'w', 's', 't', 'x', 1, 1)",
       "INSERT INTO brain_pages (id, workspace_id, slug, type, title, created_at, updated_at) VALUES ('p2', 'w', 's', 't', 'x', 1, 1)", true},
      {"meeting report",
       "INSERT INTO executive_meeting_reports (id, workspace_id, meeting_id, participant_agent_id, created_at) VALUES ('r1', 'w', 'm', 'a', 1)",
       "INSERT INTO executive_meeting_reports (id, workspace_id, meeting_id, participant_agent_id, created_at) VALUES ('r2', 'w', 'm', 'a', 1)", true},
      {"turn queue client id",
       "INSERT INTO agent_turn_queue (id, agent_id, client_id, input, status, created_at) VALUES ('q1', 'a', 'c', 'i', 'queued', 1)",
       "INSERT INTO agent_turn_queue (id, agent_id, client_id, input, status, created_at) VALUES ('q2', 'a', 'c', 'i', 'queued', 1)", true},
      {"turn queue empty client id",
       "INSERT INTO agent_turn_queue (id, agent_id, input, status, created_at) VALUES ('q3', 'a', 'i', 'queued', 1)",
       "INSERT INTO agent_turn_queue (id, agent_id, input, status, created_at) VALUES ('q4', 'a', 'i', 'queued', 1)", false},
      {"worker branch",
       "INSERT INTO worker_pr_tasks (id, workspace_id, title, status, branch, created_at, updated_at) VALUES ('w1', 'w', 't', 's', 'b', 1, 1)",
       "INSERT INTO worker_pr_tasks (id, workspace_id, title, status, branch, created_at, updated_at) VALUES ('w2', 'w', 't', 's', 'b', 1, 1)", true},
      {"worker empty branch",
       "INSERT INTO worker_pr_tasks (id, workspace_id, title, status, created_at, updated_at) VALUES ('w3', 'w', 't', 's', 1, 1)",
       "INSERT INTO worker_pr_tasks (id, workspace_id, title, status, created_at, updated_at) VALUES ('w4', 'w', 't', 's', 1, 1)", false},
      {"active lock",
       "INSERT INTO agent_task_locks (id, workspace_id, task_id, lock_key, lock_type, acquired_at) VALUES ('l1', 'w', 't1', 'k', 'write', 1)",
       "INSERT INTO agent_task_locks (id, workspace_id, task_id, lock_key, lock_type, acquired_at) VALUES ('l2', 'w', 't2', 'k', 'write', 1)", true},
      {"released lock",
       "INSERT INTO agent_task_locks (id, workspace_id, task_id, lock_key, lock_type, acquired_at, released_at) VALUES ('l3', 'w', 't1', 'k2', 'write', 1, 5)",
       "INSERT INTO agent_task_locks (id, workspace_id, task_id, lock_key, lock_type, acquired_at) VALUES ('l4', 'w', 't2', 'k2', 'write', 1)", false},
      {"idempotency key",
       "INSERT INTO agent_tasks (id, workspace_id, type, title, goal, reason, mode, status, idempotency_key, created_at, updated_at) VALUES ('t1', 'w', 'x', 't', 'g', 'r', 'm', 's', 'k', 1, 1)",
       "INSERT INTO agent_tasks (id, workspace_id, type, title, goal, reason, mode, status, idempotency_key, created_at, updated_at) VALUES ('t2', 'w', 'x', 't', 'g', 'r', 'm', 's', 'k', 1, 1)", true},
      {"empty idempotency key",
       "INSERT INTO agent_tasks (id, workspace_id, type, title, goal, reason, mode, status, created_at, updated_at) VALUES ('t3', 'w', 'x', 't', 'g', 'r', 'm', 's', 1, 1)",
       "INSERT INTO agent_tasks (id, workspace_id, type, title, goal, reason, mode, status, created_at, updated_at) VALUES ('t4', 'w', 'x', 't', 'g', 'r', 'm', 's', 1, 1)", false},
      {"task run attempt",
       "INSERT INTO agent_task_runs (id, workspace_id, task_id, attempt, status, created_at, updated_at) VALUES ('a1', 'w', 't', 1, 's', 1, 1)",
       "INSERT INTO agent_task_runs (id, workspace_id, task_id, attempt, status, created_at, updated_at) VALUES ('a2', 'w', 't', 1, 's', 1, 1)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store->Exec(Context(), c.first).ok());
    auto second = store->Exec(Context(), c.second);
    if (c.refused) {
      ASSERT_FALSE(second.ok());
      EXPECT_TRUE(base::Is(second.error(), kErrUniqueViolation)) << second.error().Message();
      EXPECT_NE(second.error().Message().find("(SQLSTATE 23505)"), std::string::npos);
    } else {
      EXPECT_TRUE(second.ok()) << second.error().Message();
    }
  }
}

TEST(SchemaTest, OlderDatabaseGainsLaterColumnsWithDefaults) {
  const std::string url = testsupport::FreshDatabaseURL();
  {
    RawConnection raw(url);
    for (size_t i = 0; i <= 40; ++i) raw.Exec(std::string(Migrations()[i]));
    raw.Exec("INSERT INTO agent_runs (id, workspace_id, agent_id, status, started_at, heartbeat_at)"
             " VALUES ('run-1', 'w', 'a', 'running', 1, 1)");
  }
  auto store = MustOpen(url);
  ASSERT_TRUE(store);
  auto row = store->QueryRow(Context(),
                             "SELECT input_tokens, output_tokens, output, error_kind, context_breakdown"
                             " FROM agent_runs WHERE id = ?",
                             "run-1");
  ASSERT_TRUE(row.ok()) << row.error().Message();
  int64_t in = -1, out = -1;
  std::string output = "x", kind = "x", breakdown;
  ASSERT_TRUE(row->Scan(&in, &out, &output, &kind, &breakdown).ok());
  EXPECT_EQ(in, 0);
  EXPECT_EQ(out, 0);
  EXPECT_EQ(output, "");
  EXPECT_EQ(kind, "");
  EXPECT_EQ(breakdown, "{}");
}

TEST(SchemaTest, FailingStatementStopsOpenAndLeavesNothingOpen) {
  const std::string url = testsupport::FreshDatabaseURL();
  RawConnection raw(url);
  // A view by the table's name: CREATE TABLE IF NOT EXISTS passes it over,
  // and the first ADD COLUMN on it fails for a reason other than a duplicate.
  raw.Exec("CREATE VIEW worker_pr_tasks AS SELECT 1 AS id");
  auto store = Store::Open(Context(), url);
  ASSERT_FALSE(store.ok());
  const std::string& msg = store.error().Message();
  EXPECT_EQ(msg.rfind("store: migrate: store: migration 63: ERROR: ", 0), 0u) << msg;
  EXPECT_NE(msg.find("SQLSTATE"), std::string::npos) << msg;

  // Every connection of the failed opening is gone (the server notices a
  // closed session a moment after the client closes it).
  const std::string others = "SELECT count(*) FROM pg_stat_activity WHERE datname = '" +
                             DatabaseName(url) + "' AND pid <> pg_backend_pid()";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (raw.One(others) != "0" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(raw.One(others), "0");
}

TEST(SchemaTest, DaemonsOpeningOneDatabaseAtOnceAllSucceed) {
  const std::string url = testsupport::FreshDatabaseURL();
  constexpr int kOpeners = 4;
  std::vector<base::Error> errors(kOpeners);
  std::vector<std::thread> threads;
  for (int i = 0; i < kOpeners; ++i) {
    threads.emplace_back([&, i] { errors[i] = Store::Open(Context(), url).error(); });
  }
  for (auto& t : threads) t.join();
  for (const auto& err : errors) EXPECT_TRUE(err.ok()) << err.Message();
}

// The store's lock timeout bounds the daemon's own statements, not its
// start: a migration waits for a long transaction on a table it alters.
TEST(SchemaTest, MigrationWaitsBeyondTheLockTimeout) {
  const std::string url = testsupport::FreshDatabaseURL();
  ASSERT_TRUE(MustOpen(url));
  RawConnection holder(url), watcher(url);
  holder.Exec("DROP TABLE schema_version");  // as an older build left it: the statements run again
  holder.Exec("BEGIN");
  holder.Exec("LOCK TABLE issues IN ACCESS SHARE MODE");
  base::Error err;
  std::thread opener([&] { err = Store::Open(Context(), url, {.lock_timeout = std::chrono::milliseconds(200)}).error(); });
  testsupport::WaitUntil(
      [&] { return watcher.One("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'") != "0"; },
      std::chrono::seconds(20), "the opener waiting on the lock");
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // three lock timeouts
  holder.Exec("COMMIT");
  opener.join();
  EXPECT_FALSE(err) << err.Message();
}

// An up-to-date database opens on the version alone (a dropped index stays
// dropped); one behind it, or without the marker as older builds left it,
// gets every statement again; a newer build's mark is never lowered.
TEST(SchemaTest, VersionMarkerDecidesWhetherStatementsRun) {
  const std::string n = std::to_string(Migrations().size());
  struct Case {
    const char* name;
    std::string setup;
    bool statements_run;
    std::string marker_after;
  };
  const Case cases[] = {
      {"up to date", "", false, n},
      {"behind", "UPDATE schema_version SET applied = 41", true, n},
      {"no marker row", "DELETE FROM schema_version", true, n},
      {"no marker table", "DROP TABLE schema_version", true, n},
      {"newer build", "UPDATE schema_version SET applied = " + n + " + 5", false,
       std::to_string(Migrations().size() + 5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string url = MigratedTestDatabaseURL();
    RawConnection raw(url);
    raw.Exec("DROP INDEX event_log_tenant_time");
    if (!c.setup.empty()) raw.Exec(c.setup);
    ASSERT_TRUE(MustOpen(url));
    EXPECT_EQ(raw.One("SELECT count(*) FROM pg_indexes WHERE indexname = 'event_log_tenant_time'"),
              c.statements_run ? "1" : "0");
    EXPECT_EQ(raw.One("SELECT applied FROM schema_version"), c.marker_after);
  }
}

TEST(StoreTest, OpenErrorsNameTheStepAndHideThePassword) {
  const std::string url = MigratedTestDatabaseURL();
  struct Case {
    const char* dsn;
    const char* prefix;
  };
  const Case cases[] = {
      {"mysql://root:s3cret@localhost/db", "store: open: "},
      {"postgres://user:s3cret@[::1/db", "store: open postgres: "},
      {"postgres://user:s3cret@127.0.0.1:1/db?connect_timeout=5", "store: ping: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto store = Store::Open(Context(), c.dsn);
    ASSERT_FALSE(store.ok());
    EXPECT_EQ(store.error().Message().rfind(c.prefix, 0), 0u) << store.error().Message();
    EXPECT_EQ(store.error().Message().find("s3cret"), std::string::npos) << store.error().Message();
  }
  EXPECT_EQ(RedactDatabaseURL("postgres://u:pw@h:5432/db?sslmode=disable&password=pw2"),
            "postgres://u:xxxxx@h:5432/db?sslmode=disable&password=xxxxx");
  EXPECT_EQ(RedactDatabaseURL("postgres://u@h/db"), "postgres://u@h/db");
}

TEST(StoreTest, RebindNumbersPlaceholdersOutsideQuotes) {
  const PostgresDialect pg;
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"SELECT 1", "SELECT 1"},
      {"", ""},
      {"a = ? AND b = ? AND c = ?", "a = $1 AND b = $2 AND c = $3"},
      {"?,?", "$1,$2"},
      {"WHERE x = '?' AND y = ?", "WHERE x = '?' AND y = $1"},
      {"WHERE x = 'it''s ?' AND y = ?", "WHERE x = 'it''s ?' AND y = $1"},
      {"SELECT \"odd?name\" FROM t WHERE a = ?", "SELECT \"odd?name\" FROM t WHERE a = $1"},
      {"WHERE x = E'\\'?' AND y = ?", "WHERE x = E'\\'?' AND y = $1"},
      {"WHERE x = ? AND y = '\\' AND z = ?", "WHERE x = $1 AND y = '\\' AND z = $2"},
  };
  for (const Case& c : cases) EXPECT_EQ(Rebind(pg, c.in), c.out) << c.in;
  EXPECT_EQ(pg.Name(), "postgres");
  EXPECT_EQ(pg.Placeholder(0), "$0");
  EXPECT_EQ(pg.Placeholder(12), "$12");
}

TEST(StoreTest, TenantTravelsInTheContext) {
  EXPECT_TRUE(base::Is(TenantIDFromContext(Context()).error(), kErrMissingTenant));
  EXPECT_TRUE(base::Is(TenantIDFromContext(WithTenantID(Context(), "")).error(), kErrMissingTenant));
  EXPECT_EQ(TenantIDFromContext(Context()).error().Message(), "store: tenant id missing from context");
  Context ctx = WithTenantID(Context(), "tenant-a");
  auto child = base::WithCancel(ctx);
  EXPECT_EQ(TenantIDFromContext(child.ctx).value_or(""), "tenant-a");
  EXPECT_EQ(TenantIDFromContext(WithTenantID(ctx, "tenant-b")).value_or(""), "tenant-b");
}

TEST(StoreTest, ErrorWording) {
  EXPECT_EQ(RequiredError("agent run", "workspace_id").Message(), "store: agent run workspace_id required");
  base::Error wrapped = base::Error::Wrap("store: claim turn", base::Error::Of(kErrTurnQueueFull));
  EXPECT_EQ(wrapped.Message(), "store: claim turn: store: turn queue full");
  EXPECT_TRUE(base::Is(wrapped, kErrTurnQueueFull));
  EXPECT_FALSE(base::Is(wrapped, kErrTurnQueueNotFound));
}

// The driver would cut a text at a NUL byte and report success: every text
// bound to a statement is checked on the shared path, so each store refuses
// such a text and writes nothing. Raw bytes may hold NUL.
TEST(StoreTest, TextWithANulByteFailsAndWritesNothing) {
  using namespace std::string_literals;
  auto db = MustOpen(MigratedTestDatabaseURL());
  ASSERT_TRUE(db);
  Store& s = *db;
  const Context ctx;
  struct Case {
    const char* what;
    const char* table;
    std::function<base::Error()> call;
  } cases[] = {
      {"lesson", "lessons",
       [&] { return NewLessonStore(s).Create(ctx, {.workspace_id = "/ws", .lesson = "\0secret"s}).error(); }},
      {"issue", "issues",
       [&] { return NewIssueStore(s).Create(ctx, {.workspace_id = "/ws", .title = "fix\0it"s}).error(); }},
      {"queue input", "agent_turn_queue",
       [&] {
         return NewTurnQueueStore(s).Enqueue(ctx, {.tenant_id = "/ws", .agent_id = "a", .input = "hi\0there"s}).error();
       }},
      {"brain body", "brain_pages",
       [&] { return NewBrainPageStore(s).Create(ctx, {.workspace_id = "/ws", .title = "t", .body = "a\0b"s}).error(); }},
      {"task goal", "agent_tasks",
       [&] {
         return NewAgentTaskStore(s)
             .Create(ctx, {.workspace_id = "/ws", .type = "scout", .title = "t", .goal = "find\0"s, .reason = "r"})
             .error();
       }},
      {"PR summary", "worker_pr_tasks",
       [&] {
         return NewWorkerPRTaskStore(s).Create(ctx, {.workspace_id = "/ws", .title = "t", .summary = "s\0s"s}).error();
       }},
      {"working state", "agent_working_states",
       [&] {
         return NewWorkingStateStore(s).Upsert(ctx, {.workspace_id = "/ws", .agent_id = "a", .current_goal = "\0"s})
             .error();
       }},
      {"raw statement", "issues",
       [&] {
         return s.Exec(ctx, "INSERT INTO issues (id, workspace_id, title, created_at, updated_at) VALUES (?, ?, ?, 0, 0)",
                       "i-1", "/ws\0"s, "t")
             .error();
       }},
  };
  for (const Case& c : cases) {
    base::Error err = c.call();
    EXPECT_TRUE(base::Is(err, kErrTextHoldsNul)) << c.what << ": " << err.Message();
    EXPECT_NE(err.Message().find("store: text holds a NUL byte"), std::string::npos) << err.Message();
    auto n = s.QueryRow(ctx, std::string("SELECT COUNT(*) FROM ") + c.table);
    ASSERT_TRUE(n.ok()) << n.error().Message();
    EXPECT_EQ(n->Int64(0), 0) << c.what << " was written";
  }
  // A query's text arguments are checked too; bytes are not text.
  EXPECT_TRUE(base::Is(s.QueryRow(ctx, "SELECT ?::text", "a\0b"s).error(), kErrTextHoldsNul));
  auto bytes = s.QueryRow(ctx, "SELECT length(?::bytea)", Param::Bytes("a\0b"s));
  ASSERT_TRUE(bytes.ok()) << bytes.error().Message();
  EXPECT_EQ(bytes->Int64(0), 3);
}

}  // namespace
}  // namespace velmar::store
