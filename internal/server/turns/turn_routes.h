// The turn routes and event streams: POST /v1/turn (one turn of the
// daemon's default tenant, answered as JSON or as a server-sent event
// stream), GET /v1/events (the bus as server-sent events, optionally one
// agent's), and the turn stream that the agent turn route shares.
//
// A turn stream has two threads: the turn task runs the turn and closes the
// turn's sink after placing its result; the handler's thread alone writes
// the reply, so the final frame always follows every stream event. A client
// that leaves ends the request context, from which the turn's context
// derives: the turn is cancelled and pushes into its sink return at once.
// An event stream has no thread: its handler runs on the I/O thread and
// returns at once; its subscription, fed by the bus's fan-out thread, wakes
// the connection, which pulls one event at a time (each event is encoded
// once for all streams).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "httpserver/request.h"
#include "httpserver/response.h"
#include "runtime/turn.h"
#include "server/core/route_table.h"
#include "server/turns/turn_services.h"

namespace velmar::server::turns {

// Body of both turn routes.
struct TurnRequest {
  std::string input;
  std::string client_id;
};

// Only the first MiB of a turn body is read.
inline constexpr size_t kTurnBodyReadLimit = 1 << 20;
inline constexpr int kEventStreamBuffer = 128;

// One JSON object with only "input" and "client_id" (texts or null), read
// from the first MiB of the body; what follows a complete value is ignored.
// Errors are the decoder's message ("EOF" for an empty body).
base::Result<TurnRequest> DecodeTurnRequest(const httpserver::Request& req);
// The Accept header contains "text/event-stream".
bool WantsEventStream(const httpserver::Request& req);
// The context with the settings' message-trace configuration when the
// settings file loads and enables tracing; otherwise ctx unchanged.
base::Context WithMessageTraceSettings(const base::Context& ctx, const std::string& settings_path);

// "event: <name>\ndata: <data>\n\n".
std::string SSEFrame(std::string_view name, std::string_view data);
// The four headers of every event stream.
void SetEventStreamHeaders(httpserver::ResponseWriter& rw);
// {"tenant_id": ..., "summary": <TurnSummary>}.
std::string TurnResponseJson(const std::string& tenant_id, const runtime::TurnSummary& summary);

// A client that is connected but takes no frame for this long counts as
// gone: its turn is cancelled, so it cannot hold the agent's worker.
inline constexpr std::chrono::seconds kStalledTurnStreamLimit{30};

// What an agent turn adds to the shared turn stream.
struct TurnStreamHooks {
  std::chrono::milliseconds stall_limit = kStalledTurnStreamLimit;
  // On the turn task once the turn returned, before its sink closes.
  std::function<void(const base::Result<runtime::TurnSummary>&)> after_turn;
  // On the turn task after the sink closed.
  std::function<void()> after_close;
  // On the handler's thread before the final frame.
  std::function<void(const base::Error&)> on_error;
  std::function<void(const runtime::TurnSummary&)> on_success;
  // On the handler's thread for a failed turn: the data of a "turn.queued"
  // frame that replaces "turn.error" when the turn was put back in the
  // queue (none: the error frame).
  std::function<std::optional<std::string>(const base::Error&)> put_back_frame;
};

// Streams one turn of tenant_id: headers, one frame per stream event, then
// exactly one "turn.summary" or "turn.error" frame (none when the client
// left). turn_ctx must derive from the request's context.
void StreamTurnAsSSE(httpserver::ResponseWriter& rw, const httpserver::Request& req, const TurnServices& deps,
                     const std::string& tenant_id, const std::string& input, const base::Context& turn_ctx,
                     const TurnStreamHooks& hooks = {});

httpserver::Handler HandleTurn(TurnServices& deps);
httpserver::Handler HandleEvents(TurnServices& deps);

// POST /v1/turn and GET /v1/events.
std::span<const RouteRow<TurnServices>> TurnRoutes();

}  // namespace velmar::server::turns
