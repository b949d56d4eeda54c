/*
 * Keeps the turns waiting for each agent in agent_turn_queue and moves them from queued to running
 * to an end state. Enqueue inserts under an advisory lock per agent, DequeueNext claims the first
 * queued item, and Finish, Cancel, Requeue and Sweep move items on from there. Claiming, listing
 * and ranking use one order (higher priority, then older, then smaller id), so a change to it has
 * to be made in all three. Races between callers are settled in the database, by row locks and by
 * status conditions in the updates, and not by state in the process.
 */
#include "store/turn_queue_store.h"

#include "base/format.h"
#include "base/json.h"
#include "store/encoding.h"
#include "store/record_helpers.h"

namespace velmar::store {

using base::Context;
using base::Error;

namespace {

using detail::AppendOptionalText;
using detail::AppendTime;

// Starting from int64_t keeps the product in 64 bits; 60,000,000,000 does not fit in 32.
constexpr int64_t kNanosPerMinute = int64_t{60} * 1000 * 1000 * 1000;
// Sweep measures this from started_at.
constexpr int64_t kAbandonedRunningAfter = 10 * kNanosPerMinute;
// One day in nanoseconds, which Sweep measures from created_at.
constexpr int64_t kExpiredQueuedAfter = 24 * 60 * kNanosPerMinute;

// ScanTurnQueueItem reads these by position, so a column has to be added at the same place in
// both. The INSERT in Enqueue spells out its own list.
constexpr const char* kTurnQueueColumns =
    "id, tenant_id, agent_id, client_id, source, source_id, submitted_by, input, metadata, "
    "priority, status, run_id, error, created_at, started_at, finished_at, cancelled_at, "
    "last_heartbeat_at";

// The text in rest becomes part of the statement as it stands, so it should be fixed SQL with
// values bound through placeholders, as in the calls below.
std::string SelectQueueItems(std::string_view rest) {
  std::string sql = "SELECT ";
  sql += kTurnQueueColumns;
  sql += " FROM agent_turn_queue ";
  sql += rest;
  return sql;
}

// "UPDATE agent_turn_queue <rest> RETURNING <the item's columns>".
std::string UpdateQueueItemReturning(std::string_view rest) {
  std::string sql = "UPDATE agent_turn_queue ";
  sql += rest;
  // RETURNING hands back the row as the update left it, which saves a second read and leaves no
  // gap in which another caller could change it.
  sql += " RETURNING ";
  sql += kTurnQueueColumns;
  return sql;
}

// Fills the item in the order of kTurnQueueColumns. The position is not a column, so callers that
// report one set it afterwards.
Result<TurnQueueItem> ScanTurnQueueItem(const Row& row) {
  TurnQueueItem it;
  int64_t started = 0, finished = 0, cancelled = 0, heartbeat = 0;
  VELMAR_RETURN_IF_ERROR(row.Scan(&it.id, &it.tenant_id, &it.agent_id, &it.client_id, &it.source, &it.source_id,
                        &it.submitted_by, &it.input, &it.metadata, &it.priority, &it.status, &it.run_id,
                        &it.error, &it.created_at, &started, &finished, &cancelled, &heartbeat));
  // Negative stamps cannot come from this store; read them as unset.
  it.started_at = started > 0 ? started : 0;
  it.finished_at = finished > 0 ? finished : 0;
  it.cancelled_at = cancelled > 0 ? cancelled : 0;
  it.last_heartbeat_at = heartbeat > 0 ? heartbeat : 0;
  return it;
}

// With for_update the row stays locked until the transaction ends, so pass it only with a Tx:
// outside a transaction the lock would end with the statement.
Result<TurnQueueItem> GetTx(const Context& ctx, Querier& q, const std::string& agent_id,
                            const std::string& id, bool for_update = false) {
  // The agent is part of the condition, so an id that belongs to another agent reads as not found.
  auto row = q.QueryRow(ctx, SelectQueueItems(for_update ? "WHERE agent_id = ? AND id = ? FOR UPDATE" : "WHERE agent_id = ? AND id = ?"),
                        agent_id, id);
  if (base::Is(row.error(), kErrNoRows)) return Error::Of(kErrTurnQueueNotFound);
  if (!row.ok()) return row.error();
  return ScanTurnQueueItem(*row);
}

// Counts the queued items up to and including this one in claim order, so the first is 1 and an
// item that is not queued gets 0. Take priorities 5, 0, 0 created at 10, 20, 30: for the last, one
// item has a higher priority, one is older at the same priority, and id <= ? adds the item itself,
// which gives 3.
Result<int> PositionTx(const Context& ctx, Querier& q, const TurnQueueItem& item) {
  if (item.status != "queued") return 0;
  auto row = VELMAR_TRY_WRAP(
      q.QueryRow(ctx,
                 "SELECT COUNT(*) FROM agent_turn_queue WHERE agent_id = ? AND status = 'queued' AND "
                 "(priority > ? OR (priority = ? AND created_at < ?) OR "
                 "(priority = ? AND created_at = ? AND id <= ?))",
                 item.agent_id, item.priority, item.priority, item.created_at, item.priority, item.created_at, item.id),
      "store: turn queue position");
  return static_cast<int>(row.Int64(0));
}

}  // namespace

std::string TurnQueueItemJson(const TurnQueueItem& it) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("id").String(it.id);
  w.Key("tenant_id").String(it.tenant_id);
  w.Key("agent_id").String(it.agent_id);
  AppendOptionalText(w, "client_id", it.client_id);
  w.Key("source").String(it.source);
  AppendOptionalText(w, "source_id", it.source_id);
  AppendOptionalText(w, "submitted_by", it.submitted_by);
  w.Key("input").String(it.input);
  AppendOptionalText(w, "metadata", it.metadata);
  w.Key("priority").Int(it.priority);
  w.Key("status").String(it.status);
  AppendOptionalText(w, "run_id", it.run_id);
  AppendOptionalText(w, "error", it.error);
  // A position of 0 means the item has no rank, so the key is left out instead of showing a 0 that
  // could be read as a place in the queue.
  if (it.position != 0) w.Key("position").Int(it.position);
  AppendTime(w, "created_at", it.created_at);
  AppendTime(w, "started_at", it.started_at);
  AppendTime(w, "finished_at", it.finished_at);
  AppendTime(w, "cancelled_at", it.cancelled_at);
  AppendTime(w, "last_heartbeat_at", it.last_heartbeat_at);
  w.EndObject();
  return w.Take();
}

