// Input no record can have, against the real routes of `velmar -serve`: an
// id too long to name any file answers as an unknown id does, and a text the
// database cannot hold is the client's error, never a 500 with internal text.
#include <gtest/gtest.h>

#include "base/json.h"
#include "server/server_test_fixture.h"
#include "store/test_database.h"

namespace velmar::server {
namespace {

using testing::ServeProcess;

TEST(UnholdableInputProcess, LongIdsAnswerAsUnknownIdsAndNulTextIsABadRequest) {
  ServeProcess daemon;
  daemon.Start({"-addr", "127.0.0.1:0"}, store::MigratedTestDatabaseURL());
  const std::string addr = daemon.WaitReady();
  ASSERT_FALSE(addr.empty()) << daemon.Stderr();
  const testsupport::HttpTestHeaders auth = {
      {"Authorization", "Bearer " + base::ReadFile(daemon.TokenPath()).value_or("").substr(0, 64)}};
  auto call = [&](const std::string& method, const std::string& path, const std::string& body = "") {
    auto r = testsupport::HttpDo(addr, method, path, auth, body);
    EXPECT_TRUE(r.ok()) << method << " " << path << ": " << r.error().Message();
    return r.ok() ? *r : testsupport::HttpTestResponse{};
  };

  // An id one byte past what any file name can hold, and far past it.
  for (size_t length : {251u, 4000u}) {
    const std::string long_id(length, 'x');
    struct Route {
      std::string method, path, body;
      int status = 0;  // 0: as for an unknown id
    } routes[] = {
        {"GET", "/v1/agents/{id}", ""},
        {"PATCH", "/v1/agents/{id}", R"({"name":"n"})"},
        {"DELETE", "/v1/agents/{id}", ""},
        {"POST", "/v1/agents/{id}/restore", ""},
        {"GET", "/v1/agents/{id}/status", ""},
        {"GET", "/v1/agents/{id}/history", ""},
        {"GET", "/v1/agents/{id}/session", ""},
        {"POST", "/v1/agents/{id}/session/restart", ""},
        {"GET", "/v1/agents/{id}/instructions", ""},
        {"PUT", "/v1/agents/{id}/instructions", R"({"content":"x"})"},
        {"GET", "/v1/agents/{id}/instructions/history", ""},
        {"GET", "/v1/agents/{id}/todos", ""},
        {"GET", "/v1/agents/{id}/working-state", ""},
        {"PATCH", "/v1/agents/{id}/working-state", R"({"focus":"x"})"},
        {"GET", "/v1/agents/{id}/token-budget", ""},
        // The mirror answers any id that can name its folder; others are refused.
        {"GET", "/v1/agents/{id}/brain/markdown", "", 400},
        {"GET", "/v1/agents/{id}/runs", ""},
        {"GET", "/v1/agents/{id}/chat-events", ""},
        {"GET", "/v1/departments/{id}", ""},
        {"PATCH", "/v1/departments/{id}", R"({"name":"n"})"},
        {"DELETE", "/v1/departments/{id}", ""},
        {"GET", "/v1/issues/{id}", ""},
        {"GET", "/v1/goals/{id}", ""},
    };
    for (const Route& r : routes) {
      const size_t at = r.path.find("{id}");
      const std::string unknown_path = r.path.substr(0, at) + "nobody" + r.path.substr(at + 4);
      const std::string long_path = r.path.substr(0, at) + long_id + r.path.substr(at + 4);
      SCOPED_TRACE(r.method + " " + r.path + " with an id of " + std::to_string(length) + " bytes");
      testsupport::HttpTestResponse unknown = call(r.method, unknown_path, r.body);
      testsupport::HttpTestResponse got = call(r.method, long_path, r.body);
      EXPECT_LT(got.status, 500) << got.body;
      EXPECT_EQ(got.status, r.status != 0 ? r.status : unknown.status)
          << got.body << "\nunknown id: " << unknown.body;
      EXPECT_EQ(got.body.find(daemon.workspace()), std::string::npos) << got.body;
      EXPECT_EQ(got.body.find("file name too long"), std::string::npos) << got.body;
    }
  }

  // A NUL (escaped in the JSON, so the body itself is valid) in the texts of
  // new and changed issues and goals.
  testsupport::HttpTestResponse issue = call("POST", "/v1/issues", R"({"title":"an issue"})");
  ASSERT_LT(issue.status, 300) << issue.body;
  const std::string issue_id = base::ParseJson(issue.body).value_or(base::Json::object()).value("ID", "");
  ASSERT_FALSE(issue_id.empty()) << issue.body;
  testsupport::HttpTestResponse goal = call("POST", "/v1/goals", R"({"title":"a goal"})");
  ASSERT_LT(goal.status, 300) << goal.body;
  const std::string goal_id = base::ParseJson(goal.body).value_or(base::Json::object()).value("ID", "");
  ASSERT_FALSE(goal_id.empty()) << goal.body;
  struct NulCase {
    std::string method, path, body;
  } nul_cases[] = {
      {"POST", "/v1/issues", R"({"title":"t","description":"before\u0000after"})"},
      {"POST", "/v1/issues", R"({"title":"t\u0000"})"},
      {"PATCH", "/v1/issues/" + issue_id, R"({"description":"before\u0000after"})"},
      {"PATCH", "/v1/issues/" + issue_id, R"({"title":"\u0000"})"},
      {"POST", "/v1/goals", R"({"title":"g","description":"before\u0000after"})"},
      {"PATCH", "/v1/goals/" + goal_id, R"({"description":"before\u0000after"})"},
      {"PATCH", "/v1/goals/" + goal_id, R"({"title":"\u0000"})"},
  };
  for (const NulCase& c : nul_cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    testsupport::HttpTestResponse got = call(c.method, c.path, c.body);
    EXPECT_EQ(got.status, 400) << got.body;
    EXPECT_NE(got.body.find("NUL byte"), std::string::npos) << got.body;
  }
  // Nothing of the refused texts was kept.
  EXPECT_EQ(call("GET", "/v1/issues/" + issue_id).body.find("after"), std::string::npos);
  EXPECT_EQ(call("GET", "/v1/goals/" + goal_id).body.find("after"), std::string::npos);
}

}  // namespace
}  // namespace velmar::server
