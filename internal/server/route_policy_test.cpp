/*
 * Tests the daemon's HTTP front door from two sides. The first tests read the registered route
 * table and call the header and address helpers directly, without a server. The others start a
 * FrontDoor, send real requests and tell from the status and body which check answered: host,
 * token, run secret, origin, the catch-all under /v1/ or the handler itself. Most of them are
 * tables of cases run in a loop, with SCOPED_TRACE naming the case that failed.
 */
#include "server/core/route_policy.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "clirunner/mcp_run_registry.h"
#include "server/core/route_table.h"
#include "server/routes.h"
#include "server/server_test_fixture.h"

namespace velmar::server {
namespace {

using testing::FrontDoor;
using testing::FrontDoorOptions;

// The path of a pattern with every {name} filled.
std::string FillPattern(std::string_view pattern) {
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{') {
      size_t close = pattern.find('}', i);
      out += "x1";
      // Jumps to the closing brace, and the loop's own step then moves past it:
      // "/v1/goals/{id}/issues/{issueId}" becomes "/v1/goals/x1/issues/x1". The pattern must close
      // every brace it opens.
      i = close;
      continue;
    }
    out += pattern[i];
  }
  return out;
}

// Pins the size of the table and its split by scope and by method. Both splits must add up to the
// same 122 rows (53+45+19+2+2+1 and 55+38+12+9+8), so adding a route means changing the total, one
// scope count and one method count here, and the list in PinnedRows.
TEST(RouteTable, CountsByScopeAndMethod) {
  std::vector<RouteSpec> routes = RegisteredRouteSpecs();
  ASSERT_EQ(routes.size(), 122u);
  std::map<std::string, int> by_scope, by_method;
  std::set<std::string> seen;
  for (const RouteSpec& r : routes) {
    by_scope[std::string(ToString(r.scope))]++;
    by_method[std::string(r.method)]++;
    // insert reports false for a key already in the set, so a method and pattern registered twice
    // fails here with the pattern in the message.
    EXPECT_TRUE(seen.insert(std::string(r.method) + " " + std::string(r.pattern)).second) << r.pattern;
    // An ASSERT, since the next line dereferences the optional and must not run without a value.
    ASSERT_TRUE(RoutePolicyFor(r.method, r.pattern).has_value());
    EXPECT_EQ(RoutePolicyFor(r.method, r.pattern)->scope, r.scope);
  }
  EXPECT_EQ(by_scope,
            (std::map<std::string, int>{
                {"control", 53}, {"observe", 45}, {"admin", 19}, {"public", 2}, {"daemon", 2}, {"stream", 1}}));
  EXPECT_EQ(by_method,
            (std::map<std::string, int>{{"GET", 55}, {"POST", 38}, {"DELETE", 12}, {"PATCH", 9}, {"PUT", 8}}));
  // The specs keep the table's order at least for the first row, which this line relies on.
  EXPECT_EQ(routes.front().pattern, "/healthz");
  // The lookup matches method and pattern exactly: /v1/agents has GET and POST rows but no PUT,
  // and a trailing slash makes a different pattern.
  EXPECT_FALSE(RoutePolicyFor("PUT", "/v1/agents").has_value());
  EXPECT_FALSE(RoutePolicyFor("GET", "/v1/agents/").has_value());
}

// Every row of the table, as (method, pattern, scope): a route added, dropped
// or moved to another scope shows here, whichever family file holds it.
TEST(RouteTable, PinnedRows) {
  // Each line is method, pattern and scope with single spaces, in the form the loop below builds.
  // The order of the lines does not matter, since both lists are sorted before they are compared.
  std::vector<std::string> want = {
      "GET /healthz public",
      "GET /v1/daemon/status observe",
      "POST /v1/daemon/shutdown daemon",
      "POST /v1/login-codes daemon",
      "POST /v1/login public",
      "POST /v1/turn control",
      "GET /v1/events stream",
      "GET /v1/agents observe",
      "GET /v1/agents/tree observe",
      "GET /v1/agents/states observe",
      "POST /v1/agents control",
      "DELETE /v1/agents/{id} control",
      "PATCH /v1/agents/{id} control",
      "POST /v1/agents/{id}/restore control",
      "GET /v1/departments observe",
      "POST /v1/departments control",
      "PATCH /v1/departments/{id} control",
      "DELETE /v1/departments/{id} control",
      "GET /v1/agents/{id}/session observe",
      "POST /v1/agents/{id}/session/restart control",
      "GET /v1/agents/{id}/status observe",
      "GET /v1/agents/{id}/todos observe",
      "GET /v1/agents/{id}/token-budget observe",
      "GET /v1/agents/{id}/working-state observe",
      "PATCH /v1/agents/{id}/working-state control",
      "GET /v1/agents/{id}/instructions observe",
      "PUT /v1/agents/{id}/instructions control",
      "GET /v1/agents/{id}/instructions/history observe",
      "POST /v1/agents/{id}/instructions/revert control",
      "GET /v1/agents/{id}/brain/markdown admin",
      "PUT /v1/agents/{id}/brain/markdown admin",
      "GET /v1/memory admin",
      "PUT /v1/memory/{kind} admin",
      "GET /v1/brain-pages admin",
      "POST /v1/brain-pages admin",
      "GET /v1/brain-pages/{slug} admin",
      "PATCH /v1/brain-pages/{slug} admin",
      "POST /v1/brain-pages/{slug}/archive admin",
      "DELETE /v1/brain-pages/{slug} admin",
      "POST /v1/agents/{id}/turn control",
      "POST /v1/agents/{id}/turn/cancel control",
      "GET /v1/agents/{id}/turn-queue observe",
      "DELETE /v1/agents/{id}/turn-queue/{queue_id} control",
      "GET /v1/agents/{id}/runs observe",
      "GET /v1/agents/{id}/chat-events observe",
      "GET /v1/activity observe",
      "GET /v1/security/egress-audit admin",
      "GET /v1/budget observe",
      "GET /v1/tools observe",
      "GET /v1/mcp admin",
      "GET /v1/mcp/presets admin",
      "POST /v1/mcp/servers admin",
      "DELETE /v1/mcp/servers/{name} admin",
      "PUT /v1/mcp/servers/{name}/env admin",
      "GET /v1/classes observe",
      "GET /v1/settings admin",
      "PUT /v1/settings admin",
      "GET /v1/update/latest observe",
      "GET /v1/update/channel observe",
      "PUT /v1/update/channel control",
      "GET /v1/local-models observe",
      "GET /v1/issues observe",
      "POST /v1/issues control",
      "POST /v1/issues/scout control",
      "PATCH /v1/issues/{id} control",
      "DELETE /v1/issues/{id} control",
      "GET /v1/agent-tasks observe",
      "POST /v1/agent-tasks control",
      "POST /v1/agent-tasks/actions/start-scout-round control",
      "GET /v1/agent-tasks/scout-automation/status observe",
      "PUT /v1/agent-tasks/scout-automation/policy control",
      "POST /v1/agent-tasks/scout-automation/dry-run control",
      "POST /v1/agent-tasks/scout-automation/scheduled-dry-run control",
      "GET /v1/agent-tasks/scout-automation/decisions observe",
      "POST /v1/agent-tasks/{id}/run control",
      "GET /v1/agent-tasks/{id} observe",
      "PATCH /v1/agent-tasks/{id} control",
      "GET /v1/pr-tasks observe",
      "POST /v1/pr-tasks control",
      "POST /v1/pr-tasks/actions/create-worktree control",
      "POST /v1/pr-tasks/actions/run-with-worker control",
      "POST /v1/pr-tasks/actions/explain-schedule control",
      "POST /v1/pr-tasks/actions/recheck-schedules control",
      "GET /v1/pr-tasks/{id} observe",
      "POST /v1/pr-tasks/{id}/status control",
      "POST /v1/pr-tasks/{id}/checks control",
      "POST /v1/pr-tasks/{id}/open-pr control",
      "POST /v1/pr-tasks/{id}/cleanup control",
      "GET /v1/task-locks observe",
      "GET /v1/scheduler/status observe",
      "GET /v1/workflows observe",
      "POST /v1/workflows control",
      "GET /v1/workflows/{id} observe",
      "PUT /v1/workflows/{id} control",
      "DELETE /v1/workflows/{id} control",
      "POST /v1/workflows/{id}/approve control",
      "POST /v1/workflows/{id}/reject control",
      "GET /v1/executive-meetings observe",
      "GET /v1/executive-meetings/{id} observe",
      "DELETE /v1/executive-meetings/{id} control",
      "GET /v1/agents/{id}/history observe",
      "GET /v1/routines observe",
      "POST /v1/routines control",
      "PATCH /v1/routines/{id} control",
      "DELETE /v1/routines/{id} control",
      "GET /v1/lessons observe",
      "PATCH /v1/lessons/{id} control",
      "DELETE /v1/lessons/{id} control",
      "POST /v1/agents/{id}/improve control",
      "GET /v1/goals observe",
      "POST /v1/goals control",
      "PATCH /v1/goals/{id} control",
      "DELETE /v1/goals/{id} control",
      "GET /v1/goals/{id}/issues observe",
      "POST /v1/goals/{id}/issues control",
      "DELETE /v1/goals/{id}/issues/{issueId} control",
      "GET /v1/cli-runners/status observe",
      "GET /v1/weftmap/{file} observe",
      "GET /v1/weftmap/status observe",
      "GET /v1/knowledge/status observe",
      "POST /v1/knowledge/rebuild admin",
      "GET /v1/knowledge/search observe",
  };
  std::vector<std::string> got;
  for (const RouteSpec& r : RegisteredRouteSpecs()) {
    got.push_back(std::string(r.method) + " " + std::string(r.pattern) + " " + std::string(ToString(r.scope)));
    // One handler per row, and a text for every 503 it can give.
    EXPECT_TRUE(r.handler_for) << r.method << " " << r.pattern;
    for (const Need& need : r.needs) {
      // Holds in both directions: a slot that needs a service must have a text to send when it is
      // missing, and an unused slot must have none.
      EXPECT_EQ(need.services == kNoService, need.unavailable.empty()) << r.method << " " << r.pattern;
    }
  }
  // Comparing the sizes first makes a missing or extra row stop the test with two numbers before
  // the long lists are compared.
  ASSERT_EQ(got.size(), want.size());
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
}

// Calls the helpers behind the policy directly, so that a wrong rule shows here by itself and not
// as an unexpected status in the server tests below.
TEST(RoutePolicy, HeaderRulesInIsolation) {
  struct BearerCase {
    std::string header, want;
  };
  // Spaces around the token are trimmed, but the scheme must be exactly "Bearer" followed by a
  // space. Any other form gives an empty string, the same result as a missing header.
  for (const BearerCase& c : std::vector<BearerCase>{{"Bearer abc", "abc"},
                                                     {"Bearer   abc  ", "abc"},
                                                     {"bearer abc", ""},
                                                     {"Bearerabc", ""},
                                                     {"Basic abc", ""},
                                                     {"Bearer ", ""},
                                                     {"", ""}}) {
    EXPECT_EQ(BearerToken(c.header), c.want) << c.header;
  }
  EXPECT_TRUE(ConstantTimeStringEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeStringEqual("ab", "abc"));
  EXPECT_FALSE(ConstantTimeStringEqual("abd", "abc"));
  // Two empty strings count as different, so that a missing token cannot match an empty expected
  // one.
  EXPECT_FALSE(ConstantTimeStringEqual("", ""));
  for (std::string m : {"PUT", "POST", "PATCH", "DELETE"}) EXPECT_TRUE(UnsafeMethod(m)) << m;
  // Method names are compared with their case, so the lower-case "post" is not taken for POST.
  for (std::string m : {"GET", "HEAD", "OPTIONS", "post"}) EXPECT_FALSE(UnsafeMethod(m)) << m;
  struct Case {
    std::string address;
    bool loopback;
  };
  for (const Case& c : std::vector<Case>{{"127.0.0.1:8080", true},
                                         {"localhost:8080", true},
                                         {"[::1]:8080", true},
                                         {"0.0.0.0:8080", false},
                                         {":8080", false},
                                         {"192.168.1.5:8080", false},
                                         {"[::]:8080", false},
                                         {"garbage", false}}) {
    EXPECT_EQ(IsLoopbackListenAddress(c.address), c.loopback) << c.address;
  }
}

// Every row reaches its own handler, with the token; other paths under /v1/
// reach the catch-all whatever the token.
TEST(RoutePolicy, EveryRowIsRoutedAndTheRestIsClosed) {
  FrontDoor door;
  door.Start();
  // One client carries all the requests of this test, which is why the loop skips the rows that
  // would end the server or hold the exchange open.
  auto c = testsupport::HttpTestClient::Connect(door.addr());
  ASSERT_TRUE(c.ok());
  for (const RouteSpec& r : RegisteredRouteSpecs()) {
    if (r.pattern == "/v1/daemon/shutdown" || r.pattern == "/v1/events") continue;  // these end or hold the exchange
    SCOPED_TRACE(std::string(r.method) + " " + std::string(r.pattern));
    // The graph-file route answers the router's own page for names outside
    // its three files: ask it for one of them.
    const std::string path = r.pattern == "/v1/weftmap/{file}" ? "/v1/weftmap/graph.html" : FillPattern(r.pattern);
    // The status is mostly left open, since a handler may refuse the made-up ids, the missing body
    // or a missing service. What counts is that the answer did not come from a fallback page.
    auto resp = (*c)->Do(r.method, path, door.Auth());
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    EXPECT_NE(resp->body, "route policy required\n");
    // A handler may answer 404 for the record it was asked for; only the
    // catch-all's page means the row was not routed.
    if (resp->status == 404) {
      EXPECT_NE(resp->body, "404 page not found\n");
    }
  }
  struct Case {
    std::string method, path;
  };
  // Each of these misses the table in its own way: a known path with a method it has no row for, a
  // trailing slash, OPTIONS on existing paths, and a path that does not exist.
  for (const Case& k : std::vector<Case>{{"PUT", "/v1/agents"},
                                         {"GET", "/v1/agents/"},
                                         {"OPTIONS", "/v1/agents"},
                                         {"OPTIONS", "/v1/daemon/shutdown"},
                                         {"GET", "/v1/nothing/here"},
                                         {"DELETE", "/v1/agents"}}) {
    SCOPED_TRACE(k.method + " " + k.path);
    // The reply has to be the same with and without a valid token, so a caller cannot use it to
    // learn whether the token was right.
    for (bool with_token : {false, true}) {
      auto resp = (*c)->Do(k.method, k.path, with_token ? door.Auth() : testsupport::HttpTestHeaders{});
      ASSERT_TRUE(resp.ok());
      EXPECT_EQ(resp->status, 401);
      EXPECT_EQ(resp->body, "route policy required\n");
      // An OPTIONS request gets no CORS permission either, so a browser's preflight from another
      // origin fails.
      EXPECT_FALSE(resp->HasHeader("Access-Control-Allow-Origin"));
    }
  }
  // Sent without headers: the health route is public and answers without a token, and HEAD is
  // served there although the table has only a GET row for it.
  auto healthz = (*c)->Do("GET", "/healthz");
  ASSERT_TRUE(healthz.ok());
  EXPECT_EQ(healthz->body, "ok\n");
  auto head = (*c)->Do("HEAD", "/healthz");
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(head->status, 200);
  auto root = (*c)->Do("GET", "/");  // no web folder
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(root->status, 404);
}

// Checks which forms of the daemon token are accepted, then what happens when the token file is
// deleted or cannot be made. The order matters: each later step changes the files under the door's
// home that the earlier ones rely on.
TEST(RoutePolicy, BearerRules) {
  FrontDoor door;
  door.Start();
  const std::string token = door.Token();
  // The cases below depend on this length: the prefix case cuts the token to 63 characters, and
  // the wrong token has 64, so that it differs in content and not in size.
  ASSERT_EQ(token.size(), 64u);
  struct Case {
    std::string name;
    testsupport::HttpTestHeaders headers;
    int status;
  };
  // In this table 503 means the token was accepted: the request got past the token check and was
  // refused later, for want of a service. A 401 means the token check itself stopped it.
  const std::vector<Case> cases = {
      {"no token", {}, 401},
      {"bearer", {{"Authorization", "Bearer " + token}}, 503},
      {"bearer with spaces", {{"Authorization", "Bearer   " + token + "  "}}, 503},
      {"lower-case bearer", {{"Authorization", "bearer " + token}}, 401},
      {"local header", {{"X-Velmar-Local-Token", token}}, 503},
      {"local header is taken as it stands", {{"X-Velmar-Local-Token", "Bearer " + token}}, 401},
      {"a wrong bearer beats a right header",
       {{"Authorization", "Bearer " + std::string(64, 'a')}, {"X-Velmar-Local-Token", token}},
       401},
      {"an empty bearer leaves the header", {{"Authorization", "Bearer "}, {"X-Velmar-Local-Token", token}}, 503},
      {"a token prefix", {{"Authorization", "Bearer " + token.substr(0, 63)}}, 401},
      {"a token and more", {{"Authorization", "Bearer " + token + "0"}}, 401},
      {"a token in the query", {}, 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The query case is picked out by its name, so renaming it in the table alone would send a
    // plain request without a token, which also gives 401, and the query would no longer be
    // tested.
    std::string target = c.name == "a token in the query" ? "/v1/agents?token=" + token : "/v1/agents";
    auto resp = door.Do("GET", target, c.headers);
    ASSERT_TRUE(resp.ok());
    EXPECT_EQ(resp->status, c.status);
    if (c.status == 401) {
      // The text is the same for a missing, a wrong and a malformed token, so it does not say what
      // was wrong.
      EXPECT_EQ(resp->body, "velmar token required\n");
    }
  }
  // A token written into the file counts from the next request; a deleted
  // file gets a new token and the old one stops working.
  ASSERT_EQ(::unlink(DaemonTokenPath(door.home()).c_str()), 0);
  auto old = door.Do("GET", "/v1/agents", {{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(old.ok());
  EXPECT_EQ(old->status, 401);
  // Read again after the refused request, because the value held in token belongs to the deleted
  // file.
  const std::string fresh = door.Token();
  EXPECT_NE(fresh, token);
  auto now = door.Do("GET", "/v1/agents", {{"Authorization", "Bearer " + fresh}});
  ASSERT_TRUE(now.ok());
  EXPECT_EQ(now->status, 503);
  // A token that can be neither read nor made: 500 with the reason.
  std::filesystem::remove_all(DaemonRuntimeDir(door.home()));
  // A plain file now stands where the runtime folder should be, so the folder cannot be made
  // again. The unnamed stream closes at the end of the statement, so the file is in place before
  // the next request.
  std::ofstream(DaemonRuntimeDir(door.home())) << "not a folder";
  auto broken = door.Do("GET", "/v1/agents", {{"Authorization", "Bearer " + fresh}});
  ASSERT_TRUE(broken.ok());
  EXPECT_EQ(broken->status, 500);
  // rfind with position 0 is a test for a prefix. The rest of the message is left open and is
  // printed if the check fails.
  EXPECT_EQ(broken->body.rfind("daemon token: ", 0), 0u) << broken->body;
}

// A control-plane call names its agent: it passes only with the secret of a
// live run of that agent, so a CLI given another agent's entry, or a
// hand-made one, is refused. Calls that name no agent are not affected.
TEST(RoutePolicy, ControlPlaneCallsComeFromARunOfTheirAgent) {
  FrontDoor door;
  door.Start();
  const std::string token = door.Token();
  // Held through a pointer so that the test can end the run at a chosen point with reset(), while
  // the door keeps running.
  auto run_a = std::make_unique<clirunner::MCPRunRegistry::Registration>(door.deps().mcp_runs->Register("agent-a"));
  // A copy, since the secret is sent once more after the registration is gone.
  const std::string secret = run_a->token();
  struct Case {
    std::string name;
    testsupport::HttpTestHeaders headers;
    int status;
  };
  // Every case also gets the right daemon token in the loop, so a 403 comes from the check of the
  // run and not from the token. As in BearerRules, 503 means the checks were passed.
  const std::vector<Case> cases = {
      {"no agent named", {}, 503},
      {"its own run", {{"X-Velmar-MCP-Agent-ID", "agent-a"}, {"X-Velmar-MCP-Run-Token", secret}}, 503},
      {"another agent's claim", {{"X-Velmar-MCP-Agent-ID", "agent-b"}, {"X-Velmar-MCP-Run-Token", secret}}, 403},
      {"no secret", {{"X-Velmar-MCP-Agent-ID", "agent-a"}}, 403},
      {"an unknown secret", {{"X-Velmar-MCP-Agent-ID", "agent-a"}, {"X-Velmar-MCP-Run-Token", std::string(64, 'a')}},
       403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases are const, so the Authorization header is added to a copy.
    testsupport::HttpTestHeaders headers = c.headers;
    headers.emplace_back("Authorization", "Bearer " + token);
    auto resp = door.Do("GET", "/v1/agents", headers);
    ASSERT_TRUE(resp.ok());
    EXPECT_EQ(resp->status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(resp->body, "mcp agent id does not match its run\n");
    }
  }
  // The run ended: its secret no longer counts.
  run_a.reset();
  // The same headers gave 503 in the "its own run" case above; the end of the run is the one thing
  // that changed.
  auto ended = door.Do("GET", "/v1/agents",
                       {{"Authorization", "Bearer " + token},
                        {"X-Velmar-MCP-Agent-ID", "agent-a"},
                        {"X-Velmar-MCP-Run-Token", secret}});
  ASSERT_TRUE(ended.ok());
  EXPECT_EQ(ended->status, 403);
}

// Checks the Host and Origin rules and their order. A foreign Host gives 403 even without a token
// and on an unknown path, so it is checked before the token. A foreign Origin without a token
// gives 401, so the token is checked before the origin.
TEST(RoutePolicy, OriginAndHostRules) {
  FrontDoor door;
  door.Start();
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    testsupport::HttpTestHeaders headers;
    bool with_token;
    int status;
    std::string body;
  };
  // An empty body in a case means that the text is not compared. The origin is checked for POST
  // and DELETE but not for GET. Origins compare by exact host, so "localhost.evil.test" and
  // "LOCALHOST" are both refused, whereas the Host header is accepted as "LocalHost".
  const std::vector<Case> cases = {
      // Passing the checks reaches the handler, which refuses the empty body.
      {"no origin", "POST", "/v1/turn", {}, true, 400, "bad request: EOF\n"},
      {"localhost on any scheme and port", "POST", "/v1/turn", {{"Origin", "https://localhost:5173"}}, true, 400, ""},
      {"127.0.0.1", "POST", "/v1/turn", {{"Origin", "http://127.0.0.1:8080"}}, true, 400, ""},
      {"::1", "POST", "/v1/turn", {{"Origin", "http://[::1]:8080"}}, true, 400, ""},
      {"null", "POST", "/v1/turn", {{"Origin", "null"}}, true, 403, "origin not allowed\n"},
      {"foreign", "POST", "/v1/turn", {{"Origin", "http://evil.test"}}, true, 403, "origin not allowed\n"},
      {"look-alike", "POST", "/v1/turn", {{"Origin", "http://localhost.evil.test"}}, true, 403, ""},
      {"dotted look-alike", "POST", "/v1/turn", {{"Origin", "http://127.0.0.1.evil.test"}}, true, 403, ""},
      {"upper-case localhost", "POST", "/v1/turn", {{"Origin", "http://LOCALHOST"}}, true, 403, ""},
      {"unparsable", "DELETE", "/v1/agents/a", {{"Origin", "http://[::1"}}, true, 403, ""},
      {"the token comes first", "POST", "/v1/turn", {{"Origin", "http://evil.test"}}, false, 401, ""},
      {"reads are not checked", "GET", "/v1/agents", {{"Origin", "http://evil.test"}}, true, 503, ""},
      {"foreign host", "GET", "/v1/agents", {{"Host", "evil.test:8080"}}, true, 403, "host not allowed\n"},
      {"foreign host, public route", "GET", "/healthz", {{"Host", "evil.test"}}, false, 403, "host not allowed\n"},
      {"foreign host, catch-all", "GET", "/v1/x", {{"Host", "evil.test"}}, false, 403, ""},
      {"localhost host", "GET", "/healthz", {{"Host", "LocalHost:8080"}}, false, 200, "ok\n"},
      {"v6 host", "GET", "/healthz", {{"Host", "[::1]:8080"}}, false, 200, ""},
      {"v4 host", "GET", "/healthz", {{"Host", "127.0.0.1"}}, false, 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::HttpTestHeaders headers = c.headers;
    // The token is added for the cases that ask for it; the others show what is decided before the
    // token or without one.
    if (c.with_token) headers.emplace_back("Authorization", "Bearer " + door.Token());
    auto resp = door.Do(c.method, c.path, headers);
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    EXPECT_EQ(resp->status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(resp->body, c.body);
    }
  }
  // Listening beyond loopback (names of the machine or of a tailnet), any
  // host is served.
  FrontDoor open_door(FrontDoorOptions{.loopback_only = false});
  open_door.Start();
  // With the default options a Host like this would get 403, as the foreign host cases show; here
  // loopback_only is false and the same route answers 200.
  auto resp = open_door.Do("GET", "/healthz", {{"Host", "my-mac.tailnet.ts.net:8080"}});
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->status, 200);
}

// Checks that the web folder is served without a token, that paths which name no file get the
// index page, and that no spelling of ".." leads out of the folder.
TEST(RoutePolicy, StaticFolderServesTheInterfaceWithoutATokenAndStaysInside) {
  testsupport::TempDir tmp;
  const std::string web = tmp.Join("web");
  // MkdirAll returns an error that is false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(base::MkdirAll(web + "/assets"));
  std::ofstream(web + "/index.html") << "<html>app</html>";
  std::ofstream(web + "/assets/app-1.js") << "js";
  // Lies next to the web folder, one level up, where "/../secret.txt" would lead. An escape would
  // show as the body "secret".
  std::ofstream(tmp.Join("secret.txt")) << "secret";
  FrontDoor door(FrontDoorOptions{.static_dir = web});
  door.Start();
  struct Case {
    std::string path;
    std::string body;
    std::string type;
  };
  // The ".." cases come plain, with encoded dots and with encoded slashes, because decoding could
  // bring the dots back after a check on the raw path. All of them must end at the index page with
  // 200. An empty type is not compared.
  const std::vector<Case> cases = {
      {"/", "<html>app</html>", "text/html; charset=utf-8"},
      {"/a/123", "<html>app</html>", "text/html; charset=utf-8"},  // a client route
      {"/assets/app-1.js", "js", "text/javascript; charset=utf-8"},
      {"/../secret.txt", "<html>app</html>", ""},
      {"/%2e%2e/secret.txt", "<html>app</html>", ""},
      {"/assets%2F..%2F..%2Fsecret.txt", "<html>app</html>", ""},
      {"/assets", "<html>app</html>", ""},  // no listing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto resp = door.Do("GET", c.path);
    ASSERT_TRUE(resp.ok());
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, c.body);
    if (!c.type.empty()) {
      EXPECT_EQ(resp->Header("Content-Type"), c.type);
    }
  }
  // /v1/ stays closed, the static folder does not answer for it.
  auto api = door.Do("GET", "/v1/nothing");
  ASSERT_TRUE(api.ok());
  EXPECT_EQ(api->status, 401);
}

// Checks the difference between pages and assets. An unknown page path gets the index, marked
// no-cache so that browsers ask again for it, while an unknown path below /assets/ gets a 404,
// since HTML in place of a script would only fail later in the browser.
TEST(RoutePolicy, StaticIndexIsRevalidatedAndMissingAssetsAreNotThePage) {
  testsupport::TempDir tmp;
  const std::string web = tmp.Join("web");
  ASSERT_FALSE(base::MkdirAll(web + "/assets"));
  std::ofstream(web + "/index.html") << "<html>app</html>";
  std::ofstream(web + "/assets/app-2.js") << "js";
  FrontDoor door(FrontDoorOptions{.static_dir = web});
  door.Start();
  struct Case {
    std::string path;
    int status;
    std::string body;
    std::string cache_control;
  };
  // "/assets/../index.html" gets 404 although the file exists: a path that begins with /assets/ is
  // not answered with the page.
  const std::vector<Case> cases = {
      {"/", 200, "<html>app</html>", "no-cache"},
      {"/index.html", 200, "<html>app</html>", "no-cache"},
      {"/settings/provider", 200, "<html>app</html>", "no-cache"},
      {"/assets/app-2.js", 200, "js", ""},
      {"/assets/app-1.js", 404, "404 page not found\n", ""},  // the script of a page built before
      {"/assets/", 404, "404 page not found\n", ""},
      {"/assets/../index.html", 404, "404 page not found\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto resp = door.Do("GET", c.path);
    ASSERT_TRUE(resp.ok());
    EXPECT_EQ(resp->status, c.status);
    EXPECT_EQ(resp->body, c.body);
    // Compared even when the expected value is empty, unlike the type in the test above, so an
    // asset or a miss that begins to send Cache-Control fails here.
    EXPECT_EQ(resp->Header("Cache-Control"), c.cache_control);
    // Page, assets and misses alike: never framed by another origin, never sniffed.
    EXPECT_EQ(resp->Header("Content-Security-Policy"), "frame-ancestors 'self'");
    // Checked for every case, the 404 replies included, so the headers cannot be set on the
    // successful path alone.
    EXPECT_EQ(resp->Header("X-Frame-Options"), "SAMEORIGIN");
    EXPECT_EQ(resp->Header("X-Content-Type-Options"), "nosniff");
  }
}

}  // namespace
}  // namespace velmar::server