// Counts over all agents and tenants. The status is compared as plain text, so an unknown one
// gives 0, while an empty one is refused.
Result<int64_t> TurnQueueStore::CountAllByStatus(const Context& ctx, const std::string& status) {
  if (status.empty()) return RequiredError("turn queue", "status");
  auto row = VELMAR_TRY_WRAP(s_.QueryRow(ctx, "SELECT COUNT(*) FROM agent_turn_queue WHERE status = ?", status),
                             "store: count turn queue");
  return row.Int64(0);
}

// Ends in one of three ways: a new item with true, the item already stored under the client_id
// with false, or an error with nothing added. The lookup ignores status, so repeating a client_id
// adds no second turn even after the first one has finished.
Result<EnqueueResult> TurnQueueStore::Enqueue(const Context& ctx, TurnQueueEnqueueOptions opts) {
  if (opts.tenant_id.empty()) return RequiredError("turn queue", "tenant_id");
  if (opts.agent_id.empty()) return RequiredError("turn queue", "agent_id");
  if (opts.input.empty()) return RequiredError("turn queue", "input");
  if (opts.source.empty()) opts.source = "user_chat";
  if (opts.metadata.empty()) opts.metadata = "{}";
  // A max_queued of 0 or below selects the default cap; it does not mean unlimited.
  const int cap = opts.max_queued > 0 ? opts.max_queued : kDefaultTurnQueueMax;

  auto began = VELMAR_TRY_WRAP(s_.Begin(ctx), "store: enqueue turn queue begin");
  Tx& tx = *began;  // rolled back on every return that does not commit

  // One enqueue per agent at a time: the cap count and the client-id lookup
  // must see every earlier enqueue of the agent, committed.
  VELMAR_TRY_WRAP(tx.Query(ctx, "SELECT pg_advisory_xact_lock(hashtext(?))", "agent_turn_queue:" + opts.agent_id),
                  "store: enqueue turn queue lock");

  // Comes before the cap check, so a caller repeating a stored turn gets its item back even when
  // the queue is full. Without a client_id, each call makes a new item.
  if (!opts.client_id.empty()) {
    auto row = tx.QueryRow(ctx, SelectQueueItems("WHERE agent_id = ? AND client_id = ?"), opts.agent_id, opts.client_id);
    if (row.ok()) {
      TurnQueueItem existing = VELMAR_TRY(ScanTurnQueueItem(*row));
      // Ranked afresh, because the stored item may have moved up or left the queue since it was
      // added.
      existing.position = PositionTx(ctx, tx, existing).value_or(0);
      // Nothing was written; the commit ends the transaction and with it the agent's advisory
      // lock.
      VELMAR_RETURN_IF_ERROR_WRAP(tx.Commit(), "store: enqueue duplicate turn queue commit");
      return EnqueueResult{std::move(existing), false};
    }
    // Only "no rows" means the client_id is new. Any other error ends the call, since going on
    // could store the turn twice.
    if (!base::Is(row.error(), kErrNoRows)) return row.error();
  }

  auto count = VELMAR_TRY_WRAP(
      tx.QueryRow(ctx, "SELECT COUNT(*) FROM agent_turn_queue WHERE agent_id = ? AND status = 'queued'", opts.agent_id),
      "store: count turn queue");
  // Running items do not count towards the cap. With a cap of 3, a call that finds 2 queued goes
  // through and one that finds 3 is refused, and this holds for claimed items as well.
  if (count.Int64(0) >= cap) return Error::Of(kErrTurnQueueFull);

  TurnQueueItem it;
  it.id = NewID();
  it.tenant_id = opts.tenant_id;
  it.agent_id = opts.agent_id;
  it.client_id = opts.client_id;
  it.source = opts.source;
  it.source_id = opts.source_id;
  it.submitted_by = opts.submitted_by;
  it.input = opts.input;
  it.metadata = opts.metadata;
  it.priority = opts.priority;
  // A claimed item goes straight to running, so DequeueNext passes it over; its start and first
  // heartbeat equal its creation time.
  it.status = opts.claimed ? "running" : "queued";
  it.created_at = base::NowUnixNanos();
  const int64_t started = opts.claimed ? it.created_at : 0;
  it.started_at = started;
  it.last_heartbeat_at = started;
  // The run id starts empty even for a claimed item; SetRunID can supply it later.
  VELMAR_TRY_WRAP(tx.Exec(ctx,
                          "INSERT INTO agent_turn_queue (id, tenant_id, agent_id, client_id, source, source_id, "
                          "submitted_by, input, metadata, priority, status, run_id, error, created_at, started_at, "
                          "finished_at, cancelled_at, last_heartbeat_at) "
                          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, '', '', ?, ?, 0, 0, ?)",
                          it.id, it.tenant_id, it.agent_id, it.client_id, it.source, it.source_id, it.submitted_by,
                          it.input, it.metadata, it.priority, it.status, it.created_at, started, started),
                  "store: insert turn queue");
  // Counted inside the transaction, after the insert, so the new row is included: the first item
  // of an empty queue gets 1, a claimed one gets 0.
  it.position = PositionTx(ctx, tx, it).value_or(0);
  VELMAR_RETURN_IF_ERROR_WRAP(tx.Commit(), "store: enqueue turn queue commit");
  return EnqueueResult{std::move(it), true};
}

