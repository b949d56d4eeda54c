/*
 * Serves an agent's runs, chat events, turn history and session over HTTP, and restarts the
 * session. Each handler factory captures the turn services by reference and returns a lambda that
 * parses the query, asks a store or the supervisor, and writes JSON or an error. The run listing
 * passes through ListAgentRunRecords, which turns older turn records into runs, hides those that a
 * stored run already covers, then sorts and cuts the merged list. The session route loads the
 * agent, takes its messages, weaves in interrupted runs by time and trims to the newest. Restart
 * first stores the agent without its session id, then registers it again, and puts the previous
 * record back if registration fails.
 */
#include "server/turns/agent_run_routes.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/format.h"
#include "base/json_text.h"
#include "httpserver/request.h"
#include "runtime/json_forms.h"
#include "server/core/http_replies.h"
#include "store/chat_event_store.h"

namespace velmar::server::turns {

namespace {

// Exact, lower-case spellings accepted in a status list; a status missing here is answered with
// 400 when a client filters by it.
const std::vector<std::string> kRunStatusesKnown = {"queued",    "running", "streaming",
                                                    "completed", "failed",  "cancelled"};
constexpr int kRunListDefault = 50;
constexpr int kRunListMax = 200;

std::string TrimRoute(std::string_view s) {
  const char* kSpace = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return "";
  // Cannot be npos here: the check above has already found at least one character that is not a
  // space.
  size_t e = s.find_last_not_of(kSpace);
  return std::string(s.substr(b, e - b + 1));
}

std::string LowerRoute(std::string s) {
  // The cast to unsigned char matters: tolower has undefined behaviour for negative values, which
  // a plain char may hold for bytes above 127.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A whole decimal number (sign allowed), nullopt otherwise.
std::optional<int64_t> WholeNumber(std::string_view s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  size_t i = 0;
  bool negative = false;
  if (s[0] == '-' || s[0] == '+') {
    negative = s[0] == '-';
    i = 1;
    // A lone sign has no digits and would otherwise come out of the loop as 0.
    if (s.size() == 1) return std::nullopt;
  }
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return negative ? -v : v;
}

// Missing, malformed, zero and negative limits give 50, while larger ones are clamped: "500" gives
// 200. The history route differs, since there "500" falls back to 50.
int RunListLimit(std::string_view text) {
  std::optional<int64_t> n = WholeNumber(TrimRoute(text));
  if (!n || *n <= 0) return kRunListDefault;
  return static_cast<int>(std::min<int64_t>(*n, kRunListMax));
}

std::string RunsJson(const std::vector<store::AgentRun>& runs) {
  base::JsonWriter w;
  w.BeginArray();
  // AgentRunJson already returns encoded JSON, so it is spliced in raw; String would quote it a
  // second time.
  for (const store::AgentRun& r : runs) w.Raw(store::AgentRunJson(r));
  w.EndArray();
  return w.Take();
}

// A stored 0 is written as the year 1 timestamp, so that it does not show up as a date in 1970.
std::string AgentTime(int64_t unix_nanos) {
  return unix_nanos == 0 ? std::string("0001-01-01T00:00:00Z") : base::FormatRFC3339(unix_nanos, base::Zone::kUTC);
}

// The lambda keeps a reference to deps, so the services must outlive the handler; the same holds
// for the other factories below.
httpserver::Handler HandleAgentRuns(TurnServices& deps) {
  return [&deps](httpserver::Request& req, httpserver::ResponseWriter& rw) {
    // Without the run store the answer is an empty list, given before the query is parsed, so even
    // a bad status gets 200 in that case.
    if (!deps.agent_run_store) {
      WriteJSONText(rw, "[]");
      return;
    }
    const int limit = RunListLimit(req.QueryValue("limit"));
    ParsedRunStatuses statuses = ParseAgentRunStatuses(req.QueryValue("status"));
    if (statuses.invalid) {
      WriteError(rw, 400, "invalid status");
      return;
    }
    std::optional<std::string> sort = ParseAgentRunSort(req.QueryValue("sort"));
    if (!sort) {
      WriteError(rw, 400, "invalid sort");
      return;
    }
    // Errors from here become 500 with the store's text. That includes a cursor naming an unknown
    // run, because the cursor is looked up inside this call.
    base::Result<std::vector<store::AgentRun>> runs = ListAgentRunRecords(
        req.Context(), deps, req.PathValue("id"), statuses.statuses, TrimRoute(req.QueryValue("before")), *sort, limit);
    if (!runs.ok()) {
      WriteError(rw, 500, runs.error().Message());
      return;
    }
    WriteJSONText(rw, RunsJson(*runs));
  };
}

httpserver::Handler HandleAgentChatEvents(TurnServices& deps) {
  return [&deps](httpserver::Request& req, httpserver::ResponseWriter& rw) {
    if (!deps.chat_event_store) {
      WriteJSONText(rw, "[]");
      return;
    }
    store::ChatEventListOptions o;
    o.workspace_id = deps.CurrentWorkspaceID();
    o.agent_id = req.PathValue("id");
    o.limit = RunListLimit(req.QueryValue("limit"));
    if (o.limit > kRunListMax) o.limit = kRunListMax;
    // Both cursors are handed on as given; the store refuses a request that sets both, and that
    // refusal is answered as 500.
    o.before_id = TrimRoute(req.QueryValue("before"));
    o.since_id = TrimRoute(req.QueryValue("since_id"));
    auto events = deps.chat_event_store->List(req.Context(), o);
    if (!events.ok()) {
      WriteError(rw, 500, events.error().Message());
      return;
    }
    base::JsonWriter w;
    w.BeginArray();
    for (const store::ChatEvent& e : *events) w.Raw(store::ChatEventJson(e));
    w.EndArray();
    WriteJSONText(rw, w.Take());
  };
}

httpserver::Handler HandleAgentHistory(TurnServices& deps) {
  return [&deps](httpserver::Request& req, httpserver::ResponseWriter& rw) {
    if (!deps.turn_store) {
      WriteJSONText(rw, "[]");
      return;
    }
    std::optional<int64_t> n = WholeNumber(TrimRoute(req.QueryValue("limit")));
    // Out-of-range limits fall back to the default and are not clamped: 200 stays 200, but 201
    // becomes 50.
    const int limit = (!n || *n < 1 || *n > kRunListMax) ? kRunListDefault : static_cast<int>(*n);
    store::TurnListOptions o;
    o.workspace_id = deps.CurrentWorkspaceID();
    o.agent_id = req.PathValue("id");
    o.limit = limit;
    const std::string before = TrimRoute(req.QueryValue("before"));
    // An absent cursor leaves o.before at its default, while one that is present but unreadable is
    // refused, so a typo does not quietly return the newest page.
    if (!before.empty()) {
      std::optional<int64_t> t = ParseHistoryBefore(before);
      if (!t) {
        WriteError(rw, 400, "invalid before cursor");
        return;
      }
      o.before = *t;
    }
    auto turns = deps.turn_store->List(req.Context(), o);
    if (!turns.ok()) return WriteStoreError(rw, turns.error(), kStoreTextOnly);
    // The store lists the newest turns first, which is what makes the limit keep the latest ones;
    // the reply shows them oldest first.
    std::reverse(turns->begin(), turns->end());
    base::JsonWriter w;
    w.BeginArray();
    for (const store::Turn& t : *turns) w.Raw(store::TurnJson(t));
    w.EndArray();
    WriteJSONText(rw, w.Take());
  };
}

// On failure the error reply has already been written, so a caller must return without writing
// anything else.
base::Result<agents::Agent> LoadAgentForRoute(httpserver::ResponseWriter& rw, const TurnServices& deps,
                                              const std::string& id) {
  base::Result<agents::Agent> a = deps.agent_store->Load(id);
  if (!a.ok()) WriteStoreError(rw, a.error());
  return a;
}

// The newest interrupted turns of the agent's current session (a restarted
// session leaves the old one's behind). Without the database, or when it does
// not answer soon, the session is shown as the file holds it.
std::vector<store::AgentRun> InterruptedSessionRuns(const base::Context& ctx, const TurnServices& deps,
                                                    const agents::Agent& agent, int limit) {
  if (!deps.agent_run_store) return {};
  const std::string workspace = deps.CurrentWorkspaceID();
  if (workspace.empty()) return {};
  // Derived from the request's context, so the query ends at 3 seconds or earlier if the request
  // itself is cancelled.
  base::CancellableContext bounded = base::WithTimeout(ctx, std::chrono::seconds(3));
  store::AgentRunListOptions o;
  o.workspace_id = workspace;
  o.agent_id = agent.id;
  o.statuses = {"failed", "cancelled"};
  o.sort = "started_at_desc";
  // The store applies this limit before the session check below, so runs of other sessions use up
  // places and fewer than limit may come back.
  o.limit = limit;
  base::Result<std::vector<store::AgentRun>> runs = deps.agent_run_store->List(bounded.ctx, o);
  if (!runs.ok()) return {};
  std::vector<store::AgentRun> out;
  for (store::AgentRun& r : *runs) {
    // Moving out of the result is fine because runs is local and is not read again.
    if (r.session_id == agent.session_id && RunIsInterruptedTurn(r)) out.push_back(std::move(r));
  }
  return out;
}

httpserver::Handler HandleAgentSession(TurnServices& deps) {
  return [&deps](httpserver::Request& req, httpserver::ResponseWriter& rw) {
    const std::string id = req.PathValue("id");
    base::Result<agents::Agent> agent = LoadAgentForRoute(rw, deps, id);
    if (!agent.ok()) return;
    std::vector<runtime::Message> messages;
    if (deps.sup) {
      messages = deps.sup->SessionMessages(id);
      // The supervisor's session messages come first; the runner's own are asked for when there
      // are none. Without a supervisor the list starts empty and may still gain interrupted turns.
      if (messages.empty()) messages = deps.sup->RunnerMessages(id);
    }
    const size_t limit = static_cast<size_t>(ParseSessionLimit(req.QueryValue("limit")));
    messages = MergeInterruptedTurns(std::move(messages),
                                     InterruptedSessionRuns(req.Context(), deps, *agent, static_cast<int>(limit)));
    // Cut after merging, so added messages count towards the limit and the oldest go first. With
    // 40 messages and a limit of 30 the first 10 are dropped. The cut may fall between a user
    // message and its outcome.
    if (messages.size() > limit) messages.erase(messages.begin(), messages.end() - static_cast<std::ptrdiff_t>(limit));
    base::JsonWriter w;
    w.BeginObject().Key("agent_id").String(id).Key("messages");
    if (messages.empty()) {
      // No messages are sent as null and not as an empty array; clients have to accept both shapes
      // of this key.
      w.Null();
    } else {
      w.BeginArray();
      for (const runtime::Message& m : messages) runtime::WriteJson(w, m);
      w.EndArray();
    }
    w.EndObject();
    WriteJSONText(rw, w.Take());
  };
}

httpserver::Handler HandleRestartAgentSession(TurnServices& deps) {
  return [&deps](httpserver::Request& req, httpserver::ResponseWriter& rw) {
    const std::string id = req.PathValue("id");
    base::Result<agents::Agent> loaded = LoadAgentForRoute(rw, deps, id);
    if (!loaded.ok()) return;
    if (loaded->archived) {
      WriteError(rw, 409, "agent is archived; restore before restarting session");
      return;
    }
    // This untouched copy serves twice: it is what a failed registration restores, and it supplies
    // the previous session id for the event and the reply.
    const agents::Agent previous = *loaded;
    agents::Agent updated = previous;
    updated.session_id.clear();
    updated.last_active_at = base::NowUnixNanos();
    // The cleared record must be stored before registration, so that whatever loads the agent
    // while registering finds no old session id. An Error tests true when it holds a failure.
    if (base::Error err = deps.agent_store->Update(updated)) return WriteStoreError(rw, err);
    // One 5 second budget covers the replacement, the registration and, after a failure, the
    // attempt to register the previous record.
    base::CancellableContext limit = base::WithTimeout(req.Context(), std::chrono::seconds(5));
    // Captures this handler's locals by reference, so it must run before the handler returns. When
    // registration fails it stores the previous record, registers that one, and still returns the
    // first error; the results of the two recovery calls are dropped.
    auto register_again = [&]() -> base::Error {
      base::Error err = deps.agents.register_one(limit.ctx, id);
      if (err) {
        (void)deps.agent_store->Update(previous);
        (void)deps.agents.register_one(limit.ctx, id);
      }
      return err;
    };
    // With a supervisor the callback is handed to Replace; without one it is called directly.
    // Either way a failure is answered with 500 and no event is published.
    if (base::Error err = deps.sup ? deps.sup->Replace(limit.ctx, id, register_again) : register_again()) {
      WriteError(rw, 500, "restart session failed: " + err.Message());
      return;
    }
    agents::Agent current = updated;
    // Registration may have changed the stored record, for example by giving it a session id, so
    // it is read again. If the read fails, the record written above is used for the reply.
    if (auto again = deps.agent_store->Load(id); again.ok()) current = *again;
    if (deps.bus) {
      base::JsonWriter p;
      // The event carries both session ids even when they are empty, whereas the reply below
      // leaves an empty one out.
      p.BeginObject().Key("agent_id").String(id).Key("current_session_id").String(current.session_id);
      p.Key("previous_session_id").String(previous.session_id).EndObject();
      deps.bus->Publish(events::NewEvent(id, "", "agent.session_restarted", events::Payload(p.Take())));
    }
    base::JsonWriter w;
    w.BeginObject().Key("agent").Raw(AgentToResponse(current));
    if (!previous.session_id.empty()) w.Key("previous_session_id").String(previous.session_id);
    if (!current.session_id.empty()) w.Key("current_session_id").String(current.session_id);
    w.Key("restarted").Bool(true).EndObject();
    WriteJSONText(rw, w.Take());
  };
}

}  // namespace

ParsedRunStatuses ParseAgentRunStatuses(std::string_view text) {
  const std::string t = TrimRoute(text);
  // Braces fill statuses, then invalid. "all" also yields an empty list, as does a refused text,
  // so callers must look at invalid before taking an empty list as no filter.
  if (t.empty() || t == "active") return {{"queued", "running", "streaming"}, false};
  if (t == "all") return {{}, false};
  ParsedRunStatuses out;
  size_t at = 0;
  for (;;) {
    size_t comma = t.find(',', at);
    std::string item =
        TrimRoute(std::string_view(t).substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    // An empty item is not a known status, so a trailing comma is refused: "running," gives
    // "running" and then "". The words "all" and "active" count only on their own, not inside a
    // list.
    if (std::find(kRunStatusesKnown.begin(), kRunStatusesKnown.end(), item) == kRunStatusesKnown.end()) {
      return {{}, true};
    }
    // Duplicates are kept, in the order given.
    out.statuses.push_back(std::move(item));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return out;
}

std::optional<std::string> ParseAgentRunSort(std::string_view text) {
  const std::string t = TrimRoute(text);
  if (t.empty() || t == "started_at_desc") return std::string("started_at_desc");
  if (t == "started_at_asc" || t == "status") return t;
  return std::nullopt;
}

// The text after the second colon is ignored. For "legacy:7:t1" the colons are at 6 and 8, so the
// number is the one character at 7 and the result is 7; "legacy:5:" is accepted too.
std::optional<int64_t> ParseLegacyRunCursor(std::string_view text) {
  size_t first = text.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  size_t second = text.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  if (text.substr(0, first) != "legacy") return std::nullopt;
  std::optional<int64_t> nanos = WholeNumber(text.substr(first + 1, second - first - 1));
  // WholeNumber allows a leading plus, which a cursor must not have. Reading text[first + 1] stays
  // in range because a second colon was found after the first.
  if (!nanos || *nanos <= 0 || text[first + 1] == '+') return std::nullopt;
  return nanos;
}

store::AgentRun LegacyTurnAsAgentRun(const store::Turn& turn) {
  store::AgentRun r;
  // The creation time is part of the id so that a client can send the id back as a cursor and
  // ParseLegacyRunCursor can recover the time without a lookup.
  r.id = fmt::format("legacy:{}:{}", turn.created_at, turn.id);
  r.workspace_id = turn.workspace_id;
  r.agent_id = turn.agent_id;
  r.source = "legacy_turn";
  r.input = turn.input;
  r.output = turn.output;
  r.input_tokens = turn.input_tokens;
  r.output_tokens = turn.output_tokens;
  r.context_breakdown = turn.context_breakdown;
  // A turn record has a single time, so start, heartbeat and completion all equal it.
  // LegacyTurnBackedByAgentRun later measures its gaps from started_at.
  r.started_at = turn.created_at;
  r.heartbeat_at = turn.created_at;
  r.completed_at = turn.created_at;
  // Trimmed and lowered for the comparison alone; a failed run gets the raw text as its error, so
  // " Error " matches "error" but is stored with its spaces.
  const std::string reason = LowerRoute(TrimRoute(turn.stop_reason));
  // Tested before the failure words, so a reason that contains both "cancel" and "failed" counts
  // as cancelled. Anything unmatched, including an empty reason, is completed.
  if (reason.find("cancel") != std::string::npos || reason.find("interrupt") != std::string::npos) {
    r.status = "cancelled";
  } else if (reason == "error" || reason.find("failed") != std::string::npos ||
             reason.find("max_iteration") != std::string::npos) {
    r.status = "failed";
    r.error = turn.stop_reason;
  } else {
    r.status = "completed";
  }
  return r;
}

bool LegacyTurnBackedByAgentRun(std::vector<store::AgentRun>& runs, std::vector<bool>& taken,
                                const store::AgentRun& legacy) {
  if (legacy.source != "legacy_turn") return false;
  // Callers may pass a short or empty vector. New flags start as false and existing ones are kept,
  // so the same vector must go along with the same runs from call to call.
  taken.resize(runs.size(), false);
  // The turn record is written as its turn ends, before or after its run
  // closes and with a status of its own (a cancelled turn may stop with
  // "end_turn"), so status and token counts are no evidence either way. A
  // run backs at most one turn, the nearest in time.
  std::optional<size_t> best;
  // Meaningful only once best is set.
  int64_t best_gap = 0;
  for (size_t i = 0; i < runs.size(); ++i) {
    const store::AgentRun& run = runs[i];
    if (taken[i] || run.source == "legacy_turn") continue;
    if (run.workspace_id != legacy.workspace_id || run.agent_id != legacy.agent_id || run.input != legacy.input) {
      continue;
    }
    int64_t gap = 0;
    if (run.completed_at) {
      // For a closed run the distance is from its completion to the turn: completed 300 s away
      // still matches, 301 s does not.
      gap = std::llabs(*run.completed_at - legacy.started_at);
    } else {
      // Still open: the turn ended while its run was being closed.
      if (run.started_at > legacy.started_at + kLegacyTurnMatchWindowNanos) continue;
      gap = std::llabs(legacy.started_at - run.started_at);
    }
    if (run.completed_at && gap > kLegacyTurnMatchWindowNanos) continue;
    // Strictly smaller, so of two equally near runs the earlier one in the vector wins. Runs
    // completed 100 s before and 1 s after the turn give gaps of 100 s and 1 s, and the second is
    // taken.
    if (!best || gap < best_gap) {
      best = i;
      best_gap = gap;
    }
  }
  if (!best) return false;
  taken[*best] = true;
  if (runs[*best].output.empty() && !legacy.output.empty()) runs[*best].output = legacy.output;
  return true;
}

// The position in the table is the sort key: active states first, completed last. An unknown
// status gets 9, behind the known ones, which run from 0 to 5.
int AgentRunStatusRank(std::string_view status) {
  static const std::vector<std::string_view> kRanks = {"queued", "running",   "streaming",
                                                       "failed", "cancelled", "completed"};
  for (size_t i = 0; i < kRanks.size(); ++i) {
    if (kRanks[i] == status) return static_cast<int>(i);
  }
  return 9;
}

// Ids break ties between equal times, so runs with distinct ids have one fixed order. Within one
// status, and for any other sort text, the newest come first.
bool AgentRunLess(std::string_view sort, const store::AgentRun& a, const store::AgentRun& b) {
  if (sort == "started_at_asc") {
    if (a.started_at != b.started_at) return a.started_at < b.started_at;
    return a.id < b.id;
  }
  if (sort == "status") {
    int ra = AgentRunStatusRank(a.status), rb = AgentRunStatusRank(b.status);
    if (ra != rb) return ra < rb;
  }
  if (a.started_at != b.started_at) return a.started_at > b.started_at;
  return a.id > b.id;
}

// Both stores are asked for up to limit records before the same time, so the cut at the end works
// on the merged newest (or oldest) of each.
base::Result<std::vector<store::AgentRun>> ListAgentRunRecords(const base::Context& ctx, const TurnServices& deps,
                                                               const std::string& agent_id,
                                                               const std::vector<std::string>& statuses,
                                                               const std::string& cursor, const std::string& sort,
                                                               int limit) {
  const std::string workspace = deps.CurrentWorkspaceID();
  int64_t cursor_time = 0;
  if (!cursor.empty()) {
    if (std::optional<int64_t> legacy = ParseLegacyRunCursor(cursor)) {
      cursor_time = *legacy;
    } else {
      // A run id is resolved to its start time, because turns know nothing of run ids and both
      // listings need the same bound. An unknown id ends the call with the store's error.
      store::AgentRun at = VELMAR_TRY(deps.agent_run_store->Get(ctx, cursor));
      if (at.workspace_id == workspace) cursor_time = at.started_at;
    }
  }
  store::AgentRunListOptions o;
  o.workspace_id = workspace;
  o.agent_id = agent_id;
  o.statuses = statuses;
  // The time stays 0 when there is no cursor, and then the id is empty as well, or when the run
  // belongs to another workspace. In the latter case the id goes to the store unchanged.
  if (cursor_time == 0) o.before_id = cursor;
  o.before_time = cursor_time;
  o.sort = sort;
  o.limit = limit;
  std::vector<store::AgentRun> runs = VELMAR_TRY(deps.agent_run_store->List(ctx, o));
  if (!deps.turn_store) return runs;
  // A turn is backed by its run whatever the filter says of that run: a
  // filtered-out run must still hide its turn.
  const size_t listed = runs.size();
  if (!statuses.empty()) {
    store::AgentRunListOptions every = o;
    every.statuses.clear();
    for (store::AgentRun& run : VELMAR_TRY(deps.agent_run_store->List(ctx, every))) {
      if (std::none_of(runs.begin(), runs.begin() + static_cast<std::ptrdiff_t>(listed),
                       [&run](const store::AgentRun& r) { return r.id == run.id; })) {
        runs.push_back(std::move(run));
      }
    }
  }
  // Made after the extra runs are appended, so that they have flags too and can hide their turns.
  std::vector<bool> taken(runs.size(), false);
  store::TurnListOptions t;
  t.workspace_id = workspace;
  t.agent_id = agent_id;
  t.limit = limit;
  t.before = cursor_time;
  std::vector<store::Turn> turns = VELMAR_TRY(deps.turn_store->List(ctx, t));
  std::vector<store::AgentRun> legacies;
  for (const store::Turn& turn : turns) {
    store::AgentRun legacy = LegacyTurnAsAgentRun(turn);
    // Matching comes before the status filter, since a turn's status may differ from its run's.
    // With the filter first, a turn read as completed would be skipped under "cancelled", and its
    // run would miss the output and stay free for another turn.
    if (LegacyTurnBackedByAgentRun(runs, taken, legacy)) continue;
    if (!statuses.empty() && std::find(statuses.begin(), statuses.end(), legacy.status) == statuses.end()) continue;
    legacies.push_back(std::move(legacy));
  }
  // The extra runs have served for matching and leave before the sort; outputs copied into the
  // listed runs remain.
  runs.resize(listed);
  for (store::AgentRun& legacy : legacies) runs.push_back(std::move(legacy));
  std::stable_sort(runs.begin(), runs.end(),
                   [&sort](const store::AgentRun& a, const store::AgentRun& b) { return AgentRunLess(sort, a, b); });
  if (runs.size() > static_cast<size_t>(limit)) runs.resize(static_cast<size_t>(limit));
  return runs;
}

// A date is tried first, then a plain number. Zero and a leading plus are refused; text[0] is read
// only after a number was found, so the text is not empty there.
std::optional<int64_t> ParseHistoryBefore(std::string_view text) {
  if (base::Result<int64_t> t = base::ParseRFC3339(text); t.ok()) return *t;
  std::optional<int64_t> n = WholeNumber(text);
  if (n && *n > 0 && text[0] != '+') return n;
  return std::nullopt;
}

// A true result guarantees that completed_at is set and the input is not empty;
// MergeInterruptedTurns relies on this when it dereferences completed_at.
bool RunIsInterruptedTurn(const store::AgentRun& run) {
  if (run.status != "failed" && run.status != "cancelled") return false;
  if (!run.completed_at || run.input.empty()) return false;
  // A put-back run's turn waits in the queue and runs again.
  return run.error_kind != "shutdown" && run.error_kind != "not_started";
}

std::vector<runtime::Message> MergeInterruptedTurns(std::vector<runtime::Message> messages,
                                                    const std::vector<store::AgentRun>& runs) {
  constexpr int64_t kNanosPerMilli = 1'000'000;
  // Points into runs, which therefore must stay unchanged until the merge is done.
  std::vector<const store::AgentRun*> turns;
  for (const store::AgentRun& r : runs) {
    if (!RunIsInterruptedTurn(r)) continue;
    // Runs carry nanoseconds and messages milliseconds. Dividing cuts the remainder, so a message
    // stamped in the same millisecond as the run's start does not count as older.
    const int64_t started = r.started_at / kNanosPerMilli;
    // A runner whose transcript kept the message of its failed turn.
    bool held = false;
    for (auto it = messages.rbegin(); it != messages.rend() && !held; ++it) {
      // Walks back from the newest message and stops at the first stamped one older than the run.
      // Unstamped messages do not end the search, as their age is unknown.
      if (it->created_at != 0 && it->created_at < started) break;
      if (it->role != runtime::kRoleUser) continue;
      for (const runtime::ContentBlock& b : it->content) {
        if (b.type == runtime::kBlockText && b.text == r.input) held = true;
      }
    }
    if (!held) turns.push_back(&r);
  }
  if (turns.empty()) return messages;
  // Runs arrive in any order, but the emitter below moves through them once, from the earliest
  // start.
  std::stable_sort(turns.begin(), turns.end(),
                   [](const store::AgentRun* a, const store::AgentRun* b) { return a->started_at < b->started_at; });
  std::vector<runtime::Message> out;
  // Each turn adds two messages, the user's and the outcome.
  out.reserve(messages.size() + 2 * turns.size());
  size_t next = 0;
  // Writes the waiting turns that started before the given time. The index next is kept between
  // calls, so a turn is written once. The comparison is strict: a turn that started in the same
  // millisecond as a message goes after it.
  auto emit_until = [&](int64_t before_millis) {
    for (; next < turns.size() && turns[next]->started_at / kNanosPerMilli < before_millis; ++next) {
      const store::AgentRun& r = *turns[next];
      runtime::Message user = runtime::Message::UserText(r.input);
      user.created_at = r.started_at / kNanosPerMilli;
      out.push_back(std::move(user));
      const bool cancelled = r.status == "cancelled";
      runtime::Message outcome;
      outcome.role = std::string(runtime::kRoleAssistant);
      outcome.content.push_back(runtime::ContentBlock::TextBlock(r.error));
      outcome.source = std::string(cancelled ? kTurnCancelledSource : kTurnFailedSource);
      // The outcome stays right behind its user message even if it ended later than the next
      // message, so the stamps in the result need not rise throughout.
      outcome.created_at = *r.completed_at / kNanosPerMilli;
      out.push_back(std::move(outcome));
    }
  };
  for (runtime::Message& m : messages) {
    // An unstamped message keeps its place after what came before it.
    if (m.created_at != 0) emit_until(m.created_at);
    out.push_back(std::move(m));
  }
  // Flushes turns that started after the last stamped message, or all of them when the session has
  // no messages.
  emit_until(std::numeric_limits<int64_t>::max());
  return out;
}

int ParseSessionLimit(std::string_view text) {
  std::optional<int64_t> n = WholeNumber(TrimRoute(text));
  if (!n || *n < 1 || *n > 200) return 30;
  return static_cast<int>(*n);
}

// Empty optional fields are left out, with one exception: allowed_mcp_servers is present in each
// reply and is null when empty. The session id is not included; the restart handler adds session
// ids beside this object.
std::string AgentToResponse(const agents::Agent& a) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("id").String(a.id);
  if (!a.provider.empty()) w.Key("provider").String(a.provider);
  w.Key("name").String(a.name);
  w.Key("class").String(a.class_id);
  w.Key("system_prompt").String(a.system_prompt);
  // A missing tool list and an empty one look the same to the client.
  if (a.tools && !a.tools->empty()) {
    w.Key("tools").BeginArray();
    for (const std::string& t : *a.tools) w.String(t);
    w.EndArray();
  }
  if (!a.model_override.empty()) w.Key("model_override").String(a.model_override);
  if (!a.parent_id.empty()) w.Key("parent_id").String(a.parent_id);
  w.Key("created_at").String(AgentTime(a.created_at));
  if (a.last_active_at) w.Key("last_active_at").String(AgentTime(*a.last_active_at));
  if (a.archived) w.Key("archived").Bool(true);
  if (a.archived_at) w.Key("archived_at").String(AgentTime(*a.archived_at));
  if (!a.avatar.empty()) w.Key("avatar").String(a.avatar);
  if (!a.department_id.empty()) w.Key("department_id").String(a.department_id);
  w.Key("allowed_mcp_servers");
  if (a.allowed_mcp_servers.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const std::string& s : a.allowed_mcp_servers) w.String(s);
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

// The session handlers use agent_store, and restart also register_one, without testing them; the
// needs of their rows name those services. The first three handlers test their own stores and
// answer with an empty list. The rows are static, so the returned view stays valid.
std::span<const RouteRow<TurnServices>> AgentRunRoutes() {
  static constexpr RouteRow<TurnServices> kRows[] = {
      {.method = "GET", .pattern = "/v1/agents/{id}/runs", .scope = AuthScope::kObserve, .make = HandleAgentRuns},
      {.method = "GET",
       .pattern = "/v1/agents/{id}/chat-events",
       .scope = AuthScope::kObserve,
       .make = HandleAgentChatEvents},
      {.method = "GET", .pattern = "/v1/agents/{id}/history", .scope = AuthScope::kObserve, .make = HandleAgentHistory},
      {.method = "GET",
       .pattern = "/v1/agents/{id}/session",
       .scope = AuthScope::kObserve,
       .needs = Needs(kAgentStore, "agent store unavailable"),
       .make = HandleAgentSession},
      {.method = "POST",
       .pattern = "/v1/agents/{id}/session/restart",
       .scope = AuthScope::kControl,
       .needs = Needs(kAgentStore | kRegisterAgent, "agent store unavailable"),
       .make = HandleRestartAgentSession},
  };
  return kRows;
}

}  // namespace velmar::server::turns
