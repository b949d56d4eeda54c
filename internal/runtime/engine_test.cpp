/*
 * Runs whole turns of the engine against a scripted provider, tools and hooks, then checks three
 * things: the requests the model was sent, the turn summary, and what the session stored. A test
 * fills the reply list before RunTurn, since each model call takes one reply from the front, and
 * the fakes record what reached them for the checks afterwards. Shorter tests pin one rule each,
 * such as limits, errors, refusals, retries or prompts. Two long ones follow the request history
 * over many turns and many tool rounds, where compaction cuts it. Sessions live in a temporary
 * directory that belongs to the fixture; several tests pass no session at all.
 */
#include "runtime/engine.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "base/files.h"
#include "runtime/compaction.h"
#include "runtime/request_shaping.h"
#include "testsupport/testsupport.h"
#include "runtime/json_forms.h"
#include "runtime/turn_context.h"

namespace velmar::runtime {
namespace {

using base::Error;
using base::Result;

// A provider that answers from a list and records every request.
class FakeProvider : public Provider {
 public:
  // One entry is used up per model call and may be an error instead of an answer. A turn that
  // makes more calls than were scripted gets "no more replies", so an extra call shows up as a
  // failed turn.
  std::deque<Result<ChatResponse>> replies;
  std::vector<ChatRequest> requests;
  // Called with the number of the call, counted from 1, before its reply is taken. A test can use
  // it to change something while the call is under way.
  std::function<void(int)> on_call;

  Result<ChatResponse> Chat(const base::Context& ctx, const ChatRequest& req) override {
    // Recorded before anything can fail, so requests.size() counts failed calls too.
    requests.push_back(req);
    if (on_call) on_call(static_cast<int>(requests.size()));
    if (replies.empty()) return Error::New("no more replies");
    auto r = replies.front();
    replies.pop_front();
    // Only a successful reply is streamed, built from the same content that is returned, so the
    // events a test reads from the sink match the answer the engine handles.
    if (r.ok() && req.stream_sink) {
      Message m;
      m.role = "assistant";
      m.content = r->content;
      (void)StreamFromMessages(ctx, req.stream_sink, {m});
    }
    return r;
  }
  std::string Name() const override { return "fake"; }
};

// A final answer: no tool calls, 10 input and 2 output tokens. Call below uses 5 and 1, so a sum
// over a turn shows which replies were counted.
ChatResponse Text(std::string t) {
  ChatResponse r;
  r.content.push_back(ContentBlock::TextBlock(std::move(t)));
  r.stop_reason = "end_turn";
  r.usage = {10, 2};
  return r;
}

// An answer that asks for one tool and so makes the engine go round again. The input is JSON text,
// not a parsed value.
ChatResponse Call(std::string id, std::string name, std::string input = "{}") {
  ChatResponse r;
  r.content.push_back(ContentBlock::ToolUse(std::move(id), std::move(name), std::move(input)));
  r.stop_reason = "tool_use";
  r.usage = {5, 1};
  return r;
}

// Tool with a fixed name and capability that records each input it is run with. An empty record
// therefore proves that a call was refused or went to another tool.
class FakeTool : public Tool {
 public:
  FakeTool(std::string name, runtime::Capability cap) : name_(std::move(name)), cap_(cap) {}
  std::vector<Result<std::string>> results;  // consumed in order; the last repeats
  std::vector<std::string> inputs;
  Result<std::string> Execute(const base::Context&, const std::string& input) override {
    inputs.push_back(input);
    // With no scripted results the tool echoes its input, which lets a test see from the output
    // alone which input arrived.
    if (results.empty()) return std::string("ok:" + input);
    auto r = results.front();
    // The last result stays in the list, so a single entry serves any number of calls.
    if (results.size() > 1) results.erase(results.begin());
    return r;
  }
  ToolSpec Spec() const override { return ToolSpec{name_, "desc", R"({"type":"object"})"}; }
  std::optional<runtime::Capability> Capability() const override { return cap_; }

