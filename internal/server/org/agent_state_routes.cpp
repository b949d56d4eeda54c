/*
 * Answers the HTTP requests for an agent's run state, to-dos, token use, working state and
 * instruction files. A static table at the end binds method and path to a handler, which turns the
 * request into calls on the stores in OrgServices and writes JSON or an error status. The
 * instruction handlers load the agent record first, then reach the files through an
 * instructions::Manager and the backups through the history helpers. An instruction file is
 * identified by one index, shared by the route keys here and instructions::kInstructionFiles. This
 * code holds nothing between requests; what lasts sits in the stores and on disk.
 */
#include "server/org/agent_state_routes.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <utility>

#include "agents/agent_store.h"
#include "agents/classes/registry.h"
#include "agents/classes/startup.h"
#include "agents/instructions/instructions.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_text.h"
#include "base/utf8.h"
#include "server/core/http_replies.h"
#include "server/core/json_body_fields.h"
#include "store/database.h"
#include "tools/self/budget_audit_tools.h"
#include "tools/self/instruction_history.h"
#include "tools/self/working_state_tools.h"

namespace velmar::server::org {

namespace {

// The route keys of the five files, in file order (instructions::kInstructionFiles).
constexpr std::array<std::string_view, 5> kInstructionRouteKeys = {"agents", "workflow", "soul", "heartbeat", "tools"};

// Lowers ASCII letters and leaves other bytes as they are, so the result does not depend on the
// locale and UTF-8 text keeps its bytes.
std::string InstructionRouteLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The index of a file name given to these routes (trimmed, any case).
std::optional<size_t> InstructionRouteFileIndex(std::string_view name) {
  const std::string key = InstructionRouteLower(base::TrimSpace(name));
  // The position found here is later used to index instructions::kInstructionFiles, so a key added
  // or moved in one array must be added or moved in the other. An empty or unknown name matches no
  // key and gives nullopt.
  for (size_t i = 0; i < kInstructionRouteKeys.size(); ++i) {
    if (kInstructionRouteKeys[i] == key) return i;
  }
  return std::nullopt;
}

// The failure of ensureAgentExists, or none.
std::optional<std::string> MissingAgentText(const OrgServices& deps, const std::string& id) {
  if (id.empty()) return std::string("agent id required");
  // Without an agent store the check passes and the route goes on to test for the store it needs
  // itself, which is how a bare server answers 503 rather than 404. Whatever makes Load fail is
  // reported as "not found".
  if (deps.agent_store != nullptr && !deps.agent_store->Load(id).ok()) return "agent " + base::Quote(id) + " not found";
  return std::nullopt;
}

// ---- status, to-dos, token budget ----

void HandleAgentStatusRoute(OrgServices& deps, httpserver::Request& req, httpserver::ResponseWriter& rw) {
  const std::string id = req.PathValue("id");
  if (id.empty()) return WriteError(rw, 400, "id required");
  // An unknown agent is not refused here. Without a supervisor the answer is still 200, with the
  // state "unknown".
  const std::string state = deps.sup ? deps.sup->GetAgentState(id) : std::string("unknown");
  base::JsonWriter w;
  w.BeginObject().Key("id").String(id).Key("state").String(state).EndObject();
  WriteJSONText(rw, w.str());
}

void HandleAgentTodosRoute(OrgServices& deps, httpserver::Request& req, httpserver::ResponseWriter& rw) {
  const std::string id = req.PathValue("id");
  std::vector<tools::TodoEntry> todos;
  // A server without a to-do store answers with an empty list, the same as for an agent that has
  // no to-dos.
  if (deps.todos) todos = deps.todos->Get(id);
  base::JsonWriter w;
  w.BeginObject().Key("agent_id").String(id).Key("todos").BeginArray();
  for (const tools::TodoEntry& t : todos) {
    w.BeginObject().Key("content").String(t.content).Key("status").String(t.status).EndObject();
  }
  w.EndArray().EndObject();
  WriteJSONText(rw, w.str());
}

void HandleAgentTokenBudgetRoute(OrgServices& deps, httpserver::Request& req, httpserver::ResponseWriter& rw) {
  const std::string id = req.PathValue("id");
  // The agent in the path must exist, but the one in the query is not checked: asking about an id
  // with no turns gives zero counts.
  if (std::optional<std::string> missing = MissingAgentText(deps, id)) return WriteError(rw, 404, *missing);
  if (!deps.turn_store) return WriteError(rw, 503, "turn store not initialised");
  // The query parameter chooses whose tokens are counted; when it is missing or blank, the path's
  // agent is used. With /v1/agents/dev/token-budget?agent_id=%20other%20 the target is "other".
  std::string target(base::TrimSpace(req.QueryValue("agent_id")));
  if (target.empty()) target = id;
  base::Result<std::string> budget =
      tools::TokenBudgetJson(req.Context(), *deps.turn_store, deps.CurrentWorkspaceID(), target);
  if (!budget.ok()) return WriteError(rw, 500, budget.error().Message());
  WriteJSONText(rw, *budget);
}

// ---- working state ----

std::string WorkingStateJson(const std::string& agent_id, const store::WorkingState* state) {
  base::JsonWriter w;
  w.BeginObject();
  // "empty" says that no record is stored, not that the texts are blank: a record whose texts were
  // cleared answers false.
  w.Key("empty").Bool(state == nullptr);
  w.Key("agent_id").String(agent_id);
  if (state != nullptr) {
    // Blank texts are left out of the object, so a client has to read a missing key as an empty
    // text.
    auto text = [&w](std::string_view key, const std::string& value) {
      if (!value.empty()) w.Key(key).String(value);
    };
    text("current_goal", state->current_goal);
    text("current_work", state->current_work);
    text("recent_decisions", state->recent_decisions);
    text("open_questions", state->open_questions);
    text("next_actions", state->next_actions);
    text("source", state->source);
    if (state->updated_at != 0) w.Key("updated_at").String(base::FormatRFC3339(state->updated_at, base::Zone::kUTC));
  }
  w.EndObject();
  return w.Take();
}

void HandleGetWorkingStateRoute(OrgServices& deps, httpserver::Request& req, httpserver::ResponseWriter& rw) {
  const std::string id = req.PathValue("id");
  if (std::optional<std::string> missing = MissingAgentText(deps, id)) return WriteError(rw, 404, *missing);
  if (!deps.working_states) return WriteError(rw, 503, "working state store not initialised");
  base::Result<store::WorkingState> got = deps.working_states->Get(req.Context(), deps.CurrentWorkspaceID(), id);
  if (!got.ok()) {
    // An agent without a stored row is a normal case and gets 200 with "empty" true; other store
    // errors go through WriteStoreError.
    if (got.error().Is(store::kErrNoRows)) return WriteJSONText(rw, WorkingStateJson(id, nullptr));
    return WriteStoreError(rw, got.error(), kStoreTextOnly);
  }
  WriteJSONText(rw, WorkingStateJson(id, &*got));
}

// Reads one optional text and trims it, keeping "not given" apart from "given but blank". A
// missing or null key leaves out without a value, so the stored text stays; "  " becomes a present
// empty string, which clears it.
base::Error TrimmedWorkingStateField(const JsonBodyFields& body, std::string_view key,
                                     std::optional<std::string>* out) {
  VELMAR_RETURN_IF_ERROR(body.Text(key, out));
  if (*out) *out = std::string(base::TrimSpace(**out));
  return {};
}

void HandlePatchWorkingStateRoute(OrgServices& deps, httpserver::Request& req, httpserver::ResponseWriter& rw) {
  const std::string id = req.PathValue("id");
  if (std::optional<std::string> missing = MissingAgentText(deps, id)) return WriteError(rw, 404, *missing);
  if (!deps.working_states) return WriteError(rw, 503, "working state store not initialised");
  store::WorkingStateUpdateOptions opts;
  opts.workspace_id = deps.CurrentWorkspaceID();
  opts.agent_id = id;
  std::optional<std::string> reason;
  // The lambda lets the error macros leave the decoding at the first bad field while the handler
  // keeps a single place for the 400 reply. The key list is also the set of accepted names: a body
  // such as {"goal":"x"} is refused. The upsert runs after this, so a refused body changes no
  // field.
  base::Error decode_err = [&]() -> base::Error {
    JsonBodyFields body = VELMAR_TRY(JsonBodyFields::Decode(
        req, {"current_goal", "current_work", "recent_decisions", "open_questions", "next_actions", "reason"}));
    VELMAR_RETURN_IF_ERROR(TrimmedWorkingStateField(body, "current_goal", &opts.current_goal));
    VELMAR_RETURN_IF_ERROR(TrimmedWorkingStateField(body, "current_work", &opts.current_work));
    VELMAR_RETURN_IF_ERROR(TrimmedWorkingStateField(body, "recent_decisions", &opts.recent_decisions));
    VELMAR_RETURN_IF_ERROR(TrimmedWorkingStateField(body, "open_questions", &opts.open_questions));
    VELMAR_RETURN_IF_ERROR(TrimmedWorkingStateField(body, "next_actions", &opts.next_actions));
    return TrimmedWorkingStateField(body, "reason", &reason);
  }();
  if (decode_err) return WriteError(rw, 400, decode_err.Message());
  // The source records how the state was set. A reason of "  standup " was trimmed above and gives
  // "manual: standup"; a missing or blank reason gives plain "manual".
  opts.source = reason && !reason->empty() ? "manual: " + *reason : std::string("manual");
  base::Result<store::WorkingState> stored = deps.working_states->Upsert(req.Context(), opts);
  if (!stored.ok()) return WriteStoreError(rw, stored.error(), kStoreTextOnly);
  // The answer is built from the record that Upsert returned, so it also shows the fields this
  // patch did not name.
  WriteJSONText(rw, WorkingStateJson(id, &*stored));
}

// ---- instructions ----

// The record and workspace every instruction route starts from, or the
// reply already written.
struct InstructionRouteTarget {
  agents::Agent agent;
  instructions::Mode mode;  // the record's, "managed" when it has none
  // Copied from the configuration and possibly empty; handlers call RequireInstructionWorkspace
  // before they build a Manager from it.
  std::string workspace;
};

// Loads the record for a route. When the result is nullopt the error reply has already been
// written, so the caller must return without writing another.
std::optional<InstructionRouteTarget> LoadInstructionRouteTarget(OrgServices& deps, const std::string& id,
                                                                 httpserver::ResponseWriter& rw) {
  if (deps.agent_store == nullptr) {
    WriteError(rw, 500, "store not initialised");
    return std::nullopt;
  }
  base::Result<agents::Agent> loaded = deps.agent_store->Load(id);
  if (!loaded.ok()) {
    WriteError(rw, 404, loaded.error().Message());
    return std::nullopt;
  }
  InstructionRouteTarget t;
  t.agent = std::move(*loaded);
  // The default goes into t.mode alone. The record's own instructions_mode stays empty, because
  // the read and write routes test it to recognise a record made without a mode.
  t.mode.text = t.agent.instructions_mode.empty() ? instructions::kModeManaged.text : t.agent.instructions_mode;
  t.workspace = deps.cfg.workspace;
  return t;
}

// Writes the 500 reply itself when it returns false, like LoadInstructionRouteTarget. It is a
// separate step so that the write route can refuse a bad body first.
bool RequireInstructionWorkspace(const InstructionRouteTarget& t, httpserver::ResponseWriter& rw) {
  if (!t.workspace.empty()) return true;
  WriteError(rw, 500, "workspace not configured");
  return false;
}

void WriteInstructionsAnswer(httpserver::ResponseWriter& rw, const std::string& mode, const std::string& root,
                             const classes::InstructionSet& set) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("mode").String(mode);
  w.Key("root").String(root);
  w.Key("files").BeginObject();
  for (size_t i = 0; i < kInstructionRouteKeys.size(); ++i) {
    // The pointer to member at index i picks the text that belongs to route key i; this is where a
    // mismatch between the two arrays would put a text under the wrong name.
    w.Key(kInstructionRouteKeys[i]).String(set.*instructions::kInstructionFiles[i].field);
  }
  w.EndObject().EndObject();
  WriteJSONText(rw, w.str());
}

void HandleGetInstructionsRoute(OrgServices& deps, httpserver::Request& req, httpserver::ResponseWriter& rw) {
  std::optional<InstructionRouteTarget> t = LoadInstructionRouteTarget(deps, req.PathValue("id"), rw);
  // The order of the two tests matters: t is dereferenced only once it is known to hold a value,
  // and whichever test fails has written the reply.
  if (!t || !RequireInstructionWorkspace(*t, rw)) return;
  const instructions::Manager manager = instructions::NewManager(t->workspace);
  base::Result<classes::InstructionSet> set = manager.Read(t->agent.id, t->mode, t->agent.instructions_root);
  if (!set.ok()) return WriteError(rw, 500, "instructions read: " + set.error().Message());
  // A record without a mode may have no files yet. If the agents text on disk is blank, the answer
  // shows the set derived from the record instead, and nothing is written. Once that text exists,
  // the files win even if the record still has no mode.
  if (t->agent.instructions_mode.empty() && base::TrimSpace(set->agents).empty()) {
    *set = tools::LegacyInstructionSet(t->agent);
  }
  // A root that cannot be worked out is shown as an empty string and does not fail the read.
  const std::string root = manager.Path(t->agent.id, t->mode, t->agent.instructions_root).value_or("");
  WriteInstructionsAnswer(rw, t->mode.text, root, *set);
}

// The body of the write route: mode, root and the five texts (unknown keys
// ignored).
struct InstructionsWriteBody {
  std::string mode, root;
  classes::InstructionSet files;
};

// Copies one string field and leaves *out as it was when the key is missing or null. The callers
// pass empty strings, so missing, null and "" mean the same to them. Another type gives an error
// that names the key alone, also for keys inside "files": {"files":{"soul":5}} complains about
// field "soul".
base::Error InstructionsBodyText(const base::Json& object, const std::string& key, std::string* out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  if (!it->is_string()) return base::Error::New("json: field " + base::Quote(key) + " must be a string");
  *out = it->get<std::string>();
  return {};
}

base::Result<InstructionsWriteBody> DecodeInstructionsWriteBody(const httpserver::Request& req) {
  base::Json object = VELMAR_TRY(DecodeJSONObjectBody(req));
  InstructionsWriteBody body;
  VELMAR_RETURN_IF_ERROR(InstructionsBodyText(object, "mode", &body.mode));
  VELMAR_RETURN_IF_ERROR(InstructionsBodyText(object, "root", &body.root));
  auto files = object.find("files");
  // A body without "files", or with null there, is valid and leaves the five texts empty, so a
  // request can change just the mode or root.
  if (files != object.end() && !files->is_null()) {
    if (!files->is_object()) return base::Error::New("json: field \"files\" must be an object");
    for (size_t i = 0; i < kInstructionRouteKeys.size(); ++i) {
      VELMAR_RETURN_IF_ERROR(InstructionsBodyText(*files, std::string(kInstructionRouteKeys[i]),
                                                  &(body.files.*instructions::kInstructionFiles[i].field)));
    }
  }
  return body;
}

// Every file the write replaces with another text is backed up first, as the
// agents' own instruction tool does, so an edit made here can be reverted.
// A failed backup is printed and the write goes on.
void BackUpReplacedInstructions(const instructions::Manager& manager, const std::string& workspace,
                                const std::string& agent_id, const instructions::Mode& mode, const std::string& root,
                                const classes::InstructionSet& next) {
  // The caller passes the mode and root of the coming write, so what gets compared is the folder
  // about to be written. When a write moves the agent to an external root, the texts found in that
  // root are the ones kept.
  base::Result<classes::InstructionSet> current = manager.Read(agent_id, mode, root);
  if (!current.ok()) return;  // the write reports what is wrong with the folder
  // One version is taken for the whole pass, so files replaced by the same write carry the same
  // time; the file index keeps their names apart.
  const std::string version = tools::InstructionBackupVersion(static_cast<int64_t>(std::time(nullptr)));
  for (size_t i = 0; i < instructions::kInstructionFiles.size(); ++i) {
    std::string classes::InstructionSet::*field = instructions::kInstructionFiles[i].field;
    const std::string& before = *current.*field;
    const std::string& after = next.*field;
    // A blank new text leaves its file alone, an empty old text holds nothing to restore, and an
    // equal text changes nothing. Sending "New soul" twice therefore makes one backup, for the
    // text that stood there before the first write.
    if (base::TrimSpace(after).empty() || before.empty() || before == after) continue;
    const std::string name = tools::InstructionBackupName(i, version);
    if (base::Error err = tools::WriteInstructionBackup(workspace, agent_id, name, before)) {
      std::fprintf(stderr, "server: instructions backup failed: %s\n", err.Message().c_str());
    }
  }
}

// Works in a fixed order: settle mode and root, give a record without a mode its files, back up,
// write, update the record, then read everything back. The writes come after the body has been
// decoded, so a malformed body changes nothing.
void HandlePutInstructionsRoute(OrgServices& deps, httpserver::Request& req, httpserver::ResponseWriter& rw) {
  std::optional<InstructionRouteTarget> t = LoadInstructionRouteTarget(deps, req.PathValue("id"), rw);
  if (!t) return;
  base::Result<InstructionsWriteBody> body = DecodeInstructionsWriteBody(req);
  if (!body.ok()) return WriteError(rw, 400, "decode: " + body.error().Message());
  if (!RequireInstructionWorkspace(*t, rw)) return;
  // The text of the mode is not checked here. An unknown one such as "shared" is turned down by
  // the manager's Write, which answers 500 before the record is patched.
  instructions::Mode mode{!body->mode.empty() ? body->mode : t->mode.text};
  std::string root = t->agent.instructions_root;
  // A root in the body counts for external mode alone, and leaving it out keeps the stored one.
  // Managed mode drops the root, so a later switch back to external has to name it again.
  if (mode == instructions::kModeExternal && !body->root.empty()) root = body->root;
  if (mode == instructions::kModeManaged) root.clear();
  const instructions::Manager manager = instructions::NewManager(t->workspace);
  // A record without a mode gets its files now, from what the read route
  // showed, so this edit changes only what it names.
  if (t->agent.instructions_mode.empty() && mode == instructions::kModeManaged) {
    // This has to come before the backup pass, which reads its old texts from disk: adopted texts
    // must be there already to be kept when this request replaces them.
    if (base::Error err =
            tools::AdoptLegacyInstructions(t->workspace, t->agent, static_cast<int64_t>(std::time(nullptr)))) {
      return WriteError(rw, 500, "instructions write: " + err.Message());
    }
  }
  BackUpReplacedInstructions(manager, t->workspace, t->agent.id, mode, root, body->files);
  // The files are written before the record is patched, so a refused write, for example with a
  // relative external root, leaves the stored mode and root as they were.
  if (base::Error err = manager.Write(t->agent.id, mode, root, body->files)) {
    return WriteError(rw, 500, "instructions write: " + err.Message());
  }
  // The comparison uses the record's raw mode, not the default in t->mode. A record without a mode
  // differs from "managed" here and so has its mode stored by its first successful write.
  if (mode.text != t->agent.instructions_mode || root != t->agent.instructions_root) {
    agents::UpdatePatch meta;
    meta.instructions_mode = mode.text;
    meta.instructions_root = root;
    if (base::Error err = deps.agent_store->ApplyPatch(t->agent.id, meta).error()) {
      return WriteError(rw, 500, "instructions persist meta: " + err.Message());
    }
  }
  // Reading back makes the answer show all five files as they now stand, including those the
  // request left out or sent blank.
  base::Result<classes::InstructionSet> set = manager.Read(t->agent.id, mode, root);
  if (!set.ok()) return WriteError(rw, 500, "instructions read: " + set.error().Message());
  WriteInstructionsAnswer(rw, mode.text, manager.Path(t->agent.id, mode, root).value_or(""), *set);
}

// One backup as parsed from its file name; file_index is a position in kInstructionRouteKeys.
struct InstructionRouteBackup {
  size_t file_index = 0;
  std::string name;  // the listed file name: the only thing ever opened
  // The text between the key's dash and ".md", kept as a plain string and not checked to be a
  // time.
  std::string version;
  int64_t size = 0;
};

// The backups of the agent (all files, or the one of filter), sorted by
// file key and then newest first. A missing folder gives none.
base::Result<std::vector<InstructionRouteBackup>> ReadInstructionRouteHistory(const std::string& workspace,
                                                                              const std::string& agent_id,
                                                                              std::optional<size_t> filter) {
  base::Result<std::vector<tools::InstructionHistoryFile>> listed = tools::ListInstructionHistory(workspace, agent_id);
  if (!listed.ok()) {
    // An agent that has no history folder yet has an empty history. Other failures, such as a
    // plain file in the folder's place, are passed on and become a 500.
    if (listed.error().Is(base::kErrNotExist)) return std::vector<InstructionRouteBackup>{};
    return listed.error();
  }
  std::vector<InstructionRouteBackup> out;
  for (const tools::InstructionHistoryFile& f : *listed) {
    std::string_view name = f.name;
    if (!name.ends_with(".md")) continue;
    for (size_t i = 0; i < kInstructionRouteKeys.size(); ++i) {
      const std::string prefix = std::string(kInstructionRouteKeys[i]) + "-";
      // The size test makes room for both the prefix and ".md", so the subtraction below cannot
      // wrap around. "AGENTS-20240101-000000.md" has 25 characters: 7 for the prefix and 3 for the
      // ending leave the 15 of "20240101-000000". "AGENTS.md" has 9, fewer than the 10 needed, and
      // "AGENTSX-..." fails the prefix comparison.
      if (name.size() < prefix.size() + 3 || InstructionRouteLower(name.substr(0, prefix.size())) != prefix) continue;
      if (!filter || *filter == i) {
        out.push_back({i, f.name, std::string(name.substr(prefix.size(), name.size() - prefix.size() - 3)), f.size});
      }
      // No key's prefix begins another's, so a name can belong to one file at most and the search
      // ends here even if the filter dropped the entry.
      break;
    }
  }
  // Files are ordered by the spelling of their key, not by index, so "heartbeat" comes before
  // "workflow". Versions compare as text, which matches time order for the fixed-width form:
  // "20250102-030405" sorts ahead of "20240101-000000".
  std::sort(out.begin(), out.end(), [](const InstructionRouteBackup& a, const InstructionRouteBackup& b) {
    if (a.file_index != b.file_index) return kInstructionRouteKeys[a.file_index] < kInstructionRouteKeys[b.file_index];
    return a.version > b.version;
  });
  return out;
}

void HandleInstructionsHistoryRoute(OrgServices& deps, httpserver::Request& req, httpserver::ResponseWriter& rw) {
  std::optional<InstructionRouteTarget> t = LoadInstructionRouteTarget(deps, req.PathValue("id"), rw);
  if (!t || !RequireInstructionWorkspace(*t, rw)) return;
  // Lowered before the lookup so that the error text shows the normalised name: "Memory" is
  // reported as "memory". A blank parameter means no filter.
  const std::string file = InstructionRouteLower(base::TrimSpace(req.QueryValue("file")));
  std::optional<size_t> filter;
  if (!file.empty()) {
    filter = InstructionRouteFileIndex(file);
    if (!filter) return WriteError(rw, 400, "invalid file: " + file);
  }
  base::Result<std::vector<InstructionRouteBackup>> entries =
      ReadInstructionRouteHistory(t->workspace, t->agent.id, filter);
  if (!entries.ok()) return WriteError(rw, 500, "read history: " + entries.error().Message());
  base::JsonWriter w;
  w.BeginObject().Key("agent_id").String(t->agent.id).Key("entries").BeginArray();
  for (const InstructionRouteBackup& e : *entries) {
    w.BeginObject();
    w.Key("file").String(kInstructionRouteKeys[e.file_index]);
    w.Key("version").String(e.version);
    w.Key("size").Int(e.size);
    w.EndObject();
  }
  w.EndArray().EndObject();
  WriteJSONText(rw, w.str());
}

// Puts the text of one backup back into its file. The backup is chosen from the listed history,
// the text now in the file is backed up in turn, and then the chosen text is written, so a revert
// can itself be reverted.
void HandleInstructionsRevertRoute(OrgServices& deps, httpserver::Request& req, httpserver::ResponseWriter& rw) {
  std::optional<InstructionRouteTarget> t = LoadInstructionRouteTarget(deps, req.PathValue("id"), rw);
  if (!t || !RequireInstructionWorkspace(*t, rw)) return;
  base::Result<base::Json> object = DecodeJSONObjectBody(req);
  std::string file_text, version;
  base::Error decode_err = object.ok() ? InstructionsBodyText(*object, "file", &file_text) : object.error();
  // The object is dereferenced only when decode_err is empty, which a body that failed to decode
  // rules out.
  if (!decode_err) decode_err = InstructionsBodyText(*object, "version", &version);
  if (decode_err) return WriteError(rw, 400, "decode: " + decode_err.Message());
  const std::string file = InstructionRouteLower(base::TrimSpace(file_text));
  // Unlike the history route, this one requires a file: a missing or blank name matches no key and
  // gives 400.
  std::optional<size_t> index = InstructionRouteFileIndex(file);
  if (!index) return WriteError(rw, 400, "invalid file: " + file);

  base::Result<std::vector<InstructionRouteBackup>> backups =
      ReadInstructionRouteHistory(t->workspace, t->agent.id, index);
  if (!backups.ok()) return WriteError(rw, 500, "read history: " + backups.error().Message());
  if (backups->empty()) return WriteError(rw, 404, "no backups for file " + file);
  // The list holds one file's backups with the newest first, so the front is the default when no
  // version is given. The empty check above must stay ahead of this line.
  const InstructionRouteBackup* chosen = &backups->front();
  if (!version.empty()) {
    // The version is compared as a whole with the listed ones. "20240101-000000.md" or "../x"
    // equals none of them and gives 404 without any file being opened.
    auto it = std::find_if(backups->begin(), backups->end(),
                           [&version](const InstructionRouteBackup& b) { return b.version == version; });
    if (it == backups->end()) return WriteError(rw, 404, "version not found: " + version);
    chosen = &*it;
  }
  // The text is read into memory before the current one is backed up. A new backup can take the
  // same name as the chosen one within the same second, and reading first keeps the restored text
  // right even then.
  base::Result<std::string> text = tools::ReadInstructionBackup(t->workspace, t->agent.id, chosen->name);
  if (!text.ok()) return WriteError(rw, 500, "read backup: " + text.error().Message());

  const instructions::Manager manager = instructions::NewManager(t->workspace);
  std::string classes::InstructionSet::*field = instructions::kInstructionFiles[*index].field;
  base::Result<classes::InstructionSet> current = manager.Read(t->agent.id, t->mode, t->agent.instructions_root);
  // Starts as the read's error, which is empty after a good read, so one variable carries a failed
  // read or a failed backup to the message below.
  base::Error backup_err = current.error();
  if (current.ok() && !(*current.*field).empty()) {
    const std::string name = tools::InstructionBackupName(
        *index, tools::InstructionBackupVersion(static_cast<int64_t>(std::time(nullptr))));
    backup_err = tools::WriteInstructionBackup(t->workspace, t->agent.id, name, *current.*field);
  }
  // A backup that could not be made is printed and the revert still goes ahead, as in the write
  // route.
  if (backup_err) std::fprintf(stderr, "server: revert backup failed: %s\n", backup_err.Message().c_str());
  // One field is filled and the other four stay blank, which Write takes as "leave that file
  // alone".
  classes::InstructionSet update;
  update.*field = *text;
  if (base::Error err = manager.Write(t->agent.id, t->mode, t->agent.instructions_root, update)) {
    return WriteError(rw, 500, "write: " + err.Message());
  }
  base::JsonWriter w;
  w.BeginObject();
  w.Key("status").String("reverted");
  w.Key("agent_id").String(t->agent.id);
  w.Key("file").String(file);
  // Reports the version that was actually used, which tells a caller who sent none which backup
  // was restored.
  w.Key("version").String(chosen->version);
  w.Key("size").Int(static_cast<int64_t>(text->size()));
  w.Key("body").String(*text);
  w.EndObject();
  WriteJSONText(rw, w.str());
}

}  // namespace

