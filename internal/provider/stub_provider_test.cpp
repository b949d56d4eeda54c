/*
 * Runs the stub provider from script text to replies: load errors, reply order, scenario choice,
 * streaming and concurrent callers. Most tests build a provider with FromText and send it requests
 * made by Ask; the load-error test writes real files, since it goes through Load. The exact error
 * texts are part of what is checked, so rewording a message in the provider means changing it here
 * too.
 */
#include "provider/stub_provider.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include "testsupport/testsupport.h"

namespace velmar::provider {
namespace {

using runtime::ChatRequest;
using runtime::Message;

ChatRequest Ask(const std::string& text) {
  ChatRequest r;
  r.messages.push_back(Message::UserText(text));
  return r;
}

// Each script breaks one rule. The "P" in an expected text is a placeholder for the quoted script
// path, which is known only once the temporary directory exists.
TEST(StubProvider, LoadErrors) {
  testsupport::TempDir dir;
  struct Case {
    std::string script;
    std::string want;
  } cases[] = {
      {R"({"responses":[]})", "stub: script \"P\" has neither 'responses' nor 'scenarios'"},
      {R"({"responses":[{"kind":"text","text":"a"}],"scenarios":[{"match_user_message":"x","responses":[{"kind":"text","text":"b"}]}]})",
       "stub: script \"P\" must use either 'responses' or 'scenarios', not both"},
      {R"({"responses":[{"kind":"text","text":"a"},{"kind":"text","text":""}]})",
       "response[1]: text entry missing 'text'"},
      {R"({"responses":[{"kind":"tool_use","name":"bash"}]})", "response[0]: tool_use entry needs 'id' and 'name'"},
      {R"({"responses":[{"kind":"image"}]})", "response[0]: unknown kind \"image\" (want text|tool_use)"},
      {R"({"scenarios":[{"match_user_message":"hi","responses":[]}]})",
       "stub: scenario[0] \"hi\": empty responses list"},
      {R"({"scenarios":[{"responses":[{"kind":"text","text":"a"}]}]})",
       "stub: scenario[0] missing 'match_user_message'"},
      {R"({"scenarios":[{"match_user_message":"(","responses":[{"kind":"text","text":"a"}]}]})",
       "stub: scenario[0] bad regex \"(\": error parsing regexp: "},
      {"null", "stub: script \"P\" has neither 'responses' nor 'scenarios'"},
      {R"({"scenarios":[null]})", "stub: scenario[0] missing 'match_user_message'"},
      {R"({"responses":[null]})", "response[0]: unknown kind \"\" (want text|tool_use)"},
      {R"({"responses":"x"})", "stub: parse script \"P\": "},
      {"not json", "stub: parse script \"P\": invalid JSON at byte 2: unexpected 'o'"},
      {"", "stub: parse script \"P\": unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    std::string path = dir.Join("script.json");
    // The same path is reused for each case, so the old script has to be truncated away.
    std::ofstream(path, std::ios::trunc) << c.script;
    auto p = StubProvider::Load(path);
    ASSERT_FALSE(p.ok()) << c.script;
    std::string want = c.want;
    if (auto at = want.find("\"P\""); at != std::string::npos) want.replace(at, 3, "\"" + path + "\"");
    // Compares only the leading part, because some messages go on with details the table leaves
    // out, such as the reason RE2 gives for the bad pattern "(".
    EXPECT_EQ(p.error().Message().substr(0, want.size()), want) << p.error().Message();
  }
  EXPECT_EQ(StubProvider::Load("").error().Message(), "stub: script path is required (pass via -endpoint)");
  // rfind with position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(StubProvider::Load(dir.Join("absent.json")).error().Message().rfind("stub: read script \"", 0), 0u);
}

TEST(StubProvider, LegacyRepliesInOrderThenExhausted) {
  auto p = *StubProvider::FromText("s", R"({"responses":[
    {"kind":"tool_use","id":"t1","name":"bash","input":{"command": "ls", "n": 1.50}},
    {"kind":"tool_use","id":"t2","name":"read_file"},
    {"kind":"text","text":"끝"}]})");
  auto r1 = p->Chat(base::Context(), Ask("x"));
  ASSERT_TRUE(r1.ok());
  EXPECT_EQ(r1->stop_reason, "tool_use");
  // The spaces are gone but 1.50 has not become 1.5: the input is compacted as text, not parsed
  // and printed again.
  EXPECT_EQ(r1->content[0].input, R"({"command":"ls","n":1.50})");
  EXPECT_EQ(p->Chat(base::Context(), Ask("x"))->content[0].input, "{}");
  auto r3 = p->Chat(base::Context(), Ask("x"));
  EXPECT_EQ(r3->stop_reason, "end_turn");
  EXPECT_EQ(r3->content[0].text, "끝");
  // Asked twice, because running out must not move the position or change the count in the
  // message.
  EXPECT_EQ(p->Chat(base::Context(), Ask("x")).error().Message(), "stub: script exhausted after 3 responses");
  EXPECT_EQ(p->Chat(base::Context(), Ask("x")).error().Message(), "stub: script exhausted after 3 responses");
}

// "say hello" matches both patterns, so getting "first" shows that script order decides. The
// second call has to fail although the other scenario still has a reply left.
TEST(StubProvider, ScenariosMatchLatestUserText) {
  auto p = *StubProvider::FromText("s", R"({"scenarios":[
    {"match_user_message":"hello|안녕","responses":[{"kind":"text","text":"first"}]},
    {"match_user_message":"hello","responses":[{"kind":"text","text":"second"}]}]})");
  ChatRequest req = Ask("say hello");
  Message tool_result;
  tool_result.role = "user";
  tool_result.content.push_back(runtime::ContentBlock::ToolResult("t1", "ok", false));
  req.messages.push_back(tool_result);  // only a tool result: the earlier text counts
  EXPECT_EQ(p->Chat(base::Context(), req)->content[0].text, "first");
  EXPECT_EQ(p->Chat(base::Context(), req).error().Message(), "stub: scenario \"hello|안녕\" exhausted after 1 responses");
  std::string long_text(100, 'z');
  EXPECT_EQ(p->Chat(base::Context(), Ask(long_text)).error().Message(),
            "stub: no scenario matched user message \"" + std::string(80, 'z') + "...\" (tried 2 scenarios)");
  // The 80-byte limit falls inside a three-byte character, so 26 whole ones (78 bytes) are kept. A
  // split character would show up as a \x escape in the quoted text.
  std::string korean;
  for (int i = 0; i < 30; ++i) korean += "가";  // 90 bytes: the cut backs off to a character
  auto err = p->Chat(base::Context(), Ask(korean)).error().Message();
  EXPECT_NE(err.find("가가"), std::string::npos);
  EXPECT_NE(err.find("...\" (tried 2"), std::string::npos);
  EXPECT_EQ(err.find("\\x"), std::string::npos);
}

