/*
 * Tests the daemon routes and the shared server pieces behind them. Route tests start a FrontDoor,
 * send real requests and then look at both the reply and the state of its deps, since a shutdown
 * shows in the pending request and in the end of the server context. Other tests work on a bare
 * ServerDeps, where no server is needed. BlockingRunner holds a turn open, so that a drain meets
 * an agent known to be busy.
 */
#include "server/daemon_routes.h"

#include <future>
#include <latch>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/product_version.h"
#include "server/admin/mcp_reload.h"
#include "server/core/http_replies.h"
#include "server/domain_services.h"
#include "server/server_test_fixture.h"

namespace velmar::server {
namespace {

using testing::FrontDoor;

// A runner whose turns wait until released (or their context ends).
class BlockingRunner : public runtime::Runner {
 public:
  base::Result<runtime::TurnSummary> RunTurn(const base::Context& ctx, const std::string&) override {
    // The latch starts at 1 and must not be counted below zero, so one runner serves one turn.
    started_.count_down();
    // The limit of 60 seconds keeps a test that fails before Release from hanging forever.
    release_.WaitFor(std::chrono::seconds(60));
    (void)ctx;
    return runtime::TurnSummary{};
  }
  void WaitStarted() { started_.wait(); }
  void Release() { release_cancel_(); }

