// The values a turn carries in its context: the live sink, the source, the
// run and expected issue, the MCP call depth and the message-trace settings.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/context.h"
#include "runtime/stream.h"
#include "runtime/turn.h"

namespace velmar::runtime {

base::Context WithSink(const base::Context& ctx, Sink sink);  // sets only a present sink
Sink SinkFromContext(const base::Context& ctx);
// A forwarder of the sink's events (to the event bus) registers how to flush
// it: the named agent's worker calls that once the turn has returned and
// before it publishes turn.completed, so no live event of the turn follows
// its end. A turn dispatched from inside this one inherits the context; its
// own worker (another agent) leaves the flush alone.
base::Context WithStreamFlush(const base::Context& ctx, const std::string& agent_id, std::function<void()> flush);
void FlushStreamFor(const base::Context& ctx, const std::string& agent_id);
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

}  // namespace velmar::runtime
