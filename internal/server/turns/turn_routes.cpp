/*
 * Answers two HTTP routes, one that runs an agent turn and one that follows events from the bus. A
 * turn request is decoded strictly, then run by the supervisor, and the answer is either one JSON
 * object or an event stream. For a streamed turn a worker thread pushes events into a sink and
 * leaves its result in a one-place slot, while the request thread turns the events into frames and
 * joins the worker before it returns. The event route starts no thread: it ties a bus subscription
 * to the response stream, and each wake lets the connection pull frames until nothing is buffered.
 */
#include "server/turns/turn_routes.h"

#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/bounded_queue.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "base/utf8.h"
#include "events/event.h"
#include "events/event_bus.h"
#include "runtime/json_forms.h"
#include "runtime/stream.h"
#include "runtime/turn_context.h"
#include "server/core/http_replies.h"
#include "server/core/route_policy.h"
#include "settings/settings.h"

namespace velmar::server::turns {

namespace {

// 2 << 20 is 2 * 1048576 = 2097152 bytes. DecodeTurnRequest parses only the first
// kTurnBodyReadLimit bytes of what this cap lets in.
constexpr size_t kTurnRouteBodyCap = 2 << 20;  // more than is read: a long tail after the value is ignored
constexpr size_t kTurnStreamFrames = 64;

bool TurnBodyIsBlank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

base::Error TurnFieldTypeError(const base::Json& v, std::string_view field) {
  return base::Error::New("json: cannot unmarshal " + std::string(v.type_name()) + " into field " + std::string(field) +
                          " of type string");
}

// One value from the start of text; trailing bytes are not looked at.
base::Result<base::Json> ParseFirstJsonValue(std::string_view text) {
  // Nesting is checked before the parser builds anything, so input that is too deep gets its own
  // error and not a syntax error.
  if (base::JsonTooDeep(text)) return base::JsonTooDeepError();
  base::Json out;
  nlohmann::detail::json_sax_dom_parser<base::Json> sax(out, /*allow_exceptions=*/false);
  bool ok = false;
  try {
    // With strict off the parser stops after the first value: {"input":"a"} xyz decodes as
    // {"input":"a"}.
    ok = base::Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json,
                               /*strict=*/false);
  } catch (...) {
    ok = false;
  }
  if (ok && !sax.is_errored()) return out;
  // A failed parse may still yield no syntax error here; that case counts as input that ended
  // early. Both ways of ending early are reported as "unexpected EOF", while a blank body never
  // gets this far and is reported as "EOF".
  base::Error err = base::JsonSyntaxError(text);
  if (!err) err = base::Error::New("unexpected end of JSON input");
  if (err.Message() == "unexpected end of JSON input") return base::Error::New("unexpected EOF");
  return err;
}

// An object whose closing brace lies beyond the limit fails to parse after the cut, so a shortened
// input is never run as a turn.
std::string AtMostOneMiB(const std::string& body) {
  return body.size() > kTurnBodyReadLimit ? body.substr(0, kTurnBodyReadLimit) : body;
}

}  // namespace

base::Result<TurnRequest> DecodeTurnRequest(const httpserver::Request& req) {
  if (req.BodyTooLarge()) return base::Error::New("http: request body too large");
  const std::string text = AtMostOneMiB(req.Body());
  if (TurnBodyIsBlank(text)) return base::Error::New("EOF");
  std::string scratch;
  // The returned view may point into text or into scratch, so both must outlive the parse.
  std::string_view clean = base::SubstituteInvalidText(text, scratch);
  base::Json j = VELMAR_TRY(ParseFirstJsonValue(clean));
  TurnRequest out;
  // A literal null decodes to an empty request; HandleTurn then refuses it because its input is
  // empty.
  if (j.is_null()) return out;
  if (!j.is_object())
    return base::Error::New("json: cannot unmarshal " + std::string(j.type_name()) + " into an object");
  for (auto it = j.begin(); it != j.end(); ++it) {
    std::string* field = nullptr;
    if (it.key() == "input") {
      field = &out.input;
    } else if (it.key() == "client_id") {
      field = &out.client_id;
    } else {
      // An unknown key is refused before its value is looked at, so even {"x":null} is an error.
      return base::Error::New("json: unknown field " + base::Quote(it.key()));
    }
    // A null value leaves the field empty, as if the key were absent.
    if (it->is_null()) continue;
    if (!it->is_string()) return TurnFieldTypeError(*it, it.key());
    *field = it->get<std::string>();
  }
  return out;
}