 private:
  std::latch started_{1};
  // Members are initialised in declaration order, and the two below read this one, so it has to
  // stay first.
  base::CancellableContext release_holder_ = base::WithCancel(base::Context::Background());
  base::Context release_ = release_holder_.ctx;
  base::CancelFunc release_cancel_ = release_holder_.cancel;
};

// Runs each body through the whole route, so the limit on body size, the JSON decoding, the mode
// check and the timeout range are covered together.
TEST(DaemonShutdown, RequestBodiesAndModes) {
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string want;  // body for errors, mode:timeout:drained for successes
  };
  // An empty want on a 400 means that only the "bad request: " prefix is checked, because the rest
  // is the JSON library's wording. The oversized body is 1048576 letters plus 11 characters of
  // JSON, just over the route's limit of 1 << 20 bytes.
  const std::vector<Case> cases = {
      {"empty body drains gracefully", "", 200, "graceful:30:true"},
      {"timeout 0 is 30", R"({"timeout_seconds":0})", 200, "graceful:30:true"},
      {"timeout 1000 is 300", R"({"timeout_seconds":1000})", 200, "graceful:300:true"},
      {"negative timeout is 30", R"({"mode":"graceful","timeout_seconds":-5})", 200, "graceful:30:true"},
      {"FORCE with spaces is force", R"({"mode":" FORCE "})", 200, "force:30:false"},
      {"null is empty", "null", 200, "graceful:30:true"},
      {"unknown key", R"({"mode":"force","extra":1})", 400, "bad request: json: unknown field \"extra\"\n"},
      {"unknown mode", R"({"mode":"later"})", 400, "bad request: mode must be graceful or force\n"},
      {"wrong type", R"({"timeout_seconds":"5"})", 400, ""},
      {"fraction", R"({"timeout_seconds":1.5})", 400, ""},
      {"not JSON", "mode=force", 400, ""},
      {"an array", "[]", 400, ""},
      {"over 1 MiB", R"({"mode":")" + std::string(1 << 20, 'a') + R"("})", 400,
       "bad request: http: request body too large\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, since an accepted request ends the server context and leaves the
    // request pending.
    FrontDoor door;
    door.Start();
    auto resp = door.Do("POST", "/v1/daemon/shutdown", door.Auth(), c.body);
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    EXPECT_EQ(resp->status, c.status);
    if (c.status != 200) {
      if (!c.want.empty()) {
        EXPECT_EQ(resp->body, c.want);
      } else {
        // rfind with position 0 can only match at the start, so this is a prefix test.
        EXPECT_EQ(resp->body.rfind("bad request: ", 0), 0u) << resp->body;
      }
      EXPECT_FALSE(door.deps().IsShuttingDown());
      // 300 ms is twice the shutdown delay of 150 ms, so a stop started by mistake would be
      // noticed here.
      EXPECT_FALSE(door.srv_ctx().WaitFor(std::chrono::milliseconds(300)));  // nothing stops
      continue;
    }
    EXPECT_EQ(resp->Header("Content-Type"), "application/json");
    auto j = base::ParseJson(resp->body);
    ASSERT_TRUE(j.ok()) << resp->body;
    EXPECT_TRUE((*j)["accepted"].get<bool>());
    // Joins three fields into one string such as "graceful:300:true", so that a case states its
    // expected reply in a single value.
    EXPECT_EQ((*j)["mode"].get<std::string>() + ":" + std::to_string((*j)["timeout_seconds"].get<int>()) + ":" +
                  ((*j)["drained"].get<bool>() ? "true" : "false"),
              c.want);
    EXPECT_FALSE(j->contains("force_available"));
    EXPECT_FALSE(j->contains("error"));
    EXPECT_TRUE(door.deps().IsShuttingDown());
    // The limit is generous for slow machines; the wait returns as soon as the context ends.
    EXPECT_TRUE(door.srv_ctx().WaitFor(std::chrono::seconds(20)));  // the server context ends shortly after
  }
}

// Covers the drain that cannot finish: the agent stays busy past a timeout of one second, so the
// request must be refused and withdrawn.
TEST(DaemonShutdownConcurrency, DrainWaitsForBusyAgentsAndGivesUpWith409) {
  FrontDoor door;
  auto runner = std::make_shared<BlockingRunner>();
  runtime::TenantContext agent;
  agent.id = "worker-1";
  agent.workspace = "/tmp";
  agent.home_dir = "/tmp";
  // Register returns an error value that tests true when set, hence ASSERT_FALSE for success.
  ASSERT_FALSE(door.deps().sup->Register(agent, runner, {}));
  door.Start();
  // The turn needs its own thread because RunTurn does not return until the runner is released.
  auto turn = std::async(std::launch::async,
                         [&] { return door.deps().sup->RunTurn(base::Context::Background(), "worker-1", "work"); });
  // Without this wait the drain could look before the turn has begun, find no busy agent and
  // answer 200.
  runner->WaitStarted();

  auto resp = door.Do("POST", "/v1/daemon/shutdown", door.Auth(), R"({"timeout_seconds":1})");
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(resp->status, 409);
  EXPECT_EQ(resp->Header("Content-Type"), "text/plain; charset=utf-8");
  // The single active run is the busy agent: CountBusyAgents alone is enough to hold up the drain.
  // The body is JSON but goes out through the error writer, which explains the plain text type and
  // the final newline.
  EXPECT_EQ(resp->body, R"({"accepted":false,"mode":"graceful","drained":false,"active_runs":1,"queued_turns":0,)"
                        R"("timeout_seconds":1,"force_available":true,"error":"drain_timeout"})"
                        "\n");
  EXPECT_FALSE(door.deps().IsShuttingDown());  // turns are accepted again
  // A refused drain must not reach TriggerServerShutdown.
  EXPECT_FALSE(door.srv_ctx().Done());

  // Force cancels the busy turn and stops.
  runner->Release();
  // The turn must end here, before the door and the runner it uses are destroyed.
  ASSERT_EQ(turn.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto forced = door.Do("POST", "/v1/daemon/shutdown", door.Auth(), R"({"mode":"force"})");
  ASSERT_TRUE(forced.ok());
  EXPECT_EQ(forced->status, 200);
  EXPECT_TRUE(door.srv_ctx().WaitFor(std::chrono::seconds(20)));
}

// Exercises the request state directly, without a server, by sending graceful, graceful, force and
// graceful in turn.
TEST(DaemonShutdown, PendingRequestsOnlyUpgradeToForce) {
  ServerDeps deps;
  deps.BeginShutdown("graceful");
  // Kept to show that the upgrade to force below does not restart the clock.
  const int64_t first = deps.Shutdown().requested_at_unix_nanos;
  deps.BeginShutdown("graceful");
  EXPECT_EQ(deps.Shutdown().mode, "graceful");
  deps.BeginShutdown("force");
  EXPECT_EQ(deps.Shutdown().mode, "force");
  EXPECT_EQ(deps.Shutdown().requested_at_unix_nanos, first);
  // A graceful request after a force changes nothing.
  deps.BeginShutdown("graceful");
  EXPECT_EQ(deps.Shutdown().mode, "force");
  deps.ClearShutdownRequest();
  EXPECT_FALSE(deps.IsShuttingDown());
  // Clear resets the whole request, so the old mode does not linger.
  EXPECT_EQ(deps.Shutdown().mode, "");
}

TEST(DaemonStatus, ReportsTheDaemon) {
  FrontDoor door;
  door.deps().SetDaemonAddr("127.0.0.1:18080");
  // Three seconds in nanoseconds, set before the server starts because handlers read this field
  // without a lock.
  door.deps().daemon_started_at_unix_nanos = base::NowUnixNanos() - 3'000'000'000;
  door.deps().cfg.provider_name = "stub";
  door.deps().cfg.model = "stub-model";
  door.Start();
  auto resp = door.Do("GET", "/v1/daemon/status", door.Auth());
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->Header("Content-Type"), "application/json");
  // The ordered parser keeps the keys as sent, which the comparison below depends on.
  auto j = base::ParseOrderedJson(resp->body);
  ASSERT_TRUE(j.ok()) << resp->body;
  std::vector<std::string> keys;
  for (auto it = j->begin(); it != j->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"pid", "addr", "workspace", "version", "started_at", "uptime_seconds",
                                            "mode", "active_runs", "queued_turns", "mcp_ready", "provider", "model"}));
  EXPECT_EQ((*j)["provider"], "stub");
  EXPECT_EQ((*j)["model"], "stub-model");
  EXPECT_EQ((*j)["addr"], "127.0.0.1:18080");
  EXPECT_EQ((*j)["mode"], "attached");
  EXPECT_EQ((*j)["version"], std::string(base::ProductVersion()));
  // At least 3, not exactly 3, because time passes between setting the start and answering.
  EXPECT_GE((*j)["uptime_seconds"].get<int>(), 3);
  EXPECT_EQ((*j)["mcp_ready"], false);
  EXPECT_EQ((*j)["active_runs"], 0);
}

