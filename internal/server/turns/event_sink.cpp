/*
 * Turns each published event into a store entry on the publisher's thread and leaves the database
 * work to one writer thread. Persist builds the entry, queues it under mu_ with a rising sequence
 * number and returns the event; WriterLoop takes batches off the queue and hands them to
 * WriteBatch, which chooses between retrying, splitting and giving up. handed_ and done_ hold the
 * last number queued and the last one finished with, and Flush and the read barriers compare the
 * two. Close goes through closing_, while Persist still queues, to closed_, after which Persist
 * writes for itself.
 */
#include "server/turns/event_sink.h"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "base/json_text.h"
#include "server/turns/turn_services.h"
#include "store/encoding.h"
#include "store/store.h"

namespace velmar::server::turns {

namespace {

// A type missing from this table gets no timeline entry: ChatEventFromRuntimeEvent takes an empty
// source as the sign to skip the event.
struct ChatEventSourceRow {
  std::string_view type;
  std::string_view source;
};
constexpr std::array<ChatEventSourceRow, 6> kChatEventSources = {{
    {"turn.started", "user"},
    {"turn.cancel_requested", "user"},
    {"turn.completed", "supervisor"},
    {"turn.failed", "supervisor"},
    {"executive_meeting.assigned", "system"},
    {"executive_meeting.ready_to_synthesize", "system"},
}};

struct ConsumerCursorRow {
  std::string_view type;
  std::string_view consumer;
};
constexpr std::array<ConsumerCursorRow, 2> kSinkConsumerCursors = {{
    {"agent.escalated", "activity.agent_escalated"},
    {"escalation.dropped", "activity.escalation_dropped"},
}};

// An empty result means that no cursor moves; Persist keeps it in cursor_consumer and TryWrite
// skips such entries. The view points into the static table, so it stays valid after the return.
std::string_view SinkConsumerFor(std::string_view type) {
  for (const ConsumerCursorRow& row : kSinkConsumerCursors) {
    if (row.type == type) return row.consumer;
  }
  return {};
}

}  // namespace

std::string ChatEventSourceFor(std::string_view type) {
  for (const ChatEventSourceRow& row : kChatEventSources) {
    if (row.type == type) return std::string(row.source);
  }
  return "";
}

// An empty optional means there is nothing to record, while an error means the entry could not be
// built; Persist reports the error and still delivers the event. The event's own tenant becomes
// the agent id, so the default tenant that Persist uses for the log plays no part here.
base::Result<std::optional<store::ChatEvent>> ChatEventFromRuntimeEvent(const std::string& workspace_id,
                                                                        const events::Event& event) {
  if (workspace_id.empty() || event.tenant_id.empty()) return std::optional<store::ChatEvent>();
  std::string source = ChatEventSourceFor(event.type);
  if (source.empty()) return std::optional<store::ChatEvent>();
  store::ChatEventAppendOptions opts;
  opts.workspace_id = workspace_id;
  opts.agent_id = event.tenant_id;
  opts.type = event.type;
  opts.source = std::move(source);
  opts.payload = event.payload.empty() ? std::string("{}") : std::string(event.payload.view());
  store::ChatEvent chat = VELMAR_TRY(store::NewChatEvent(std::move(opts)));
  return std::optional<store::ChatEvent>(std::move(chat));
}

// An "event_id" already in the payload is overwritten: {"z":1,"event_id":"old"} comes out with the
// new id and z kept. A payload such as [1,2] is replaced by an object that holds just the id.
events::Event AttachChatEventIDToRuntimeEvent(events::Event event, const std::string& chat_event_id) {
  if (chat_event_id.empty()) return event;
  base::Json object = base::Json::object();
  if (!event.payload.empty()) {
    base::Result<base::Json> parsed = base::ParseJson(event.payload.view());
    if (parsed.ok() && parsed->is_object()) object = std::move(*parsed);
  }
  object["event_id"] = chat_event_id;  // nlohmann's object keeps its keys sorted
  event.payload = events::Payload(base::Dump(object));
  return event;
}

// An empty string means no run to mark, which covers other event types, a JSON null payload and a
// missing or null run_id. A run_id of another type, such as 7, is an error, so that Persist can
// report it.
base::Result<std::string> StartedRunIDFromEvent(const events::Event& event) {
  if (event.type != "turn.started" || event.payload.empty()) return std::string();
  base::Result<base::Json> parsed = base::ParseJson(event.payload.view());
  if (!parsed.ok()) return parsed.error();
  if (parsed->is_null()) return std::string();
  if (!parsed->is_object()) {
    return base::Error::New("json: cannot unmarshal " + std::string(parsed->type_name()) + " into an object");
  }
  auto it = parsed->find("run_id");
  if (it == parsed->end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    return base::Error::New("json: cannot unmarshal " + std::string(it->type_name()) +
                            " into field run_id of type string");
  }
  return it->get<std::string>();
}

// ---- The persister -----------------------------------------------------------

EventPersister::EventPersister(EventSinkOptions options)
    : o_(std::move(options)),
      out_(o_.err_out ? o_.err_out : stderr),
      buffer_(o_.buffer == 0 ? kEventPersisterBuffer : o_.buffer),
      batch_(o_.batch == 0 ? kEventPersisterBatch : o_.batch) {
  // Both are set together. Persist returns before queueing when batches_ is empty, so TryWrite can
  // dereference either without a check.
  if (o_.database != nullptr) {
    batches_.emplace(*o_.database);
    cursors_.emplace(*o_.database);
  }
}

std::shared_ptr<EventPersister> EventPersister::Start(EventSinkOptions options) {
  std::shared_ptr<EventPersister> p(new EventPersister(std::move(options)));
  // The barriers outlive this call inside the stores, so they hold a weak pointer; a strong one
  // would keep the persister, and its writer thread, alive for as long as the stores hold the
  // barrier.
  std::weak_ptr<EventPersister> weak = p;
  // A read waits for the events published before it, bounded by the write
  // limit (and its own context); a persister gone leaves nothing to wait for.
  auto barrier = [weak, limit = p->o_.write_timeout](const base::Context& ctx) {
    std::shared_ptr<EventPersister> self = weak.lock();
    if (!self || self->CaughtUp()) return;
    base::CancellableContext bounded = base::WithTimeout(ctx, limit);
    self->Flush(bounded.ctx);
  };
  if (p->o_.event_log) p->o_.event_log->read_barrier().Set(barrier);
  if (p->o_.chat_events) p->o_.chat_events->read_barrier().Set(barrier);
  if (p->o_.agent_runs) p->o_.agent_runs->read_barrier().Set(barrier);
  // The thread gets a raw pointer because a shared one would keep the destructor from ever
  // running. The destructor's Close joins the thread before the members go away.
  p->writer_ = std::thread([raw = p.get()] { raw->WriterLoop(); });
  return p;
}

EventPersister::~EventPersister() { Close(); }

events::EventSink EventPersister::Sink() {
  return [self = shared_from_this()](events::Event e) { return self->Persist(std::move(e)); };
}

// Callers release mu_ first, so a slow output stream does not hold up publishers or the writer.
void EventPersister::Report(const std::string& line) {
  fmt::print(out_, "{}\n", line);
  std::fflush(out_);
}

events::Event EventPersister::Persist(events::Event e) {
  Pending p;
  store::EventBatchEntry& b = p.entry;
  // The daemon's own events (start, watchdog, departments) name no agent:
  // they are kept under the daemon's tenant, not dropped.
  const std::string& tenant = e.tenant_id.empty() ? o_.default_tenant_id : e.tenant_id;
  if (o_.event_log) {
    // Readers embed the payload as raw JSON, so text that is not JSON would
    // break every record it lands in.
    if (!e.payload.empty() && !base::IsValidJson(e.payload.view())) {
      Report("event_log persist: event_log.Append: payload: invalid JSON");
    } else {
      b.logged = true;
      b.tenant_id = tenant;
      b.actor_id = e.actor_id;
      b.type = e.type;
      // Copied before the timeline step below, so the log keeps the payload as published, without
      // the added "event_id".
      b.payload = std::string(e.payload.view());
      p.cursor_consumer = std::string(SinkConsumerFor(e.type));
    }
  }
  if (o_.chat_events) {
    base::Result<std::optional<store::ChatEvent>> chat = ChatEventFromRuntimeEvent(o_.workspace_id, e);
    if (!chat.ok()) {
      Report("chat_events persist: " + chat.error().Message());
    } else if (*chat) {
      b.timeline = true;
      b.chat = std::move(**chat);
      e = AttachChatEventIDToRuntimeEvent(std::move(e), b.chat.id);
    }
  }
  if (o_.agent_runs) {
    base::Result<std::string> run_id = StartedRunIDFromEvent(e);
    if (!run_id.ok()) {
      Report("agent_runs started: " + run_id.error().Message());
    } else {
      b.running_run_id = std::move(*run_id);
    }
  }
  // Nothing was prepared for any of the three stores, so no sequence number is used up.
  if (!b.logged && !b.timeline && b.running_run_id.empty()) return e;
  if (!batches_) return e;

  std::unique_lock<std::mutex> l(mu_);
  if (!closed_ && queue_.size() >= buffer_) {
    // The database has been away long enough to fill the buffer: wait a
    // while for room, never for ever.
    const bool room = room_cv_.wait_for(l, o_.write_timeout, [&] { return closed_ || queue_.size() < buffer_; });
    if (!room) {
      ++lost_;
      const bool first = !full_reported_;
      // Later drops are counted in lost_ without a line of their own until WriteBatch recovers
      // from a failing state and clears the flag.
      full_reported_ = true;
      l.unlock();
      if (first) {
        Report(
            fmt::format("event persistence: buffer full ({} events waiting for the database); {} of {} "
                        "and later events are delivered but not stored",
                        buffer_, e.type, tenant));
      }
      return e;
    }
  }
  // Times rise in hand-over order, also when the clock steps back, so one
  // tenant's stamps follow the order its events were published in.
  const int64_t now = std::max(base::NowUnixNanos(), last_now_ + 1);
  last_now_ = now;
  if (b.logged) {
    b.now = now;
    // The stamp is in nanoseconds and the id takes milliseconds, hence the division by 1,000,000.
    b.log_id = store::NewEventIDAt(now / 1000000);
  }
  // Also reached by a publisher that was waiting for room when Close finished. The entry gets no
  // sequence number, so Flush does not know about it.
  if (closed_) {
    // After Close: stored here, as the publisher's own write.
    l.unlock();
    std::vector<Pending> alone;
    alone.push_back(std::move(p));
    WriteOneByOne(alone);
    return e;
  }
  p.seq = ++handed_;
  queue_.push_back(std::move(p));
  l.unlock();
  work_cv_.notify_one();
  return e;
}

void EventPersister::Flush(const base::Context& ctx) {
  std::unique_lock<std::mutex> l(mu_);
  // Fixed at entry, so events published during the wait do not prolong it. With 300 handed over
  // and batches of 256, done_ goes to 256 and then 300, and only the second ends the wait.
  const uint64_t target = handed_;
  // Short waits, so the context's end is seen without a callback.
  while (done_ < target && !failing_ && !ctx.Done()) {
    done_cv_.wait_for(l, std::chrono::milliseconds(20));
  }
}

bool EventPersister::CaughtUp() const {
  std::lock_guard<std::mutex> l(mu_);
  return done_ >= handed_ || failing_;
}

uint64_t EventPersister::Lost() const {
  std::lock_guard<std::mutex> l(mu_);
  return lost_;
}

void EventPersister::Close() {
  // A second caller blocks here until the first has finished, so on return the writer has stopped
  // for both.
  std::lock_guard<std::mutex> once(close_mu_);
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return;
    closing_ = true;
    // Set together with closing_ under mu_, because the writer reads the deadline only once it
    // sees closing_. A healthy database is drained past this time; the deadline matters only when
    // writes fail.
    give_up_at_ = std::chrono::steady_clock::now() + o_.write_timeout;
  }
  work_cv_.notify_all();
  if (writer_.joinable()) writer_.join();
  // What was handed over after the writer's last look is stored here.
  std::vector<Pending> left;
  {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
    for (Pending& p : queue_) left.push_back(std::move(p));
    queue_.clear();
  }
  if (!left.empty()) WriteOneByOne(left);
  std::lock_guard<std::mutex> l(mu_);
  // The leftovers were written without moving done_. No number is given out once closed_ is set,
  // so this releases each remaining Flush.
  done_ = handed_;
  room_cv_.notify_all();
  done_cv_.notify_all();
}