 private:
  std::string name_;
  runtime::Capability cap_;
};

class EngineTest : public ::testing::Test {
 protected:
  std::shared_ptr<Session> NewSess() { return *NewSession(dir_.path()); }
  // Flattens messages for comparison: the role, then ":" and the type of each block. A user
  // message with two results reads "user:tool_result:tool_result", and one without blocks is the
  // bare role.
  std::vector<std::string> Roles(const std::vector<Message>& msgs) {
    std::vector<std::string> out;
    for (const auto& m : msgs) {
      std::string r = m.role;
      for (const auto& b : m.content) r += ":" + b.type;
      out.push_back(r);
    }
    return out;
  }
  testsupport::TempDir dir_;
};

TEST_F(EngineTest, MultiRoundTurnCommitsAndStreamsInOrder) {
  auto provider = std::make_shared<FakeProvider>();
  // One tool round and one closing answer: two model calls, hence two iterations and two requests
  // in the checks below.
  provider->replies = {Call("t1", "bash", R"({"command":"ls"})"), Text("done")};
  auto tool = std::make_shared<FakeTool>("bash", CapExec);
  auto session = NewSess();
  auto rt = New(provider, {tool}, session, EngineOptions{.model = "m"});
  Sink sink = NewSink(64);
  // The source travels in the context, not in the input, and must end up on the stored user
  // message, which is checked further down.
  auto ctx = WithSource(WithSink(base::Context(), sink), "system_push");
  auto summary = rt->RunTurn(ctx, "hello");
  ASSERT_TRUE(summary.ok()) << summary.error().Message();
  EXPECT_EQ(summary->iterations, 2);
  EXPECT_EQ(summary->stop_reason, "end_turn");
  // Usage is summed over the calls of the turn: 5 for the tool call plus 10 for the text.
  EXPECT_EQ(summary->usage.input_tokens, 15);
  EXPECT_EQ(summary->context_breakdown.request_count, 2);
  EXPECT_EQ(summary->context_breakdown.provider, "native");
  ASSERT_EQ(summary->tool_calls.size(), 1u);
  EXPECT_EQ(summary->tool_calls[0].output, R"(ok:{"command":"ls"})");
  // The summary lists only what the turn produced. The user's own message is missing here but
  // comes first in the session.
  EXPECT_EQ(Roles(summary->all_messages),
            (std::vector<std::string>{"assistant:tool_use", "user:tool_result", "assistant:text"}));
  EXPECT_EQ(Roles(session->Messages()),
            (std::vector<std::string>{"user:text", "assistant:tool_use", "user:tool_result", "assistant:text"}));
  EXPECT_EQ(session->Messages()[0].source, "system_push");
  std::vector<std::string> events;
  while (auto e = sink->TryPop()) events.push_back(e->type);
  // Order matters to whoever displays the stream: the tool's result comes after the message that
  // asked for it has ended and before the next message starts.
  EXPECT_EQ(events, (std::vector<std::string>{"message.start", "tool_use.start", "tool_use.end", "message.end",
                                              "tool_result", "message.start", "text.delta", "message.end"}));
  // The second request carries the whole exchange.
  EXPECT_EQ(Roles(provider->requests[1].messages),
            (std::vector<std::string>{"user:text", "assistant:tool_use", "user:tool_result"}));
  // The tools go out again with the follow-up request, not just with the first.
  EXPECT_EQ(provider->requests[1].tools.size(), 1u);
  EXPECT_EQ(provider->requests[1].max_tokens, 4096);
}

TEST_F(EngineTest, IterationLimitStillCommits) {
  auto provider = std::make_shared<FakeProvider>();
  // One reply more than the limit allows, so a third model call would succeed and show up as a
  // wrong iteration count instead of an error.
  provider->replies = {Call("a", "bash"), Call("b", "bash"), Call("c", "bash")};
  auto session = NewSess();
  auto rt = New(provider, {std::make_shared<FakeTool>("bash", CapExec)}, session, EngineOptions{.max_iterations = 2});
  auto summary = rt->RunTurn(base::Context(), "go");
  ASSERT_TRUE(summary.ok());
  EXPECT_EQ(summary->iterations, 2);
  EXPECT_EQ(summary->stop_reason, "max_iterations");
  // The second round's tool still runs and its result is stored although no model call follows. No
  // tool_use is left in the session without its result.
  EXPECT_EQ(Roles(session->Messages()),
            (std::vector<std::string>{"user:text", "assistant:tool_use", "user:tool_result", "assistant:tool_use",
                                      "user:tool_result"}));
}

TEST_F(EngineTest, ProviderErrorLeavesSessionUntouched) {
  auto provider = std::make_shared<FakeProvider>();
  provider->replies = {Error::New("HTTP 500")};
  auto session = NewSess();
  // The raw file is compared as well as the messages, so even a write that does not change the
  // message list would be noticed.
  auto before = base::ReadFile(session->Path());
  auto rt = New(provider, {}, session, {});
  auto summary = rt->RunTurn(base::Context(), "hi");
  // The iteration in the error text counts from 0, while summary->iterations counts calls begun
  // and is already 1.
  EXPECT_EQ(summary.error().Message(), "runtime: provider.Chat (iter 0): HTTP 500");
  // A failed turn returns its error together with a summary; both are present in the same Result.
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->iterations, 1);
  EXPECT_EQ(*base::ReadFile(session->Path()), *before);
  EXPECT_TRUE(session->Messages().empty());
}

TEST_F(EngineTest, CancellationBetweenIterations) {
  auto provider = std::make_shared<FakeProvider>();
  provider->replies = {Call("a", "bash"), Text("never")};
  auto c = base::WithCancel(base::Context());
  auto tool = std::make_shared<FakeTool>("bash", CapExec);
  // The cancel happens inside the first call, which still returns its reply. The engine has to
  // notice it before the second call, otherwise "never" would be requested and requests would hold
  // two entries.
  provider->on_call = [&](int n) {
    if (n == 1) c.cancel();  // ends while the first answer is being handled
  };
  auto session = NewSess();
  auto rt = New(provider, {tool}, session, {});
  auto summary = rt->RunTurn(c.ctx, "hi");
  EXPECT_TRUE(summary.error().Is(base::kErrCanceled));
  // The cancellation comes back without the "provider.Chat" prefix that a provider error gets.
  EXPECT_EQ(summary.error().Message(), "context canceled");
  EXPECT_EQ(provider->requests.size(), 1u);
  EXPECT_TRUE(session->Messages().empty());
}

// Each call reaches the tool of its name among many, and of two tools with
// one name the later in the list.
TEST_F(EngineTest, CallsFindTheirToolAndTheLaterOfOneNameWins) {
  std::vector<std::shared_ptr<Tool>> tools;
  std::vector<std::shared_ptr<FakeTool>> fakes;
  // "bash" stands at positions 1, 3 and 6 with other names between them, so neither the first
  // match nor a neighbouring one gives the right tool.
  for (const char* name : {"write_file", "bash", "read_file", "bash", "grep", "a_very_long_tool_name_indeed", "bash"}) {
    fakes.push_back(std::make_shared<FakeTool>(name, CapRead));
    // The result carries the tool's position in the list, so "bash#6" tells the last of the three
    // apart from the others.
    fakes.back()->results = {std::string(name) + "#" + std::to_string(fakes.size() - 1)};
    tools.push_back(fakes.back());
  }
  auto provider = std::make_shared<FakeProvider>();
  ChatResponse calls;
  // Six calls in one answer, whose records must keep the order of the calls. The last one, "bas",
  // is a prefix of a known name and must count as unknown, not match "bash".
  calls.content = {ContentBlock::ToolUse("1", "bash", "{}"), ContentBlock::ToolUse("2", "read_file", "{}"),
                   ContentBlock::ToolUse("3", "a_very_long_tool_name_indeed", "{}"),
                   ContentBlock::ToolUse("4", "write_file", "{}"), ContentBlock::ToolUse("5", "grep", "{}"),
                   ContentBlock::ToolUse("6", "bas", "{}")};
  provider->replies = {calls, Text("ok")};
  auto rt = New(provider, tools, nullptr, EngineOptions{});
  auto summary = rt->RunTurn(base::Context(), "hi");
  ASSERT_TRUE(summary.ok());
  std::vector<std::string> outputs;
  for (const auto& c : summary->tool_calls) outputs.push_back(c.output);
  EXPECT_EQ(outputs, (std::vector<std::string>{"bash#6", "read_file#2", "a_very_long_tool_name_indeed#5",
                                               "write_file#0", "grep#4", "unknown tool: bas"}));
  // The right output alone would not rule out that an earlier "bash" ran as well; its empty input
  // list does.
  EXPECT_TRUE(fakes[1]->inputs.empty());
  EXPECT_TRUE(fakes[3]->inputs.empty());
}

TEST_F(EngineTest, RefusalsAndUnknownTools) {
  auto provider = std::make_shared<FakeProvider>();
  ChatResponse calls;
  // Both calls fail in different ways within one answer. Each becomes an error result for the
  // model and the turn goes on to the next reply, so RunTurn itself still succeeds.
  calls.content = {ContentBlock::ToolUse("u", "nope", "{}"), ContentBlock::ToolUse("w", "write_file", "{}")};
  provider->replies = {calls, Text("ok")};
  Sink sink = NewSink(64);
  EngineOptions opts;
  // The read-only mode refuses the write tool by its declared capability; the tool's name plays no
  // part in the expected message beyond being quoted.
  opts.policy = Policy{ModeReadOnly};
  auto rt = New(provider, {std::make_shared<FakeTool>("write_file", CapWrite)}, nullptr, opts);
  auto summary = rt->RunTurn(WithSink(base::Context(), sink), "hi");
  ASSERT_TRUE(summary.ok());
  ASSERT_EQ(summary->tool_calls.size(), 2u);
  EXPECT_EQ(summary->tool_calls[0].output, "unknown tool: nope");
  EXPECT_TRUE(summary->tool_calls[0].is_error);
  EXPECT_EQ(summary->tool_calls[1].output,
            "permission_denied: tool \"write_file\" requires write but mode is readonly");
  while (auto e = sink->TryPop()) EXPECT_NE(e->type, "tool_result");  // refused calls push nothing
}

// Hooks whose outcome a test sets in advance through pre and post_error. The post hook marks the
// output with "+post", which shows whether it ran and what it was given.
class FakeHooks : public HookRunner {
 public:
  PreHookResult pre;
  PostHookResult post;
  bool post_error = false;
  PreHookResult RunPre(const base::Context&, const std::string&, const std::string& input) override {
    PreHookResult r = pre;
    // An empty scripted input means the hook rewrites nothing and passes on what it received.
    if (r.input.empty()) r.input = input;
    return r;
  }
  PostHookResult RunPost(const base::Context&, const std::string&, const std::string&, const std::string& output,
                         bool is_error) override {
    // Returns a wrong output and a flipped error flag beside the error. If the engine used either
    // of them after a failed post hook, the last case of HooksRewriteAndWarn would fail.
    if (post_error) return PostHookResult{"ignored", !is_error, Error::New("post broke")};
    return PostHookResult{output + "+post", is_error, Error()};
  }
};

// Each case gives the pre hook's input, its permission, its message and its error, in that order.
// The permission decides whether the tool runs, even when the hook failed: the third case runs
// with a warning in front, the fourth stops with the warning as its whole output.
TEST_F(EngineTest, HooksRewriteAndWarn) {
  struct Case {
    PreHookResult pre;
    bool post_error;
    std::string want_output;
    bool want_error;
    std::string want_tool_input;
  } cases[] = {
      {PreHookResult{R"({"x":2})", true, "", Error()}, false, R"(ok:{"x":2}+post)", false, R"({"x":2})"},
      {PreHookResult{"", false, "not today", Error()}, false, "not today", true, ""},
      // A failed pre hook lets the tool run with its own input, and says so first.
      {PreHookResult{"", true, "", Error::New("hook died")}, false, "[hook warning] hook died\n" R"(ok:{"x":1}+post)",
       false, R"({"x":1})"},
      {PreHookResult{"", false, "", Error::New("hook died")}, false, "[hook warning] hook died", true, ""},
      {PreHookResult{"", true, "", Error()}, true, "ok:{\"x\":1}\n[hook warning] post broke", false, R"({"x":1})"},
  };
  for (const auto& c : cases) {
    auto provider = std::make_shared<FakeProvider>();
    provider->replies = {Call("a", "bash", R"({"x":1})"), Text("ok")};
    auto hooks = std::make_shared<FakeHooks>();
    hooks->pre = c.pre;
    hooks->post_error = c.post_error;
    auto tool = std::make_shared<FakeTool>("bash", CapExec);
    EngineOptions opts;
    opts.hooks = hooks;
    auto summary = New(provider, {tool}, nullptr, opts)->RunTurn(base::Context(), "hi");
    ASSERT_TRUE(summary.ok());
    EXPECT_EQ(summary->tool_calls[0].output, c.want_output);
    EXPECT_EQ(summary->tool_calls[0].is_error, c.want_error);
    EXPECT_EQ(summary->tool_calls[0].input, R"({"x":1})");  // as the model sent it
    // An empty expectation means the tool must not have run. In the first case the tool sees the
    // rewritten {"x":2} while the record keeps {"x":1}.
    EXPECT_EQ(tool->inputs.empty() ? "" : tool->inputs[0], c.want_tool_input);
  }
}

// A Result can hold partial output and an error at once. A successful second attempt replaces the
// first entirely, so "partial" is gone; if both fail, the output is the second attempt's text and
// error followed by the note that the retry ended the same way.
TEST_F(EngineTest, ToolRetry) {
  struct Case {
    std::vector<Result<std::string>> results;
    std::string want;
    bool want_error;
  } cases[] = {
      {{Result<std::string>("partial", Error::New("e1")), std::string("fine")}, "fine", false},
      {{Result<std::string>("p1", Error::New("e1")), Result<std::string>("p2", Error::New("e2"))},
       "p2\ne2 (retry 후도 동일)", true},
  };
  for (const auto& c : cases) {
    auto provider = std::make_shared<FakeProvider>();
    provider->replies = {Call("a", "bash"), Text("ok")};
    auto tool = std::make_shared<FakeTool>("bash", CapExec);
    tool->results = c.results;
    // The retry is off by default and has to be switched on here.
    auto summary = New(provider, {tool}, nullptr, EngineOptions{.tool_retry_enabled = true})->RunTurn(base::Context(), "x");
    ASSERT_TRUE(summary.ok());
    EXPECT_EQ(summary->tool_calls[0].output, c.want);
    EXPECT_EQ(summary->tool_calls[0].is_error, c.want_error);
  }
}

TEST_F(EngineTest, CorrectivePromptOnceNeverStored) {
  auto provider = std::make_shared<FakeProvider>();
  // The second reply is blank as well, yet no third request may follow: the corrective prompt is
  // used up after one blank answer.
  provider->replies = {Text(" \u3000\u00a0 "), Text("")};  // Unicode white space is blank too
  auto session = NewSess();
  auto summary = New(provider, {}, session, {})->RunTurn(base::Context(), "hi");
  ASSERT_TRUE(summary.ok());
  EXPECT_EQ(provider->requests.size(), 2u);
  EXPECT_EQ(provider->requests[1].messages.back().content[0].text, std::string(kCorrectivePrompt));
  // Two assistant messages stand next to each other in the session because the prompt between them
  // is left out. The summary keeps all three: answer, prompt, answer.
  EXPECT_EQ(Roles(session->Messages()), (std::vector<std::string>{"user:text", "assistant:text", "assistant:text"}));
  EXPECT_EQ(summary->all_messages.size(), 3u);
}

TEST_F(EngineTest, SystemPromptAndBrainContext) {
  auto provider = std::make_shared<FakeProvider>();
  provider->replies = {Text("a")};
  EngineOptions opts;
  // The spaces test two different rules: the prompt is sent trimmed, but its tokens are estimated
  // from the untrimmed text.
  opts.system_prompt = "  base  ";
  opts.brain_context_func = [](const base::Context&, const std::string&) -> Result<std::string> {
    return std::string("\n<decisions>chose X</decisions>\n");
  };
  auto summary = New(provider, {}, nullptr, opts)->RunTurn(base::Context(), "hi");
  ASSERT_TRUE(summary.ok());
  EXPECT_EQ(provider->requests[0].system, "base\n\n<decisions>chose X</decisions>");
  // The section is measured with its tags: 11 + 7 + 12 = 30 bytes, and 30/4+1 gives 8 tokens.
  EXPECT_EQ(summary->context_breakdown.brain_section_tokens,
            (std::map<std::string, int64_t>{{"decisions", static_cast<int64_t>(std::string("<decisions>chose X</decisions>").size() / 4 + 1)}}));
  // "  base  " is 8 bytes, which makes 3 tokens; the trimmed 4 bytes would make only 2.
  EXPECT_EQ(summary->context_breakdown.system_prompt_tokens, EstimateTokens(8));
}

TEST_F(EngineTest, CompactionSettingsBelowOneTakeTheirDefaults) {
  // 100 earlier messages of 2.5 KB: about 62k estimated tokens, above 50000
  // but below the default 120000.
  auto make_session = [&] {
    auto session = NewSess();
    std::vector<Message> turn;
    for (int i = 0; i < 100; ++i) {
      Message m = Message::UserText(std::string(2500, static_cast<char>('a' + i % 26)));
      // Roles alternate as in a real conversation, starting with the user and ending with the
      // assistant, so the new input follows an answer.
      if (i % 2) m.role = "assistant";
      turn.push_back(std::move(m));
    }
    EXPECT_FALSE(session->AppendTurn(turn));
    return session;
  };
  struct Case {
    CompactionConfig config;
    bool compacted;
  } cases[] = {{{0, 50000}, true}, {{0, 0}, false}, {{-1, -1}, false}};
  // The pairs are messages to keep and token threshold. With {0, 50000} the roughly 62,500 tokens
  // pass the threshold and the count falls back to 64; {0, 0} and {-1, -1} both fall back to
  // 120000, which is not reached.
  for (const auto& c : cases) {
    auto provider = std::make_shared<FakeProvider>();
    provider->replies = {Text("ok")};
    EngineOptions opts;
    opts.context_compaction = c.config;
    ASSERT_TRUE(New(provider, {}, make_session(), opts)->RunTurn(base::Context(), "next").ok());
    const auto& sent = provider->requests[0].messages;
    if (c.compacted) {
      EXPECT_LT(sent.size(), 101u);
      EXPECT_GE(sent.size(), 64u);  // the 64 most recent messages are kept
    } else {
      // The 100 stored messages plus the new input, with nothing cut.
      EXPECT_EQ(sent.size(), 101u);
    }
  }
}

// Over many turns the engine keeps the session's history and its request
// view between turns: every request must still be exactly the three request
// steps over the history of that moment (the session at the start of the
// turn and the turn so far), through failed turns, corrective prompts and a
// compaction applied to the session from outside. The kept tail never opens
// with a tool result whose call was cut off, and its estimate stays below
// the threshold (the engine bounds the kept tail by it).
TEST_F(EngineTest, RequestsEqualTheRequestStepsOverTheHistoryAcrossTurns) {
  // Small limits, so that compaction has work to do early: one tool result of 9000 bytes alone
  // comes to about 2250 tokens by the bytes/4 rule, far over 300.
  const CompactionConfig compaction{6, 300};
  auto provider = std::make_shared<FakeProvider>();
  auto tool = std::make_shared<FakeTool>("bash", CapExec);
  tool->results = {std::string(9000, 'o')};  // excerpted in later turns
  auto session = NewSess();
  EngineOptions opts;
  opts.context_compaction = compaction;
  auto rt = New(provider, {tool}, session, opts);

  // The special cases recur at different intervals (3, 7, 5 and 4 turns), so they also meet. Turn
  // 17 has all of them at once: memory released, two tool rounds, a blank answer with its
  // corrective prompt, and then a provider error.
  for (int turn = 0; turn < 24; ++turn) {
    SCOPED_TRACE("turn " + std::to_string(turn));
    // A copy from before the turn, because the expected requests are built from the history at
    // that moment and the session may grow during RunTurn.
    const std::vector<Message> before = session->Messages();
    const size_t first_request = provider->requests.size();
    const bool fails = turn % 7 == 3;
    const bool nudged = turn % 5 == 2;
    provider->replies.clear();
    for (int c = 0; c < turn % 3; ++c) provider->replies.push_back(Call("t" + std::to_string(turn) + "_" + std::to_string(c), "bash"));
    if (nudged) provider->replies.push_back(Text(" "));
    // The last reply decides the outcome: an error here fails the turn after its tool rounds have
    // already run, which is when the engine has most to take back.
    provider->replies.push_back(fails ? Result<ChatResponse>(Error::New("HTTP 500")) : Result<ChatResponse>(Text("reply " + std::to_string(turn))));
    // One request long enough to be cut.
    const std::string input = "request " + std::to_string(turn) + (turn == 4 ? std::string(70000, 'i') : "");
    if (turn % 4 == 1) {  // an idle agent lets go of its history: the next turn reads the file again
      rt->ReleaseMemory();
      ASSERT_FALSE(session->Loaded());
    }
    auto summary = rt->RunTurn(base::Context(), input);
    ASSERT_TRUE(summary.has_value());
    EXPECT_EQ(summary.ok(), !fails);
    // A good turn adds the input, two messages per tool round, the final answer and, if nudged,
    // the blank answer. Turn 2 adds 1 + 4 + 1 + 1 = 7. The corrective prompt is not counted, and a
    // failed turn adds nothing.
    EXPECT_EQ(session->Messages().size(), before.size() + (fails ? 0 : 1 + 2 * static_cast<size_t>(turn % 3) + 1 + (nudged ? 1 : 0)));

    std::vector<Message> history = before;
    history.push_back(Message::UserText(input));
    // Number of messages at the end that belong to the running turn. A tool round adds 2, but a
    // blank answer only 1, since the corrective prompt after it is not stored. In turn 2 the last
    // request has 7 new messages and pending is 6.
    size_t pending = 1;
    for (size_t k = first_request; k < provider->requests.size(); ++k) {
      const size_t call = k - first_request;
      if (call > 0) {  // what the previous call added: its answer, then results or the corrective prompt
        // Each earlier call left two entries in all_messages: call 1 reads entries 0 and 1, call 2
        // reads 2 and 3.
        history.push_back(summary->all_messages[2 * call - 2]);
        history.push_back(summary->all_messages[2 * call - 1]);
        pending += history.back().content[0].type == "tool_result" ? 2 : 1;
      }
      // The order of the steps is part of what is checked: compact first, then cap long texts,
      // then shorten old tool results. The third limit, 300, bounds the kept tail by the threshold
      // as the engine does.
      auto want = SummarizeHistoricalToolResultsForRequest(
          CapMessageBlockText(Compact(history, {6, 300, 300}).messages, DefaultRequestBlockCharLimit),
          static_cast<int64_t>(pending), DefaultToolResultSummaryCharThreshold);
      const auto& got = provider->requests[k].messages;
      ASSERT_EQ(got.size(), want.size()) << "call " << call;
      // Compared through the JSON form, which covers the content of each block as well as role,
      // reasoning, source and time.
      for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(ToJson(got[i]), ToJson(want[i])) << "call " << call << " message " << i;
      for (const Message& m : got) {
        if (m.role == "system") continue;
        EXPECT_NE(m.content.at(0).type, "tool_result");
        break;
      }
    }
    // The session changes here without the runtime taking part. From turn 16 on the requests match
    // only if the engine notices this and reads the history again.
    if (turn == 15) {  // the terminal's /compact, between two turns
      ASSERT_FALSE(session->ApplyCompaction(Compact(session->Messages(), {4, 1})));
    }
  }
}

// One turn of 40 rounds, each tool result 64,000 characters (16,000
// estimated tokens; 2.6 MB in all): compaction shortens the running turn
// itself, so every request stays below the smallest context window of the
// catalogue's models (128,000 tokens), keeps the newest round whole and
// sends no tool result without its call.
TEST_F(EngineTest, CompactionKeepsALongTurnOfLargeToolResultsUnderTheWindow) {
  // No compaction settings are given, so the default threshold of 120000 applies. At about 16,000
  // tokens a round, it is passed at the eighth result.
  constexpr int kRounds = 40;
  constexpr int64_t kSmallestWindow = 128000;
  auto provider = std::make_shared<FakeProvider>();
  for (int i = 0; i < kRounds; ++i) provider->replies.push_back(Call("r" + std::to_string(i), "bash"));
  provider->replies.push_back(Text("done"));
  auto tool = std::make_shared<FakeTool>("bash", CapExec);
  for (int i = 0; i < kRounds; ++i) tool->results.push_back(std::string(64000, static_cast<char>('a' + i % 26)));
  EngineOptions opts;
  opts.system_prompt = "You are a careful engineer.";
  auto summary = New(provider, {tool}, NewSess(), opts)->RunTurn(base::Context(), "read every log");
  ASSERT_TRUE(summary.ok()) << summary.error().Message();
  ASSERT_EQ(provider->requests.size(), static_cast<size_t>(kRounds + 1));
  bool compacted = false;
  for (size_t k = 0; k < provider->requests.size(); ++k) {
    SCOPED_TRACE("request " + std::to_string(k));
    const auto& messages = provider->requests[k].messages;
    // The system prompt is sent outside the message list, so it is estimated as one more message
    // and added.
    const int64_t estimate = EstimateSessionTokens(messages) + EstimateSessionTokens({Message::UserText(opts.system_prompt)});
    EXPECT_LT(estimate, kSmallestWindow);
    compacted = compacted || (!messages.empty() && IsContinuationMessage(messages[0]));
    // The newest round is there as it came.
    if (k > 0) {
      ASSERT_FALSE(messages.empty());
      const auto& last = messages.back().content.at(0);
      EXPECT_EQ(last.type, "tool_result");
      EXPECT_EQ(last.tool_use_id, "r" + std::to_string(k - 1));
      // The full length shows that the newest result was neither capped nor shortened to make
      // room; older rounds have to give way.
      EXPECT_EQ(last.content.size(), 64000u);
    }
    // Every tool result answers a call of the message right before it.
    for (size_t i = 0; i < messages.size(); ++i) {
      for (const auto& b : messages[i].content) {
        if (b.type != "tool_result") continue;
        // A result in first place would have no message before it, and the access to messages[i -
        // 1] below needs this check.
        ASSERT_GT(i, 0u);
        bool asked = false;
        for (const auto& prev : messages[i - 1].content) asked = asked || (prev.type == "tool_use" && prev.id == b.tool_use_id);
        EXPECT_TRUE(asked) << b.tool_use_id;
      }
    }
  }
  // Makes sure that the limits above held because of compaction and not because the history stayed
  // small.
  EXPECT_TRUE(compacted);
}

TEST_F(EngineTest, InputErrors) {
  // The input is not empty here, so the missing provider is the only reason to fail. The second
  // check turns this round; its provider has no replies, so reaching a model call would give a
  // different message.
  EXPECT_TRUE(New(nullptr, {}, nullptr, {})->RunTurn(base::Context(), "x").error().Is(kErrNoProvider));
  EXPECT_EQ(New(std::make_shared<FakeProvider>(), {}, nullptr, {})->RunTurn(base::Context(), "").error().Message(),
            "runtime: userInput is empty");
}

}  // namespace
}  // namespace velmar::runtime