// Checks the reply helpers on a bare ResponseWriter, with no connection involved.
TEST(HttpReplies, JsonErrorsAndTurnErrors) {
  httpserver::ResponseWriter rw;
  base::OrderedJson j;
  j["text"] = "<a href=\"x\">&</a>";
  j["n"] = 5;
  WriteJSON(rw, j);
  EXPECT_EQ(rw.Body(), R"({"text":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e","n":5})"
                       "\n");
  EXPECT_EQ(rw.Header().Get("Content-Type"), "application/json");

  struct Case {
    base::Error err;
    int status;
    std::string body;
  };
  // The first case wraps the cancellation in another error, so the status must be found through
  // the wrapping; an error of no known kind falls through to 500.
  const std::vector<Case> cases = {
      {base::Error::Wrap("turn", base::Error::Of(base::kErrCanceled)), 499, "client canceled\n"},
      {base::Error::Of(base::kErrDeadlineExceeded), 504, "deadline exceeded\n"},
      {base::Error::Of(runtime::kErrSupervisorClosed), 503, "service unavailable: runtime: supervisor closed\n"},
      {base::Error::New("boom"), 500, "internal error: boom\n"},
  };
  for (const Case& c : cases) {
    httpserver::ResponseWriter w;
    // A length left over from an abandoned reply. It would not fit the error body, so
    // StatusForError has to remove it.
    w.Header().Set("Content-Length", "99");
    StatusForError(w, c.err);
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.Body(), c.body);
    EXPECT_EQ(w.Header().Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.Header().Get("X-Content-Type-Options"), "nosniff");
    EXPECT_FALSE(w.Header().Has("Content-Length"));
  }
}

