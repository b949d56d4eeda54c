#include "egressguard/egress_guard.h"

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/json.h"
#include "egressguard/error_masking.h"
#include "egressguard/secret_masking.h"
#include "runtime/engine.h"
#include "testsupport/testsupport.h"
#include "runtime/json_forms.h"
#include "runtime/turn_context.h"

namespace velmar::egressguard {
namespace {

using runtime::ChatRequest;
using runtime::ChatResponse;
using runtime::ContentBlock;
using runtime::Message;

const std::string kPrivateKey = "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n-----END PRIVATE KEY-----";
const std::string kOpenAIKey = "sk-" + std::string(40, 'k');

std::string Placeholder(const std::string& category, const std::string& text) {
  return "<SECRET:" + category + ":sha256=" + base::Sha256Hex(text).substr(0, 8) + ">";
}

// Records every request it is asked to send.
class RecordingProvider : public runtime::Provider {
 public:
  base::Result<ChatResponse> Chat(const base::Context&, const ChatRequest& req) override {
    std::lock_guard<std::mutex> l(mu_);
    requests.push_back(req);
    ChatResponse resp;
    resp.id = "msg_1";
    resp.stop_reason = "end_turn";
    return resp;
  }
  std::string Name() const override { return "recording"; }

  std::mutex mu_;
  std::vector<ChatRequest> requests;
};

ChatRequest RequestWithToolResult(const std::string& result) {
  ChatRequest req;
  req.model = "m";
  req.system = "be brief";
  req.max_tokens = 100;
  req.stream_sink = runtime::NewSink(4);
  req.messages.push_back(Message::UserText("read the key file"));
  Message assistant;
  assistant.role = std::string(runtime::kRoleAssistant);
  assistant.content.push_back(ContentBlock::ToolUse("call_1", "read_file", R"({"path":"id_rsa"})"));
  req.messages.push_back(assistant);
  Message tool;
  tool.role = std::string(runtime::kRoleUser);
  tool.content.push_back(ContentBlock::ToolResult("call_1", result, false));
  req.messages.push_back(tool);
  return req;
}

TEST(GuardProvider, PrivateKeyInToolResultPerMode) {
  struct Case {
    const char* mode;
    const char* decision;
    size_t calls;
  };
  const Case cases[] = {{"dev", "mask", 1}, {"balanced", "block", 0}, {"review", "block", 0}, {"strict", "block", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    auto base = std::make_shared<RecordingProvider>();
    std::vector<EgressReport> reports;
    EgressMeta meta;
    meta.source = "native-chat";
    meta.report = [&](const EgressReport& r) { reports.push_back(r); };
    auto guarded = GuardProvider(base, Guard::New({WithPolicyMode(c.mode)}), meta);
    EXPECT_EQ(guarded->Name(), "recording");

    const ChatRequest original = RequestWithToolResult("key:\n" + kPrivateKey + "\n");
    ChatRequest history = original;  // what the caller keeps
    auto resp = guarded->Chat(base::Context::Background(), history);

    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].decision, c.decision);
    EXPECT_EQ(reports[0].policy_mode, c.mode);
    ASSERT_EQ(reports[0].findings.size(), 1u);
    EXPECT_EQ(reports[0].findings[0].category, "private_key");
    EXPECT_EQ(reports[0].findings[0].source_layer, "message.2.content.0.tool_result");
    EXPECT_EQ(base->requests.size(), c.calls);
    EXPECT_EQ(history.messages[2].content[0].content, original.messages[2].content[0].content);
    if (c.calls == 0) {
      EXPECT_FALSE(resp.ok());
      EXPECT_EQ(resp.error().Message(), "runtime: egress blocked: private_key in message 2 (user, tool_result)");
      EXPECT_TRUE(base::Is(resp.error(), kErrEgressBlocked));
    } else {
      ASSERT_TRUE(resp.ok()) << resp.error().Message();
      EXPECT_EQ(resp->id, "msg_1");
      const ChatRequest& sent = base->requests[0];
      EXPECT_EQ(sent.messages[2].content[0].content, "key:\n" + Placeholder("private_key", kPrivateKey) + "\n");
      EXPECT_EQ(sent.stream_sink, original.stream_sink);
      EXPECT_EQ(sent.model, "m");
      EXPECT_EQ(sent.max_tokens, 100);
    }
  }
}

TEST(GuardProvider, CleanRequestIsReportedAndSentUnchanged) {
  auto base = std::make_shared<RecordingProvider>();
  int reports = 0;
  EgressReport last;
  EgressMeta meta;
  meta.report = [&](const EgressReport& r) {
    ++reports;
    last = r;
  };
  auto guarded = GuardProvider(base, Guard::New(), meta);
  ChatRequest req = RequestWithToolResult("plain output");
  req.system.clear();
  ASSERT_TRUE(guarded->Chat(base::Context::Background(), req).ok());
  EXPECT_EQ(reports, 1);
  EXPECT_EQ(last.decision, "allow");
  EXPECT_EQ(last.policy_mode, "balanced");
  EXPECT_TRUE(last.findings.empty());
  EXPECT_EQ(last.request_hash.size(), 16u);  // "system" is always a field
  ASSERT_EQ(base->requests.size(), 1u);
  EXPECT_EQ(runtime::ToJson(base->requests[0]), runtime::ToJson(req));
}

// A whole turn through the guard: the tool's secret reaches the model
// masked, while the session keeps what the tool really returned.
TEST(GuardProvider, TurnSendsMaskedToolResultAndStoresTheOriginal) {
  class ScriptedProvider : public runtime::Provider {
   public:
    base::Result<ChatResponse> Chat(const base::Context&, const ChatRequest& req) override {
      requests.push_back(req);
      ChatResponse resp;
      if (requests.size() == 1) {
        resp.content.push_back(ContentBlock::ToolUse("call_1", "read_env", "{}"));
        resp.stop_reason = "tool_use";
      } else {
        resp.content.push_back(ContentBlock::TextBlock("done"));
        resp.stop_reason = "end_turn";
      }
      return resp;
    }
    std::string Name() const override { return "scripted"; }
    std::vector<ChatRequest> requests;
  };
  class SecretTool : public runtime::Tool {
   public:
    base::Result<std::string> Execute(const base::Context&, const std::string&) override {
      return "OPENAI=" + kOpenAIKey;
    }
    runtime::ToolSpec Spec() const override { return {"read_env", "reads the environment", R"({"type":"object"})"}; }
    std::optional<runtime::Capability> Capability() const override { return std::nullopt; }
  };

  testsupport::TempDir dir;
  auto session = runtime::NewSession(dir.path());
  ASSERT_TRUE(session.ok());
  auto base = std::make_shared<ScriptedProvider>();
  auto guarded = GuardProvider(base, Guard::New(), EgressMeta{});
  runtime::Runtime rt(guarded, {std::make_shared<SecretTool>()}, *session, runtime::EngineOptions{});
  auto turn = rt.RunTurn(base::Context::Background(), "read it");
  ASSERT_TRUE(turn.ok()) << turn.error().Message();

  ASSERT_EQ(base->requests.size(), 2u);
  const std::string sent = runtime::ToJson(base->requests[1]);
  EXPECT_EQ(sent.find(kOpenAIKey), std::string::npos);
  EXPECT_NE(sent.find("OPENAI=" + Placeholder("api_key", kOpenAIKey)), std::string::npos) << sent;

  bool stored = false;
  for (const Message& m : (*session)->Messages()) {
    for (const ContentBlock& b : m.content) stored |= b.type == runtime::kBlockToolResult && b.content == "OPENAI=" + kOpenAIKey;
  }
  EXPECT_TRUE(stored);
  (*session)->Close();
}

TEST(Guard, ChecksEveryFieldAndOnlyThose) {
  ChatRequest req;
  req.system = "use " + kOpenAIKey;
  Message m;
  m.role = std::string(runtime::kRoleAssistant);
  m.reasoning = "thinking about " + kOpenAIKey;  // not checked
  m.content.push_back(ContentBlock::TextBlock("mail me at a.b@example.org"));
  m.content.push_back(ContentBlock::ToolUse(kOpenAIKey, kOpenAIKey, R"({"dsn":"postgres://u:pw@db/app"})"));
  req.messages.push_back(m);
  req.tools.push_back(runtime::ToolSpec{"ops@example.com", "Contact ops@example.com", R"({"type":"object","default":"x@y.io"})"});

  auto guard = Guard::New({WithPolicyMode("review")});
  auto checked = guard->CheckChatRequest(base::Context::Background(), req, EgressMeta{});
  ASSERT_TRUE(checked.ok());
  const EgressReport& report = checked->report;
  EXPECT_EQ(report.decision, "block");  // the key under review

  std::map<std::string, std::string> layers;  // source layer -> category
  for (const EgressFinding& f : report.findings) layers[f.source_layer] = f.category;
  const std::map<std::string, std::string> want = {
      {"system", "api_key"},
      {"message.0.content.0.text", "email"},
      {"message.0.content.1.tool_input", "database_url"},
      {"tool.0.name", "email"},
      {"tool.0.description", "email"},
      {"tool.0.input_schema", "email"},
  };
  EXPECT_EQ(layers, want);

  const ChatRequest& out = checked->request;
  EXPECT_EQ(out.system, "use " + Placeholder("api_key", kOpenAIKey));
  EXPECT_EQ(out.messages[0].reasoning, m.reasoning);
  EXPECT_EQ(out.messages[0].content[1].id, kOpenAIKey);
  EXPECT_EQ(out.messages[0].content[1].name, kOpenAIKey);
  EXPECT_EQ(out.messages[0].content[1].input, R"({"dsn":")" + Placeholder("database_url", "postgres://u:pw@db/app") + R"("})");
  EXPECT_EQ(out.tools[0].name, Placeholder("email", "ops@example.com"));
  EXPECT_EQ(out.tools[0].input_schema, R"({"type":"object","default":")" + Placeholder("email", "x@y.io") + R"("})");
  EXPECT_TRUE(base::IsValidJson(out.tools[0].input_schema));
}

TEST(GuardProvider, AskStillSends) {
  auto base = std::make_shared<RecordingProvider>();
  std::string decision;
  EgressMeta meta;
  meta.report = [&](const EgressReport& r) { decision = r.decision; };
  auto guarded = GuardProvider(base, Guard::New({WithPolicyMode("review")}), meta);
  ChatRequest req;
  req.tools.push_back(runtime::ToolSpec{"mail", "Writes to ops@example.com", "{}"});
  ASSERT_TRUE(guarded->Chat(base::Context::Background(), req).ok());
  EXPECT_EQ(decision, "ask");
  ASSERT_EQ(base->requests.size(), 1u);
  EXPECT_EQ(base->requests[0].tools[0].description, "Writes to " + Placeholder("email", "ops@example.com"));
}

// A guard that fails or records the meta it was given.
class FakeGuard : public EgressGuard {
 public:
  base::Result<CheckedChatRequest> CheckChatRequest(const base::Context&, const ChatRequest& req,
                                                    const EgressMeta& meta) const override {
    seen_provider = meta.destination.provider;
    if (fail) return base::Error::New("scanner down");
    return CheckedChatRequest{req, EgressReport{"allow", "dev", {}, ""}};
  }
  base::Result<CheckedTextBundle> CheckTextBundle(const base::Context&, const EgressTextBundle& b,
                                                  const EgressMeta&) const override {
    return CheckedTextBundle{b, {}};
  }
  bool fail = false;
  mutable std::string seen_provider;
};

TEST(GuardProvider, WrappingRules) {
  auto base = std::make_shared<RecordingProvider>();
  EXPECT_EQ(GuardProvider(base, nullptr, EgressMeta{}), base);
  EXPECT_EQ(GuardProvider(nullptr, Guard::New(), EgressMeta{}), nullptr);

  auto fake = std::make_shared<FakeGuard>();
  auto guarded = GuardProvider(base, fake, EgressMeta{});
  ASSERT_TRUE(guarded->Chat(base::Context::Background(), ChatRequest{}).ok());
  EXPECT_EQ(fake->seen_provider, "recording");  // filled from the wrapped provider

  EgressMeta named;
  named.destination.provider = "anthropic";
  ASSERT_TRUE(GuardProvider(base, fake, named)->Chat(base::Context::Background(), ChatRequest{}).ok());
  EXPECT_EQ(fake->seen_provider, "anthropic");

  fake->fail = true;
  bool reported = false;
  named.report = [&](const EgressReport&) { reported = true; };
  auto resp = GuardProvider(base, fake, named)->Chat(base::Context::Background(), ChatRequest{});
  EXPECT_EQ(resp.error().Message(), "egress guard: scanner down");
  EXPECT_FALSE(reported);
  EXPECT_EQ(base->requests.size(), 2u);
}

// A failed call's text becomes the turn's error: it leaves masked, kinds and
// a partial answer kept.
TEST(GuardProvider, FailedCallTextIsMasked) {
  static const base::ErrorKind kTransport{"transport"};
  class Failing : public runtime::Provider {
   public:
    explicit Failing(base::Result<ChatResponse> answer) : answer_(std::move(answer)) {}
    base::Result<ChatResponse> Chat(const base::Context&, const ChatRequest&) override { return answer_; }
    std::string Name() const override { return "failing"; }
    base::Result<ChatResponse> answer_;
  };
  const std::string url_text = "Post \"http://u:PW@127.0.0.1:9/v1?api_key=SECRET\": connection refused";
  struct Case {
    std::string name;
    base::Error err;
    bool partial;
    std::string want;
  } cases[] = {
      {"url", base::Error::Wrap("anthropic: http", base::Error::Of(kTransport, url_text)), false,
       "anthropic: http: Post \"http://[REDACTED]@127.0.0.1:9/v1?api_key=[REDACTED]\": connection refused"},
      {"echoed key", base::Error::Of(kTransport, "status 401: invalid key " + kOpenAIKey), true,
       "status 401: invalid key " + Placeholder("api_key", kOpenAIKey)},
      {"clean", base::Error::Of(kTransport, "status 529: overloaded"), false, "status 529: overloaded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<ChatResponse> answer = c.partial ? base::Result<ChatResponse>(ChatResponse{}, c.err)
                                                  : base::Result<ChatResponse>(c.err);
    auto guarded = GuardProvider(std::make_shared<Failing>(answer), Guard::New(), EgressMeta{});
    base::Result<ChatResponse> got = guarded->Chat(base::Context::Background(), RequestWithToolResult("ok"));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.want);
    EXPECT_TRUE(got.error().Is(kTransport));
    EXPECT_EQ(got.has_value(), c.partial);
  }
  EXPECT_TRUE(MaskError(base::Error::Of(base::kErrCanceled)).Is(base::kErrCanceled));
  EXPECT_FALSE(MaskError(base::Error()));
}

TEST(Guard, TextBundlesAndModes) {
  auto guard = Guard::New({WithPolicyMode("strict")});
  auto absent = guard->CheckTextBundle(base::Context::Background(), EgressTextBundle{}, EgressMeta{});
  ASSERT_TRUE(absent.ok());
  EXPECT_EQ(absent->report.decision, "allow");
  EXPECT_EQ(absent->report.policy_mode, "strict");
  EXPECT_EQ(absent->report.request_hash, "");
  EXPECT_FALSE(absent->bundle.fields.has_value());

  auto empty = guard->CheckTextBundle(base::Context::Background(), EgressTextBundle{std::map<std::string, std::string>{}}, {});
  EXPECT_EQ(empty->report.request_hash, "");

  EgressTextBundle bundle{std::map<std::string, std::string>{{"handoff", "token ghp_" + std::string(30, 'x')}, {"note", "hi"}}};
  auto checked = guard->CheckTextBundle(base::Context::Background(), bundle, EgressMeta{});
  EXPECT_EQ(checked->report.decision, "block");
  EXPECT_EQ(checked->bundle.fields->at("note"), "hi");
  EXPECT_EQ(checked->bundle.fields->at("handoff"), "token " + Placeholder("github_token", "ghp_" + std::string(30, 'x')));
  EXPECT_EQ(checked->report.request_hash,
            base::Sha256Hex("handoff" + std::string(1, '\0') + bundle.fields->at("handoff") + std::string(1, '\0') + "note" +
                            std::string(1, '\0') + "hi" + std::string(1, '\0'))
                .substr(0, 16));

  const std::pair<std::vector<GuardOption>, const char*> modes[] = {
      {{}, "balanced"},
      {{WithPolicyMode("dev")}, "dev"},
      {{WithPolicyMode("Strict")}, "balanced"},
      {{WithPolicyMode("review"), WithPolicyMode("dev")}, "dev"},
      {{WithPolicyMode("review"), WithPolicyMode("bogus")}, "balanced"},
  };
  for (const auto& [options, want] : modes) EXPECT_EQ(Guard::New(options)->policy_mode(), want);
}

// The request as flattened field by field, each path with its text.
std::map<std::string, std::string> FlatFields(const ChatRequest& req) {
  std::map<std::string, std::string> fields{{"system", req.system}};
  for (size_t i = 0; i < req.messages.size(); ++i) {
    const auto& blocks = req.messages[i].content;
    for (size_t j = 0; j < blocks.size(); ++j) {
      std::string at = "message." + std::to_string(i) + ".content." + std::to_string(j) + ".";
      if (blocks[j].type == runtime::kBlockText) fields[at + "text"] = blocks[j].text;
      if (blocks[j].type == runtime::kBlockToolUse) fields[at + "tool_input"] = blocks[j].input;
      if (blocks[j].type == runtime::kBlockToolResult) fields[at + "tool_result"] = blocks[j].content;
    }
  }
  for (size_t k = 0; k < req.tools.size(); ++k) {
    std::string at = "tool." + std::to_string(k) + ".";
    fields[at + "name"] = req.tools[k].name;
    fields[at + "description"] = req.tools[k].description;
    fields[at + "input_schema"] = req.tools[k].input_schema;
  }
  return fields;
}

// A request with more than ten messages, blocks and tools, so that field
// paths sort as text ("message.10" before "message.2"), and a few secrets.
ChatRequest WideRequest() {
  ChatRequest req;
  req.system = "system " + std::string(3, 's');
  for (int i = 0; i < 13; ++i) {
    Message m;
    m.role = i % 2 ? "assistant" : "user";
    for (int j = 0; j < (i == 11 ? 12 : 2); ++j) {
      std::string tag = std::to_string(i) + "/" + std::to_string(j);
      if (j % 3 == 0) m.content.push_back(ContentBlock::TextBlock("text " + tag + (i == 10 ? " a@example.com" : "")));
      if (j % 3 == 1) m.content.push_back(ContentBlock::ToolUse("c" + tag, "bash", R"({"cmd":")" + tag + R"("})"));
      if (j % 3 == 2) m.content.push_back(ContentBlock::ToolResult("c" + tag, "out " + tag + (j == 11 ? " " + kOpenAIKey : ""), false));
    }
    req.messages.push_back(std::move(m));
  }
  for (int k = 0; k < 11; ++k) {
    req.tools.push_back(runtime::ToolSpec{"tool" + std::to_string(k), k == 10 ? "mail ops@example.com" : "does things",
                                          R"({"type":"object"})"});
  }
  return req;
}

TEST(Guard, RequestHashAndFindingsFollowThePathOrder) {
  const ChatRequest req = WideRequest();
  auto checked = Guard::New()->CheckChatRequest(base::Context::Background(), req, EgressMeta{});
  ASSERT_TRUE(checked.ok());
  EXPECT_EQ(checked->report.request_hash, detail::HashFields(FlatFields(req)));
  std::vector<std::string> layers;
  for (const auto& f : checked->report.findings) layers.push_back(f.source_layer);
  EXPECT_EQ(layers, (std::vector<std::string>{"message.10.content.0.text", "message.11.content.11.tool_result",
                                              "tool.10.description"}));
}

// The guarded provider keeps what it found per message: every call must
// still send and report exactly what a check of the whole request gives,
// whatever is new, replaced or moved since the last call.
TEST(GuardProvider, KeepsWhatItFoundAndChecksWhatIsNew) {
  auto base = std::make_shared<RecordingProvider>();
  std::vector<EgressReport> reports;
  EgressMeta meta;
  meta.report = [&](const EgressReport& r) { reports.push_back(r); };
  auto guard = Guard::New({WithPolicyMode("dev")});
  auto guarded = GuardProvider(base, guard, meta);

  ChatRequest req = WideRequest();
  std::vector<std::function<void(ChatRequest&)>> steps = {
      [](ChatRequest&) {},                                                   // the same again
      [](ChatRequest& r) { r.messages.push_back(Message::UserText("my key " + kOpenAIKey)); },  // new at the end
      [](ChatRequest& r) {  // an earlier message replaced by one holding a secret
        Message m = r.messages[3];
        m.content[0].text += " postgres://u:pw@db/app";
        r.messages.Set(3, std::move(m));
      },
      [](ChatRequest& r) {  // the front compacted away: every index moves
        runtime::MessageList rest;
        rest.push_back(Message::UserText("summary"));
        for (size_t i = 5; i < r.messages.size(); ++i) rest.push_back(r.messages.SharedAt(i));
        r.messages = rest;
      },
      [](ChatRequest& r) { r.system += " " + kOpenAIKey; },
      [](ChatRequest& r) { r.tools[2].description = "write to x@y.io"; },
      [](ChatRequest& r) { r.tools.erase(r.tools.begin()); },
  };
  for (size_t step = 0; step < steps.size(); ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    steps[step](req);
    auto want = guard->CheckChatRequest(base::Context::Background(), req, EgressMeta{});
    ASSERT_TRUE(want.ok());
    ASSERT_TRUE(guarded->Chat(base::Context::Background(), req).ok());
    ASSERT_EQ(base->requests.size(), step + 1);
    const ChatRequest& sent = base->requests.back();
    EXPECT_EQ(runtime::ToJson(sent), runtime::ToJson(want->request));
    EXPECT_EQ(base::Dump(ToJson(reports.back())), base::Dump(ToJson(want->report)));
    EXPECT_EQ(runtime::ToJson(sent).find(kOpenAIKey), std::string::npos);
  }
  EXPECT_EQ(runtime::ToJson(base->requests.back()).find("u:pw@db"), std::string::npos);
}

// A report kept only for the audit: clean calls go unreported (and
// unhashed), every other call is reported as a whole check reports it,
// request hash included, whatever the cache already held.
TEST(GuardProvider, AuditedOnlyReportsSkipCleanCallsAndKeepTheHash) {
  auto base = std::make_shared<RecordingProvider>();
  std::vector<EgressReport> reports;
  EgressMeta meta;
  meta.report = [&](const EgressReport& r) { reports.push_back(r); };
  meta.report_audited_only = true;
  auto guard = Guard::New({WithPolicyMode("dev")});
  auto guarded = GuardProvider(base, guard, meta);

  ChatRequest req = RequestWithToolResult("plain output");
  const struct {
    std::string added;  // a new user message at the end; empty: the same request again
    bool reported;
  } kCalls[] = {{"", false}, {"", false}, {"mail me at a@b.io", true}, {"", true}, {"nothing here", true}};
  for (size_t call = 0; call < std::size(kCalls); ++call) {
    SCOPED_TRACE("call " + std::to_string(call));
    if (!kCalls[call].added.empty()) req.messages.push_back(Message::UserText(kCalls[call].added));
    const size_t before = reports.size();
    ASSERT_TRUE(guarded->Chat(base::Context::Background(), req).ok());
    ASSERT_EQ(reports.size(), before + (kCalls[call].reported ? 1 : 0)) << base::Dump(ToJson(reports.back()));
    if (!kCalls[call].reported) continue;
    auto want = guard->CheckChatRequest(base::Context::Background(), req, EgressMeta{});
    ASSERT_TRUE(want.ok());
    EXPECT_EQ(reports.back().request_hash, want->report.request_hash);
    EXPECT_EQ(reports.back().request_hash.size(), 16u);
    EXPECT_EQ(base::Dump(ToJson(reports.back())), base::Dump(ToJson(want->report)));
  }
  EXPECT_EQ(base->requests.size(), std::size(kCalls));
}

// One agent's runtime over a session, as the daemon runs it: turns with
// tool results holding secrets, a system text that changes from turn to
// turn (its knowledge context), the history let go and read again from the
// file (new message objects), and an old message rewritten by a
// compaction. Every request the guarded provider sends, and its report,
// equals a check of the whole request without any cache.
TEST(GuardProvider, CachedChecksAcrossTurnsEqualWholeChecks) {
  // The model: a tool call, then an answer, every turn.
  class TurnProvider : public runtime::Provider {
   public:
    base::Result<ChatResponse> Chat(const base::Context&, const ChatRequest& req) override {
      const bool answered = !req.messages.empty() && req.messages[req.messages.size() - 1].role == runtime::kRoleUser &&
                            req.messages[req.messages.size() - 1].content[0].type == runtime::kBlockToolResult;
      ChatResponse resp;
      if (answered) {
        resp.content.push_back(ContentBlock::TextBlock("done"));
        resp.stop_reason = "end_turn";
      } else {
        resp.content.push_back(ContentBlock::ToolUse("call_" + std::to_string(++calls), "read_env", "{}"));
        resp.stop_reason = "tool_use";
      }
      return resp;
    }
    std::string Name() const override { return "turns"; }
    int calls = 0;
  };
  // Sees each request before the guard does: the whole check's input.
  class Tap : public runtime::Provider {
   public:
    explicit Tap(std::shared_ptr<runtime::Provider> next) : next_(std::move(next)) {}
    base::Result<ChatResponse> Chat(const base::Context& ctx, const ChatRequest& req) override {
      raw.push_back(req);
      return next_->Chat(ctx, req);
    }
    std::string Name() const override { return next_->Name(); }
    void ReleaseMemory() override { next_->ReleaseMemory(); }
    std::vector<ChatRequest> raw;

   private:
    std::shared_ptr<runtime::Provider> next_;
  };
  class EnvTool : public runtime::Tool {
   public:
    base::Result<std::string> Execute(const base::Context&, const std::string&) override {
      static const std::vector<std::string> kOutputs = {"OPENAI=" + kOpenAIKey, "nothing secret here",
                                                        kPrivateKey, "DB=postgres://u:pw@db/app"};
      return kOutputs[n++ % kOutputs.size()];
    }
    runtime::ToolSpec Spec() const override { return {"read_env", "reads the environment", R"({"type":"object"})"}; }
    std::optional<runtime::Capability> Capability() const override { return std::nullopt; }
    size_t n = 0;
  };

  testsupport::TempDir dir;
  auto session = runtime::NewSession(dir.path());
  ASSERT_TRUE(session.ok());
  auto base = std::make_shared<RecordingProvider>();
  auto model = std::make_shared<TurnProvider>();
  std::vector<EgressReport> reports;
  EgressMeta meta;
  meta.report = [&](const EgressReport& r) { reports.push_back(r); };
  auto guard = Guard::New({WithPolicyMode("dev")});
  // Guarded in front of the recorder; the scripted model answers the turns.
  struct Forward : runtime::Provider {
    std::shared_ptr<RecordingProvider> rec;
    std::shared_ptr<TurnProvider> model;
    base::Result<ChatResponse> Chat(const base::Context& ctx, const ChatRequest& req) override {
      (void)rec->Chat(ctx, req);
      return model->Chat(ctx, req);
    }
    std::string Name() const override { return "turns"; }
  };
  auto forward = std::make_shared<Forward>();
  forward->rec = base;
  forward->model = model;
  auto tap = std::make_shared<Tap>(GuardProvider(forward, guard, meta));
  int turn_no = 0;
  runtime::EngineOptions options;
  options.system_prompt_func = [&turn_no] { return "be brief; turn " + std::to_string(turn_no) + " of key " + kOpenAIKey; };
  runtime::Runtime rt(tap, {std::make_shared<EnvTool>()}, *session, options);

  auto run_turn = [&](const std::string& input) {
    ++turn_no;
    auto turn = rt.RunTurn(base::Context::Background(), input);
    ASSERT_TRUE(turn.ok()) << turn.error().Message();
  };
  run_turn("first");
  run_turn("second, my token " + kOpenAIKey);
  rt.ReleaseMemory();  // the history comes back from the file: every message is new
  run_turn("third");
  {
    // A compaction rewrites the oldest message, keeping the rest.
    runtime::CompactionResult compacted;
    for (const Message& m : (*session)->Messages()) compacted.messages.push_back(m);
    compacted.messages[0].content[0].text = "first, and the password is postgres://admin:hunter2@db/prod";
    ASSERT_FALSE((*session)->ApplyCompaction(compacted));
  }
  run_turn("fourth");
  run_turn("fifth");

  ASSERT_EQ(tap->raw.size(), base->requests.size());
  ASSERT_EQ(reports.size(), base->requests.size());
  ASSERT_GE(base->requests.size(), 10u);
  for (size_t i = 0; i < base->requests.size(); ++i) {
    SCOPED_TRACE("call " + std::to_string(i));
    auto want = guard->CheckChatRequest(base::Context::Background(), tap->raw[i], EgressMeta{});
    ASSERT_TRUE(want.ok());
    EXPECT_EQ(runtime::ToJson(base->requests[i]), runtime::ToJson(want->request));
    EXPECT_EQ(base::Dump(ToJson(reports[i])), base::Dump(ToJson(want->report)));
  }
  const std::string last = runtime::ToJson(base->requests.back());
  EXPECT_EQ(last.find("hunter2"), std::string::npos);
  EXPECT_EQ(last.find(kOpenAIKey), std::string::npos);
  (*session)->Close();
}

TEST(GuardProviderConcurrency, OneGuardedProviderForManyConversations) {
  auto base = std::make_shared<RecordingProvider>();
  auto guarded = GuardProvider(base, Guard::New({WithPolicyMode("dev")}), EgressMeta{});
  const ChatRequest shared = WideRequest();  // the same messages in every thread
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      ChatRequest req = shared;
      for (int i = 0; i < 50; ++i) {
        req.messages.push_back(Message::UserText("thread " + std::to_string(t) + " key " + kOpenAIKey));
        if (!guarded->Chat(base::Context::Background(), req).ok()) failures++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_EQ(base->requests.size(), 200u);
  for (const ChatRequest& sent : base->requests) {
    const std::string json = runtime::ToJson(sent);
    ASSERT_EQ(json.find(kOpenAIKey), std::string::npos);
    EXPECT_NE(json.find(Placeholder("api_key", kOpenAIKey)), std::string::npos);
  }
}

// Message traces record what a request sent: with the guard in front of the
// model they hold the masked texts, never a secret in clear (tool result,
// system prompt, knowledge context, raw request).
TEST(GuardProvider, MessageTracesHoldTheMaskedRequest) {
  class Answers : public runtime::Provider {
   public:
    base::Result<ChatResponse> Chat(const base::Context&, const ChatRequest&) override {
      ChatResponse resp;
      if (++calls == 1) {
        resp.content.push_back(ContentBlock::ToolUse("call_1", "read_env", "{}"));
      } else {
        resp.content.push_back(ContentBlock::TextBlock("done"));
      }
      return resp;
    }
    std::string Name() const override { return "answers"; }
    int calls = 0;
  };
  class EnvTool : public runtime::Tool {
   public:
    base::Result<std::string> Execute(const base::Context&, const std::string&) override {
      return "OPENAI=" + kOpenAIKey;
    }
    runtime::ToolSpec Spec() const override { return {"read_env", "reads the environment", R"({"type":"object"})"}; }
    std::optional<runtime::Capability> Capability() const override { return std::nullopt; }
  };
  const std::string github = "ghp_" + std::string(36, 'g');
  const std::string stripe = "sk_live_" + std::string(24, 'z');
  runtime::EngineOptions options;
  options.system_prompt = "deploy with " + github;
  options.brain_context_func = [&](const base::Context&, const std::string&) -> base::Result<std::string> {
    return "<decisions>billing uses " + stripe + "</decisions>";
  };
  struct Case {
    const char* name;
    bool guarded;
  } cases[] = {{"guarded", true}, {"not guarded", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto model = std::make_shared<Answers>();
    std::shared_ptr<runtime::Provider> provider = model;
    if (c.guarded) provider = GuardProvider(model, Guard::New({WithPolicyMode("dev")}), EgressMeta{});
    runtime::Runtime rt(provider, {std::make_shared<EnvTool>()}, nullptr, options);
    auto ctx = runtime::WithMessageTraceConfig(base::Context::Background(), runtime::MessageTraceConfig{true, true, 6000});
    auto turn = rt.RunTurn(ctx, "read the env; my mail is me@example.com");
    ASSERT_TRUE(turn.ok()) << turn.error().Message();
    ASSERT_EQ(turn->context_breakdown.message_traces.size(), 2u);
    const std::string traces = runtime::ToJson(turn->context_breakdown);
    for (const std::string& secret : {kOpenAIKey, github, stripe, std::string("me@example.com")}) {
      EXPECT_EQ(traces.find(secret) == std::string::npos, c.guarded) << secret;
    }
    if (c.guarded) {
      EXPECT_NE(traces.find(Placeholder("api_key", kOpenAIKey)), std::string::npos);
      EXPECT_NE(traces.find(Placeholder("stripe_key", stripe)), std::string::npos);
      const auto& segments = turn->context_breakdown.message_traces[0].segments;
      ASSERT_GE(segments.size(), 2u);
      EXPECT_EQ(segments[1].layer, "brain_context");
      EXPECT_EQ(segments[1].raw, "<decisions>billing uses " + Placeholder("stripe_key", stripe) + "</decisions>");
    }
  }
}

TEST(EgressReport, JsonForms) {
  EgressReport r{"mask", "dev", {EgressFinding{"email", "medium", "system", "mask", "<SECRET:email:sha256=00000000>", 1}}, "0123456789abcdef"};
  EXPECT_EQ(base::Dump(ToJson(r)),
            R"({"decision":"mask","policy_mode":"dev","findings":[{"category":"email","severity":"medium","source_layer":"system","action":"mask","placeholder":"<SECRET:email:sha256=00000000>","count":1}],"request_hash":"0123456789abcdef"})");
  EXPECT_EQ(base::Dump(ToJson(EgressReport{"allow", "", {}, ""})), R"({"decision":"allow"})");
  EXPECT_EQ(base::Dump(ToJson(EgressFinding{"jwt", "high", "p", "block", "", 0})),
            R"({"category":"jwt","severity":"high","source_layer":"p","action":"block"})");
  EgressMeta meta{EgressDestination{"anthropic", "", "", "external"}, "native-chat", "", {}};
  EXPECT_EQ(base::Dump(ToJson(meta)), R"({"destination":{"provider":"anthropic","class":"external"},"source":"native-chat"})");
  EXPECT_EQ(base::Dump(ToJson(EgressTextBundle{})), R"({"fields":null})");
  EXPECT_TRUE((EgressReport{"block", "", {}, ""}.Blocked()));
}

}  // namespace
}  // namespace velmar::egressguard
