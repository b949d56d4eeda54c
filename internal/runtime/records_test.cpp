/*
 * Pins the exact JSON text of messages, events, summaries and requests, then checks event streams,
 * context values, breakdown folding and message lists. The JSON cases compare whole strings, so a
 * moved key or a default value that starts to appear fails them. The stream cases pass events
 * through a bounded sink, once drained after the producer has returned and once left unread so
 * that the producer blocks. Apart from that producer thread, the tests run on one thread and share
 * no state.
 */
#include "runtime/json_forms.h"
#include "runtime/turn_context.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/context.h"

namespace velmar::runtime {
namespace {

// The cases show where a default is left out and where it is not. An empty message still writes
// "content":[], a tool result drops is_error when it is false, but a ToolCallRecord writes
// "is_error":false.
TEST(ConversationJsonTest, WritersPinKeyOrderAndOmission) {
  Message empty;
  empty.role = "user";

  Message full;
  full.role = "assistant";
  full.content.push_back(ContentBlock::TextBlock("hi"));
  // z before a and the spelling 1.50 are deliberate. A writer that parsed the input and printed it
  // again with sorted keys or plain numbers would give different text.
  full.content.push_back(ContentBlock::ToolUse("t1", "bash", R"({"z":1,"a":[1.50,2]})"));
  full.reasoning = "because";
  full.source = "system_retry";
  full.created_at = 1700000000123;

  StreamEvent start{std::string(kStreamMessageStart)};
  StreamEvent end{std::string(kStreamToolUseEnd)};
  end.id = "t1";
  end.name = "bash";
  // An event's input goes out as a nested JSON object, while the input of a ToolCallRecord goes
  // out as a quoted string.
  end.input = R"({"cmd":"ls"})";
  StreamEvent result{std::string(kStreamToolResult)};
  result.id = "t1";
  result.text = "out";
  result.is_error = true;

  struct Case {
    std::string got, want;
  } cases[] = {
      {ToJson(empty), R"({"role":"user","content":[]})"},
      {ToJson(full),
       R"({"role":"assistant","content":[{"type":"text","text":"hi"},{"type":"tool_use","id":"t1","name":"bash",)"
       R"("input":{"z":1,"a":[1.50,2]}}],"reasoning":"because","source":"system_retry","created_at":1700000000123})"},
      {ToJson(ContentBlock::ToolResult("t1", "ok", false)), R"({"type":"tool_result","tool_use_id":"t1","content":"ok"})"},
      {ToJson(ContentBlock::ToolResult("t1", "bad", true)),
       R"({"type":"tool_result","tool_use_id":"t1","content":"bad","is_error":true})"},
      {ToJson(ToolCallRecord{"bash", "{}", "ok", false}), R"({"name":"bash","input":"{}","output":"ok","is_error":false})"},
      {ToJson(start), R"({"type":"message.start"})"},
      {ToJson(end), R"({"type":"tool_use.end","id":"t1","name":"bash","input":{"cmd":"ls"}})"},
      {ToJson(result), R"({"type":"tool_result","text":"out","id":"t1","is_error":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// The top-level keys are the capitalised field names, unlike the lower-case keys nested below
// them. The empty ToolCalls list is written as [], and the breakdown shows just the two fields
// that were set.
TEST(ConversationJsonTest, TurnSummaryKeepsFieldNamesAsKeys) {
  TurnSummary t;
  t.assistant_messages.push_back(Message{"assistant", {ContentBlock::TextBlock("done")}});
  t.all_messages = t.assistant_messages;
  t.iterations = 1;
  t.stop_reason = "end_turn";
  t.usage = {10, 2};
  t.context_breakdown.provider = "native";
  t.context_breakdown.request_count = 1;
  EXPECT_EQ(ToJson(t),
            R"({"AssistantMessages":[{"role":"assistant","content":[{"type":"text","text":"done"}]}],)"
            R"("AllMessages":[{"role":"assistant","content":[{"type":"text","text":"done"}]}],"ToolCalls":[],)"
            R"("Iterations":1,"StopReason":"end_turn","Usage":{"input_tokens":10,"output_tokens":2},)"
            R"("ContextBreakdown":{"provider":"native","request_count":1}})");
}

TEST(ConversationJsonTest, MessageRoundTripKeepsRawInputBytes) {
  // Key order, number spelling and escapes of the raw input survive; white
  // space around it is dropped; unknown keys are ignored; null content is none.
  auto m = ParseMessage(
      R"({"role":"assistant","extra":1,"content":[{"type":"tool_use","id":"t","name":"n","input": {"b":1e2, "a":"\u00e9"}}],"created_at":5})");
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->content.at(0).input, R"({"b":1e2,"a":"\u00e9"})");
  EXPECT_EQ(ToJson(*m),
            R"({"role":"assistant","content":[{"type":"tool_use","id":"t","name":"n","input":{"b":1e2,"a":"\u00e9"}}],"created_at":5})");
  // Written text must be a fixed point: parsing it and writing it again gives the same bytes.
  auto again = ParseMessage(ToJson(*m));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(ToJson(*again), ToJson(*m));

  auto none = ParseMessage(R"({"role":"user","content":null})");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->content.empty());
  EXPECT_EQ(ToJson(*none), R"({"role":"user","content":[]})");

  // Null content is accepted as empty, but a plain string is an error, and one malformed tool
  // input fails the whole message.
  EXPECT_FALSE(ParseMessage(R"({"role":"user","content":"text"})").ok());
  EXPECT_FALSE(ParseMessage(R"({"role":"user","content":[{"type":"tool_use","input":{]}]})").ok());
}

// Stops at the first TryPop that yields nothing, so it sees the full stream only if the producer
// has already finished.
std::vector<StreamEvent> Drain(const Sink& sink) {
  std::vector<StreamEvent> out;
  while (auto e = sink->TryPop()) out.push_back(std::move(*e));
  return out;
}

// No one reads while StreamFromMessages runs, so the default sink has to hold all seven events.
// The message with empty text gives a start and an end with no delta, the tool result block gives
// no event, and the tool input appears on the end event alone.
TEST(StreamTest, StreamFromMessagesReplaysOnlyAssistantMessages) {
  Sink sink = NewSink();
  std::vector<Message> msgs = {
      Message::UserText("ignored"),
      Message{"assistant", {ContentBlock::TextBlock("")}},
      Message{"assistant",
              {ContentBlock::TextBlock("a"), ContentBlock::ToolResult("x", "y", false), ContentBlock::ToolUse("t", "n", "{}")}},
  };
  ASSERT_TRUE(StreamFromMessages(base::Context::Background(), sink, msgs).ok());
  std::vector<std::string> got;
  for (const auto& e : Drain(sink)) got.push_back(ToJson(e));
  std::vector<std::string> want = {
      R"({"type":"message.start"})",
      R"({"type":"message.end"})",
      R"({"type":"message.start"})",
      R"({"type":"text.delta","text":"a"})",
      R"({"type":"tool_use.start","id":"t","name":"n"})",
      R"({"type":"tool_use.end","id":"t","name":"n","input":{}})",
      R"({"type":"message.end"})",
  };
  EXPECT_EQ(got, want);
  // A null sink means nobody is listening, which counts as success and not as an error.
  EXPECT_TRUE(StreamFromMessages(base::Context::Background(), nullptr, msgs).ok());
  EXPECT_TRUE(StreamSend(base::Context::Background(), nullptr, StreamEvent{"text.delta"}).ok());
}

TEST(StreamTest, ProducerIsReleasedWhenConsumerStopsAndContextEnds) {
  Sink sink = NewSink(2);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Error last;
  int sent = 0;
  // The closure holds its own copy of the context, while last and sent are shared by reference and
  // may be read only after the join.
  std::thread producer([&, ctx = ctx] {
    for (int i = 0; i < 10; ++i) {
      last = StreamSend(ctx, sink, StreamEvent{std::string(kStreamTextDelta), "x"});
      if (last) return;
      ++sent;
    }
  });
  // Nobody reads: the producer fills the queue and waits until the turn's
  // context ends.
  while (sink->Size() < 2) std::this_thread::yield();
  // With a capacity of 2, sends 0 and 1 succeed and send 2 finds the queue full. Cancelling makes
  // that send return an error, so the loop ends with sent at 2.
  cancel();
  producer.join();
  EXPECT_EQ(sent, 2);
  EXPECT_EQ(last.Message(), "context canceled");
}

TEST(ContextValuesTest, SettersAndReaders) {
  base::Context bg = base::Context::Background();
  EXPECT_EQ(MCPDepthFromContext(bg), 0);
  // A negative depth reads back as 0.
  EXPECT_EQ(MCPDepthFromContext(WithMCPDepth(bg, -3)), 0);
  EXPECT_EQ(MCPDepthFromContext(WithMCPDepth(bg, 2)), 2);
  base::Context outer = WithSource(bg, "system_push");
  // Setting an empty source leaves the outer one in force.
  EXPECT_EQ(SourceFromContext(WithSource(outer, "")), "system_push");
  EXPECT_EQ(RunIDFromContext(WithRunID(bg, "r1")), "r1");
  EXPECT_EQ(ExpectedIssueFromContext(WithExpectedIssue(outer, "i1")), "i1");
  EXPECT_EQ(SinkFromContext(WithSink(bg, nullptr)), nullptr);
  Sink sink = NewSink(1);
  EXPECT_EQ(SinkFromContext(WithSink(bg, sink)), sink);
}

// Counts add up (1 + 2 = 3), and the section map adds per key (5 + 3 = 8, with "related" entering
// at 2). An empty string in b leaves a's value alone, but an extra entry under the same key is
// replaced by b's.
TEST(ContextBreakdownTest, AddFoldsCountsMapsAndTraces) {
  ContextBreakdown a;
  a.provider = "native";
  a.request_count = 1;
  a.brain_context_bytes = 7;
  a.brain_section_tokens = {{"decisions", 5}};
  a.extra = {{"mode", "a"}};
  a.message_traces.push_back(MessageTraceSummary{"native_chat_request"});
  ContextBreakdown b;
  b.request_count = 2;
  b.brain_context_bytes = 1;
  b.rotation_reason = "stale";
  b.brain_section_tokens = {{"decisions", 3}, {"related", 2}};
  b.extra = {{"mode", "b"}};
  b.message_traces.push_back(MessageTraceSummary{"cli_stdin_request"});
  a.Add(b);
  EXPECT_EQ(a.provider, "native");
  EXPECT_EQ(a.rotation_reason, "stale");
  EXPECT_EQ(a.request_count, 3);
  EXPECT_EQ(a.brain_context_bytes, 8);
  EXPECT_EQ(a.brain_section_tokens, (std::map<std::string, int64_t>{{"decisions", 8}, {"related", 2}}));
  EXPECT_EQ(a.extra.at("mode"), "b");
  ASSERT_EQ(a.message_traces.size(), 2u);
  EXPECT_EQ(a.message_traces[1].kind, "cli_stdin_request");
}

// Copying a list shares its messages, so a change must swap in a new message for that one list
// instead of editing the shared one.
TEST(MessageListTest, CopiesShareMessagesAndChangesReplaceThem) {
  std::vector<Message> plain = {Message::UserText("a"), Message::UserText("b")};
  MessageList list = plain;
  MessageList copy = list;
  EXPECT_EQ(copy.SharedAt(0), list.SharedAt(0));  // shared, not copied
  copy.Set(1, Message::UserText("c"));
  copy.push_back(MessageList::Shared());          // stored as an empty message
  EXPECT_EQ(list[1].content[0].text, "b");        // the other list keeps its message
  EXPECT_EQ(copy[1].content[0].text, "c");
  EXPECT_TRUE(copy.back().content.empty());
  std::vector<Message> back = copy;
  ASSERT_EQ(back.size(), 3u);
  back[0].content[0].text = "changed";  // a converted vector is a deep copy
  EXPECT_EQ(copy[0].content[0].text, "a");
  std::string texts;
  for (auto it = list.rbegin(); it != list.rend(); ++it) texts += it->content[0].text;
  EXPECT_EQ(texts, "ba");
  MessageList part(list.begin() + 1, list.end());
  // An empty model and a zero max_tokens are still written, while the unset system, tools and
  // temperature are left out.
  EXPECT_EQ(ToJson(ChatRequest{.messages = part}), R"({"model":"","messages":[{"role":"user","content":[{"type":"text","text":"b"}]}],"max_tokens":0})");
  part.Truncate(0);
  EXPECT_TRUE(part.empty());
}

}  // namespace
}  // namespace velmar::runtime