TEST(ServerDeps, SettingsSwitchesAndDestinationClasses) {
  testsupport::TempDir tmp;
  ServerDeps deps;
  deps.settings_path = tmp.Join("settings.json");
  EXPECT_FALSE(AutoBrainExtractionEnabled(deps.settings_path));  // missing file
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // next line reads it.
  std::ofstream(deps.settings_path) << R"({"auto_brain_extraction": true, "egress_policy_mode": "strict"})";
  EXPECT_TRUE(AutoBrainExtractionEnabled(deps.settings_path));
  // A switch that the file does not mention reads as off.
  EXPECT_FALSE(AutoSelfImprovementEnabled(deps.settings_path));
  EXPECT_EQ(LoadEgressPolicyMode(deps.settings_path), "strict");
  // Opening the stream truncates the file, so only the broken text remains and the readers must
  // fall back to their defaults.
  std::ofstream(deps.settings_path) << "{not json";
  EXPECT_FALSE(AutoBrainExtractionEnabled(deps.settings_path));
  EXPECT_EQ(LoadEgressPolicyMode(deps.settings_path), "balanced");
  EXPECT_EQ(LoadEgressPolicyMode(""), "balanced");

  struct Case {
    std::string provider, endpoint, want;
  };
  // The provider "stub" wins over any endpoint. Upper case does not matter for scheme and host,
  // HTTPS to localhost is still "external", and so is a host that merely begins with "localhost".
  for (const Case& c : std::vector<Case>{{"stub", "http://example.com", "stub"},
                                         {"openai", "HTTP://LOCALHOST:8080/V1", "local"},
                                         {"openai", "http://127.0.0.1:8080/v1", "local"},
                                         {"openai", "http://[::1]:1234", "local"},
                                         {"openai", "https://localhost:8080", "external"},
                                         {"openai", "http://localhost.example.com", "external"},
                                         {"anthropic", "", "external"}}) {
    EXPECT_EQ(ServerEgressDestinationClass(c.provider, c.endpoint), c.want) << c.endpoint;
  }
  // With neither field set the id is an absolute path. The next lines fill the resolved workspace
  // and then the configured one, each overriding the step before.
  EXPECT_EQ(deps.CurrentWorkspaceID().front(), '/');  // the current folder
  deps.workspace = "/resolved";
  EXPECT_EQ(deps.CurrentWorkspaceID(), "/resolved");
  deps.cfg.workspace = "/flag";
  EXPECT_EQ(deps.CurrentWorkspaceID(), "/flag");
}

// Sends the same two reports, one plain "allow" and one with a finding, down both recording paths
// and expects one entry from each.
TEST(ServerDeps, EgressReportsAreRecordedUnlessPlainAllow) {
  FrontDoor door({.with_database = true});
  ServerDeps& deps = door.deps();
  ASSERT_NE(deps.egress_audit_store, nullptr);
  egressguard::EgressMeta meta;
  meta.source = "self-improvement";
  meta.agent_id = "agent-7";
  meta.destination.provider = "openai";
  meta.destination.destination_class = "external";
  egressguard::EgressReport allow;
  allow.decision = "allow";
  allow.policy_mode = "balanced";
  deps.RecordEgressReport(meta, allow);
  egressguard::EgressReport allow_with_findings = allow;
  // The decision stays "allow"; the finding alone makes the report worth recording.
  allow_with_findings.findings.push_back({"api_key", "high", "messages[0]", "allow", "[KEY]", 1});
  deps.RecordEgressReport(meta, allow_with_findings);
  store::EgressAuditListOptions opts;
  opts.workspace_id = deps.CurrentWorkspaceID();
  auto entries = deps.egress_audit_store->RecentAcrossWorkspace(base::Context::Background(), opts);
  ASSERT_TRUE(entries.ok()) << entries.error().Message();
  ASSERT_EQ(entries->size(), 1u);
  // The agent id in the meta becomes the tenant of the entry.
  EXPECT_EQ((*entries)[0].tenant_id, "agent-7");
  EXPECT_EQ((*entries)[0].findings.size(), 1u);

  // The start-up reporter captures its workspace and tenant "default".
  cli::EgressReportFunc reporter = NewEgressAuditReporter(deps.egress_audit_store.get(), "/captured", stderr);
  // Without an agent id the reporter falls back to the tenant "default".
  meta.agent_id.clear();
  reporter(meta, allow_with_findings);
  reporter(meta, allow);
  // Listing by the captured workspace keeps the entry written earlier under the current folder out
  // of the count.
  opts.workspace_id = "/captured";
  entries = deps.egress_audit_store->RecentAcrossWorkspace(base::Context::Background(), opts);
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].tenant_id, "default");
}