TEST(StubProvider, StreamsTheReply) {
  auto p = *StubProvider::FromText("s", R"({"responses":[{"kind":"tool_use","id":"t1","name":"bash","input":{"a":1}}]})");
  ChatRequest req = Ask("x");
  req.stream_sink = runtime::NewSink(16);
  ASSERT_TRUE(p->Chat(base::Context(), req).ok());
  std::vector<std::string> types;
  while (auto e = req.stream_sink->TryPop()) types.push_back(e->type + (e->input.empty() ? "" : " " + e->input));
  EXPECT_EQ(types, (std::vector<std::string>{"message.start", "tool_use.start", "tool_use.end {\"a\":1}", "message.end"}));
}

// 8 threads with 50 calls each use up exactly the 400 scripted replies. A reply handed out twice
// would leave the set smaller than 400, and a skipped one would make some call fail as exhausted.
TEST(StubProvider, ConcurrentCallersGetDistinctReplies) {
  std::string script = R"({"responses":[)";
  for (int i = 0; i < 400; ++i) script += std::string(i ? "," : "") + R"({"kind":"text","text":"r)" + std::to_string(i) + "\"}";
  script += "]}";
  auto p = *StubProvider::FromText("s", script);
  std::mutex mu;
  std::set<std::string> seen;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int k = 0; k < 50; ++k) {
        auto r = p->Chat(base::Context(), Ask("x"));
        // A failed ASSERT leaves only this lambda, so the thread ends early while the others go
        // on.
        ASSERT_TRUE(r.ok());
        // Guards the set alone; Chat runs before the lock is taken, so the calls really overlap.
        std::lock_guard<std::mutex> l(mu);
        seen.insert(r->content[0].text);
      }
    });
  }
  // The threads hold references to the locals above, so they must be joined before seen is read
  // and before the function returns.
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen.size(), 400u);
}

}  // namespace
}  // namespace velmar::provider