// A plain, case-sensitive substring test: "application/json, text/event-stream;q=0.1" also selects
// the stream, as order and quality values are not weighed.
bool WantsEventStream(const httpserver::Request& req) {
  return req.Header().Get("Accept").find("text/event-stream") != std::string_view::npos;
}

// Settings are loaded again for each turn, so a change applies from the next one. If loading fails
// or tracing is off the context comes back unchanged, and the turn goes on without this trace
// configuration.
base::Context WithMessageTraceSettings(const base::Context& ctx, const std::string& settings_path) {
  if (settings_path.empty()) return ctx;
  base::Result<settings::Settings> s = settings::Load(settings_path);
  if (!s.ok() || !s->message_trace_enabled) return ctx;
  runtime::MessageTraceConfig cfg;
  cfg.enabled = true;
  cfg.store_raw = s->message_trace_store_raw;
  cfg.preview_chars = s->message_trace_preview_chars;
  return runtime::WithMessageTraceConfig(ctx, cfg);
}

std::string SSEFrame(std::string_view name, std::string_view data) {
  std::string out;
  // The 16 extra bytes are the fixed parts: 7 for "event: ", 7 for the newline and "data: ", and 2
  // for the closing blank line. Only one data line is written, so data must hold no raw newline.
  out.reserve(name.size() + data.size() + 16);
  out += "event: ";
  out += name;
  out += "\ndata: ";
  out += data;
  out += "\n\n";
  return out;
}

void SetEventStreamHeaders(httpserver::ResponseWriter& rw) {
  rw.Header().Set("Content-Type", "text/event-stream");
  rw.Header().Set("Cache-Control", "no-cache");
  rw.Header().Set("Connection", "keep-alive");
  // Asks a proxy such as nginx not to buffer, which would hold events back from the client.
  rw.Header().Set("X-Accel-Buffering", "no");
}

// Used for the plain answer and for the turn.summary frame, so both kinds of client get the same
// object.
std::string TurnResponseJson(const std::string& tenant_id, const runtime::TurnSummary& summary) {
  base::JsonWriter w;
  w.BeginObject().Key("tenant_id").String(tenant_id).Key("summary");
  runtime::WriteJson(w, summary);
  w.EndObject();
  return w.Take();
}

// Status 200 goes out before the turn starts, so a failed turn can only be reported as a frame.
// Unless the client leaves first, the last frame is one of turn.queued, turn.error or
// turn.summary.
void StreamTurnAsSSE(httpserver::ResponseWriter& rw, const httpserver::Request& req, const TurnServices& deps,
                     const std::string& tenant_id, const std::string& input, const base::Context& turn_ctx,
                     const TurnStreamHooks& hooks) {
  SetEventStreamHeaders(rw);
  rw.WriteHeader(200);
  std::shared_ptr<httpserver::Stream> stream = rw.StartStream(kTurnStreamFrames);
  const base::Context& client = req.Context();

  runtime::Sink sink = runtime::NewSink(runtime::kDefaultSinkCapacity);
  // One place is enough: the worker pushes exactly one result, so TryPush never meets a full slot.
  auto slot = std::make_shared<base::BoundedQueue<base::Result<runtime::TurnSummary>>>(1);
  base::CancellableContext turn = base::WithCancel(turn_ctx);
  base::Context ctx = runtime::WithSink(turn.ctx, sink);
  std::shared_ptr<runtime::Supervisor> sup = deps.sup;
  // hooks is captured by reference; that holds only because both ways out of this function join
  // the thread first.
  std::thread turn_task([sup, ctx, tenant_id, input, sink, slot, &hooks] {
    base::Result<runtime::TurnSummary> result = sup ? sup->RunTurn(ctx, tenant_id, input)
                                                    : base::Result<runtime::TurnSummary>(base::Error::Of(
                                                          runtime::kErrSupervisorClosed, "runtime: supervisor closed"));
    // The order matters: after_turn reads the result before it is moved away, and the slot is
    // filled before the sink closes, since closing is what ends the reader's loop.
    if (hooks.after_turn) hooks.after_turn(result);
    (void)slot->TryPush(std::move(result));
    sink->Close();
    if (hooks.after_close) hooks.after_close();
  });

  bool client_left = false;
  for (;;) {
    base::Result<runtime::StreamEvent> ev = sink->Pop(client);
    if (!ev.ok()) {
      // Pop fails either because the worker closed the sink, meaning the turn is over, or because
      // the client's context ended.
      client_left = !ev.error().Is(base::kErrClosed);
      break;
    }
    std::string data;
    try {
      data = runtime::ToJson(*ev);
    } catch (...) {
      continue;  // an event that does not encode is skipped
    }
    std::string frame = SSEFrame(ev->type, data);
    if (stream->TrySend(frame)) continue;
    // Full: the client gets a while to take frames again.
    base::CancellableContext patience = base::WithTimeout(client, hooks.stall_limit);
    // Send returns an error when the frame was not taken within stall_limit, and such a client is
    // treated as gone.
    if (stream->Send(patience.ctx, std::move(frame))) {
      client_left = true;
      break;
    }
  }
  if (client_left) {
    // Cancel comes first so the turn can end. The drain uses a background context because the
    // client's may already have ended, which would stop it before the worker closes the sink. On
    // this path neither on_success nor on_error is called.
    turn.cancel();
    // The turn is cancelled with the request; whatever it still pushes is
    // taken off here so no worker waits on a full sink.
    while (sink->Pop(base::Context::Background()).ok()) {}
    turn_task.join();
    stream->Close();
    return;
  }
  turn_task.join();
  // The worker has been joined, so the result is already in the slot and this does not wait.
  base::Result<base::Result<runtime::TurnSummary>> taken = slot->Pop(base::Context::Background());
  base::Result<runtime::TurnSummary> result =
      taken.ok() ? std::move(*taken) : base::Result<runtime::TurnSummary>(taken.error());
  std::optional<std::string> put_back;
  // The hook decides whether an error means the turn was put back in the queue; if it returns a
  // payload, the client sees turn.queued in place of turn.error.
  if (!result.ok() && hooks.put_back_frame) put_back = hooks.put_back_frame(result.error());
  if (put_back) {
    if (hooks.on_error) hooks.on_error(result.error());
    (void)stream->Send(client, SSEFrame("turn.queued", *put_back));
  } else if (!result.ok()) {
    if (hooks.on_error) hooks.on_error(result.error());
    base::JsonWriter w;
    w.BeginObject().Key("error").String(result.error().Message()).EndObject();
    (void)stream->Send(client, SSEFrame("turn.error", w.Take()));
  } else {
    if (hooks.on_success) hooks.on_success(*result);
    (void)stream->Send(client, SSEFrame("turn.summary", TurnResponseJson(tenant_id, *result)));
  }
  stream->Close();
}