// Returns the agent's unfinished work only, running items first and then the queued ones as
// DequeueNext would take them.
Result<std::vector<TurnQueueItem>> TurnQueueStore::ListAgent(const Context& ctx, const std::string& agent_id) {
  if (agent_id.empty()) return RequiredError("turn queue", "agent_id");
  auto rows = VELMAR_TRY_WRAP(s_.Query(ctx,
                                       SelectQueueItems("WHERE agent_id = ? AND status IN ('running', 'queued') "
                                                        "ORDER BY CASE WHEN status = 'running' THEN 0 ELSE 1 END, "
                                                        "priority DESC, created_at ASC, id ASC"),
                                       agent_id),
                              "store: list turn queue");
  std::vector<TurnQueueItem> out;
  out.reserve(rows.size());
  // The queued rows come in claim order and are all of the agent's queued
  // items, so their positions are their ranks in this one snapshot.
  int position = 0;
  for (const Row& row : rows) {
    TurnQueueItem it = VELMAR_TRY(ScanTurnQueueItem(row));
    // Running rows do not advance the counter: one running and two queued items give no position,
    // 1 and 2.
    if (it.status == "queued") it.position = ++position;
    out.push_back(std::move(it));
  }
  return out;
}

// Changes an item only while it is queued. A running one is refused, and one that has already
// ended comes back unchanged as a success, so a repeated cancel does not overwrite the first one's
// stamps.
Result<TurnQueueItem> TurnQueueStore::Cancel(const Context& ctx, const std::string& agent_id,
                                             const std::string& id) {
  if (agent_id.empty() || id.empty()) return Error::New("store: turn queue cancel requires agent_id and id");
  auto began = VELMAR_TRY_WRAP(s_.Begin(ctx), "store: cancel turn queue begin");
  Tx& tx = *began;
  // The row lock waits for a claim in progress and reads the item as it
  // left it, so a cancel that loses the race says so.
  TurnQueueItem it = VELMAR_TRY(GetTx(ctx, tx, agent_id, id, /*for_update=*/true));
  if (it.status == "running") return Error::Of(kErrTurnQueueAlreadyProcessing);
  if (it.status == "queued") {
    const int64_t now = base::NowUnixNanos();
    // The row lock already keeps the item queued, and the status condition repeats that in the
    // statement. finished_at is set along with cancelled_at, so a cancelled item also has an end
    // time.
    VELMAR_TRY_WRAP(tx.Exec(ctx,
                            "UPDATE agent_turn_queue SET status = 'cancelled', error = 'cancelled by user', "
                            "cancelled_at = ?, finished_at = ? WHERE id = ? AND agent_id = ? AND status = 'queued'",
                            now, now, id, agent_id),
                    "store: cancel turn queue");
    // Read again in the same transaction, so the caller gets the status, text and stamps just
    // written.
    it = VELMAR_TRY(GetTx(ctx, tx, agent_id, id));
    VELMAR_RETURN_IF_ERROR_WRAP(tx.Commit(), "store: cancel turn queue commit");
    return it;
  }
  // The item had ended before; this commit writes nothing and lets go of the row lock.
  VELMAR_RETURN_IF_ERROR_WRAP(tx.Commit(), "store: cancel turn queue commit");
  return it;
}

