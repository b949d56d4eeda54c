#include "server/admin/settings_routes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "base/json.h"
#include "base/product_version.h"
#include "mcp/config.h"
#include "mcp/registry.h"
#include "server/admin/update_routes.h"
#include "server/server_test_fixture.h"
#include "settings/settings.h"
#include "testsupport/fake_model_server.h"

namespace velmar::server::admin {
namespace {

using testing::FrontDoor;
using namespace std::chrono_literals;

TEST(RedactURL, Forms) {
  struct Case {
    const char* stored;
    const char* shown;
  };
  const Case cases[] = {
      {"", ""},
      {"postgres://velmar:hunter2@db:5432/velmar?sslmode=disable",
       "postgres://velmar:xxxxx@db:5432/velmar?sslmode=disable"},
      {"postgres://velmar@db/velmar", "postgres://velmar@db/velmar"},
      {"postgres://db/velmar?sslmode=require&password=hunter2", "postgres://db/velmar?sslmode=require&password=xxxxx"},
      {"https://api.example.com/v1?api_key=abc&Token=t&secret=s&key=k&sslpassword=p&q=1",
       "https://api.example.com/v1?api_key=xxxxx&Token=xxxxx&secret=xxxxx&key=xxxxx&sslpassword=xxxxx&q=1"},
      {"http://127.0.0.1:8080/v1", "http://127.0.0.1:8080/v1"},
      {"my-access-token-123", "<redacted:url>"},
      {"sk-live-abcdef", "<redacted:url>"},
      {"just words", "just words"},
      {"relative/path", "relative/path"},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::RedactURL(c.stored), c.shown) << c.stored;
}

TEST(RedactedSettings, SummariesAndAddresses) {
  settings::Settings s = settings::DefaultSettings();
  s.api_key = "";
  s.keys = {{"anthropic", "abcd"}, {"openai", "sk-12345678"}, {"grok", ""}};
  s.endpoint = "";
  s.endpoints = {{"local", "http://u:pw@127.0.0.1:8080/v1"}};
  s.database_url = "postgres://u:pw@h/db";
  s.monthly_cap_usd = 5;
  base::Json j = base::Json::parse(detail::RedactedSettingsJson(s));
  EXPECT_EQ(j["api_key"], base::Json::parse(R"({"configured":false})"));
  EXPECT_EQ(j["keys"], base::Json::parse(R"({"anthropic":{"configured":true},"grok":{"configured":false},)"
                                         R"("openai":{"configured":true,"last4":"5678"}})"));
  EXPECT_FALSE(j.contains("endpoint"));
  EXPECT_EQ(j["endpoints"]["local"], "http://u:xxxxx@127.0.0.1:8080/v1");
  EXPECT_EQ(j["database_url"], "postgres://u:xxxxx@h/db");
  EXPECT_EQ(j["provider"], "anthropic");
  EXPECT_NE(detail::RedactedSettingsJson(s).find("\"monthly_cap_usd\":5"), std::string::npos);
  EXPECT_EQ(detail::RedactedSettingsJson(s).find("5.0"), std::string::npos);
  EXPECT_EQ(detail::RedactedSettingsJson(s).find("pw"), std::string::npos);
  EXPECT_EQ(detail::RedactedSettingsJson(s).find("12345678"), std::string::npos);
}

TEST(DecodeSettingsUpdate, MergeAndPreservation) {
  settings::Settings stored = settings::DefaultSettings();
  stored.api_key = "sk-stored-key";
  stored.keys = {{"anthropic", "ant-key"}, {"openai", "oai-key"}};
  stored.endpoints = {{"local", "http://u:pw@127.0.0.1:8080/v1"}};
  stored.endpoint = "https://proxy.example/v1?token=tok";
  stored.database_url = "postgres://u:pw@h/db";
  settings::TaskReliabilityConfig reliability;
  reliability.enabled = true;
  reliability.stuck_threshold_hours = 4;
  stored.task_reliability = reliability;

  struct Case {
    const char* name;
    const char* body;
    std::function<void(const settings::Settings&)> check;
  };
  const Case cases[] = {
      {"keys with one provider drops the others", R"({"keys":{"openai":"new"}})",
       [](const settings::Settings& s) { EXPECT_EQ(s.keys, (std::map<std::string, std::string>{{"openai", "new"}})); }},
      {"keys absent keeps all", R"({"user_name":"Kim"})",
       [&](const settings::Settings& s) {
         EXPECT_EQ(s.keys, stored.keys);
         EXPECT_EQ(s.user_name, "Kim");
       }},
      {"preserved markers keep stored values",
       R"({"api_key":"__VELMAR_SECRET_UNCHANGED__","keys":{"anthropic":{"configured":true,"last4":"-key"},)"
       R"("openai":"__VELMAR_SECRET_UNCHANGED__","gemini":{"configured":true}},)"
       R"("endpoints":{"local":"http://u:xxxxx@127.0.0.1:8080/v1"},)"
       R"("endpoint":"https://proxy.example/v1?token=xxxxx","database_url":"<redacted:url>"})",
       [&](const settings::Settings& s) {
         EXPECT_EQ(s.api_key, stored.api_key);
         EXPECT_EQ(s.keys, stored.keys);  // gemini had no key: dropped
         EXPECT_EQ(s.endpoints, stored.endpoints);
         EXPECT_EQ(s.endpoint, stored.endpoint);
         EXPECT_EQ(s.database_url, stored.database_url);
       }},
      {"nested objects merge, null leaves alone",
       R"({"task_reliability":{"auto_reconcile_enabled":true},"model":null,"models":{"openai":"gpt-x"}})",
       [&](const settings::Settings& s) {
         ASSERT_TRUE(s.task_reliability.has_value());
         EXPECT_TRUE(s.task_reliability->enabled);
         EXPECT_EQ(s.task_reliability->stuck_threshold_hours, 4);
         EXPECT_TRUE(s.task_reliability->auto_reconcile_enabled);
         EXPECT_EQ(s.model, stored.model);
         EXPECT_EQ(s.models.at("openai"), "gpt-x");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<settings::Settings> got = detail::DecodeSettingsUpdate(stored, c.body);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    c.check(*got);
  }
  for (const char* bad : {R"({"push_mode":"yes"})", R"({"api_key":{"configured":false}})", R"({"keys":["a"]})",
                          R"({"keys":{"openai":3}})", "[1]"}) {
    base::Result<settings::Settings> got = detail::DecodeSettingsUpdate(stored, bad);
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_EQ(got.error().Message().find("sk-"), std::string::npos);
  }
}

TEST(LocalModelsEndpoint, OnlyLoopbackOrConfigured) {
  settings::Settings s;
  s.endpoints = {{"local", "http://10.0.0.5:1234/v1/"}};
  struct Case {
    const char* endpoint;
    bool allowed;
  };
  for (const Case& c : {Case{"http://127.0.0.1:8080/v1", true}, Case{"http://localhost:11434/v1", true},
                        Case{"https://[::1]:9/v1", true}, Case{"http://10.0.0.5:1234/v1", true},
                        Case{"http://169.254.169.254/latest", false}, Case{"file:///etc/passwd", false},
                        Case{"http://127.0.0.1.nip.io/v1", false}, Case{"http://u:p@127.0.0.1/v1", false},
                        Case{"gopher://127.0.0.1/", false}, Case{"http://127.0.0.1.evil.example/v1", false}}) {
    EXPECT_EQ(detail::LocalModelsEndpointAllowed(c.endpoint, s), c.allowed) << c.endpoint;
  }
}

TEST(SettingsRoutes, GetPutRoundTripKeepsSecrets) {
  FrontDoor door;
  settings::Settings s = settings::DefaultSettings();
  s.api_key = "sk-abcdefgh";
  s.keys = {{"anthropic", "sk-abcdefgh"}, {"openai", "oai-12345678"}};
  s.database_url = "postgres://u:secretpw@h/db?password=p2";
  ASSERT_TRUE(settings::Save(door.deps().settings_path, s).ok());
  door.Start();
  auto got = door.Do("GET", "/v1/settings", door.Auth());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body.find("secretpw"), std::string::npos);
  auto put = door.Do("PUT", "/v1/settings", door.Auth(), got->body);
  ASSERT_TRUE(put.ok());
  EXPECT_EQ(put->status, 200) << put->body;
  EXPECT_EQ(put->body, got->body);
  base::Result<settings::Settings> after = settings::Load(door.deps().settings_path);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->api_key, s.api_key);
  EXPECT_EQ(after->keys, s.keys);
  EXPECT_EQ(after->database_url, s.database_url);

  auto bad = door.Do("PUT", "/v1/settings", door.Auth(), R"({"push_mode":1})");
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ(bad->status, 400);
  EXPECT_TRUE(bad->body.starts_with("bad request: ")) << bad->body;
}

// A settings change swaps the workflow dispatcher with the new push_mode
// and registers every active agent again.
TEST(SettingsRoutes, PutAppliesTheNewSettings) {
  FrontDoor door;
  std::vector<bool> push_modes;
  std::atomic<int> registered{0};
  door.deps().settings_appliers.swap_dispatcher = [&](const settings::Settings& s) {
    push_modes.push_back(s.push_mode);
  };
  door.deps().agents.list_active_ids = [] {
    return base::Result<std::vector<std::string>>(std::vector<std::string>{"a1", "a2"});
  };
  door.deps().agents.register_one = [&](const base::Context&, const std::string& id) {
    ++registered;
    return id == "a2" ? base::Error::New("no factory") : base::Error();
  };
  door.Start();
  auto r = door.Do("PUT", "/v1/settings", door.Auth(), R"({"push_mode":true})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(push_modes, std::vector<bool>{true});
  EXPECT_EQ(registered.load(), 2);
  EXPECT_TRUE(settings::Load(door.deps().settings_path)->push_mode);
}

TEST(SettingsRoutes, NoFileGivesDefaults) {
  FrontDoor door;
  door.Start();
  auto got = door.Do("GET", "/v1/settings", door.Auth());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->status, 200);
  base::Json j = base::Json::parse(got->body);
  EXPECT_EQ(j["api_key"], base::Json::parse(R"({"configured":false})"));
  EXPECT_EQ(j["provider"], "anthropic");
}

TEST(MCPRoutes, PresetEnvAndDelete) {
  FrontDoor door;
  door.Start();
  auto presets = door.Do("GET", "/v1/mcp/presets", door.Auth());
  ASSERT_TRUE(presets.ok());
  EXPECT_EQ(base::Json::parse(presets->body).size(), 8u);

  struct Step {
    const char* method;
    const char* target;
    const char* body;
    int status;
    const char* answer;  // exact body, or "" to skip
  };
  const Step steps[] = {
      {"POST", "/v1/mcp/servers", R"({"preset":"github"})", 200,
       R"({"server":"github","command":"npx","args":["-y","@modelcontextprotocol/server-github"]})"},
      {"GET", "/v1/mcp", "", 200, R"([{"server":"github","tools":[],"env_keys":null}])"},
      {"PUT", "/v1/mcp/servers/github/env", R"({"env":{"GITHUB_PERSONAL_ACCESS_TOKEN":"ghp_x","EMPTY":""}})", 200,
       R"({"server":"github","env_keys":["GITHUB_PERSONAL_ACCESS_TOKEN"]})"},
      {"GET", "/v1/mcp", "", 200, R"([{"server":"github","tools":[],"env_keys":["GITHUB_PERSONAL_ACCESS_TOKEN"]}])"},
      {"PUT", "/v1/mcp/servers/github/env", R"({"env":{"GITHUB_PERSONAL_ACCESS_TOKEN":""}})", 200,
       R"({"server":"github","env_keys":[]})"},
      {"POST", "/v1/mcp/servers", R"({"preset":"nope"})", 400, "unknown preset: nope\n"},
      {"POST", "/v1/mcp/servers", R"({"name":"x"})", 400, "name + command required (or use preset)\n"},
      {"POST", "/v1/mcp/servers", R"({"name":"x","command":"true","args":"a"})", 400, ""},
      {"POST", "/v1/mcp/servers", R"({"name":"aa","command":"true"})", 200,
       R"({"server":"aa","command":"true","args":[]})"},
      {"GET", "/v1/mcp", "", 200,
       R"([{"server":"aa","tools":[],"env_keys":null},{"server":"github","tools":[],"env_keys":null}])"},
      {"PUT", "/v1/mcp/servers/none/env", R"({"env":{}})", 404, "server not found: none\n"},
      {"DELETE", "/v1/mcp/servers/none", "", 404, "server not found: none\n"},
      {"DELETE", "/v1/mcp/servers/aa", "", 204, ""},
      {"GET", "/v1/mcp", "", 200, R"([{"server":"github","tools":[],"env_keys":null}])"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.method) + " " + s.target + " " + s.body);
    auto r = door.Do(s.method, s.target, door.Auth(), s.body);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, s.status) << r->body;
    if (*s.answer != '\0') {
      std::string body = r->body;
      if (!body.empty() && body.back() == '\n' && s.answer[std::strlen(s.answer) - 1] != '\n') body.pop_back();
      EXPECT_EQ(body, s.answer);
    }
  }
  // Values never come back, and the stored file keeps the token.
  base::Result<mcp::Config> config = mcp::LoadConfig(door.home() + "/.velmar/mcp.json");
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->servers.at("github").env.size(), 0u);
}