void EventPersister::WriterLoop() {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    work_cv_.wait(l, [&] { return !queue_.empty() || closing_; });
    if (queue_.empty()) return;  // closing, and everything is stored
    const size_t n = std::min(queue_.size(), batch_);
    std::vector<Pending> batch;
    batch.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    room_cv_.notify_all();
    // The write runs without mu_, so publishers can keep queueing while the database is slow.
    l.unlock();
    WriteBatch(batch);
    l.lock();
    // Moves on whether the batch was stored or given up; otherwise a lost event would hold Flush
    // until its context ended.
    done_ = batch.back().seq;
    done_cv_.notify_all();
  }
}

// An error means the batch write itself failed and the caller may try again. A failed cursor move
// is only reported, since a retry would write events that are already stored.
base::Error EventPersister::TryWrite(std::vector<Pending>& batch) {
  std::vector<store::EventBatchEntry> entries;
  entries.reserve(batch.size());
  // Copied, not moved, so that a retry sends the same ids and stamps that went out with the
  // events.
  for (const Pending& p : batch) entries.push_back(p.entry);
  base::CancellableContext limit = base::WithTimeout(base::Context::Background(), o_.write_timeout);
  base::Result<std::vector<store::LoggedEvent>> stored = batches_->Write(limit.ctx, entries);
  if (!stored.ok()) return stored.error();
  // The activity consumers' cursors follow their events (rare: escalations).
  size_t next = 0;
  for (const Pending& p : batch) {
    if (!p.entry.logged) continue;
    const store::LoggedEvent& logged = (*stored)[next++];
    if (p.cursor_consumer.empty()) continue;
    base::CancellableContext cw = base::WithTimeout(base::Context::Background(), o_.write_timeout);
    if (base::Error err =
            cursors_->SaveConsumerCursor(store::WithTenantID(cw.ctx, p.entry.tenant_id), p.cursor_consumer, &logged)) {
      Report(fmt::format("event_log cursor {}: {}", p.cursor_consumer, err.Message()));
    }
  }
  return {};
}

