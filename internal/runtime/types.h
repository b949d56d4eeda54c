// The shared words of every component that talks to a language model: the
// conversation records, the provider, tool, runner and hook interfaces, the
// live stream events and the values a turn carries in its context.
//
// Records are plain values (copy freely); a request's messages are a
// MessageList of shared immutable messages, so a request over a long history
// copies no texts. Raw JSON fields (tool inputs, input schemas) hold compact
// valid JSON text, written out verbatim. Interfaces are
// abstract classes shared through std::shared_ptr; implementations say in
// their own headers which methods may be called from several threads.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bounded_queue.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json_text.h"

namespace velmar::runtime {

// ---- Conversation records ------------------------------------------------

inline constexpr std::string_view kRoleUser = "user";
inline constexpr std::string_view kRoleAssistant = "assistant";
inline constexpr std::string_view kRoleSystem = "system";

inline constexpr std::string_view kBlockText = "text";
inline constexpr std::string_view kBlockToolUse = "tool_use";
inline constexpr std::string_view kBlockToolResult = "tool_result";

struct ContentBlock {
  std::string type{};
  std::string text{};       // "text"
  std::string id{};         // "tool_use": the call id
  std::string name{};       // "tool_use": the tool name
  std::string input{};      // "tool_use": raw JSON object, kept byte for byte
  std::string tool_use_id{};  // "tool_result": the answered call id
  std::string content{};    // "tool_result": the result text
  bool is_error = false;     // "tool_result"

  static ContentBlock TextBlock(std::string text);
  static ContentBlock ToolUse(std::string id, std::string name, std::string input);
  static ContentBlock ToolResult(std::string tool_use_id, std::string content, bool is_error);
};

struct Message {
  std::string role{};
  std::vector<ContentBlock> content{};
  std::string reasoning{};
  std::string source{};
  int64_t created_at = 0;  // Unix milliseconds; 0 = not stamped yet

  static Message UserText(std::string text);
};

// A list of messages whose elements are immutable and shared: copying the
// list, or putting one of its messages into another list, copies a pointer,
// never texts. A holder of a message's pointer may therefore rely on the
// message never changing (the egress guard keeps what it found per message).
// Elements are read through const references only; to change one, put a new
// message in its place (Set). A plain std::vector<Message> converts either
// way (the conversion to a vector copies every message).
// Thread-safety: const methods may be called from many threads; anything
// else needs external synchronisation. Shared messages may be read from any
// thread.
class MessageList {
 public:
  using Shared = std::shared_ptr<const Message>;
  using value_type = Message;
  using size_type = size_t;
  using difference_type = std::ptrdiff_t;
  using reference = const Message&;
  using const_reference = const Message&;

  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using iterator_concept = std::random_access_iterator_tag;
    using value_type = Message;
    using difference_type = std::ptrdiff_t;
    using pointer = const Message*;
    using reference = const Message&;

