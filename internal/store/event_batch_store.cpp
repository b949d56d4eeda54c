/*
 * Builds one PostgreSQL statement out of a batch: each part the batch uses adds a CTE with its own
 * insert or update, so the parts succeed or fail together. Parameters are positional, so a block
 * must append its values in the order of its placeholders, and its CTE must join the list in the
 * same order as its values. The stamps come back keyed by id and are put on the returned entries.
 */
#include "store/event_batch_store.h"

#include <map>
#include <unordered_map>

namespace velmar::store {

namespace {

// Two rows of "(?, ?)" give "(?, ?), (?, ?)". Zero rows would leave an empty VALUES or IN list,
// which is not valid SQL, so Write skips a part that has no entries.
void AppendRowPlaceholders(std::string& sql, size_t rows, std::string_view row) {
  for (size_t i = 0; i < rows; ++i) {
    if (i > 0) sql += ", ";
    sql += row;
  }
}

}  // namespace

Result<std::vector<LoggedEvent>> EventBatchStore::Write(const base::Context& ctx,
                                                        std::span<const EventBatchEntry> batch) {
  std::vector<const EventBatchEntry*> logged;
  std::vector<const EventBatchEntry*> timeline;
  std::vector<const std::string*> runs;
  for (const EventBatchEntry& e : batch) {
    if (e.logged) logged.push_back(&e);
    if (e.timeline) timeline.push_back(&e);
    if (!e.running_run_id.empty()) runs.push_back(&e.running_run_id);
  }
  if (logged.empty() && timeline.empty() && runs.empty()) return std::vector<LoggedEvent>{};

  std::vector<Param> params;
  std::vector<std::string> ctes;
  if (!logged.empty()) {
    // The tenants in one fixed order, so two writers lock them alike; each
    // entry's rank among its tenant's entries keeps them apart in time.
    std::map<std::string, int64_t> ranks;
    for (const EventBatchEntry* e : logged) ranks.emplace(e->tenant_id, 0);
    // MATERIALIZED stops the planner from folding the locking call into the join below.
    std::string floors =
        "floors AS MATERIALIZED (SELECT t.tenant_id, event_log_lock_floor(t.tenant_id) AS floor FROM (VALUES ";
    AppendRowPlaceholders(floors, ranks.size(), "(?::text)");
    floors += ") AS t(tenant_id))";
    for (const auto& [tenant, rank] : ranks) params.emplace_back(tenant);
    ctes.push_back(std::move(floors));

    std::string input = "input (id, tenant_id, actor_id, type, payload, now, rank) AS (VALUES ";
    // Values in a CTE have no target column to take a type from, hence the casts. The timeline
    // insert goes straight into its table and needs none.
    AppendRowPlaceholders(input, logged.size(), "(?::text, ?::text, ?::text, ?::text, ?::text, ?::bigint, ?::bigint)");
    input += ")";
    for (const EventBatchEntry* e : logged) {
      // Ranks start at 1 per tenant: tenants a, b, a get 1, 1, 2. If a's floor is 1000 and both
      // its entries have now = 900, they are stamped 1001 and 1002.
      params.insert(params.end(), {Param(e->log_id), Param(e->tenant_id), Param(e->actor_id), Param(e->type),
                                   Param(e->payload), Param(e->now), Param(++ranks[e->tenant_id])});
    }
    ctes.push_back(std::move(input));
    ctes.push_back(
        "logged AS (INSERT INTO event_log (id, tenant_id, actor_id, type, payload, created_at) "
        "SELECT i.id, i.tenant_id, i.actor_id, i.type, i.payload, GREATEST(i.now, f.floor + i.rank) "
        "FROM input i JOIN floors f ON f.tenant_id = i.tenant_id RETURNING id, created_at)");
  }
  if (!timeline.empty()) {
    std::string insert =
        "timeline AS (INSERT INTO chat_events (id, workspace_id, agent_id, type, source, payload, created_at) VALUES ";
    AppendRowPlaceholders(insert, timeline.size(), "(?, ?, ?, ?, ?, ?, ?)");
    insert += ")";
    for (const EventBatchEntry* e : timeline) {
      const ChatEvent& c = e->chat;
      params.insert(params.end(), {Param(c.id), Param(c.workspace_id), Param(c.agent_id), Param(c.type),
                                   Param(c.source), Param(c.payload), Param(c.created_at)});
    }
    ctes.push_back(std::move(insert));
  }
  if (!runs.empty()) {
    std::string update = "runs AS (UPDATE agent_runs SET status = 'running', heartbeat_at = ?::bigint WHERE id IN (";
    AppendRowPlaceholders(update, runs.size(), "?");
    update += ") AND completed_at IS NULL)";
    // Goes in before the ids, because heartbeat_at stands before the IN list in the text.
    params.emplace_back(base::NowUnixNanos());
    for (const std::string* id : runs) params.emplace_back(*id);
    ctes.push_back(std::move(update));
  }

  std::string sql = "WITH ";
  for (size_t i = 0; i < ctes.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += ctes[i];
  }
  // A WITH needs a main query, but PostgreSQL completes the inserts and the update even if nothing
  // reads them. Without a log part, the dummy row is ignored.
  sql += logged.empty() ? " SELECT '', 0" : " SELECT id, created_at FROM logged";
  Rows rows = VELMAR_TRY_WRAP(s_.QueryParams(ctx, sql, params), "store: event batch");

  std::vector<LoggedEvent> out;
  if (logged.empty()) return out;
  // RETURNING promises no row order, so the stamps are matched to the batch by id.
  std::unordered_map<std::string, int64_t> stamps;
  stamps.reserve(rows.size());
  for (const Row& row : rows) stamps.emplace(row.Text(0), row.Int64(1));
  out.reserve(logged.size());
  for (const EventBatchEntry* e : logged) {
    LoggedEvent l{e->log_id, e->tenant_id, e->actor_id, e->type, e->payload, 0};
    if (auto it = stamps.find(e->log_id); it != stamps.end()) l.created_at = it->second;
    // The id keeps the publisher's time. The stamp is later only when
    // another writer stamped ahead or the clock went back; the id is not
    // changed then, since a consumer may have read the entry under it
    // already (it is visible from the commit on).
    out.push_back(std::move(l));
  }
  return out;
}

}  // namespace velmar::store