// A key sent with the keep marker keeps its stored value; one sent empty, left
// out, or marked but never stored is removed.
TEST(MCPRoutes, EnvKeepMarkerKeepsStoredValues) {
  FrontDoor door;
  door.Start();
  const std::string put = "/v1/mcp/servers/slack/env";
  struct Step {
    const char* body;
    const char* keys;  // the answer's env_keys
    std::map<std::string, std::string> stored;
  };
  const Step steps[] = {
      {R"({"env":{"SLACK_BOT_TOKEN":"xoxb-1","SLACK_TEAM_ID":"T1"}})", R"(["SLACK_BOT_TOKEN","SLACK_TEAM_ID"])",
       {{"SLACK_BOT_TOKEN", "xoxb-1"}, {"SLACK_TEAM_ID", "T1"}}},
      {R"({"env":{"SLACK_BOT_TOKEN":"__VELMAR_SECRET_UNCHANGED__","SLACK_TEAM_ID":"T2"}})",
       R"(["SLACK_BOT_TOKEN","SLACK_TEAM_ID"])", {{"SLACK_BOT_TOKEN", "xoxb-1"}, {"SLACK_TEAM_ID", "T2"}}},
      {R"({"env":{"SLACK_BOT_TOKEN":"__VELMAR_SECRET_UNCHANGED__","NEW":"__VELMAR_SECRET_UNCHANGED__"}})",
       R"(["SLACK_BOT_TOKEN"])", {{"SLACK_BOT_TOKEN", "xoxb-1"}}},
      {R"({"env":{"SLACK_BOT_TOKEN":""}})", "[]", {}},
  };
  auto add = door.Do("POST", "/v1/mcp/servers", door.Auth(), R"({"preset":"slack"})");
  ASSERT_TRUE(add.ok());
  ASSERT_EQ(add->status, 200) << add->body;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.body);
    auto r = door.Do("PUT", put, door.Auth(), s.body);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(base::Json::parse(r->body)["env_keys"], base::Json::parse(s.keys));
    base::Result<mcp::Config> config = mcp::LoadConfig(door.home() + "/.velmar/mcp.json");
    ASSERT_TRUE(config.ok());
    EXPECT_EQ(config->servers.at("slack").env, s.stored);
  }
}

