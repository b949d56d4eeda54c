// 10^4 malformed bodies per route family (to the routes that take a body;
// families that only read get 10^3 malformed paths and queries) against the
// whole front door: nothing may crash, hang or stop the daemon, under ASan
// too. Routes added to the table later are covered by the same loop. Requests go out in
// pipelined batches on kept-alive connections, which keeps the loop to a few
// seconds and runs the server's pipelining path as well.
#include <map>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "base/json_text.h"
#include "server/core/route_table.h"
#include "server/routes.h"
#include "server/server_test_fixture.h"

namespace velmar::server {
namespace {

using testing::FrontDoor;

constexpr int kBodiesPerFamily = 10'000;
constexpr int kTargetsPerReadOnlyFamily = 1'000;
constexpr int kClients = 4;
constexpr int kBatch = 50;

// "/v1/agents/{id}/turn" -> "agents"; "/healthz" -> "healthz".
std::string FamilyOf(std::string_view pattern) {
  std::string_view rest = pattern.substr(1);
  if (rest.rfind("v1/", 0) == 0) rest.remove_prefix(3);
  return std::string(rest.substr(0, rest.find('/')));
}

// Bodies that are wrong in the ways clients get bodies wrong.
class MalformedBodies {
 public:
  explicit MalformedBodies(uint32_t seed) : rng_(seed) {}

