/*
 * Reads events from one bus subscription, puts them in the activity feed and turns each completed
 * agent turn into usage records, a stored row, brain pages and, at intervals, an analysis.
 * RunPostTurnLoop parses the payload and hands it to HandleCompletedTurn, which records the usage
 * on the loop's own thread and then starts up to two tasks, one for brain extraction and one for
 * persistence. Both tasks share one read-only copy of the options and of the turn, so neither
 * needs a lock on them. Within persistence the order matters: the row is appended first, then the
 * work log, then the agent's turns are counted to decide on an analysis. The merge functions look
 * a page up by slug, create it if missing and otherwise add to it, allowing for another task
 * creating the same page in between.
 */
#include "server/turns/post_turn.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "agents/agent_store.h"
#include "agents/classes/character_class.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_text.h"
#include "base/utf8.h"
#include "events/event_bus.h"
#include "improver/improver.h"
#include "runtime/json_forms.h"
#include "server/core/activity_ring.h"
#include "server/core/background_tasks.h"
#include "server/core/budget_tracker.h"
#include "server/turns/runtime_factory.h"
#include "settings/settings.h"
#include "store/brain_page_store.h"
#include "store/event_log.h"
#include "store/lesson_store.h"
#include "store/turn_store.h"

namespace velmar::server::turns {

namespace {

constexpr std::string_view kWorkLogBody =
    "Task-like turn evidence for this agent. Use the timeline for recent completed work and tool-backed activity.";
constexpr std::chrono::seconds kActivityHydrateLimit{5};

// A JSON text value of the payload; null reads as empty.
base::Result<std::string> PostTurnText(std::string_view raw, const char* key) {
  // Tested on the raw token before parsing, because a parsed null is not a string and would fail
  // the check below.
  if (raw == "null") return std::string();
  base::Result<base::Json> j = base::ParseJson(raw);
  if (!j.ok() || !j->is_string()) return base::Error::New(std::string("turn.completed: ") + key + " must be a string");
  return j->get<std::string>();
}

// Lenient where PostTurnText is strict: anything but a number reads as 0 and does not fail the
// payload. A fraction is cut toward zero, so 2.9 gives 2.
int64_t PostTurnInteger(std::string_view raw) {
  base::Result<base::Json> j = base::ParseJson(raw);
  if (!j.ok() || !j->is_number()) return 0;
  return j->is_number_integer() ? j->get<int64_t>() : static_cast<int64_t>(j->get<double>());
}

// Only a value that is not an object is an error, and that error fails the whole payload. A
// missing or wrongly typed name, input or output becomes empty, and is_error is true only for a
// literal true.
base::Result<runtime::ToolCallRecord> ParsePostTurnToolCall(std::string_view raw) {
  base::Result<base::Json> j = base::ParseJson(raw);
  if (!j.ok() || !j->is_object()) return base::Error::New("turn.completed: a tool call must be an object");
  runtime::ToolCallRecord r;
  auto text = [&](const char* key) {
    auto it = j->find(key);
    return it != j->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  r.tool_name = text("name");
  r.input = text("input");
  r.output = text("output");
  auto err = j->find("is_error");
  r.is_error = err != j->end() && err->is_boolean() && err->get<bool>();
  return r;
}

// The summary's fields the post-turn work reads; the breakdown is kept as
// its raw object so stored turns keep every field of it.
base::Result<runtime::TurnSummary> ParsePostTurnSummary(std::string_view raw, std::string* breakdown_json) {
  std::vector<base::RawMember> members = VELMAR_TRY(base::RawObjectMembers(raw));
  runtime::TurnSummary s;
  for (const base::RawMember& m : members) {
    // The summary's keys are capitalised, unlike the snake-case keys of the payload around it. A
    // null list is skipped and stays empty, while one bad element makes the whole summary fail.
    if (m.key == "AssistantMessages" && m.value != "null") {
      std::vector<std::string_view> items = VELMAR_TRY(base::RawArrayElements(m.value));
      for (std::string_view item : items) s.assistant_messages.push_back(VELMAR_TRY(runtime::ParseMessage(item)));
    } else if (m.key == "ToolCalls" && m.value != "null") {
      std::vector<std::string_view> items = VELMAR_TRY(base::RawArrayElements(m.value));
      for (std::string_view item : items) s.tool_calls.push_back(VELMAR_TRY(ParsePostTurnToolCall(item)));
    } else if (m.key == "Iterations") {
      s.iterations = PostTurnInteger(m.value);
    } else if (m.key == "StopReason") {
      s.stop_reason = VELMAR_TRY(PostTurnText(m.value, "StopReason"));
    } else if (m.key == "Usage" && m.value != "null") {
      base::Result<base::Json> u = base::ParseJson(m.value);
      if (u.ok() && u->is_object()) {
        s.usage.input_tokens = u->value("input_tokens", int64_t{0});
        s.usage.output_tokens = u->value("output_tokens", int64_t{0});
      }
    } else if (m.key == "ContextBreakdown" && m.value != "null") {
      *breakdown_json = std::string(m.value);
    }
  }
  return s;
}

// The configured workspace wins over the services' current one. With neither the result is empty,
// which makes AppendBrainWorkLog and PromoteBrainCandidates do nothing.
std::string PostTurnWorkspace(const PostTurnOptions& o) {
  if (!o.cfg.workspace.empty()) return o.cfg.workspace;
  return o.deps.has_value() ? o.deps->CurrentWorkspaceID() : std::string();
}

// The first ten characters of an RFC 3339 time are its YYYY-MM-DD part.
std::string PostTurnTodayDate(base::Zone zone) { return base::FormatRFC3339(base::NowUnixNanos(), zone).substr(0, 10); }

// Separates a page that does not exist yet, which leads to a create, from a store failure, which
// has to be returned.
bool IsBrainPageNotFound(const base::Error& err) { return err.Is(store::kErrBrainPageNotFound); }

// The context breakdown stored with a turn, from the payload's raw object.
std::string PostTurnBreakdownJson(const std::string& raw, const runtime::Usage& usage) {
  // Starts as an empty object, so a turn without a raw breakdown still gets its provider token
  // counts.
  base::OrderedJson b = base::OrderedJson::object();
  if (!raw.empty()) {
    // Depth is checked before parsing, so an object nested too far is stored as "{}" and is never
    // built or dumped.
    if (base::JsonTooDeep(raw)) return "{}";
    try {
      b = base::OrderedJson::parse(raw);
    } catch (const std::exception&) {
      return "{}";
    }
    if (!b.is_object()) return "{}";
  }
  // Zero counts are left out, as the record's writer does.
  auto set = [&b](const char* key, int64_t v) {
    if (v != 0) {
      b[key] = v;
    } else {
      // The raw object may already hold the key. With {"provider_input_tokens":7} and a usage of 0
      // the key is removed, so the stored counts always follow the usage.
      b.erase(key);
    }
  };
  set("provider_input_tokens", usage.input_tokens);
  set("provider_output_tokens", usage.output_tokens);
  return base::Dump(b);
}

// What the extraction and persistence tasks of one turn both read. It is held by a shared pointer
// to const, so it lives until the later of them ends.
struct CompletedTurnWork {
  TurnCompleted turn;
  std::string agent_name;
};

// Runs the stages that depend on a stored turn. persist_limit covers the append, the work log and
// the count together, so a slow append leaves less time for the other two.
void PersistCompletedTurn(const base::Context& ctx, const PostTurnOptions& o, const CompletedTurnWork& work) {
  std::FILE* err_out = o.cfg.stderr != nullptr ? o.cfg.stderr : stderr;
  base::CancellableContext limit = base::WithTimeout(ctx, o.persist_limit);
  const TurnCompleted& turn = work.turn;
  const std::string workspace = PostTurnWorkspace(o);
  store::TurnAppendOptions row;
  row.workspace_id = workspace;
  row.agent_id = turn.tenant_id;
  row.input = turn.input;
  // The stop reason is the payload's top-level one; the summary carries its own, which is not used
  // here.
  row.stop_reason = turn.stop_reason;
  // These defaults keep both columns valid JSON when there is no summary to encode.
  row.tool_calls = "[]";
  row.context_breakdown = "{}";
  row.created_at = turn.completed_at;
  if (turn.summary) {
    row.output = LastAssistantText(*turn.summary);
    row.input_tokens = turn.summary->usage.input_tokens;
    row.output_tokens = turn.summary->usage.output_tokens;
    row.tool_calls = EncodeTurnToolCalls(turn.summary->tool_calls);
    row.context_breakdown = EncodeTurnContextBreakdown(turn);
  }
  // A turn that was not stored gets no work-log line and no analysis, since both build on the
  // stored row. A failed work log further down is only printed and does not stop the analysis.
  if (base::Result<store::Turn> stored = o.turns->Append(limit.ctx, std::move(row)); !stored.ok()) {
    fmt::print(err_out, "turn persist: {}\n", stored.error().Message());
    return;
  }
  if (o.deps.has_value() && o.deps->brain_store) {
    if (base::Error err = AppendBrainWorkLog(limit.ctx, o.deps->brain_store.get(), workspace, turn.tenant_id,
                                             work.agent_name, turn)) {
      fmt::print(err_out, "brain memory: {}\n", err.Message());
    }
  }
  // The lessons test also guards the call to o.analyze: RunPostTurnLoop clears lessons when there
  // is no runner, and calling an empty std::function would throw.
  if (o.lessons == nullptr || !o.deps.has_value() || !o.deps->AutoSelfImprovementEnabled()) return;
  // Counted after the append, so this turn is included. Counts of 5, 10 and 15 go on to the
  // analysis; 7 leaves a remainder of 2 and returns.
  base::Result<int64_t> count = o.turns->CountByAgent(limit.ctx, workspace, turn.tenant_id);
  if (!count.ok() || *count <= 0 || *count % 5 != 0) return;
  // Derived from ctx and not from limit, so the analysis gets its full time whatever the steps
  // above have used.
  base::CancellableContext analyze_limit = base::WithTimeout(ctx, o.analyze_limit);
  if (base::Error err = o.analyze(analyze_limit.ctx, workspace, turn.tenant_id)) {
    fmt::print(err_out, "{}\n", err.Message());
  }
}

// Without a task runner the work runs on the caller's thread, and the next event waits for it. It
// then gets the background context, so the loop's cancellation does not reach it and the limits
// set inside the task are what bound it.
void RunPostTurnTask(const PostTurnOptions& o, std::string name, std::function<void(const base::Context&)> task) {
  if (o.tasks != nullptr) {
    o.tasks->Start(std::move(name), std::move(task));
  } else {
    task(base::Context::Background());
  }
}

// Needs turn.summary to be set, because the usage is read from it without a check; RunPostTurnLoop
// skips turns that have none.
void HandleCompletedTurn(const std::shared_ptr<const PostTurnOptions>& shared, TurnCompleted turn) {
  const PostTurnOptions& o = *shared;
  std::FILE* err_out = o.cfg.stderr != nullptr ? o.cfg.stderr : stderr;
  // Starts from the configured provider and takes the agent's own if it has one. If the agent
  // cannot be loaded, the name stays empty and the configured provider and model are used.
  std::string provider = o.cfg.provider_name;
  std::string name;
  std::string model;
  if (o.agent_store != nullptr) {
    if (base::Result<agents::Agent> agent = o.agent_store->Load(turn.tenant_id); agent.ok()) {
      name = agent->name;
      model = agent->model_override;
      if (!agent->provider.empty()) provider = agent->provider;
    }
  }
  // Stays 0 when there is no settings path, the file does not load or the cap is not positive. The
  // file is read again for each turn, so a changed cap applies from the next one.
  double cap = 0;
  if (o.deps.has_value() && !o.deps->settings_path.empty()) {
    base::Result<settings::Settings> s = settings::Load(o.deps->settings_path);
    if (s.has_value() && s->monthly_cap_usd > 0) cap = s->monthly_cap_usd;
  }
  // Comes after the agent is loaded, since a loaded agent may also have an empty override.
  if (model.empty()) model = o.cfg.model;
  if (o.deps.has_value() && o.deps->budget) {
    std::optional<BudgetCapCrossing> crossed =
        o.deps->budget->Record(turn.tenant_id, name, provider, model, turn.summary->usage.input_tokens,
                               turn.summary->usage.output_tokens, cap);
    // The usage is recorded even without a bus; only the announcement is dropped. With a cap of 20
    // and a total of 25 the percent is 125.
    if (crossed && o.bus) {
      base::JsonWriter w;
      w.BeginObject();
      w.Key("cap_usd").Double(crossed->cap_usd);
      w.Key("percent").Double(100 * crossed->total_usd / crossed->cap_usd);
      w.Key("total_usd").Double(crossed->total_usd);
      w.EndObject();
      o.bus->Publish(events::NewEvent(o.deps->default_tid, "system", "budget.exceeded", events::Payload(w.Take())));
    }
  }
  // Placed after the budget step, so tokens of a turn without an agent id still count, while
  // nothing is extracted or stored for it.
  if (turn.tenant_id.empty()) return;
  // Moves turn and name away, so everything below must read them through work.
  auto work = std::make_shared<const CompletedTurnWork>(CompletedTurnWork{std::move(turn), std::move(name)});
  if (o.deps.has_value() && o.deps->brain_store && o.extract && o.deps->AutoBrainExtractionEnabled()) {
    // Capturing shared keeps the options alive after the loop has returned. The stores in them are
    // plain pointers that this does not keep alive, so they must outlast the tasks.
    RunPostTurnTask(o, "brain extract", [shared, work, err_out](const base::Context& ctx) {
      base::CancellableContext limit = base::WithTimeout(ctx, shared->extract_limit);
      const TurnCompleted& t = work->turn;
      if (base::Error err = PromoteBrainCandidates(limit.ctx, shared->deps->brain_store.get(), shared->extract,
                                                   PostTurnWorkspace(*shared), t.tenant_id, work->agent_name, t.input,
                                                   t.summary ? &*t.summary : nullptr)) {
        fmt::print(err_out, "brain extract: {}\n", err.Message());
      }
    });
  }
  // Independent of the extraction above: neither waits for the other's result, and a failure in
  // one does not stop the other. When tasks run inline, extraction comes first.
  if (o.turns != nullptr) {
    RunPostTurnTask(o, "turn persist",
                    [shared, work](const base::Context& ctx) { PersistCompletedTurn(ctx, *shared, *work); });
  }
}

// The returned function dereferences deps, turns and lessons unchecked, so the caller must make
// sure all three are set. It asks for the provider on each run, so it uses the one in effect for
// the agent at that moment.
SelfImprovementRunner DefaultSelfImprovementRunner(const PostTurnOptions& o) {
  return [deps = o.deps, turns = o.turns, lessons = o.lessons](
             const base::Context& ctx, const std::string& workspace_id, const std::string& agent_id) -> base::Error {
    base::Result<std::shared_ptr<runtime::Provider>> provider = deps->EffectiveProvider(agent_id);
    if (!provider.ok()) return base::Error::Wrap("improver: provider", provider.error());
    improver::Analyzer analyzer(*provider, *turns, *lessons);
    if (base::Result<int> saved = analyzer.Analyze(ctx, workspace_id, agent_id); !saved.ok()) {
      return base::Error::Wrap("improver: analyze", saved.error());
    }
    return {};
  };
}

}  // namespace

// A wrongly typed text field fails the whole payload, while a bad iterations value only reads as
// 0. A null summary leaves the optional unset. completed_at is not part of the payload; the loop
// fills it in from the event.
base::Result<TurnCompleted> ParseTurnCompletedPayload(std::string_view payload) {
  std::vector<base::RawMember> members = VELMAR_TRY(base::RawObjectMembers(payload));
  TurnCompleted t;
  for (const base::RawMember& m : members) {
    if (m.key == "tenant_id") {
      t.tenant_id = VELMAR_TRY(PostTurnText(m.value, "tenant_id"));
    } else if (m.key == "run_id") {
      t.run_id = VELMAR_TRY(PostTurnText(m.value, "run_id"));
    } else if (m.key == "input") {
      t.input = VELMAR_TRY(PostTurnText(m.value, "input"));
    } else if (m.key == "error") {
      t.error = VELMAR_TRY(PostTurnText(m.value, "error"));
    } else if (m.key == "stop_reason") {
      t.stop_reason = VELMAR_TRY(PostTurnText(m.value, "stop_reason"));
    } else if (m.key == "iterations") {
      t.iterations = PostTurnInteger(m.value);
    } else if (m.key == "summary" && m.value != "null") {
      // The breakdown text goes straight into the turn, beside the summary and not inside it,
      // where EncodeTurnContextBreakdown picks it up.
      t.summary = VELMAR_TRY(ParsePostTurnSummary(m.value, &t.context_breakdown));
    }
  }
  return t;
}

std::string EncodeTurnToolCalls(const std::vector<runtime::ToolCallRecord>& calls) {
  base::JsonWriter w;
  w.BeginArray();
  for (const runtime::ToolCallRecord& c : calls) runtime::WriteJson(w, c);
  w.EndArray();
  return w.Take();
}

std::string EncodeTurnContextBreakdown(const TurnCompleted& turn) {
  if (!turn.summary) return "{}";
  return PostTurnBreakdownJson(turn.context_breakdown, turn.summary->usage);
}

std::string TruncateForBrainTimeline(std::string_view text, size_t limit) {
  std::string joined;
  // A space is only remembered here and written before the next visible character. Trailing space
  // is therefore never written, and leading space is ignored because joined is still empty: "  a
  // \n b " becomes "a b". This also keeps a timeline entry on one line.
  bool pending_space = false;
  for (size_t pos = 0; pos < text.size();) {
    base::DecodedRune r = base::DecodeRune(text, pos);
    // A size of zero would leave pos where it is and loop forever.
    if (r.size == 0) break;
    // Bytes that do not decode are not treated as space; they are copied through unchanged.
    if (r.rune != base::kRuneError && base::IsSpaceRune(r.rune)) {
      pending_space = !joined.empty();
    } else {
      if (pending_space) joined.push_back(' ');
      pending_space = false;
      joined.append(text.substr(pos, r.size));
    }
    pos += r.size;
  }
  // The limit counts code points, not bytes, and excludes the dots: "abcdef" with a limit of 3
  // gives "abc...", six characters.
  if (base::RuneCount(joined) <= limit) return joined;
  return base::TruncateRunes(joined, limit) + "...";
}

std::string MergeBrainBody(std::string_view existing, std::string_view addition) {
  const std::string_view old_body = base::TrimSpace(existing);
  const std::string_view new_body = base::TrimSpace(addition);
  if (new_body.empty()) return std::string(old_body);
  if (old_body.empty()) return std::string(new_body);
  // Lower-casing serves the comparison only; the text returned keeps its own case. The test runs
  // one way: if the addition contains the old body, as "Uses Go and C++" contains "Uses Go", both
  // are kept.
  if (classes::detail::LowerCaseID(old_body).find(classes::detail::LowerCaseID(new_body)) != std::string::npos) {
    return std::string(old_body);
  }
  return std::string(old_body) + "\n\n" + std::string(new_body);
}

std::vector<std::string> MergeBrainTags(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::string> out;
  auto add = [&out](const std::string& tag) {
    // The first list has priority once the cap is near: eleven tags in a and three new ones in b
    // let only the first of the three in.
    if (out.size() >= kMaxBrainTags) return;
    std::string t = classes::detail::LowerCaseID(base::TrimSpace(tag));
    t = std::string(base::TrimSpace(t));
    if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) return;
    out.push_back(std::move(t));
  };
  for (const std::string& tag : a) add(tag);
  for (const std::string& tag : b) add(tag);
  return out;
}

base::Error MergeBrainCandidate(const base::Context& ctx, store::BrainPageStore* pages, const std::string& workspace_id,
                                const std::string& agent_id, const memory::BrainCandidate& candidate) {
  if (pages == nullptr) return {};
  const std::string title(base::TrimSpace(candidate.title));
  const std::string body(base::TrimSpace(candidate.body));
  // A candidate with a blank title or body, or a title that yields no slug, is skipped as a
  // success, so it does not stop the candidates after it.
  if (title.empty() || body.empty()) return {};
  const std::string type = candidate.type.empty() ? std::string("project") : candidate.type;
  const std::string slug = store::SlugifyBrainTitle(title);
  if (slug.empty()) return {};
  // Only pages of type "agent" get an owner; for other types it stays empty.
  const std::string owner = type == "agent" ? agent_id : std::string();
  // "auto" is added last, so a candidate that already has twelve distinct tags leaves no room for
  // it. It is used only when the page is created; the update below merges the candidate's own
  // tags.
  const std::vector<std::string> tags = MergeBrainTags(candidate.tags, {"auto"});
  const std::string evidence(base::TrimSpace(candidate.evidence));
  const std::string line = "- " + PostTurnTodayDate(base::Zone::kUTC) + ": " +
                           TruncateForBrainTimeline(evidence.empty() ? body : evidence, kBrainCandidateLineChars);

  base::Result<store::BrainPage> page = pages->Get(ctx, workspace_id, slug);
  if (!page.ok()) {
    if (!IsBrainPageNotFound(page.error())) return page.error();
    store::BrainPageCreateOptions create;
    create.workspace_id = workspace_id;
    create.slug = slug;
    create.type = type;
    create.title = title;
    create.tags = tags;
    create.body = body;
    create.timeline = line;
    create.owner_agent_id = owner;
    create.confidence = candidate.confidence;
    create.source = "brain.extractor";
    base::Error created = pages->Create(ctx, create).error();
    if (!created) return {};
    // Another turn made the page meanwhile: merge into it instead.
    page = pages->Get(ctx, workspace_id, slug);
    // If the page still cannot be read, the create error is returned, as that is the failure that
    // came first.
    if (!page.ok()) return created;
  }
  store::BrainPageUpdateOptions update;
  update.body = MergeBrainBody(page->body, body);
  update.tags = MergeBrainTags(page->tags, candidate.tags);
  // Confidence never falls: 0.8 on the page and 0.6 in the candidate keeps 0.8. Source and owner
  // are likewise filled in only when the page has none, and its title and type are left alone.
  update.confidence = std::max(page->confidence, candidate.confidence);
  update.source = page->source.empty() ? std::string("brain.extractor") : page->source;
  update.owner_agent_id = page->owner_agent_id.empty() ? owner : page->owner_agent_id;
  VELMAR_RETURN_IF_ERROR(pages->Update(ctx, workspace_id, slug, update).error());
  // Runs only after the update succeeded, and also when the body did not change, so repeated
  // evidence still shows in the timeline.
  return pages->AppendTimeline(ctx, workspace_id, slug, line).error();
}

base::Error PromoteBrainCandidates(const base::Context& ctx, store::BrainPageStore* pages,
                                   const BrainCandidateExtractor& extract, const std::string& workspace_id,
                                   const std::string& agent_id, const std::string& agent_name, const std::string& input,
                                   const runtime::TurnSummary* summary) {
  if (pages == nullptr || !extract || workspace_id.empty() || summary == nullptr) return {};
  std::vector<memory::BrainCandidate> candidates = VELMAR_TRY(extract(ctx, agent_name, input, summary));
  for (const memory::BrainCandidate& c : candidates) {
    // Candidates merged before a failure stay merged; those after it are not tried.
    VELMAR_RETURN_IF_ERROR(MergeBrainCandidate(ctx, pages, workspace_id, agent_id, c));
  }
  return {};
}

base::Error AppendBrainWorkLog(const base::Context& ctx, store::BrainPageStore* pages, const std::string& workspace_id,
                               const std::string& agent_id, const std::string& agent_name, const TurnCompleted& turn) {
  if (pages == nullptr || workspace_id.empty() || agent_id.empty() || !turn.summary) return {};
  const runtime::TurnSummary& summary = *turn.summary;
  const std::string output = LastAssistantText(summary);
  if (!memory::ShouldPromoteBrainTurn(turn.input, output, summary.tool_calls.size())) return {};
  // Each text is shortened before it is quoted, so the cut cannot take off the closing quote. A
  // full line reads: - YYYY-MM-DD: input="fix tests" output="done" tools=read,read,edit, with tool
  // names in call order and repeats kept.
  std::string line = "- " + PostTurnTodayDate(base::Zone::kUTC) +
                     ": input=" + base::Quote(TruncateForBrainTimeline(turn.input, kWorkLogInputChars)) +
                     " output=" + base::Quote(TruncateForBrainTimeline(output, kWorkLogOutputChars));
  std::vector<std::string> names;
  for (const runtime::ToolCallRecord& c : summary.tool_calls) {
    if (!c.tool_name.empty()) names.push_back(c.tool_name);
  }
  if (!names.empty()) line += " tools=" + fmt::format("{}", fmt::join(names, ","));

  // Built from the agent's id and not its name, so a renamed agent keeps its page. The title is
  // set at creation and keeps the name of that time.
  const std::string slug = "agent-work-log-" + store::SlugifyBrainTitle(agent_id);
  base::Result<store::BrainPage> page = pages->Get(ctx, workspace_id, slug);
  if (page.ok()) return pages->AppendTimeline(ctx, workspace_id, slug, line).error();
  if (!IsBrainPageNotFound(page.error())) return page.error();
  const std::string_view name = base::TrimSpace(agent_name);
  store::BrainPageCreateOptions create;
  create.workspace_id = workspace_id;
  create.slug = slug;
  create.type = "agent";
  create.title = "Agent work log: " + std::string(name.empty() ? std::string_view(agent_id) : name);
  create.tags = {"agent", "work-log"};
  create.body = std::string(kWorkLogBody);
  create.timeline = line;
  create.source = "turn.completed";
  create.owner_agent_id = agent_id;
  create.confidence = 1.0;
  base::Error created = pages->Create(ctx, create).error();
  // Two turns of one agent stored at once both find no page; the line of
  // the one whose create lost goes onto the page the other made.
  if (created && pages->Get(ctx, workspace_id, slug).ok()) {
    return pages->AppendTimeline(ctx, workspace_id, slug, line).error();
  }
  return created;
}

void RunPostTurnLoop(const base::Context& ctx, events::Subscription& subscription, const PostTurnOptions& options) {
  // A private copy, because the tasks may outlive the caller's options. It is changed only in the
  // next few lines and is const from then on.
  auto shared = std::make_shared<PostTurnOptions>(options);
  if (!shared->analyze && shared->deps.has_value() && shared->turns != nullptr && shared->lessons != nullptr) {
    shared->analyze = DefaultSelfImprovementRunner(*shared);
  }
  if (!shared->analyze) shared->lessons = nullptr;  // nothing could run the analysis
  const std::shared_ptr<const PostTurnOptions> o = shared;
  uint64_t sequence = 0;
  for (;;) {
    base::Result<events::Event> received = subscription.Receive(ctx);
    // A closed subscription and an ended context both arrive here as a failed receive and end the
    // loop.
    if (!received.ok()) return;
    events::Event& ev = *received;
    ++sequence;
    // Done before the type check, so events of every type reach the activity feed, including turns
    // that are skipped below.
    if (o->deps.has_value() && o->deps->activity) {
      o->deps->activity->Push(BuildActivityEvent(std::to_string(sequence), ev.type, ev.tenant_id, ev.actor_id,
                                                 std::string(ev.payload.view()), ev.at_unix_nanos, o->agent_store));
    }
    if (ev.type != "turn.completed" || ev.payload.empty()) continue;
    base::Result<TurnCompleted> turn = ParseTurnCompletedPayload(ev.payload.view());
    // An unreadable payload is dropped without a message. The summary test upholds what
    // HandleCompletedTurn relies on.
    if (!turn.ok() || !turn->summary) continue;
    turn->completed_at = ev.at_unix_nanos;
    HandleCompletedTurn(o, std::move(*turn));
  }
}

void StartPostTurnLoop(BackgroundTasks& tasks, PostTurnOptions options) {
  if (!options.bus) return;
  std::shared_ptr<events::EventBus> bus = options.bus;
  std::shared_ptr<events::Subscription> sub = bus->Subscribe(kPostTurnSubscriberBuffer);
  // Must be set before options is moved into the task. Per-turn work then runs on the same runner
  // as the loop, so tasks has to outlive both.
  if (options.tasks == nullptr) options.tasks = &tasks;
  tasks.Start("post-turn loop", [bus, sub, options = std::move(options)](const base::Context& ctx) {
    RunPostTurnLoop(ctx, *sub, options);
    bus->Unsubscribe(sub);
  });
}

base::Error HydrateActivity(const base::Context& ctx, store::EventLog* log, ActivityRing* ring,
                            const agents::Store* agent_store) {
  if (log == nullptr || ring == nullptr) return {};
  base::CancellableContext limit = base::WithTimeout(ctx, kActivityHydrateLimit);
  std::vector<store::LoggedEvent> newest_first =
      VELMAR_TRY(log->RecentAcrossAll(limit.ctx, static_cast<int>(kActivityRingCapacity)));
  // The log answers newest first, so it is walked backwards to leave the newest entry pushed last,
  // as live events would be. Nothing is pushed if the read fails.
  for (auto it = newest_first.rbegin(); it != newest_first.rend(); ++it) {
    ring->Push(
        BuildActivityEvent(it->id, it->type, it->tenant_id, it->actor_id, it->payload, it->created_at, agent_store));
  }
  return {};
}

}  // namespace velmar::server::turns