    const_iterator() = default;
    explicit const_iterator(std::vector<Shared>::const_iterator at) : at_(at) {}
    reference operator*() const { return **at_; }
    pointer operator->() const { return at_->get(); }
    reference operator[](difference_type n) const { return *at_[n]; }
    const_iterator& operator++() { ++at_; return *this; }
    const_iterator operator++(int) { auto old = *this; ++at_; return old; }
    const_iterator& operator--() { --at_; return *this; }
    const_iterator operator--(int) { auto old = *this; --at_; return old; }
    const_iterator& operator+=(difference_type n) { at_ += n; return *this; }
    const_iterator& operator-=(difference_type n) { at_ -= n; return *this; }
    friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
    friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
    friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) { return a.at_ - b.at_; }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.at_ == b.at_; }
    friend auto operator<=>(const const_iterator& a, const const_iterator& b) { return a.at_ <=> b.at_; }

   private:
    std::vector<Shared>::const_iterator at_{};
  };
  using iterator = const_iterator;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;
  using reverse_iterator = const_reverse_iterator;

  MessageList() = default;
  MessageList(std::vector<Message> messages);  // NOLINT(google-explicit-constructor): plain lists convert
  MessageList(std::initializer_list<Message> messages);
  template <std::input_iterator It>
  MessageList(It first, It last) {
    for (; first != last; ++first) push_back(Message(*first));
  }
  operator std::vector<Message>() const { return ToVector(); }  // NOLINT(google-explicit-constructor)
  std::vector<Message> ToVector() const;

  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const Message& operator[](size_t i) const { return *items_[i]; }
  const Message& at(size_t i) const { return *items_.at(i); }
  const Message& front() const { return *items_.front(); }
  const Message& back() const { return *items_.back(); }
  const_iterator begin() const { return const_iterator(items_.begin()); }
  const_iterator end() const { return const_iterator(items_.end()); }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }
  const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }

  // The shared message at i (never null).
  const Shared& SharedAt(size_t i) const { return items_[i]; }

  void reserve(size_t n) { items_.reserve(n); }
  void clear() { items_.clear(); }
  void pop_back() { items_.pop_back(); }
  // Keeps the first n messages (n not above size()).
  void Truncate(size_t n) { items_.resize(n < items_.size() ? n : items_.size()); }
  void push_back(Message m) { items_.push_back(std::make_shared<const Message>(std::move(m))); }
  // A null pointer is stored as an empty message.
  void push_back(Shared m) { items_.push_back(m ? std::move(m) : std::make_shared<const Message>()); }
  template <typename... Args>
  const Message& emplace_back(Args&&... args) {
    items_.push_back(std::make_shared<const Message>(std::forward<Args>(args)...));
    return *items_.back();
  }
  void Set(size_t i, Message m) { items_[i] = std::make_shared<const Message>(std::move(m)); }
  void Set(size_t i, Shared m) { items_[i] = m ? std::move(m) : std::make_shared<const Message>(); }

 private:
  std::vector<Shared> items_;
};

struct Usage {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
};

struct ToolSpec {
  std::string name{};
  std::string description{};
  std::string input_schema{};  // raw JSON schema object, kept byte for byte
};

// ---- Live stream ----------------------------------------------------------

inline constexpr std::string_view kStreamMessageStart = "message.start";
inline constexpr std::string_view kStreamTextDelta = "text.delta";
inline constexpr std::string_view kStreamThinkingDelta = "thinking.delta";
inline constexpr std::string_view kStreamToolUseStart = "tool_use.start";
inline constexpr std::string_view kStreamToolUseDelta = "tool_use.delta";
inline constexpr std::string_view kStreamToolUseEnd = "tool_use.end";
inline constexpr std::string_view kStreamToolResult = "tool_result";
inline constexpr std::string_view kStreamMessageEnd = "message.end";

struct StreamEvent {
  std::string type{};
  std::string text{};
  std::string id{};
  std::string name{};
  std::string input{};  // raw JSON
  bool is_error = false;
};

// The sending end of a bounded FIFO of stream events. A push waits while the
// queue is full (or until the pushing turn's context ends), so its creator
// drains it for the whole turn and closes it after the turn returned.
using StreamQueue = base::BoundedQueue<StreamEvent>;
using Sink = std::shared_ptr<StreamQueue>;
inline constexpr size_t kDefaultSinkCapacity = 256;
inline Sink NewSink(size_t capacity = kDefaultSinkCapacity) { return std::make_shared<StreamQueue>(capacity); }

// Pushes when a sink is present; waits for room or for ctx's end (then the
// event is dropped and the context's error returned).
base::Error StreamSend(const base::Context& ctx, const Sink& sink, StreamEvent event);
// Replays finished assistant messages as live events (for producers that
// cannot stream). Without a sink it does nothing.
base::Error StreamFromMessages(const base::Context& ctx, const Sink& sink, const std::vector<Message>& messages);

// ---- Requests and responses ------------------------------------------------