TEST(ServerDeps, StoreRoutesAnswer503WithoutTheDatabaseAnd501With) {
  struct Case {
    std::string method, path, without_db;
    int with_db = 501;  // the status with a database
  };
  const std::vector<Case> cases = {
      {"GET", "/v1/brain-pages", "brain memory store unavailable\n", 200},
      {"GET", "/v1/agent-tasks", "agent task store unavailable\n", 200},
      // Built; this front door has no PR-task store.
      {"POST", "/v1/pr-tasks/x/checks", "worker PR task store unavailable\n", 503},
      {"GET", "/v1/security/egress-audit", "egress audit store not initialised\n", 200},
      // Needs no database, but the agent store (the fixture has none).
      {"GET", "/v1/agents", "agent store unavailable\n", 503},
  };
  // Two servers answer the same requests, one with and one without a database, so that each
  // route's dependence on it shows.
  FrontDoor without;
  without.Start();
  FrontDoor with({.with_database = true});
  with.Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto resp = without.Do(c.method, c.path, without.Auth());
    ASSERT_TRUE(resp.ok());
    // The body is compared as well as the status, because each store reports its absence in its
    // own words.
    EXPECT_EQ(resp->body, c.without_db);
    EXPECT_EQ(resp->status, 503);
    auto ok = with.Do(c.method, c.path, with.Auth());
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->status, c.with_db);
  }
  // Status needs no store: its counting helpers return 0 when theirs is absent, so it answers 200
  // where the other routes give 503.
  auto status = without.Do("GET", "/v1/daemon/status", without.Auth());
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->status, 200);  // counts read as 0
}

TEST(MCPReload, RegistryIsSwappedAndAgentsRegisteredAgain) {
  testsupport::TempDir tmp;
  ServerDeps deps;
  deps.home_dir = tmp.path();
  deps.srv_ctx = base::Context::Background();
  deps.sup = std::make_shared<runtime::Supervisor>();
  auto first = std::make_shared<mcp::Registry>();
  deps.SwapMCPRegistry(first);
  // An error value tests true, so ASSERT_FALSE means that the reload worked; a missing file is not
  // a failure.
  ASSERT_FALSE(admin::ReloadMCPRegistry(AdminServicesOf(deps)));  // no mcp.json: an empty registry
  EXPECT_NE(deps.MCPRegistry(), first);
  EXPECT_NE(deps.MCPRegistry(), nullptr);

  ASSERT_FALSE(base::MkdirAll(tmp.Join(".velmar")));
  std::ofstream(tmp.Join(".velmar/mcp.json")) << "{broken";
  // Remembered so that the failed reload can be shown to leave the very same registry in place.
  auto before = deps.MCPRegistry();
  base::Error err = admin::ReloadMCPRegistry(AdminServicesOf(deps));
  EXPECT_TRUE(err);
  EXPECT_EQ(deps.MCPRegistry(), before);  // a broken file keeps what runs

  // Capturing starts before the unwired call, so the exact comparison at the end also proves that
  // this call printed nothing.
  testsupport::StderrCapture capture;
  admin::ReregisterAllAgents(AdminServicesOf(deps), base::Context::Background());  // not wired: nothing
  std::vector<std::string> registered;
  deps.agents.list_active_ids = [] { return std::vector<std::string>{"a", "b"}; };
  deps.agents.register_one = [&](const base::Context&, const std::string& id) -> base::Error {
    registered.push_back(id);
    // Only "b" fails, so the captured output must hold one line for it and none for "a".
    return id == "b" ? base::Error::New("build runtime: boom") : base::Error();
  };
  admin::ReregisterAllAgents(AdminServicesOf(deps), base::Context::Background());
  EXPECT_EQ(registered, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(capture.Take(), "server: re-register \"b\" after mcp change: build runtime: boom\n");
}

}  // namespace
}  // namespace velmar::server
