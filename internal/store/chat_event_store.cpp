/*
 * Writes agent events to the chat_events table and reads them back a page at a time. Append has
 * NewChatEvent check the options and fill in id, time and defaults, then inserts that entry and
 * returns the same object without reading it back. List may run two queries, one for the time of
 * the cursor entry and one for the page, whose SQL and parameter list grow together. ChatEventJson
 * touches no database.
 */
#include "store/chat_event_store.h"

#include <algorithm>

#include "base/format.h"
#include "base/json.h"
#include "store/encoding.h"

namespace velmar::store {

using base::Context;
using base::Error;

std::string ChatEventJson(const ChatEvent& e) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("id").String(e.id);
  w.Key("workspace_id").String(e.workspace_id);
  w.Key("agent_id").String(e.agent_id);
  w.Key("type").String(e.type);
  w.Key("source").String(e.source);
  // Append admits only JSON; a row written behind the store's back that is
  // not JSON goes out as null rather than breaking the record.
  w.Key("payload").Raw(base::IsValidJson(e.payload) ? std::string_view(e.payload) : std::string_view("null"));
  w.Key("created_at").String(base::FormatRFC3339Nano(e.created_at));
  w.EndObject();
  return w.Take();
}

Result<ChatEvent> NewChatEvent(ChatEventAppendOptions opts) {
  if (opts.workspace_id.empty()) return RequiredError("chat event", "workspace_id");
  if (opts.agent_id.empty()) return RequiredError("chat event", "agent_id");
  if (opts.type.empty()) return RequiredError("chat event", "type");
  // The normalized text is what gets stored: an empty payload has become {} by then, and text that
  // is not JSON ends the call here, before an id is made.
  auto payload = VELMAR_TRY_WRAP(NormalizeRawJSON(opts.payload), "store: chat event payload");
  ChatEvent e;
  e.id = NewID();
  e.workspace_id = std::move(opts.workspace_id);
  e.agent_id = std::move(opts.agent_id);
  e.type = std::move(opts.type);
  e.source = opts.source.empty() ? "system" : std::move(opts.source);
  e.payload = std::move(payload);
  e.created_at = base::NowUnixNanos();
  return e;
}

Result<ChatEvent> ChatEventStore::Append(const Context& ctx, ChatEventAppendOptions opts) {
  ChatEvent e = VELMAR_TRY(NewChatEvent(std::move(opts)));
  VELMAR_TRY_WRAP(s_.Exec(ctx,
                          "INSERT INTO chat_events (id, workspace_id, agent_id, type, source, payload, created_at) "
                          "VALUES (?, ?, ?, ?, ?, ?, ?)",
                          e.id, e.workspace_id, e.agent_id, e.type, e.source, e.payload, e.created_at),
                  "store: append chat event");
  return e;
}

Result<std::vector<ChatEvent>> ChatEventStore::List(const Context& ctx, const ChatEventListOptions& opts) {
  // Comes before both queries, since the cursor entry itself may be among the writes the barrier
  // waits for.
  read_barrier_->Wait(ctx);
  if (opts.workspace_id.empty()) return RequiredError("chat event", "workspace_id");
  if (opts.agent_id.empty()) return RequiredError("chat event", "agent_id");
  const int limit = opts.limit <= 0 ? 50 : std::min(opts.limit, 200);
  if (!opts.since_id.empty() && !opts.before_id.empty()) {
    return Error::Of(kErrInvalidInput, "store: chat event before_id and since_id are mutually exclusive");
  }

  std::string sql =
      "SELECT id, workspace_id, agent_id, type, source, payload, created_at FROM chat_events "
      "WHERE workspace_id = ? AND agent_id = ?";
  std::vector<Param> params{opts.workspace_id, opts.agent_id};
  const std::string& cursor_id = opts.since_id.empty() ? opts.before_id : opts.since_id;
  if (cursor_id.empty()) {
    sql += " ORDER BY created_at DESC, id DESC";
  } else {
    // The lookup is held to the same workspace and agent as the page, so the id of another agent's
    // entry finds no row.
    auto cursor = s_.QueryRow(ctx, "SELECT created_at FROM chat_events WHERE workspace_id = ? AND agent_id = ? AND id = ?",
                              opts.workspace_id, opts.agent_id, cursor_id);
    // Must precede the general error check, which would turn an unknown cursor into a failure
    // instead of an empty page.
    if (base::Is(cursor.error(), kErrNoRows)) return std::vector<ChatEvent>{};
    if (!cursor.ok()) return Error::Wrap("store: chat event cursor", cursor.error());
    const int64_t c = cursor->Int64(0);
    // With a cursor at time 5 and id m, before_id admits times below 5 and, at 5, ids below m;
    // since_id admits the reverse. Ascending order makes LIMIT keep the entries nearest the
    // cursor, so a reader catching up can go on from the last one.
    sql += opts.since_id.empty()
               ? " AND (created_at < ? OR (created_at = ? AND id < ?)) ORDER BY created_at DESC, id DESC"
               : " AND (created_at > ? OR (created_at = ? AND id > ?)) ORDER BY created_at ASC, id ASC";
    // These fill the three new placeholders, so they go after workspace and agent and before the
    // limit.
    params.insert(params.end(), {Param(c), Param(c), Param(cursor_id)});
  }
  sql += " LIMIT ?";
  params.emplace_back(limit);

  auto rows = VELMAR_TRY_WRAP(s_.QueryParams(ctx, sql, params), "store: list chat events");
  std::vector<ChatEvent> out;
  out.reserve(rows.size());
  for (const Row& row : rows) {
    ChatEvent e;
    VELMAR_RETURN_IF_ERROR_WRAP(
        row.Scan(&e.id, &e.workspace_id, &e.agent_id, &e.type, &e.source, &e.payload, &e.created_at),
        "store: scan chat event");
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace velmar::store