// One statement each (UPDATE ... RETURNING): a drained turn claims,
// marks and finishes its item, and every round trip is a turn's latency.
Result<DequeueResult> TurnQueueStore::DequeueNext(const Context& ctx, const std::string& agent_id,
                                                  const std::string& run_id) {
  if (agent_id.empty()) return RequiredError("turn queue", "agent_id");
  const int64_t now = base::NowUnixNanos();
  // The inner SELECT locks the first queued item in claim order, and SKIP LOCKED passes over rows
  // that another transaction holds. Two claims at once therefore take different items instead of
  // waiting for each other.
  auto row = s_.QueryRow(ctx,
                         UpdateQueueItemReturning(
                             "SET status = 'running', run_id = ?, started_at = ?, last_heartbeat_at = ? "
                             "WHERE id = (SELECT id FROM agent_turn_queue WHERE agent_id = ? AND status = 'queued' "
                             "ORDER BY priority DESC, created_at ASC, id ASC LIMIT 1 FOR UPDATE SKIP LOCKED) "
                             "AND agent_id = ? AND status = 'queued'"),
                         run_id, now, now, agent_id, agent_id);
  // No row is an ordinary answer and not an error. It can also mean that the queued items left
  // were locked by others at that moment.
  if (base::Is(row.error(), kErrNoRows)) return DequeueResult{};
  if (!row.ok()) return Error::Wrap("store: dequeue turn queue", row.error());
  TurnQueueItem it = VELMAR_TRY(ScanTurnQueueItem(*row));
  return DequeueResult{std::move(it), true};
}