// A connected server shows its tools; the agents are registered again.
TEST(MCPRoutes, AddedServerToolsAppear) {
  FrontDoor door;
  std::atomic<int> registered{0};
  door.deps().agents.list_active_ids = [] { return base::Result<std::vector<std::string>>(std::vector<std::string>{"a1"}); };
  door.deps().agents.register_one = [&](const base::Context&, const std::string&) {
    ++registered;
    return base::Error();
  };
  door.deps().SwapMCPRegistry(std::make_shared<mcp::Registry>());
  door.Start();
  base::OrderedJson add = base::OrderedJson::object();
  add["name"] = "fake";
  add["command"] = VELMAR_FAKE_MCP_SERVER;
  auto r = door.Do("POST", "/v1/mcp/servers", door.Auth(), base::Dump(add));
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->status, 200) << r->body;
  auto list = door.Do("GET", "/v1/mcp", door.Auth());
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->body,
            "[{\"server\":\"fake\",\"tools\":[{\"name\":\"mcp__fake__echo\",\"raw_name\":\"echo\","
            "\"description\":\"Echoes its text\"}],\"env_keys\":null}]\n");
  testsupport::WaitUntil([&] { return registered.load() != 0; }, std::chrono::seconds(20), "the registration");
  EXPECT_EQ(registered.load(), 1);
}

