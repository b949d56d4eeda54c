// The serve mode's event persistence: every event published on the bus
// passes through its sink, on the publisher's thread, before any subscriber
// sees it. The sink prepares the event's records there, without the
// database: the event log entry, the chat-event timeline entry of the six
// timeline events (whose id it adds to the payload as "event_id"), the
// moves of the two activity consumer cursors, and the mark of the agent run
// of a "turn.started" event as running. It never publishes.
//
// One owned writer thread stores what the sinks handed over, in their
// order, a batch at a time (one statement per batch), so a publisher never
// waits on the database. Reads of the three stores wait for what was handed
// over before them (store::ReadBarrier), so a reader sees what was
// published before it asked. While the database is away the writer keeps
// the batch and retries (100 ms to 2 s), saying so once on the error writer
// and again when it is back; the buffer holds kEventPersisterBuffer events,
// and a publisher that finds it full waits at most the write limit, then
// the event is delivered unstored and the loss is reported. Close stores
// everything handed over (within the write limit when the database is
// away), then later events are stored in the publisher's thread.
//
// Thread safety: the sink, Flush and Close may be called from any thread at
// once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "events/event.h"
#include "events/event_bus.h"
#include "store/agent_run_store.h"
#include "store/chat_event_store.h"
#include "store/event_batch_store.h"
#include "store/event_log.h"

namespace velmar::server::turns {

struct TurnServices;

inline constexpr std::chrono::seconds kEventSinkWriteTimeout{10};
// Events handed over and not yet stored, at most.
inline constexpr size_t kEventPersisterBuffer = 10'000;
// Events in one statement, at most.
inline constexpr size_t kEventPersisterBatch = 256;

struct EventSinkOptions {
  // Where the batches go; nothing is stored without it.
  store::Store* database = nullptr;
  // Any of the three may be absent.
  store::EventLog* event_log = nullptr;
  store::ChatEventStore* chat_events = nullptr;
  store::AgentRunStore* agent_runs = nullptr;
  std::string workspace_id;
  // The log's tenant of an event without one (the daemon's own events).
  std::string default_tenant_id = "default";
  std::FILE* err_out = nullptr;  // stderr when null
  std::chrono::milliseconds write_timeout = kEventSinkWriteTimeout;
  // Buffer and batch sizes (the constants above when 0).
  size_t buffer = 0;
  size_t batch = 0;
};

class EventPersister : public std::enable_shared_from_this<EventPersister> {
 public:
  // Starts the writer and installs the read barriers.
  static std::shared_ptr<EventPersister> Start(EventSinkOptions options);
  ~EventPersister();
  EventPersister(const EventPersister&) = delete;
  EventPersister& operator=(const EventPersister&) = delete;

  // The bus sink: hands the event's records over and returns the event to
  // fan out. Holds the persister.
  events::EventSink Sink();
  events::Event Persist(events::Event event);
  // Waits until everything handed over before the call is stored (or
  // reported lost), or the context ends. Returns at once while the database
  // is failing, so readers are not held up by an outage.
  void Flush(const base::Context& ctx);
  // Stores what is left and stops the writer; a second call does nothing.
  void Close();

  // Events reported lost so far (a full buffer, a batch given up).
  uint64_t Lost() const;
  // Nothing handed over is waiting (or the database is failing).
  bool CaughtUp() const;

 private:
  struct Pending {
    uint64_t seq = 0;
    store::EventBatchEntry entry;
    std::string cursor_consumer;  // the consumer whose cursor moves to it, if any
  };
  explicit EventPersister(EventSinkOptions options);
  void WriterLoop();
  // Writes one batch, retrying while the database is away.
  void WriteBatch(std::vector<Pending>& batch);
  // Stores each entry alone, reporting those that fail.
  void WriteOneByOne(std::vector<Pending>& batch);
  base::Error TryWrite(std::vector<Pending>& batch);
  void Report(const std::string& line);

  const EventSinkOptions o_;
  std::FILE* const out_;
  std::optional<store::EventBatchStore> batches_;
  std::optional<store::EventLog> cursors_;
  const size_t buffer_;
  const size_t batch_;

  mutable std::mutex mu_;
  std::condition_variable work_cv_;  // the writer: work, or the close
  std::condition_variable room_cv_;  // publishers: room in the buffer
  std::condition_variable done_cv_;  // flushers: a batch stored
  std::deque<Pending> queue_ VELMAR_GUARDED_BY(mu_);
  uint64_t handed_ VELMAR_GUARDED_BY(mu_) = 0;  // seq of the last handed-over entry
  uint64_t done_ VELMAR_GUARDED_BY(mu_) = 0;    // seq of the last stored (or given up) entry
  int64_t last_now_ VELMAR_GUARDED_BY(mu_) = 0;
  bool failing_ VELMAR_GUARDED_BY(mu_) = false;
  bool closing_ VELMAR_GUARDED_BY(mu_) = false;
  bool closed_ VELMAR_GUARDED_BY(mu_) = false;
  bool full_reported_ VELMAR_GUARDED_BY(mu_) = false;
  std::chrono::steady_clock::time_point give_up_at_ VELMAR_GUARDED_BY(mu_){};
  uint64_t lost_ VELMAR_GUARDED_BY(mu_) = 0;
  std::mutex close_mu_;
  std::thread writer_;
};

// A sink that owns its persister (closed when the sink is destroyed).
events::EventSink NewEventPersistenceSink(EventSinkOptions options);
// The persister over the services' database, stores and workspace;
// nothing when neither the event log nor the chat-event store exists.
std::shared_ptr<EventPersister> NewEventPersister(const TurnServices& deps);
events::EventSink NewEventPersistenceSink(const TurnServices& deps);

// The timeline source of an event type; "" for types that have no entry.
std::string ChatEventSourceFor(std::string_view type);
// The timeline entry of a timeline event, not yet stored (none for any
// other event, or without workspace or tenant).
base::Result<std::optional<store::ChatEvent>> ChatEventFromRuntimeEvent(const std::string& workspace_id,
                                                                        const events::Event& event);
// The event with "event_id" set in its payload object (a payload that is
// not an object contributes nothing); unchanged for an empty id.
events::Event AttachChatEventIDToRuntimeEvent(events::Event event, const std::string& chat_event_id);
// The run named by a "turn.started" payload's run_id ("" for none).
base::Result<std::string> StartedRunIDFromEvent(const events::Event& event);

}  // namespace velmar::server::turns