// Matches on id and agent alone, so whichever call comes last decides the status, error text and
// finish time. An empty status is stored as 'completed'; any other text is written as given.
Result<TurnQueueItem> TurnQueueStore::Finish(const Context& ctx, const std::string& agent_id,
                                             const std::string& id, const std::string& status,
                                             const std::string& error_text) {
  if (agent_id.empty() || id.empty()) return Error::New("store: turn queue finish requires agent_id and id");
  const int64_t now = base::NowUnixNanos();
  auto row = s_.QueryRow(
      ctx, UpdateQueueItemReturning("SET status = ?, error = ?, finished_at = ?, last_heartbeat_at = ? "
                                    "WHERE id = ? AND agent_id = ?"),
      status.empty() ? std::string("completed") : status, error_text, now, now, id, agent_id);
  if (base::Is(row.error(), kErrNoRows)) return Error::Of(kErrTurnQueueNotFound);
  if (!row.ok()) return Error::Wrap("store: finish turn queue", row.error());
  return ScanTurnQueueItem(*row);
}

// Leaves the status alone but also stamps the heartbeat, so linking a run counts as a sign of
// life.
Result<TurnQueueItem> TurnQueueStore::SetRunID(const Context& ctx, const std::string& agent_id,
                                               const std::string& id, const std::string& run_id) {
  if (agent_id.empty() || id.empty()) return Error::New("store: turn queue set run id requires agent_id and id");
  auto row = s_.QueryRow(ctx, UpdateQueueItemReturning("SET run_id = ?, last_heartbeat_at = ? WHERE id = ? AND agent_id = ?"),
                         run_id, base::NowUnixNanos(), id, agent_id);
  if (base::Is(row.error(), kErrNoRows)) return Error::Of(kErrTurnQueueNotFound);
  if (!row.ok()) return Error::Wrap("store: set turn queue run id", row.error());
  return ScanTurnQueueItem(*row);
}

// Puts a running item back and clears its run, error and start. Priority and creation time stay,
// so it returns to its old place, ahead of later items of the same priority. For an item in
// another state the update matches nothing and the call returns it as found; only an unknown id
// gives not found.
Result<TurnQueueItem> TurnQueueStore::Requeue(const Context& ctx, const std::string& agent_id,
                                              const std::string& id) {
  if (agent_id.empty() || id.empty()) return Error::New("store: turn queue requeue requires agent_id and id");
  VELMAR_TRY_WRAP(s_.Exec(ctx,
                          "UPDATE agent_turn_queue SET status = 'queued', run_id = '', error = '', started_at = 0, "
                          "last_heartbeat_at = ? WHERE id = ? AND agent_id = ? AND status = 'running'",
                          base::NowUnixNanos(), id, agent_id),
                  "store: requeue turn queue");
  TurnQueueItem it = VELMAR_TRY(Get(ctx, agent_id, id));
  // Update, read and ranking are separate steps, so another caller may claim the item in between;
  // if the read already shows it as running, the rank is 0.
  it.position = Position(ctx, it).value_or(0);
  return it;
}

// Covers all agents, longest running first, with the id settling equal start times so that the
// order is stable.
Result<std::vector<TurnQueueItem>> TurnQueueStore::ListAllRunning(const Context& ctx) {
  auto rows = VELMAR_TRY_WRAP(
      s_.Query(ctx, SelectQueueItems("WHERE status = 'running' ORDER BY started_at ASC, id ASC")),
      "store: list running turn queue items");
  std::vector<TurnQueueItem> out;
  out.reserve(rows.size());
  for (const Row& row : rows) out.push_back(VELMAR_TRY(ScanTurnQueueItem(row)));
  return out;
}

// Lists an agent once however many items it has waiting; an agent whose items are all running or
// ended does not appear.
Result<std::vector<std::string>> TurnQueueStore::AgentsWithQueued(const Context& ctx) {
  auto rows = VELMAR_TRY_WRAP(
      s_.Query(ctx, "SELECT DISTINCT agent_id FROM agent_turn_queue WHERE status = 'queued' ORDER BY agent_id"),
      "store: list agents with queued turns");
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const Row& row : rows) out.push_back(row.Text(0));
  return out;
}