TEST(LocalModelsRoute, Answers) {
  testsupport::FakeModelServer fake;
  FrontDoor door;
  door.Start();
  struct Case {
    testsupport::FakeReply reply;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {testsupport::FakeReply::Json(200, R"({"data":[{"id":"qwen"},{"id":""},{"id":"llama"}]})"), 200,
       "[\"qwen\",\"llama\"]\n"},
      {testsupport::FakeReply::Json(404, R"({"error":"no"})"), 200, "[]\n"},
      {testsupport::FakeReply::Json(200, "not json"), 502, ""},
  };
  for (const Case& c : cases) {
    fake.Enqueue(c.reply);
    auto r = door.Do("GET", "/v1/local-models?endpoint=" + fake.URL("/v1/"), door.Auth());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, c.status) << r->body;
    if (*c.body != '\0') {
      EXPECT_EQ(r->body, c.body);
    } else {
      EXPECT_TRUE(r->body.starts_with("invalid response from local server: ")) << r->body;
    }
  }
  EXPECT_EQ(fake.Requests().back().path, "/v1/models");
  auto refused = door.Do("GET", "/v1/local-models?endpoint=http://169.254.169.254/latest", door.Auth());
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(refused->body, "bad request: endpoint not allowed\n");
  EXPECT_EQ(fake.Requests().size(), 3u);
}