struct ChatRequest {
  std::string model{};
  std::string system{};
  MessageList messages{};
  std::vector<ToolSpec> tools{};
  int64_t max_tokens = 0;
  double temperature = 0;
  Sink stream_sink{};  // never serialised
  // Set by a caller that records what it sent (message traces). A wrapper
  // that rewrites the request on its way out (the egress guard masking
  // secrets) calls it with the request as it leaves and with the rewrite it
  // applies to one text (for texts the record holds apart, such as the
  // knowledge context inside System), and does not pass it on. Never
  // serialised; may be empty.
  std::function<void(const ChatRequest& sent, const std::function<std::string(std::string_view)>& rewrite)>
      on_rewritten{};
};

struct ChatResponse {
  std::string id{};
  std::string model{};
  std::vector<ContentBlock> content{};
  std::string stop_reason{};
  runtime::Usage usage{};
  std::string reasoning{};
};

// ---- Turn records -------------------------------------------------------------

struct ToolCallRecord {
  std::string tool_name{};
  std::string input{};   // the call's JSON input as text
  std::string output{};
  bool is_error = false;  // always written
};

struct MessageTraceConfig {
  bool enabled = false;
  bool store_raw = false;
  int64_t preview_chars = 0;
};

struct MessageTraceSegment {
  std::string layer{};
  std::string role{};
  std::string type{};
  int64_t tokens = 0;
  int64_t bytes = 0;
  std::string preview{};
  std::string raw{};
};

struct MessageTraceSummary {
  std::string kind{};
  std::string provider{};
  std::string model{};
  int64_t preview_chars = 0;
  bool raw_stored = false;
  std::string raw{};
  std::vector<MessageTraceSegment> segments{};
};

struct ContextBreakdown {
  std::string provider{};
  int64_t request_count = 0;
  int64_t system_prompt_tokens = 0;
  int64_t brain_context_tokens = 0;
  int64_t history_tokens = 0;
  int64_t tool_result_tokens = 0;
  int64_t current_input_tokens = 0;
  int64_t request_total_tokens = 0;
  int64_t provider_input_tokens = 0;
  int64_t provider_output_tokens = 0;
  int64_t stdin_bytes = 0;
  int64_t handoff_bytes = 0;
  int64_t brain_context_bytes = 0;
  std::map<std::string, int64_t> brain_section_tokens{};
  std::string rotation_reason{};
  std::map<std::string, std::string> extra{};
  std::vector<MessageTraceSummary> message_traces{};

  // Folds another breakdown into this one.
  void Add(const ContextBreakdown& other);
};

struct TurnSummary {
  std::vector<Message> assistant_messages{};
  std::vector<Message> all_messages{};
  std::vector<ToolCallRecord> tool_calls{};
  int64_t iterations = 0;
  std::string stop_reason{};
  runtime::Usage usage{};
  runtime::ContextBreakdown context_breakdown{};
};

// ---- Interfaces -------------------------------------------------------------

// What a tool does, for the permission policy.
enum Capability : int { CapRead = 0, CapWrite = 1, CapExec = 2 };
// What an agent may do.
enum PermissionMode : int { ModeReadOnly = 0, ModeWorkspaceWrite = 1, ModeDangerFullAccess = 2 };

class Provider {
 public:
  virtual ~Provider() = default;
  // Pushes live events into req.stream_sink while streaming. An error means no
  // usable response.
  virtual base::Result<ChatResponse> Chat(const base::Context& ctx, const ChatRequest& req) = 0;
  virtual std::string Name() const = 0;
};

class Tool {
 public:
  virtual ~Tool() = default;
  // input is the call's raw JSON. A failing tool may return a partial text
  // together with its error.
  virtual base::Result<std::string> Execute(const base::Context& ctx, const std::string& input) = 0;
  // The name in the returned ToolSpec is the tool's identity and never changes.
  virtual ToolSpec Spec() const = 0;
  // What the tool does, for the permission policy. Every tool answers (MCP
  // tools: exec); nothing leaves it to the policy's table by name.
  virtual std::optional<runtime::Capability> Capability() const = 0;
};

class Session;  // session files (session.h)