// Returns once the batch is stored, given up or split into single writes. Until then no later
// batch starts, which keeps the stored order equal to the queue order.
void EventPersister::WriteBatch(std::vector<Pending>& batch) {
  constexpr std::chrono::milliseconds kFirstWait{100};
  constexpr std::chrono::milliseconds kLongestWait{2000};
  constexpr int kTriesOfARefusedBatch = 3;
  std::chrono::milliseconds wait = kFirstWait;
  int refused = 0;
  const auto failing_since = std::chrono::steady_clock::now();
  {
    std::unique_lock<std::mutex> l(mu_);
    // failing_ is left over from an earlier batch here, so the remaining queue is not made to wait
    // out one write limit per batch.
    if (failing_ && closing_ && std::chrono::steady_clock::now() >= give_up_at_) {
      // The shutdown's patience with an outage is over: the rest is not
      // tried again, only counted.
      lost_ += batch.size();
      l.unlock();
      Report(fmt::format("event persistence: {} more events not stored at shutdown", batch.size()));
      return;
    }
  }
  for (;;) {
    base::Error err = TryWrite(batch);
    std::unique_lock<std::mutex> l(mu_);
    if (!err) {
      if (failing_) {
        failing_ = false;
        full_reported_ = false;
        const auto away =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - failing_since);
        const size_t waiting = queue_.size();
        l.unlock();
        Report(
            fmt::format("event persistence: stored again after {} ms; {} more events waiting", away.count(), waiting));
      }
      return;
    }
    // Away, slow or locked out is worth waiting for; anything else is the
    // batch's own fault after a few tries.
    const bool away = err.Is(store::kErrUnreachable) || err.Is(base::kErrDeadlineExceeded) ||
                      err.Is(base::kErrCanceled) || err.Is(store::kErrLockTimeout);
    const bool past_close = closing_ && std::chrono::steady_clock::now() >= give_up_at_;
    if (err.Is(base::kErrClosed) || past_close) {
      // The database is closed, or the shutdown's patience is over.
      lost_ += batch.size();
      l.unlock();
      Report(fmt::format("event persistence: {} events not stored ({} of {} first): {}", batch.size(),
                         batch.front().entry.type, batch.front().entry.tenant_id, err.Message()));
      return;
    }
    // Refusals add up over the whole batch, and an outage between them does not reset the count.
    // The first two pause like any failure; the third splits the batch, so one bad entry does not
    // cost its neighbours.
    if (!away && ++refused >= kTriesOfARefusedBatch) {
      // Refused, not unreachable: store what can be stored, one at a time.
      l.unlock();
      WriteOneByOne(batch);
      return;
    }
    if (!failing_) {
      failing_ = true;
      done_cv_.notify_all();  // readers stop waiting on an outage
      const size_t waiting = queue_.size() + batch.size();
      l.unlock();
      Report(fmt::format("event persistence: {}; {} events kept, retrying", err.Message(), waiting));
      l.lock();
    }
    // New events also signal work_cv_, but the condition ignores them, so they do not shorten the
    // pause. The pauses run 100, 200, 400, 800, 1600 and then 2000 ms. When the deadline passes
    // during one, the batch gets one more try before it is given up.
    work_cv_.wait_for(l, wait, [&] { return closing_ && std::chrono::steady_clock::now() >= give_up_at_; });
    wait = std::min(wait * 2, kLongestWait);
  }
}