// deps is held by reference and must outlive the handler. Without an event stream the calling
// thread is blocked until the turn ends.
httpserver::Handler HandleTurn(TurnServices& deps) {
  return [&deps](httpserver::Request& req, httpserver::ResponseWriter& rw) {
    if (deps.IsShuttingDown()) {
      WriteError(rw, 503, "service unavailable: daemon is shutting down");
      return;
    }
    base::Result<TurnRequest> body = DecodeTurnRequest(req);
    if (!body.ok()) {
      WriteError(rw, 400, "bad request: " + body.error().Message());
      return;
    }
    // Trimming serves this test only; the turn receives the input with its outer blanks intact.
    if (base::TrimSpace(body->input).empty()) {
      WriteError(rw, 400, "bad request: input is empty");
      return;
    }
    const std::string tenant = deps.default_tid.empty() ? std::string("default") : deps.default_tid;
    base::Context ctx = WithMessageTraceSettings(req.Context(), deps.settings_path);
    if (WantsEventStream(req)) {
      StreamTurnAsSSE(rw, req, deps, tenant, body->input, ctx);
      return;
    }
    if (!deps.sup) {
      StatusForError(rw, base::Error::Of(runtime::kErrSupervisorClosed, "runtime: supervisor closed"));
      return;
    }
    base::Result<runtime::TurnSummary> summary = deps.sup->RunTurn(ctx, tenant, body->input);
    if (!summary.ok()) {
      StatusForError(rw, summary.error());
      return;
    }
    WriteJSONText(rw, TurnResponseJson(tenant, *summary));
  };
}

namespace {

// Moves events from one subscription into one event stream without a
// thread: the subscription wakes the connection, and the connection pulls
// one event per frame, encoded once for every stream that shares it. Owned
// by the stream (its source); the subscription is removed when the request
// ends or the stream goes. It holds the bus weakly: the stream may go on
// the bus's own fan-out thread.
class EventStreamPump {
 public:
  EventStreamPump(std::weak_ptr<events::EventBus> bus, std::shared_ptr<events::Subscription> sub)
      : bus_(std::move(bus)), sub_(std::move(sub)) {}
  ~EventStreamPump() {
    // The cancel callback in HandleEvents may have removed the same subscription already, so
    // Unsubscribe has to accept a repeat.
    if (std::shared_ptr<events::EventBus> bus = bus_.lock()) bus->Unsubscribe(sub_);
  }
  EventStreamPump(const EventStreamPump&) = delete;
  EventStreamPump& operator=(const EventStreamPump&) = delete;