TEST(UpdateRoutes, LatestAndChannel) {
  testsupport::FakeModelServer fake;
  FrontDoor door;
  door.Start();
  ::setenv("VELMAR_UPDATE_BASE_URL", fake.URL("/ignored?x=1").c_str(), 1);
  struct Case {
    const char* name;
    testsupport::FakeReply reply;
    const char* query;
    int status;
    const char* body;
  };
  auto empty204 = testsupport::FakeReply::Json(204, "");
  const Case cases[] = {
      {"no update", empty204, "", 204, ""},
      {"manifest", testsupport::FakeReply::Json(200, R"({"version":"0.2.0","extra":1,"platforms":{"darwin-aarch64":)"
                                                     R"({"url":"https://x/a.tar.gz","signature":"s"}}})"),
       "?channel=beta", 200,
       "{\"version\":\"0.2.0\",\"notes\":\"\",\"pub_date\":\"\",\"platforms\":{\"darwin-aarch64\":"
       "{\"signature\":\"s\",\"url\":\"https://x/a.tar.gz\"}}}\n"},
      {"service error", testsupport::FakeReply::Json(429, R"({"error":"rate_limited"})"), "", 429,
       "{\"error\":\"rate_limited\"}\n"},
      {"garbage", testsupport::FakeReply::Json(200, "<html>"), "", 502, "{\"error\":\"homepage_unavailable\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.Enqueue(c.reply);
    auto r = door.Do("GET", std::string("/v1/update/latest") + c.query, door.Auth());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    if (c.status != 204) {
      EXPECT_EQ(r->Header("Content-Type"), "application/json; charset=utf-8");
    }
  }
  const std::string version(base::ProductVersion());
  EXPECT_EQ(fake.Requests()[0].path,
            "/api/update/latest?arch=arm64&channel=stable&current_version=" + version + "&platform=darwin");
  EXPECT_EQ(fake.Requests()[1].path,
            "/api/update/latest?arch=arm64&channel=beta&current_version=" + version + "&platform=darwin");

  // Nothing stored yet reads as stable; the read gives what the PUT stored.
  auto channel_of = [&door] {
    auto r = door.Do("GET", "/v1/update/channel", door.Auth());
    EXPECT_TRUE(r.ok());
    return r.ok() ? r->body : std::string();
  };
  EXPECT_EQ(channel_of(), "{\"update\":{\"channel\":\"stable\"}}\n");

  // The stored channel is the default; the query beats it.
  struct Put {
    const char* body;
    int status;
    const char* answer;
  };
  for (const Put& p : {Put{R"({"channel":"beta"})", 200, "{\"update\":{\"channel\":\"beta\"}}\n"},
                       Put{R"({"channel":"nightly"})", 400, "{\"error\":\"invalid_update_channel\"}\n"},
                       Put{"", 400, ""}}) {
    auto r = door.Do("PUT", "/v1/update/channel", door.Auth(), p.body);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, p.status) << p.body;
    if (*p.answer != '\0') {
      EXPECT_EQ(r->body, p.answer);
    }
  }
  EXPECT_EQ(LoadUpdateChannel(door.home()), "beta");
  EXPECT_EQ(channel_of(), "{\"update\":{\"channel\":\"beta\"}}\n");
  fake.Enqueue(empty204);
  fake.Enqueue(empty204);
  ASSERT_TRUE(door.Do("GET", "/v1/update/latest", door.Auth()).ok());
  ASSERT_TRUE(door.Do("GET", "/v1/update/latest?channel=stable", door.Auth()).ok());
  EXPECT_NE(fake.Requests()[4].path.find("channel=beta"), std::string::npos);
  EXPECT_NE(fake.Requests()[5].path.find("channel=stable"), std::string::npos);

  // A base address the client refuses, and none at all.
  ::setenv("VELMAR_UPDATE_BASE_URL", "http://updates.example.com", 1);
  auto refused = door.Do("GET", "/v1/update/latest", door.Auth());
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->status, 502);
  EXPECT_EQ(refused->body, "{\"error\":\"disallowed_server_url\"}\n");
  ::unsetenv("VELMAR_UPDATE_BASE_URL");
  auto unset = door.Do("GET", "/v1/update/latest", door.Auth());
  ASSERT_TRUE(unset.ok());
  EXPECT_EQ(unset->body, "{\"error\":\"homepage_unavailable\"}\n");
  EXPECT_EQ(fake.Requests().size(), 6u);
}

}  // namespace
}  // namespace velmar::server::admin