  std::string Next() {
    static const std::vector<std::string> kTemplates = {
        R"({"mode":"graceful","timeout_seconds":5})",
        R"({"input":"hello","client_id":"c-1"})",
        R"({"name":"x","class":"developer","tools":["a","b"],"parent_id":null})",
        R"({"title":"t","description":"d","priority":"high","depends_on":[]})",
        R"([{"id":1},{"id":2}])",
        R"({"nested":{"a":{"b":{"c":[1,2,3,{"d":true}]}}}})",
    };
    switch (Pick(10)) {
      case 0: {  // random bytes
        std::string s(Pick(512), '\0');
        for (char& c : s) c = static_cast<char>(Pick(256));
        return s;
      }
      case 1: {  // a template cut anywhere
        const std::string& t = kTemplates[Pick(kTemplates.size())];
        return t.substr(0, Pick(t.size()));
      }
      case 2: {  // a template with one byte changed
        std::string t = kTemplates[Pick(kTemplates.size())];
        t[Pick(t.size())] = static_cast<char>(Pick(256));
        return t;
      }
      case 3: {  // deep nesting; now and then deep enough to pass any parser's stack
        const size_t depth = Pick(100) == 0 ? 200'000 : 1 + Pick(2'000);
        if (Pick(2)) return std::string(depth, Pick(2) ? '[' : '{');
        // Well-formed, inside a field: what a parser accepts and a walk may not survive.
        return R"({"input":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
      }
      case 4:
        return std::string(R"({"input":")") + "\xff\xfe\xc3\x28" + R"("})";  // invalid UTF-8
      case 5:
        return R"({"timeout_seconds":1e999999,"mode":-0.0e-99999})";
      case 6:
        return R"({"mode":{"mode":["force"]},"timeout_seconds":{"$gt":1}})";
      case 7:
        return R"({"a":1,"a":2,"a":3})" + std::string(Pick(64), ' ');
      case 8:
        return std::string("\0\0\0{}", 5);
      default:
        return kTemplates[Pick(kTemplates.size())] + "trailing";
    }
  }
  size_t Pick(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

 private:
  std::mt19937 rng_;
};

std::string FillWith(std::string_view pattern, const std::string& value) {
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{') {
      out += value;
      i = pattern.find('}', i);
      continue;
    }
    out += pattern[i];
  }
  return out;
}

TEST(MalformedBodies, TenThousandPerRouteFamilyCrashNothing) {
  FrontDoor door;
  door.Start();
  const testsupport::HttpTestHeaders auth = door.Auth();
  std::map<std::string, std::vector<RouteSpec>> families;
  for (const RouteSpec& r : RegisteredRouteSpecs()) {
    if (r.pattern == "/v1/events") continue;  // a stream that only ends with its reader
    families[FamilyOf(r.pattern)].push_back(r);
  }
  // The routes of a family that take a body, when it has any.
  for (auto& [family, routes] : families) {
    std::vector<RouteSpec> with_body;
    for (const RouteSpec& r : routes) {
      if (r.method != "GET") with_body.push_back(r);
    }
    if (!with_body.empty()) routes = std::move(with_body);
  }
  ASSERT_GT(families.size(), 20u);
  static const std::vector<std::string> kSegments = {
      "x", "%00", "%ff%fe", "..", "a%2Fb", std::string(300, 'z'), "%25", "\xe2\x80\xae", "a%00b", "%c3%28"};
  for (const auto& [family, routes] : families) {
    SCOPED_TRACE(family);
    const int requests = routes.front().method == "GET" ? kTargetsPerReadOnlyFamily : kBodiesPerFamily;
    std::atomic<int> answered{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < kClients; ++t) {
      clients.emplace_back([&, t] {
        MalformedBodies gen(static_cast<uint32_t>(std::hash<std::string>{}(family) + t));
        auto conn = testsupport::HttpTestClient::Connect(door.addr());
        int sent = 0;
        for (int i = t; i < requests; i += kClients * kBatch) {
          if (!conn.ok()) conn = testsupport::HttpTestClient::Connect(door.addr());
          if (!conn.ok()) {
            failures.fetch_add(1);
            return;
          }
          std::string batch;
          std::vector<const RouteSpec*> batch_routes;
          for (int k = 0; k < kBatch && i + k * kClients < requests; ++k) {
            const RouteSpec& r = routes[gen.Pick(routes.size())];
            std::string body = gen.Next();
            if (r.pattern == "/v1/daemon/shutdown" && (body.empty() || base::IsValidJson(body))) {
              body = "x" + body;  // never a request that really stops the daemon
            }
            const std::string& segment = kSegments[gen.Pick(kSegments.size())];
            batch += std::string(r.method) + " " + FillWith(r.pattern, segment) + "?q=" + segment +
                     "&limit=-1 HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth[0].first + ": " + auth[0].second +
                     "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
            batch_routes.push_back(&r);
          }
          if ((*conn)->SendRaw(batch)) {
            conn = testsupport::HttpTestClient::Connect(door.addr());
            continue;
          }
          for (const RouteSpec* r : batch_routes) {
            auto resp = (*conn)->ReadResponse(r->method == "HEAD");
            ++sent;
            if (!resp.ok()) {
              // A request the parser refuses ends its connection and the rest of the batch.
              conn = testsupport::HttpTestClient::Connect(door.addr());
              break;
            }
            answered.fetch_add(1);
            if (resp->status == 200 && r->pattern == "/v1/daemon/shutdown") failures.fetch_add(1);
            // A fault of the request is the client's: never a 500 with the database's text.
            if (resp->status == 500 && (resp->body.find("invalid byte sequence") != std::string::npos ||
                                        resp->body.find("NUL byte") != std::string::npos ||
                                        resp->body.find("SQLSTATE") != std::string::npos)) {
              failures.fetch_add(1);
              ADD_FAILURE() << r->method << " " << r->pattern << ": " << resp->body;
            }
            if (resp->Header("Connection") == "close") {
              conn = testsupport::HttpTestClient::Connect(door.addr());
              break;
            }
          }
        }
        (void)sent;
      });
    }
    for (auto& c : clients) c.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(answered.load(), requests / 2);
    auto alive = door.Do("GET", "/healthz");
    ASSERT_TRUE(alive.ok()) << "the daemon stopped answering";
    EXPECT_EQ(alive->body, "ok\n");
    EXPECT_FALSE(door.deps().IsShuttingDown());
    EXPECT_FALSE(door.srv_ctx().Done());
  }
}

}  // namespace
}  // namespace velmar::server
