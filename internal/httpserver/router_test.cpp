/*
 * Checks the router and the request parsing by direct calls, with no server. Each route gets a
 * handler that writes its own name, and CalledName runs whatever Find picked on an empty request
 * and a recording writer, so a test compares one string. A base::Error tests true when it holds a
 * failure: ASSERT_FALSE on Handle means the route was accepted, EXPECT_TRUE that it was refused.
 */
#include "httpserver/router.h"

#include <gtest/gtest.h>

#include "httpserver/request.h"

namespace velmar::httpserver {
namespace {

// A handler that names itself, so a match can be told apart.
Handler Named(std::string name) {
  // The name is captured by value, so the handler still has it after Named returns.
  return [name](Request&, ResponseWriter& rw) { rw.Write(name); };
}

std::string CalledName(const RouteMatch& m) {
  // With no handler the status stands in as text, "404" or "405".
  if (!m.handler) return std::to_string(m.status);
  Request req;
  ResponseWriter rw;
  (*m.handler)(req, rw);
  return rw.Body();
}

// Runs a table of requests against one router with overlapping routes. Find tries the "/v1/"
// catch-all before it answers 405, so PUT "/v1/agents" ends there, while POST "/healthz" lies
// outside the prefix and gets the 405.
TEST(Router, PicksTheMostSpecificPatternAndDecodesParameters) {
  Router r;
  ASSERT_FALSE(r.Handle("GET", "/healthz", Named("healthz")));
  ASSERT_FALSE(r.Handle("GET", "/v1/agents", Named("list")));
  ASSERT_FALSE(r.Handle("GET", "/v1/agents/tree", Named("tree")));
  ASSERT_FALSE(r.Handle("DELETE", "/v1/agents/{id}", Named("delete")));
  ASSERT_FALSE(r.Handle("GET", "/v1/agents/{id}/session", Named("session")));
  ASSERT_FALSE(r.Handle("GET", "/v1/weftmap/status", Named("wstatus")));
  ASSERT_FALSE(r.Handle("GET", "/v1/weftmap/{file}", Named("wfile")));
  ASSERT_FALSE(r.Handle("DELETE", "/v1/agents/{id}/turn-queue/{queue_id}", Named("cancel")));
  r.HandlePrefix("/v1/", Named("catchall"));

  struct Case {
    std::string method, path, want;
    std::vector<std::pair<std::string, std::string>> values;
  };
  const std::vector<Case> cases = {
      {"GET", "/healthz", "healthz", {}},
      {"HEAD", "/healthz", "healthz", {}},  // GET answers HEAD
      {"GET", "/v1/agents/tree", "tree", {}},
      {"DELETE", "/v1/agents/tree", "delete", {{"id", "tree"}}},  // the literal has no DELETE
      {"GET", "/v1/agents/a%2Fb/session", "session", {{"id", "a/b"}}},
      {"GET", "/v1/%61gents/x/session", "session", {{"id", "x"}}},
      {"GET", "/v1/weftmap/status", "wstatus", {}},
      {"GET", "/v1/weftmap/graph.json", "wfile", {{"file", "graph.json"}}},
      {"DELETE", "/v1/agents/a1/turn-queue/q%20 1", "cancel", {{"id", "a1"}, {"queue_id", "q  1"}}},
      {"PUT", "/v1/agents", "catchall", {}},        // known path, other method
      {"GET", "/v1/agents/", "catchall", {}},       // trailing slash
      {"OPTIONS", "/v1/agents", "catchall", {}},    // no preflight
      {"GET", "/v1/agents/x/%zz", "catchall", {}},  // a broken escape matches nothing
      {"GET", "/nothing", "404", {}},
      {"POST", "/healthz", "405", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    RouteMatch m = r.Find(c.method, c.path);
    EXPECT_EQ(CalledName(m), c.want);
    // Without a handler there are no path values to compare.
    if (m.handler) {
      EXPECT_EQ(m.path_values, c.values);
    }
  }
  // Only GET is registered for this path; Find adds HEAD because GET answers it.
  EXPECT_EQ(r.Find("POST", "/healthz").allow, "GET, HEAD");
}

TEST(Router, FallbackTakesWhatNoRouteOrPrefixTakes) {
  Router r;
  ASSERT_FALSE(r.Handle("GET", "/healthz", Named("healthz")));
  r.HandlePrefix("/v1/", Named("catchall"));
  r.SetFallback(Named("static"));
  EXPECT_EQ(CalledName(r.Find("GET", "/a/123")), "static");
  EXPECT_EQ(CalledName(r.Find("POST", "/healthz")), "static");  // no 405 under a fallback
  // "/v1" lacks the final "/" of the prefix, so the catch-all doesn't match.
  EXPECT_EQ(CalledName(r.Find("GET", "/v1")), "static");
  EXPECT_EQ(CalledName(r.Find("GET", "/v1/x")), "catchall");
}

// The checks share one router and their order counts: the first route sets the name {id} and the
// GET entry that the next two patterns collide with.
TEST(Router, RefusesPatternsThatWouldBeAmbiguous) {
  Router r;
  ASSERT_FALSE(r.Handle("GET", "/v1/agents/{id}", Named("a")));
  EXPECT_TRUE(r.Handle("GET", "/v1/agents/{id}", Named("b")));       // twice
  EXPECT_TRUE(r.Handle("POST", "/v1/agents/{name}/x", Named("c")));  // renamed parameter
  EXPECT_TRUE(r.Handle("GET", "v1/agents", Named("d")));             // not absolute
  EXPECT_TRUE(r.Handle("GET", "/v1/a{b}c", Named("e")));             // half a parameter
  EXPECT_FALSE(r.Handle("POST", "/v1/agents/{id}", Named("f")));     // another method is fine
}

TEST(Request, TargetsQueriesAndEscapes) {
  struct Case {
    std::string target;
    bool ok;
    std::string raw_path, path, query;
  };
  const std::vector<Case> cases = {
      {"/v1/agents?x=1", true, "/v1/agents", "/v1/agents", "x=1"},
      {"/a%20b/c", true, "/a%20b/c", "/a b/c", ""},
      {"http://127.0.0.1:8080/v1/x?y", true, "/v1/x", "/v1/x", "y"},
      {"http://127.0.0.1:8080", true, "/", "/", ""},
      {"/a%zzb", false, "", "", ""},
      {"*", false, "", "", ""},
      {"v1/agents", false, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    base::Result<Target> t = ParseTarget(c.target);
    // ASSERT leaves the test on a mismatch, so t is read below only when it holds a value.
    ASSERT_EQ(t.ok(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(t->raw_path, c.raw_path);
    EXPECT_EQ(t->path, c.path);
    EXPECT_EQ(t->raw_query, c.query);
  }

  Request req;
  // SetTarget stores the parts it is given and parses nothing, so the same text is parsed for it
  // here.
  req.SetTarget("/x?agent_id=a%2Fb&empty=&plus=a+b&bad=%zz&dup=1&dup=2&flag",
                *ParseTarget("/x?agent_id=a%2Fb&empty=&plus=a+b&bad=%zz&dup=1&dup=2&flag"));
  EXPECT_EQ(req.QueryValue("agent_id"), "a/b");
  EXPECT_EQ(req.QueryValue("empty"), "");
  EXPECT_EQ(req.QueryValue("plus"), "a b");
  // The pair with the broken escape "%zz" is skipped, which gives the same "" as an absent name;
  // dup, which comes after it, is still found.
  EXPECT_EQ(req.QueryValue("bad"), "");
  EXPECT_EQ(req.QueryValue("dup"), "1");
  EXPECT_EQ(req.QueryValue("missing"), "");
}

}  // namespace
}  // namespace velmar::httpserver