// Hands out a view of the table below, which is static so that the span stays valid after the
// return. Reading routes ask for kObserve and changing ones for kControl; a new route should
// follow the same split. The routes that take a body set their own size limit.
std::span<const RouteRow<OrgServices>> AgentStateRoutes() {
  static constexpr RouteRow<OrgServices> kRows[] = {
      {.method = "GET",
       .pattern = "/v1/agents/{id}/status",
       .scope = AuthScope::kObserve,
       .serve = HandleAgentStatusRoute},
      {.method = "GET",
       .pattern = "/v1/agents/{id}/todos",
       .scope = AuthScope::kObserve,
       .serve = HandleAgentTodosRoute},
      {.method = "GET",
       .pattern = "/v1/agents/{id}/token-budget",
       .scope = AuthScope::kObserve,
       .serve = HandleAgentTokenBudgetRoute},
      {.method = "GET",
       .pattern = "/v1/agents/{id}/working-state",
       .scope = AuthScope::kObserve,
       .serve = HandleGetWorkingStateRoute},
      {.method = "PATCH",
       .pattern = "/v1/agents/{id}/working-state",
       .scope = AuthScope::kControl,
       .serve = HandlePatchWorkingStateRoute,
       .max_body_bytes = kWorkingStateBodyLimit},
      {.method = "GET",
       .pattern = "/v1/agents/{id}/instructions",
       .scope = AuthScope::kObserve,
       .serve = HandleGetInstructionsRoute},
      {.method = "PUT",
       .pattern = "/v1/agents/{id}/instructions",
       .scope = AuthScope::kControl,
       .serve = HandlePutInstructionsRoute,
       .max_body_bytes = kInstructionsBodyLimit},
      {.method = "GET",
       .pattern = "/v1/agents/{id}/instructions/history",
       .scope = AuthScope::kObserve,
       .serve = HandleInstructionsHistoryRoute},
      {.method = "POST",
       .pattern = "/v1/agents/{id}/instructions/revert",
       .scope = AuthScope::kControl,
       .serve = HandleInstructionsRevertRoute,
       .max_body_bytes = kInstructionsBodyLimit},
  };
  return kRows;
}

}  // namespace velmar::server::org