  // An empty result means nothing is buffered right now, not that the stream is over; a later wake
  // asks again.
  std::optional<std::string> NextFrame() {
    while (std::shared_ptr<const events::SharedEvent> ev = sub_->TryReceiveShared()) {
      const std::string* data = ev->Json();
      if (data == nullptr) continue;  // an event that does not encode is skipped
      return SSEFrame(ev->event().type, *data);
    }
    return std::nullopt;
  }
  void HoldRegistration(base::CancelRegistration reg) { reg_ = std::move(reg); }

 private:
  std::weak_ptr<events::EventBus> bus_;
  std::shared_ptr<events::Subscription> sub_;
  base::CancelRegistration reg_;
};

}  // namespace

httpserver::Handler HandleEvents(TurnServices& deps) {
  return [&deps](httpserver::Request& req, httpserver::ResponseWriter& rw) {
    if (req.Method() != "GET") {
      WriteError(rw, 405, "method not allowed");
      return;
    }
    const AuthPrincipal* principal = AuthPrincipalFromContext(req.Context());
    if (principal == nullptr) {
      WriteError(rw, 401, "velmar token required");
      return;
    }
    const std::string agent_id = req.QueryValue("agent_id");
    if (!agent_id.empty() && !PrincipalCanReadAgent(*principal, agent_id)) {
      WriteError(rw, 403, "agent stream not allowed");
      return;
    }
    SetEventStreamHeaders(rw);
    rw.WriteHeader(200);
    std::shared_ptr<httpserver::Stream> stream = rw.StartStream(1);
    if (!deps.bus) {
      stream->Close();
      return;
    }
    // The principal is copied because the filter outlives this call. An event without a tenant
    // goes to workspace readers even when agent_id is given. With agent_id "a1", an event of "a2"
    // is dropped even for a workspace reader.
    events::Filter filter = [p = *principal, agent_id](const events::Event& e) {
      if (e.tenant_id.empty()) return PrincipalCanReadWorkspace(p);
      if (!agent_id.empty()) return e.tenant_id == agent_id && PrincipalCanReadAgent(p, agent_id);
      return PrincipalCanReadWorkspace(p) || PrincipalCanReadAgent(p, e.tenant_id);
    };
    std::shared_ptr<events::Subscription> sub = deps.bus->SubscribeStream(kEventStreamBuffer, std::move(filter));
    auto pump = std::make_shared<EventStreamPump>(deps.bus, sub);
    // The stream owns the pump, which owns the subscription, which holds the notify callback. A
    // strong pointer back to the stream would close that ring and keep all of them alive.
    std::weak_ptr<httpserver::Stream> weak_stream = stream;
    std::weak_ptr<events::Subscription> weak_sub = sub;
    sub->SetNotify([weak_stream, weak_sub] {
      std::shared_ptr<httpserver::Stream> s = weak_stream.lock();
      if (!s) return;
      std::shared_ptr<events::Subscription> sb = weak_sub.lock();
      if (!sb || sb->Closed()) {
        s->Close();  // the bus closed: what is buffered still goes out first
      } else {
        s->Wake();
      }
    });
    std::weak_ptr<events::EventBus> weak_bus = deps.bus;
    pump->HoldRegistration(stream->Context().OnCancel([weak_bus, weak_sub] {
      std::shared_ptr<events::EventBus> bus = weak_bus.lock();
      std::shared_ptr<events::Subscription> sb = weak_sub.lock();
      if (bus && sb) bus->Unsubscribe(sb);
    }));
    stream->SetSource([pump] { return pump->NextFrame(); });
    // The bus may have closed, or events arrived, before the callback and source were in place.
    // This check and the wake below pick up what was missed.
    if (sub->Closed()) stream->Close();
    stream->Wake();
  };
}

std::span<const RouteRow<TurnServices>> TurnRoutes() {
  // Static storage keeps the rows valid behind the returned span.
  static constexpr RouteRow<TurnServices> kRows[] = {
      {.method = "POST",
       .pattern = "/v1/turn",
       .scope = AuthScope::kControl,
       .make = HandleTurn,
       .max_body_bytes = kTurnRouteBodyCap},
      // Quick and never blocking: an open stream costs no handler thread.
      {.method = "GET",
       .pattern = "/v1/events",
       .scope = AuthScope::kStream,
       .make = HandleEvents,
       .dispatch = httpserver::Dispatch::kInline},
  };
  return kRows;
}

}  // namespace velmar::server::turns
