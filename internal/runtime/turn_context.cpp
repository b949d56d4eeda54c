/*
 * Stores per-turn settings in a base::Context and reads them back. Each With function returns a
 * context for the caller to pass on, and the matching reader looks the value up under the same
 * file-local key, with an empty, zero or disabled default when it is absent. FlushStreamFor runs
 * the stored callback instead of returning it.
 */
#include "runtime/turn_context.h"

namespace velmar::runtime {

namespace {
const base::ContextKey<Sink> kSinkKey{"runtime.sink"};
struct StreamFlushValue {
  std::string agent_id;
  std::function<void()> flush;
};
const base::ContextKey<StreamFlushValue> kStreamFlushKey{"runtime.stream_flush"};
const base::ContextKey<std::string> kSourceKey{"runtime.source"};
const base::ContextKey<std::string> kRunIDKey{"runtime.run_id"};
const base::ContextKey<std::string> kExpectedIssueKey{"runtime.expected_issue"};
const base::ContextKey<int64_t> kMCPDepthKey{"runtime.mcp_depth"};
const base::ContextKey<MessageTraceConfig> kTraceKey{"runtime.message_trace"};

// An empty v cannot clear a value: the context comes back with whatever it already held under key.
base::Context WithText(const base::Context& ctx, const base::ContextKey<std::string>& key, const std::string& v) {
  return v.empty() ? ctx : base::WithValue(ctx, key, v);
}
}  // namespace

base::Context WithSink(const base::Context& ctx, Sink sink) {
  return sink ? base::WithValue(ctx, kSinkKey, std::move(sink)) : ctx;
}
Sink SinkFromContext(const base::Context& ctx) { return ctx.ValueOr(kSinkKey, Sink()); }
base::Context WithStreamFlush(const base::Context& ctx, const std::string& agent_id, std::function<void()> flush) {
  if (!flush) return ctx;
  return base::WithValue(ctx, kStreamFlushKey, StreamFlushValue{agent_id, std::move(flush)});
}
void FlushStreamFor(const base::Context& ctx, const std::string& agent_id) {
  const StreamFlushValue* v = ctx.Value(kStreamFlushKey);
  if (v && v->agent_id == agent_id && v->flush) v->flush();
}
base::Context WithSource(const base::Context& ctx, const std::string& s) { return WithText(ctx, kSourceKey, s); }
std::string SourceFromContext(const base::Context& ctx) { return ctx.ValueOr(kSourceKey, std::string()); }
base::Context WithRunID(const base::Context& ctx, const std::string& s) { return WithText(ctx, kRunIDKey, s); }
std::string RunIDFromContext(const base::Context& ctx) { return ctx.ValueOr(kRunIDKey, std::string()); }
base::Context WithExpectedIssue(const base::Context& ctx, const std::string& s) {
  return WithText(ctx, kExpectedIssueKey, s);
}
std::string ExpectedIssueFromContext(const base::Context& ctx) {
  return ctx.ValueOr(kExpectedIssueKey, std::string());
}
base::Context WithMCPDepth(const base::Context& ctx, int64_t depth) {
  // Zero is stored too, so unlike the text values a depth can be set back to 0 over an earlier
  // one.
  return base::WithValue(ctx, kMCPDepthKey, depth < 0 ? int64_t(0) : depth);
}
int64_t MCPDepthFromContext(const base::Context& ctx) { return ctx.ValueOr(kMCPDepthKey, int64_t(0)); }

MessageTraceConfig NormalizeMessageTraceConfig(MessageTraceConfig c) {
  // A disabled configuration drops its other fields, so store_raw does not survive without
  // enabled.
  if (!c.enabled) return MessageTraceConfig{};
  // With 0 or less the default of 800 applies, 9000 is cut to 6000, and 50 stays 50.
  if (c.preview_chars <= 0) c.preview_chars = kDefaultMessageTracePreviewChars;
  if (c.preview_chars > kMaxMessageTracePreviewChars) c.preview_chars = kMaxMessageTracePreviewChars;
  return c;
}
base::Context WithMessageTraceConfig(const base::Context& ctx, MessageTraceConfig config) {
  // Stored as given; the limits are applied on reading, so readers get a bounded preview_chars
  // whatever was set.
  return base::WithValue(ctx, kTraceKey, config);
}
MessageTraceConfig MessageTraceConfigFromContext(const base::Context& ctx) {
  const MessageTraceConfig* c = ctx.Value(kTraceKey);
  return c ? NormalizeMessageTraceConfig(*c) : MessageTraceConfig{};
}

}  // namespace velmar::runtime
