#include "store/event_log.h"

#include <algorithm>

#include "base/format.h"
#include "base/json.h"
#include "store/encoding.h"

namespace velmar::store {

using base::Context;
using base::Error;

namespace {

constexpr const char* kSelect = "SELECT id, tenant_id, actor_id, type, payload, created_at FROM event_log ";

// First key of the advisory lock that orders one tenant's appends (the
// second is a hash of the tenant id); "evlg".
constexpr int32_t kEventLogAppendLockClass = 0x65766c67;

Result<std::vector<LoggedEvent>> ScanEvents(const Rows& rows) {
  std::vector<LoggedEvent> out;
  out.reserve(rows.size());
  for (const Row& row : rows) {
    LoggedEvent e;
    VELMAR_RETURN_IF_ERROR_WRAP(row.Scan(&e.id, &e.tenant_id, &e.actor_id, &e.type, &e.payload, &e.created_at),
                                "event_log: scan");
    out.push_back(std::move(e));
  }
  return out;
}

Result<std::string> Tenant(const Context& ctx, std::string_view op) {
  return VELMAR_TRY_WRAP(TenantIDFromContext(ctx), op);
}

}  // namespace

Result<LoggedEvent> EventLog::Append(const Context& ctx, const std::string& actor_id, const std::string& type,
                                     std::string payload) {
  LoggedEvent e;
  e.tenant_id = VELMAR_TRY(Tenant(ctx, "event_log.Append"));
  // Readers embed the payload as raw JSON, so text that is not JSON would
  // break every record it lands in. Empty stays empty (no payload).
  if (!payload.empty() && !base::IsValidJson(payload)) {
    return Error::New("event_log.Append: payload: invalid JSON");
  }
  e.actor_id = actor_id;
  e.type = type;
  e.payload = std::move(payload);

  // A consumer's cursor is a (time, id) position, so an event must never
  // become visible after a later-stamped one of its tenant was read: it
  // would be skipped for good. The tenant's appends therefore take turns,
  // each stamped after the last committed one and committed before the next
  // one is stamped (the lock is released only after the commit is visible).
  auto began = VELMAR_TRY_WRAP(s_.Begin(ctx), "event_log.Append: insert");
  Tx& tx = *began;
  VELMAR_TRY_WRAP(tx.Query(ctx, "SELECT pg_advisory_xact_lock(?, hashtext(?))", kEventLogAppendLockClass, e.tenant_id),
                  "event_log.Append: insert");
  // Later than every stored event of the tenant, also when the clock went
  // back: the stamp is taken in the insert itself (one round trip less),
  // which runs after the lock, so it sees the last commit.
  const int64_t now = base::NowUnixNanos();
  e.id = NewEventIDAt(now / 1000000);
  auto stamped = VELMAR_TRY_WRAP(
      tx.QueryRow(ctx,
                  "INSERT INTO event_log (id, tenant_id, actor_id, type, payload, created_at) VALUES (?, ?, ?, ?, ?, "
                  "GREATEST(?, (SELECT COALESCE(MAX(created_at), 0) + 1 FROM event_log WHERE tenant_id = ?))) "
                  "RETURNING created_at",
                  e.id, e.tenant_id, e.actor_id, e.type, e.payload, now, e.tenant_id),
      "event_log.Append: insert");
  e.created_at = stamped.Int64(0);
  // The id's time is the stamp's, as readers expect; they differ only when
  // the clock went back.
  if (e.created_at / 1000000 != now / 1000000) {
    std::string id = NewEventIDAt(e.created_at / 1000000);
    VELMAR_TRY_WRAP(tx.Exec(ctx, "UPDATE event_log SET id = ? WHERE id = ?", id, e.id), "event_log.Append: insert");
    e.id = std::move(id);
  }
  VELMAR_RETURN_IF_ERROR_WRAP(tx.Commit(), "event_log.Append: insert");
  return e;
}

Result<std::vector<LoggedEvent>> EventLog::Since(const Context& ctx, int64_t since, int limit) {
  read_barrier_->Wait(ctx);
  const std::string tenant = VELMAR_TRY(Tenant(ctx, "event_log.Since"));
  if (limit <= 0) limit = 100;
  auto rows = VELMAR_TRY_WRAP(
      s_.Query(ctx,
               std::string(kSelect) + "WHERE tenant_id = ? AND created_at >= ? ORDER BY created_at ASC, id ASC LIMIT ?",
               tenant, since, limit),
      "event_log.Since: query");
  return ScanEvents(rows);
}

Result<std::vector<LoggedEvent>> EventLog::AfterCursor(const Context& ctx, const EventCursor& cursor,
                                                       const std::string& type, int limit) {
  read_barrier_->Wait(ctx);
  const std::string tenant = VELMAR_TRY(Tenant(ctx, "event_log.AfterCursor"));
  if (type.empty()) return Error::New("event_log.AfterCursor: type is empty");
  if (limit <= 0) limit = 100;
  auto rows = VELMAR_TRY_WRAP(
      s_.Query(ctx,
               std::string(kSelect) +
                   "WHERE tenant_id = ? AND type = ? AND (created_at > ? OR (created_at = ? AND id > ?)) "
                   "ORDER BY created_at ASC, id ASC LIMIT ?",
               tenant, type, cursor.created_at, cursor.created_at, cursor.event_id, limit),
      "event_log.AfterCursor: query");
  return ScanEvents(rows);
}

Result<ConsumerCursor> EventLog::GetConsumerCursor(const Context& ctx, const std::string& consumer) {
  read_barrier_->Wait(ctx);
  const std::string tenant = VELMAR_TRY(Tenant(ctx, "event_log.GetConsumerCursor"));
  if (consumer.empty()) return Error::New("event_log.GetConsumerCursor: consumer is empty");
  auto row = s_.QueryRow(ctx,
                         "SELECT last_event_id, last_event_created FROM event_consumers WHERE tenant_id = ? AND consumer = ?",
                         tenant, consumer);
  if (base::Is(row.error(), kErrNoRows)) return ConsumerCursor{};
  if (!row.ok()) return Error::Wrap("event_log.GetConsumerCursor: query", row.error());
  ConsumerCursor out;
  VELMAR_RETURN_IF_ERROR_WRAP(row->Scan(&out.cursor.event_id, &out.cursor.created_at),
                              "event_log.GetConsumerCursor: query");
  out.found = true;
  return out;
}

Error EventLog::SaveConsumerCursor(const Context& ctx, const std::string& consumer, const LoggedEvent* event) {
  auto tenant = VELMAR_TRY(Tenant(ctx, "event_log.SaveConsumerCursor"));
  if (consumer.empty()) return Error::New("event_log.SaveConsumerCursor: consumer is empty");
  if (event == nullptr || event->id.empty()) return Error::New("event_log.SaveConsumerCursor: event is empty");
  auto r = s_.Exec(ctx,
                   "INSERT INTO event_consumers (tenant_id, consumer, last_event_id, last_event_created, updated_at) "
                   "VALUES (?, ?, ?, ?, ?) ON CONFLICT (tenant_id, consumer) DO UPDATE SET "
                   "last_event_id = EXCLUDED.last_event_id, last_event_created = EXCLUDED.last_event_created, "
                   "updated_at = EXCLUDED.updated_at",
                   tenant, consumer, event->id, event->created_at, base::NowUnixNanos());
  return r.ok() ? Error() : Error::Wrap("event_log.SaveConsumerCursor: upsert", r.error());
}

Result<bool> EventLog::ClaimEscalation(const Context& ctx, const std::string& issue_id, const std::string& signal,
                                       const std::string& reason) {
  const std::string tenant = VELMAR_TRY(Tenant(ctx, "event_log.ClaimEscalation"));
  if (issue_id.empty()) return Error::New("event_log.ClaimEscalation: issueID is empty");
  if (signal.empty()) return Error::New("event_log.ClaimEscalation: signal is empty");
  if (reason.empty()) return Error::New("event_log.ClaimEscalation: reason is empty");
  auto r =
      VELMAR_TRY_WRAP(s_.Exec(ctx,
                              "INSERT INTO issue_escalations (tenant_id, issue_id, signal, reason, created_at) "
                              "VALUES (?, ?, ?, ?, ?) ON CONFLICT (tenant_id, issue_id, signal, reason) DO NOTHING",
                              tenant, issue_id, signal, reason, base::NowUnixNanos()),
                      "event_log.ClaimEscalation: insert");
  return r > 0;
}

Result<std::vector<LoggedEvent>> EventLog::RecentAcrossAll(const Context& ctx, int limit) {
  read_barrier_->Wait(ctx);
  if (limit <= 0) limit = 200;
  auto rows = VELMAR_TRY_WRAP(s_.Query(ctx, std::string(kSelect) + "ORDER BY created_at DESC, id DESC LIMIT ?", limit),
                              "event_log.RecentAcrossAll: query");
  return ScanEvents(rows);
}

}  // namespace velmar::store