// Each entry gets a single try: whatever the error, a failure counts as lost. The callers hold no
// lock, as mu_ is taken here for the count.
void EventPersister::WriteOneByOne(std::vector<Pending>& batch) {
  for (Pending& p : batch) {
    std::vector<Pending> alone;
    alone.push_back(std::move(p));
    if (base::Error err = TryWrite(alone)) {
      {
        std::lock_guard<std::mutex> l(mu_);
        ++lost_;
      }
      Report(fmt::format("event persistence: {} of {} not stored: {}", alone.front().entry.type,
                         alone.front().entry.tenant_id, err.Message()));
    }
  }
}

events::EventSink NewEventPersistenceSink(EventSinkOptions options) {
  // The pointer from Start ends with this statement; the share captured in the sink keeps the
  // persister alive, and dropping the last copy closes it.
  return EventPersister::Start(std::move(options))->Sink();
}

std::shared_ptr<EventPersister> NewEventPersister(const TurnServices& deps) {
  // An agent run store alone is not enough to start a persister.
  if (!deps.event_log_store && !deps.chat_event_store) return nullptr;
  EventSinkOptions o;
  o.database = deps.database;
  o.event_log = deps.event_log_store.get();
  o.chat_events = deps.chat_event_store.get();
  o.agent_runs = deps.agent_run_store.get();
  // Read once: the persister keeps this workspace for its whole life.
  o.workspace_id = deps.CurrentWorkspaceID();
  o.default_tenant_id = deps.default_tid.empty() ? std::string("default") : deps.default_tid;
  o.err_out = deps.cfg.stderr;
  return EventPersister::Start(std::move(o));
}

events::EventSink NewEventPersistenceSink(const TurnServices& deps) {
  std::shared_ptr<EventPersister> p = NewEventPersister(deps);
  // The null result becomes an empty sink, which callers can test as false.
  return p ? p->Sink() : nullptr;
}

}  // namespace velmar::server::turns