// Takes no row lock, so the item may change as soon as it has been read; Cancel locks the row
// because it acts on what it reads.
Result<TurnQueueItem> TurnQueueStore::Get(const Context& ctx, const std::string& agent_id,
                                          const std::string& id) {
  return GetTx(ctx, s_, agent_id, id);
}

// Ranks by the status, priority, creation time and id of the item passed in, without reading it
// again. An item claimed since then is still ranked as if it were queued.
Result<int> TurnQueueStore::Position(const Context& ctx, const TurnQueueItem& item) {
  auto began = VELMAR_TRY(s_.Begin(ctx));
  Tx& tx = *began;
  int position = VELMAR_TRY(PositionTx(ctx, tx, item));
  VELMAR_RETURN_IF_ERROR(tx.Commit());
  return position;
}

// Closes items that one agent left behind: queued ones become cancelled after a day, running ones
// failed after ten minutes. The result holds only the items that this call changed, so two sweeps
// at once do not both report the same one.
Result<std::vector<TurnQueueItem>> TurnQueueStore::Sweep(const Context& ctx, const std::string& agent_id,
                                                         int64_t now) {
  if (agent_id.empty()) return RequiredError("turn queue", "agent_id");
  // Both limits count back from this time. The comparisons are strict, so a turn started exactly
  // ten minutes before now is left for a later sweep.
  if (now == 0) now = base::NowUnixNanos();
  // The started_at > 0 condition passes over running rows without a start time, since a 0 would
  // look older than any limit.
  auto rows = VELMAR_TRY_WRAP(
      s_.Query(ctx,
               SelectQueueItems("WHERE agent_id = ? AND ((status = 'running' AND started_at > 0 AND started_at < ?) "
                                "OR (status = 'queued' AND created_at < ?))"),
               agent_id, now - kAbandonedRunningAfter, now - kExpiredQueuedAfter),
      "store: sweep turn queue select");
  std::vector<TurnQueueItem> selected;
  for (const Row& row : rows) {
    auto it = VELMAR_TRY_WRAP(ScanTurnQueueItem(row), "store: sweep turn queue rows");
    selected.push_back(std::move(it));
  }

  // Each update holds only while the item is still as selected: a drain pass
  // may finish or claim it meanwhile, and then it is not reported.
  std::vector<TurnQueueItem> swept;
  for (TurnQueueItem& it : selected) {
    Result<int64_t> changed = int64_t{0};
    if (it.status == "queued") {
      // The new values are set on the item first and then bound to the statement, so what the
      // caller gets matches what the row holds.
      it.status = "cancelled";
      it.error = "expired queued turn queue item";
      it.cancelled_at = now;
      changed = s_.Exec(ctx,
                        "UPDATE agent_turn_queue SET status = ?, error = ?, cancelled_at = ?, finished_at = ? "
                        "WHERE id = ? AND agent_id = ? AND status = 'queued'",
                        it.status, it.error, now, now, it.id, agent_id);
    } else {
      // A failed item gets no cancelled_at, which sets it apart from one that expired in the
      // queue.
      it.status = "failed";
      it.error = "abandoned running turn queue item";
      changed = s_.Exec(ctx,
                        "UPDATE agent_turn_queue SET status = ?, error = ?, finished_at = ? "
                        "WHERE id = ? AND agent_id = ? AND status = 'running'",
                        it.status, it.error, now, it.id, agent_id);
    }
    // The updates run one by one without a transaction around them, so those before the failure
    // stand. The result carries both the items swept so far and the error, so the caller can still
    // act on them.
    if (!changed.ok()) {
      return Result<std::vector<TurnQueueItem>>(std::move(swept),
                                                Error::Wrap("store: sweep turn queue update", changed.error()));
    }
    // No row matched the status condition, so someone else moved the item after the select.
    if (*changed == 0) continue;
    it.finished_at = now;
    swept.push_back(std::move(it));
  }
  return swept;
}

}  // namespace velmar::store
