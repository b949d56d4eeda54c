#include "tools/self/working_state_tools.h"

#include <fmt/format.h>

#include <mutex>

#include "base/format.h"
#include "base/json.h"
#include "base/utf8.h"
#include "store/database.h"

namespace velmar::tools {

// Replaces the agent's whole list and never merges. An empty list removes the entry, which Get
// answers in the same way as an agent that was never stored, so cleared agents take no room in the
// map.
void TodoStore::Set(const std::string& agent_id, const std::vector<TodoEntry>& todos) {
  std::unique_lock lock(mu_);
  if (todos.empty()) {
    lists_.erase(agent_id);
  } else {
    lists_[agent_id] = todos;
  }
}

// Readers share the lock and wait just for a writer. The list is returned as a copy, made before
// the lock is released, so the caller can use it while another call replaces the original.
std::vector<TodoEntry> TodoStore::Get(const std::string& agent_id) const {
  std::shared_lock lock(mu_);
  auto it = lists_.find(agent_id);
  if (it == lists_.end()) return {};
  return it->second;
}

namespace {

// The answer form of both working-state tools, keys sorted.
std::string WorkingStateAnswer(const store::WorkingState& state) {
  // The keys are written in sorted order by hand, so a new key has to be put in its alphabetical
  // place.
  base::JsonWriter w;
  w.BeginObject();
  w.Key("agent_id").String(state.agent_id);
  w.Key("current_goal").String(state.current_goal);
  w.Key("current_work").String(state.current_work);
  w.Key("empty").Bool(false);
  w.Key("next_actions").String(state.next_actions);
  w.Key("open_questions").String(state.open_questions);
  w.Key("recent_decisions").String(state.recent_decisions);
  w.Key("source").String(state.source);
  // A zero time means that none is set, and the key is then left out instead of showing a date in
  // 1970.
  if (state.updated_at != 0) w.Key("updated_at").String(base::FormatRFC3339(state.updated_at, base::Zone::kLocal));
  w.EndObject();
  return base::EscapeHTMLInJSON(w.str());
}

base::Result<std::string> RunGetWorkingState(const WorkingStateToolOptions& options, ToolCall& call) {
  if (!options.states) return base::Error::New("get_working_state: store not initialised");
  store::WorkingStateStore states = *options.states;
  base::Result<store::WorkingState> state = states.Get(call.ctx(), options.workspace_id, options.agent_id);
  if (!state.ok()) {
    // No stored row is a normal answer and not a failure. WorkingStateAnswer writes "empty":false,
    // so a reader can tell the two forms apart by that key.
    if (base::Is(state.error(), store::kErrNoRows)) return std::string(R"({"empty":true})");
    return base::Error::Wrap("get_working_state", state.error());
  }
  return WorkingStateAnswer(*state);
}

// Leaves an absent text absent. A text of blanks becomes an empty string, which is still present.
void TrimPresentWorkingText(std::optional<std::string>& text) {
  if (text) *text = std::string(base::TrimSpace(*text));
}

// The texts are optionals, so a field that was not sent reaches Upsert as no value, distinct from
// one sent as an empty string. Input that does not decode returns before the store is touched.
base::Result<std::string> RunUpdateWorkingState(const WorkingStateToolOptions& options, ToolCall& call) {
  if (!options.states) return base::Error::New("update_working_state: store not initialised");
  store::WorkingStateUpdateOptions update{.workspace_id = options.workspace_id, .agent_id = options.agent_id};
  std::string reason;
  VELMAR_RETURN_IF_ERROR(call.Fields()
                             .OptionalString("current_goal", &update.current_goal)
                             .OptionalString("current_work", &update.current_work)
                             .OptionalString("recent_decisions", &update.recent_decisions)
                             .OptionalString("open_questions", &update.open_questions)
                             .OptionalString("next_actions", &update.next_actions)
                             .String("reason", &reason)
                             .Decoded());
  std::string_view trimmed_reason = base::TrimSpace(reason);
  // For example, the reason "  plan changed " gives the source "manual: plan changed", and a blank
  // or missing reason gives "manual".
  update.source = trimmed_reason.empty() ? std::string("manual") : fmt::format("manual: {}", trimmed_reason);
  // The loop goes over pointers so that the trimming changes the fields of update; a list of the
  // values themselves would hold copies.
  for (std::optional<std::string>* text : {&update.current_goal, &update.current_work, &update.recent_decisions,
                                           &update.open_questions, &update.next_actions}) {
    TrimPresentWorkingText(*text);
  }
  store::WorkingStateStore states = *options.states;
  store::WorkingState state = VELMAR_TRY_WRAP(states.Upsert(call.ctx(), update), "update_working_state");
  return WorkingStateAnswer(state);
}

// Keeps the difference between no list, written as null, and an empty list, written as [].
void WriteTodoEntries(base::JsonWriter& w, const std::optional<std::vector<TodoEntry>>& todos) {
  if (!todos) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const TodoEntry& entry : *todos) {
    w.BeginObject();
    w.Key("content").String(entry.content);
    w.Key("status").String(entry.status);
    w.EndObject();
  }
  w.EndArray();
}

// Names a JSON type for the error texts. The decoder below handles null before it calls this, so
// the last line is just the remaining case.
const char* TodoJsonKind(const base::Json& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

// The todos list as sent: absent or null stays nullopt (no list at all).
base::Result<std::optional<std::vector<TodoEntry>>> DecodeTodoEntries(const std::string& input) {
  base::Json parsed = VELMAR_TRY(base::ParseJson(input));
  if (parsed.is_null()) return std::optional<std::vector<TodoEntry>>();
  if (!parsed.is_object()) {
    return base::Error::New(fmt::format("json: cannot unmarshal {} into an object", TodoJsonKind(parsed)));
  }
  auto it = parsed.find("todos");
  if (it == parsed.end() || it->is_null()) return std::optional<std::vector<TodoEntry>>();
  if (!it->is_array()) {
    return base::Error::New(
        fmt::format("json: cannot unmarshal {} into field \"todos\" of type array", TodoJsonKind(*it)));
  }
  std::vector<TodoEntry> todos;
  todos.reserve(it->size());
  for (const base::Json& item : *it) {
    TodoEntry entry;
    // A null item still takes a place in the list as a default entry, which keeps the indexes in
    // later error messages in step with the input. Whether it is acceptable is left to the checks
    // in RunTodoWrite.
    if (item.is_null()) {
      todos.push_back(entry);
      continue;
    }
    if (!item.is_object()) {
      return base::Error::New(
          fmt::format("json: cannot unmarshal {} into field \"todos\" of type object", TodoJsonKind(item)));
    }
    for (auto [key, out] : {std::pair{"content", &entry.content}, std::pair{"status", &entry.status}}) {
      auto field = item.find(key);
      if (field == item.end() || field->is_null()) continue;
      if (!field->is_string()) {
        return base::Error::New(
            fmt::format("json: cannot unmarshal {} into field \"todos.{}\" of type string", TodoJsonKind(*field), key));
      }
      *out = field->get<std::string>();
    }
    todos.push_back(std::move(entry));
  }
  return std::optional<std::vector<TodoEntry>>(std::move(todos));
}

// Checks the whole list before storing, so one bad entry leaves the previous list as it was.
base::Result<std::string> RunTodoWrite(const TodoToolOptions& options, ToolCall& call) {
  std::optional<std::vector<TodoEntry>> todos =
      VELMAR_TRY_WRAP(DecodeTodoEntries(call.input()), "TodoWrite: invalid input");
  // Stands in for a list that was not sent, so that absent, null and [] all clear the stored list.
  // It is a named variable because entries refers to it until the end of the function.
  const std::vector<TodoEntry> none;
  const std::vector<TodoEntry>& entries = todos ? *todos : none;
  for (size_t i = 0; i < entries.size(); ++i) {
    // Blank content is refused, but accepted content is stored untrimmed. The index in the message
    // counts from zero.
    if (base::TrimSpace(entries[i].content).empty()) {
      return base::Error::New(fmt::format("TodoWrite: todos[{}].content is empty", i));
    }
    const std::string& status = entries[i].status;
    // The comparison is exact, so a status with other capitals or with spaces around it is
    // refused.
    if (status != "pending" && status != "in_progress" && status != "completed") {
      return base::Error::New(fmt::format("TodoWrite: todos[{}].status {} is invalid", i, base::Quote(status)));
    }
  }
  if (options.agent_id.empty()) return base::Error::New("TodoWrite: tool was constructed without an agent ID");
  if (!options.todos) return base::Error::New("TodoWrite: store not initialised");
  // Stored before the event is published, so a subscriber that reacts by reading the store does
  // not find the list from before this call.
  options.todos->Set(options.agent_id, entries);
  if (options.bus != nullptr) {
    base::JsonWriter payload;
    payload.BeginObject();
    payload.Key("agent_id").String(options.agent_id);
    payload.Key("todos");
    WriteTodoEntries(payload, todos);
    payload.EndObject();
    options.bus->Publish(events::NewEvent(options.agent_id, options.agent_id, "todos.updated",
                                          events::Payload(base::EscapeHTMLInJSON(payload.str()))));
  }
  base::JsonWriter w;
  w.BeginObject();
  w.Key("count").Int(static_cast<int64_t>(entries.size()));
  w.Key("status").String("saved");
  w.Key("todos");
  WriteTodoEntries(w, todos);
  w.EndObject();
  return base::EscapeHTMLInJSON(w.str());
}

}  // namespace

std::vector<ToolRow> WorkingStateToolRows(WorkingStateToolOptions options) {
  // The handlers hold this pointer, so the options live as long as a row does and are not copied
  // with it.
  auto shared = std::make_shared<const WorkingStateToolOptions>(std::move(options));
  return {
      {.name = "get_working_state",
       .capability = runtime::CapRead,
       .empty_input = EmptyInput::kNeverRead,
       .handler = [shared](ToolCall& call) { return RunGetWorkingState(*shared, call); }},
      {.name = "update_working_state",
       .capability = runtime::CapWrite,
       .empty_input = EmptyInput::kEmptyObject,
       .handler = [shared](ToolCall& call) { return RunUpdateWorkingState(*shared, call); }},
  };
}

ToolRow TodoWriteToolRow(TodoToolOptions options) {
  auto shared = std::make_shared<const TodoToolOptions>(std::move(options));
  // It declares no capability of its own, which the permission policy counts as exec.
  return {.name = "TodoWrite",
          .capability = runtime::CapExec,
          .handler = [shared](ToolCall& call) { return RunTodoWrite(*shared, call); },
          .spec_name = "todo_write"};
}

}  // namespace velmar::tools