class Runner {
 public:
  virtual ~Runner() = default;
  // A summary may come back together with an error.
  virtual base::Result<TurnSummary> RunTurn(const base::Context& ctx, const std::string& input) = 0;
  // The runner's session file, or none.
  virtual std::shared_ptr<runtime::Session> Session() { return nullptr; }
  // The conversation the runner holds in memory, if it keeps one.
  virtual std::vector<Message> Messages() { return {}; }
  // The id of the runner's session, or "" without one.
  virtual std::string SessionID() { return ""; }
};

struct PreHookResult {
  std::string input{};  // the input to use
  bool allowed = true;
  std::string reason{};  // why not, when refused
  base::Error error{};
};
struct PostHookResult {
  std::string output{};
  bool is_error = false;
  base::Error error{};
};

// The tool hooks as the turn engine sees them.
class HookRunner {
 public:
  virtual ~HookRunner() = default;
  virtual PostHookResult RunPost(const base::Context& ctx, const std::string& tool_name, const std::string& input,
                                 const std::string& output, bool is_error) = 0;
  virtual PreHookResult RunPre(const base::Context& ctx, const std::string& tool_name, const std::string& input) = 0;
};

// ---- Context values ------------------------------------------------------------

base::Context WithSink(const base::Context& ctx, Sink sink);  // sets only a present sink
Sink SinkFromContext(const base::Context& ctx);
base::Context WithSource(const base::Context& ctx, const std::string& source);  // empty leaves ctx unchanged
std::string SourceFromContext(const base::Context& ctx);
base::Context WithRunID(const base::Context& ctx, const std::string& run_id);
std::string RunIDFromContext(const base::Context& ctx);
base::Context WithExpectedIssue(const base::Context& ctx, const std::string& issue_id);
std::string ExpectedIssueFromContext(const base::Context& ctx);
base::Context WithMCPDepth(const base::Context& ctx, int64_t depth);  // negative stored as 0
int64_t MCPDepthFromContext(const base::Context& ctx);
base::Context WithMessageTraceConfig(const base::Context& ctx, MessageTraceConfig config);
// The normalised configuration in ctx, or the disabled one.
MessageTraceConfig MessageTraceConfigFromContext(const base::Context& ctx);
MessageTraceConfig NormalizeMessageTraceConfig(MessageTraceConfig config);
inline constexpr int64_t kDefaultMessageTracePreviewChars = 800;
inline constexpr int64_t kMaxMessageTracePreviewChars = 6000;

// ---- JSON forms ------------------------------------------------------------------
// Writers follow the key order and omission rules of the records; readers
// ignore unknown keys and read a null or missing content as no blocks.

void WriteJson(base::JsonWriter& w, const ContentBlock& b);
void WriteJson(base::JsonWriter& w, const Message& m);
void WriteJson(base::JsonWriter& w, const Usage& u);
void WriteJson(base::JsonWriter& w, const ToolSpec& t);
void WriteJson(base::JsonWriter& w, const StreamEvent& e);
void WriteJson(base::JsonWriter& w, const ChatResponse& r);
void WriteJson(base::JsonWriter& w, const ToolCallRecord& t);
void WriteJson(base::JsonWriter& w, const MessageTraceSegment& s);
void WriteJson(base::JsonWriter& w, const MessageTraceSummary& s);
void WriteJson(base::JsonWriter& w, const ContextBreakdown& c);
void WriteJson(base::JsonWriter& w, const TurnSummary& t);
void WriteJson(base::JsonWriter& w, const ChatRequest& r);  // the raw request of a trace

template <typename T>
std::string ToJson(const T& value) {
  base::JsonWriter w;
  WriteJson(w, value);
  return w.Take();
}

// Readers take the JSON text itself so raw inputs keep their bytes.
base::Result<ContentBlock> ParseContentBlock(std::string_view text);
base::Result<Message> ParseMessage(std::string_view text);
base::Result<ChatResponse> ParseChatResponse(std::string_view text);

}  // namespace velmar::runtime
