/*
 * Handles the tool calls that hire, archive, restore, update and permanently delete agents. A
 * handler decodes its input, rejects bad arguments before anything is written, changes the agent
 * store, then brings the supervisor into line and publishes an event; a refused registration ends
 * the call early with a warning answer and no event. The row builders at the end move their
 * options into a const shared object that the handlers capture, so calls share collaborators and
 * nothing else. Permanent deletion empties the agent's folder through directory descriptors, which
 * keeps it from following symbolic links.
 */
#include "tools/org/staff_tools.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "agents/agent_store.h"
#include "agents/classes/registry.h"
#include "agents/instructions/instructions.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/utf8.h"
#include "events/event_bus.h"
#include "runtime/supervisor.h"
#include "tools/org/deferred_reregistration.h"
#include "tools/tool_catalog.h"
#include "tools/tool_events.h"

namespace velmar::tools {

namespace {

// Used by both fire_agent and hard_fire_agent. Running out of time does not change their answer:
// the record is archived or deleted by then, and the result of Unregister is dropped.
constexpr std::chrono::seconds kFireUnregisterLimit{3};
constexpr std::chrono::seconds kRestoreRegisterLimit{5};
// Covers the whole replacement: Replace and the RegisterOne call in its callback share one
// context, so they have 5 seconds together and not 5 seconds each.
constexpr std::chrono::seconds kUpdateReregisterLimit{5};
// Deeper agent folders than this are not removed (the stack stays bounded).
constexpr int kMaxRemoveDepth = 128;

// Turns a missing store into an error naming the tool, so that handlers can unwrap it with
// VELMAR_TRY. They call it after their own argument checks, so an empty agent_id is reported first
// even when there is no store.
base::Result<agents::Store*> StaffStoreOf(agents::Store* store, const char* tool) {
  if (store == nullptr) return base::Error::New(fmt::format("{}: agent store unavailable", tool));
  return store;
}

// {"agent_id": ...} and the like, written in the order given.
std::string StaffRecordJson(std::initializer_list<std::pair<const char*, std::string>> fields) {
  // Writing field by field keeps the caller's order in the text: a failed update answers agent_id,
  // status, re_register, warning. The writer also escapes the values, which matters because
  // warnings carry error texts that may hold quotes or line breaks.
  base::JsonWriter w;
  w.BeginObject();
  for (const auto& [key, value] : fields) w.Key(key).String(value);
  w.EndObject();
  return ToolJsonText(w.str());
}

void PublishStaffEvent(const base::Context& ctx, const std::shared_ptr<events::EventBus>& bus,
                       const std::string& actor_id, const std::string& type, const std::string& payload) {
  if (bus) PublishToolEvent(ctx, bus.get(), nullptr, actor_id, type, payload);
}

// Composes the prompt, creates the record, writes the instruction files, registers and publishes,
// in that order. A failure before the create leaves no record; after it the record stays, and a
// later failure is only logged or returned as a warning.
base::Result<std::string> RunHireAgent(const StaffToolOptions& options, ToolCall& call) {
  std::string name;
  std::string class_id;
  std::string system_prompt;
  std::optional<std::vector<std::string>> tools;
  std::string model_override;
  std::string provider;
  std::string department_id;
  VELMAR_RETURN_IF_ERROR(call.Fields()
                             .String("name", &name)
                             .String("class", &class_id)
                             .String("system_prompt", &system_prompt)
                             .OptionalStrings("tools", &tools)
                             .String("model_override", &model_override)
                             .String("provider", &provider)
                             .String("department_id", &department_id)
                             .Decoded());
  if (name.empty()) return base::Error::New("hire_agent: name is required");
  if (class_id.empty()) return base::Error::New("hire_agent: class is required");
  agents::Store* store = VELMAR_TRY(StaffStoreOf(options.agents, "hire_agent"));
  if (options.classes == nullptr) return base::Error::New("hire_agent: class catalogue unavailable");
  const classes::Registry& registry = *options.classes;
  // From here on the class is composed.role and not the caller's class_id; the record and the
  // Lookup below both use it. An unknown class such as "ghost" fails here, before a record exists.
  ClassPrompt composed = VELMAR_TRY_WRAP(ComposeClassPrompt(registry, "", class_id, system_prompt), "hire_agent");
  if (composed.system_prompt.empty()) {
    return base::Error::New("hire_agent: composeClassPrompt 가 빈 prompt 반환 — class " + base::Quote(class_id) +
                            " 의 baseline 누락");
  }
  // May be null. The hire then goes on without an MCP server list and without instruction files.
  const classes::CharacterClass* cls = registry.Lookup(composed.role);

  agents::CreateOptions create;
  create.name = name;
  create.class_id = composed.role;
  create.system_prompt = composed.system_prompt;
  create.tools = tools;
  create.model_override = model_override;
  create.provider = provider;
  create.parent_id = options.caller_id;
  create.department_id = department_id;
  // Set only with a workspace, so that a record does not claim managed instructions when there is
  // no folder to hold them.
  if (!options.workspace.empty()) create.instructions_mode = instructions::kModeManaged.text;
  if (cls != nullptr) create.allowed_mcp_servers = cls->allowed_mcp_servers;
  agents::Agent agent = VELMAR_TRY_WRAP(store->Create(create), "hire_agent: create agent");

  if (!options.workspace.empty() && cls != nullptr) {
    classes::InstructionSet defaults = registry.DefaultInstructions(*cls);
    // AGENTS.md starts out identical to the record's system_prompt. A prompt made of blanks alone
    // keeps the class's default text.
    if (!base::TrimSpace(agent.system_prompt).empty()) defaults.agents = agent.system_prompt;
    if (base::Error err =
            instructions::NewManager(options.workspace).Init(agent.id, instructions::kModeManaged, "", defaults)) {
      std::fprintf(stderr, "hire_agent: init instructions for %s: %s\n", agent.id.c_str(), err.Message().c_str());
    }
  }

  // A refusal still gives a successful answer, because the record exists and its id must reach the
  // caller. That answer has no status key, and agent.hired is not published.
  if (base::Error err =
          agents::RegisterOne(call.ctx(), options.supervisor, options.bus, options.factory, agent, nullptr)) {
    return StaffRecordJson({{"agent_id", agent.id},
                            {"name", agent.name},
                            {"warning", "registered in store but supervisor rejected: " + err.Message()}});
  }
  PublishStaffEvent(call.ctx(), options.bus, options.caller_id, "agent.hired", detail::AgentHiredPayloadJson(agent));
  return ToolJson(
      base::Json{{"agent_id", agent.id}, {"class", agent.class_id}, {"name", agent.name}, {"status", "hired"}});
}

// Archives first and stops the runtime second: if Archive fails, the agent stays registered and
// the call returns the error. Firing an agent that is archived already succeeds again and
// publishes another event.
base::Result<std::string> RunFireAgent(const StaffToolOptions& options, ToolCall& call) {
  std::string agent_id;
  VELMAR_RETURN_IF_ERROR(call.Fields().String("agent_id", &agent_id).Decoded());
  if (agent_id.empty()) return base::Error::New("fire_agent: agent_id is required");
  if (!options.caller_id.empty() && options.caller_id == agent_id) {
    return base::Error::New("fire_agent: CEO agent cannot be fired");
  }
  agents::Store* store = VELMAR_TRY(StaffStoreOf(options.agents, "fire_agent"));
  base::Result<agents::Agent> archived = store->Archive(agent_id);
  if (!archived.ok()) {
    if (base::Is(archived.error(), agents::kErrAgentNotFound)) {
      return base::Error::New("fire_agent: agent not found: " + agent_id);
    }
    return base::Error::Wrap("fire_agent: archive", archived.error());
  }
  if (options.supervisor != nullptr) {
    base::CancellableContext limited = base::WithTimeout(call.ctx(), kFireUnregisterLimit);
    (void)options.supervisor->Unregister(limited.ctx, agent_id);  // an agent that was not registered is fine
    limited.cancel();
  }
  PublishStaffEvent(call.ctx(), options.bus, options.caller_id, "agent.fired",
                    StaffRecordJson({{"agent_id", agent_id}}));
  return ToolJson(base::Json{{"agent_id", agent_id}, {"status", "fired"}});
}

// Registers from the record that Restore returned, so the runtime is built from what is stored. An
// agent that is still registered passes the store step and is refused by the supervisor, which
// gives the warning answer.
base::Result<std::string> RunRestoreAgent(const StaffToolOptions& options, ToolCall& call) {
  std::string agent_id;
  VELMAR_RETURN_IF_ERROR(call.Fields().String("agent_id", &agent_id).Decoded());
  if (agent_id.empty()) return base::Error::New("restore_agent: agent_id is required");
  agents::Store* store = VELMAR_TRY(StaffStoreOf(options.agents, "restore_agent"));
  base::Result<agents::Agent> restored = store->Restore(agent_id);
  if (!restored.ok()) {
    if (base::Is(restored.error(), agents::kErrAgentNotFound)) {
      return base::Error::New("restore_agent: agent not found: " + agent_id);
    }
    return base::Error::Wrap("restore_agent: restore", restored.error());
  }
  base::CancellableContext limited = base::WithTimeout(call.ctx(), kRestoreRegisterLimit);
  base::Error err =
      agents::RegisterOne(limited.ctx, options.supervisor, options.bus, options.factory, *restored, nullptr);
  limited.cancel();
  if (err) {
    return StaffRecordJson({{"agent_id", restored->id},
                            {"status", "restored"},
                            {"warning", "supervisor re-register failed: " + err.Message()}});
  }
  PublishStaffEvent(call.ctx(), options.bus, options.caller_id, "agent.restored",
                    StaffRecordJson({{"agent_id", restored->id}}));
  return ToolJson(base::Json{
      {"agent_id", restored->id}, {"class", restored->class_id}, {"name", restored->name}, {"status", "restored"}});
}

// Leaves the re-registration to a waiter that starts it once the agent's
// turn is over. Without the collaborators nothing is scheduled.
void DeferStaffReregister(const StaffToolOptions& options, const std::string& agent_id) {
  if (options.supervisor == nullptr || !options.factory || options.deferred == nullptr) return;
  // The target carries the store and not the agent just patched, so the waiter can read the record
  // when it runs. Two updates during one turn therefore end in one registration with the later
  // values.
  options.deferred->Schedule(
      agent_id,
      ReregisterTarget{
          .store = options.agents, .supervisor = options.supervisor, .bus = options.bus, .factory = options.factory});
}

// Patches the record, then defers, applies or skips the replacement of the runtime and names the
// choice in re_register. An input with nothing but agent_id is valid: the record stays as it is,
// but the runtime is still rebuilt.
base::Result<std::string> RunUpdateAgent(const StaffToolOptions& options, ToolCall& call) {
  std::string agent_id;
  agents::UpdatePatch patch;
  // The patch holds optionals because absent and empty differ: leaving out department_id keeps
  // "dept-1", while "" clears it.
  VELMAR_RETURN_IF_ERROR(call.Fields()
                             .String("agent_id", &agent_id)
                             .OptionalString("name", &patch.name)
                             .OptionalString("system_prompt", &patch.system_prompt)
                             .OptionalStrings("tools", &patch.tools)
                             .OptionalString("model_override", &patch.model_override)
                             .OptionalString("provider", &patch.provider)
                             .OptionalString("department_id", &patch.department_id)
                             .Decoded());
  if (agent_id.empty()) return base::Error::New("update_agent: agent_id is required");
  agents::Store* store = VELMAR_TRY(StaffStoreOf(options.agents, "update_agent"));
  base::Result<agents::Agent> updated = store->ApplyPatch(agent_id, patch);
  if (!updated.ok()) {
    if (base::Is(updated.error(), agents::kErrAgentNotFound)) {
      return base::Error::New("update_agent: agent not found: " + agent_id);
    }
    return base::Error::Wrap("update_agent: patch", updated.error());
  }
  const agents::Agent& agent = *updated;
  const std::string busy(runtime::ToString(runtime::SupervisorAgentState::kBusy));
  std::string re_register;
  // The caller's id is compared first and without the supervisor, so an agent updating itself is
  // deferred even when the supervisor is null. Any other agent is deferred only while its state is
  // busy.
  if (agent.id == options.caller_id ||
      (options.supervisor != nullptr && options.supervisor->GetAgentState(agent.id) == busy)) {
    // Never replace a runtime in the middle of its turn (the caller's own
    // turn is the one running this tool).
    DeferStaffReregister(options, agent.id);
    re_register = "deferred_until_idle";
  } else if (options.supervisor != nullptr && options.factory) {
    base::CancellableContext limited = base::WithTimeout(call.ctx(), kUpdateReregisterLimit);
    // The callback borrows limited, options and agent by reference. The cancel comes after Replace
    // has returned, so work done inside the call sees a live context.
    base::Error err = options.supervisor->Replace(limited.ctx, agent.id, [&] {
      return agents::RegisterOne(limited.ctx, options.supervisor, options.bus, options.factory, agent, nullptr);
    });
    limited.cancel();
    if (err) {
      return StaffRecordJson({{"agent_id", agent.id},
                              {"status", "updated"},
                              {"re_register", "failed"},
                              {"warning", "supervisor re-register failed: " + err.Message()}});
    }
    re_register = "applied";
  } else {
    re_register = "skipped_supervisor_unavailable";
  }
  PublishStaffEvent(call.ctx(), options.bus, options.caller_id, "agent.updated",
                    StaffRecordJson({{"agent_id", agent.id}}));
  return ToolJson(base::Json{{"agent_id", agent.id},
                             {"model_override", agent.model_override},
                             {"name", agent.name},
                             {"provider", agent.provider},
                             {"re_register", re_register},
                             {"status", "updated"}});
}

// The id as a single path element: the store refuses the others too, but
// the paths below are built from it, so it is checked where they are.
bool IsPlainAgentFileName(std::string_view id) {
  // "." and ".." hold no separator and need their own test. The explicit length 3 keeps the NUL in
  // the search set, since a view of the bare literal would end before it. So "../x" is refused for
  // its slash, while "..x" passes.
  if (id.empty() || id == "." || id == "..") return false;
  return id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// Removes rows, session file and folder, then the record, then the runtime. The record goes after
// the data so that a call whose record delete fails can be repeated: Load still finds the agent. A
// failure in the earlier steps does not stop the call and shows only as a missing key in the
// report.
base::Result<std::string> RunHardFireAgent(const HardFireDeps& deps, ToolCall& call) {
  std::string agent_id;
  VELMAR_RETURN_IF_ERROR(call.Fields().String("agent_id", &agent_id).Decoded());
  if (agent_id.empty()) return base::Error::New("hard_fire_agent: agent_id is required");
  if (!deps.ceo_id.empty() && deps.ceo_id == agent_id) {
    return base::Error::New("hard_fire_agent: CEO agent cannot be hard-fired");
  }
  agents::Store* store = VELMAR_TRY(StaffStoreOf(deps.store, "hard_fire_agent"));
  base::Result<agents::Agent> loaded = store->Load(agent_id);
  if (!loaded.ok()) {
    if (base::Is(loaded.error(), agents::kErrAgentNotFound)) {
      return base::Error::New("hard_fire_agent: agent not found: " + agent_id);
    }
    return base::Error::Wrap("hard_fire_agent: load", loaded.error());
  }
  // This refers to the copy held by loaded, so the name and class are still there for the event
  // after the record is deleted.
  const agents::Agent& agent = *loaded;
  if (!IsPlainAgentFileName(agent_id)) return base::Error::New("hard_fire_agent: agent not found: " + agent_id);

  base::Json report{{"agent_id", agent.id}, {"name", agent.name}, {"class", agent.class_id}};
  const base::Context& ctx = call.ctx();
  // Each call copies the store object, as deps is const and shared. A count of 0 is reported as 0;
  // the key is missing only when the store is absent or its delete failed. The three blocks below
  // work the same way.
  if (deps.turns) {
    base::Result<int64_t> n = store::TurnStore(*deps.turns).DeleteByAgent(ctx, agent_id);
    if (n.ok()) report["turns_deleted"] = *n;
  }
  if (deps.goals) {
    base::Result<int64_t> n = store::GoalStore(*deps.goals).DeleteByAgent(ctx, agent_id);
    if (n.ok()) report["goals_deleted"] = *n;
  }
  if (deps.lessons) {
    base::Result<int64_t> n = store::LessonStore(*deps.lessons).DeleteByAgent(ctx, agent_id);
    if (n.ok()) report["lessons_deleted"] = *n;
  }
  if (deps.routines) {
    base::Result<int64_t> n = store::RoutineStore(*deps.routines).DeleteByAgent(ctx, agent_id);
    if (n.ok()) report["routines_deleted"] = *n;
  }
  // Only a session id the native runtime made names a file of ours; any
  // other text (a coding CLI's id, or one edited into the record) is left.
  if (!deps.home_dir.empty() && detail::IsNativeSessionID(agent.session_id)) {
    const std::string session = deps.home_dir + "/.velmar/sessions/" + agent.session_id + ".jsonl";
    if (::unlink(session.c_str()) == 0) report["session_file_deleted"] = true;
  }
  if (!deps.workspace.empty()) {
    // An Error is true when it holds a failure, so the negation means success. A missing folder
    // also counts as success: memory_dir_deleted says that no folder is left, not that there was
    // one.
    if (!detail::RemoveTreeNoFollow(agents::AgentsDir(deps.workspace) + "/" + agent_id)) {
      report["memory_dir_deleted"] = true;
    }
  }
  if (base::Error err = store->Delete(agent_id)) {
    if (base::Is(err, agents::kErrAgentNotFound)) {
      return base::Error::New("hard_fire_agent: agent already gone: " + agent_id);
    }
    return base::Error::Wrap("hard_fire_agent: delete", err);
  }
  if (deps.sup != nullptr) {
    base::CancellableContext limited = base::WithTimeout(ctx, kFireUnregisterLimit);
    (void)deps.sup->Unregister(limited.ctx, agent_id);
    limited.cancel();
  }
  if (deps.bus) {
    PublishToolEvent(ctx, deps.bus.get(), nullptr, deps.ceo_id, "agent.hard_fired",
                     ToolJson(base::Json{{"agent_id", agent.id}, {"class", agent.class_id}, {"name", agent.name}}));
  }
  report["status"] = "hard_fired";
  return ToolJson(report);
}

// Empties the folder open as dir_fd, never leaving it through a link.
base::Error RemoveFolderContentsNoFollow(int dir_fd, const std::string& path, int depth) {
  // The top folder has depth 0, so folders down to depth 128 are emptied and one at 129 is an
  // error. Each level keeps one descriptor open while it recurses, which the limit bounds too.
  if (depth > kMaxRemoveDepth) return base::Error::New("remove " + base::Quote(path) + ": folders nested too deep");
  // closedir closes the descriptor it was given. Listing through a duplicate leaves dir_fd open
  // for the calls below and owned by the caller.
  int list_fd = ::dup(dir_fd);
  if (list_fd < 0) return base::ErrnoError("dup", path, errno);
  DIR* dir = ::fdopendir(list_fd);
  if (dir == nullptr) {
    int err = errno;
    ::close(list_fd);
    return base::ErrnoError("opendir", path, err);
  }
  // The names are collected before anything is removed, because what readdir returns for a folder
  // that changes during the scan is unspecified.
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  for (const std::string& name : names) {
    const std::string child = path + "/" + name;
    if (::unlinkat(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT) continue;
    // Unlinking a folder gives EISDIR on Linux and EPERM under POSIX. EPERM can also be a real
    // refusal for a file; O_DIRECTORY then makes the open below fail, and that error is returned.
    if (errno != EISDIR && errno != EPERM) return base::ErrnoError("remove", child, errno);
    // A folder: opened without following a link, so a link swapped in
    // meanwhile fails here instead of leading elsewhere.
    int child_fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child_fd < 0) return base::ErrnoError("open", child, errno);
    base::Error err = RemoveFolderContentsNoFollow(child_fd, child, depth + 1);
    ::close(child_fd);
    if (err) return err;
    if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return base::ErrnoError("remove", child, errno);
    }
  }
  return {};
}

}  // namespace

base::Error detail::RemoveTreeNoFollow(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return base::ErrnoError("stat", path, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::ErrnoError("remove", path, errno);
    return {};
  }
  // If path became a link after the lstat, O_NOFOLLOW makes this open fail. The contents are then
  // removed relative to fd, so replacing path afterwards does not redirect the work.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::ErrnoError("open", path, errno);
  base::Error err = RemoveFolderContentsNoFollow(fd, path, 0);
  ::close(fd);
  if (err) return err;
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return base::ErrnoError("remove", path, errno);
  return {};
}

// An accepted id holds neither a slash nor a dot, so it can be joined into the session file's path
// without leaving that folder.
bool detail::IsNativeSessionID(std::string_view id) {
  if (id.size() != 16) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The options are moved once into a shared const object, and each handler keeps a reference to it,
// so they live as long as any row or copied handler does. The raw pointers inside are only
// borrowed.
std::vector<ToolRow> StaffToolRows(StaffToolOptions options) {
  auto shared = std::make_shared<const StaffToolOptions>(std::move(options));
  auto bind = [shared](base::Result<std::string> (*run)(const StaffToolOptions&, ToolCall&)) {
    return [shared, run](ToolCall& call) { return run(*shared, call); };
  };
  // None of them declares a capability: the policy counts them as exec.
  return {
      {.name = "hire_agent", .capability = runtime::CapExec, .handler = bind(RunHireAgent)},
      {.name = "fire_agent", .capability = runtime::CapExec, .handler = bind(RunFireAgent)},
      {.name = "restore_agent", .capability = runtime::CapExec, .handler = bind(RunRestoreAgent)},
      {.name = "update_agent", .capability = runtime::CapExec, .handler = bind(RunUpdateAgent)},
  };
}

ToolRow HardFireAgentToolRow(HardFireDeps deps) {
  auto shared = std::make_shared<const HardFireDeps>(std::move(deps));
  return {.name = "hard_fire_agent", .capability = runtime::CapExec, .handler = [shared](ToolCall& call) {
            return RunHardFireAgent(*shared, call);
          }};
}

namespace detail {

std::string AgentHiredPayloadJson(const agents::Agent& agent) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("agent_id").String(agent.id);
  w.Key("name").String(agent.name);
  w.Key("class").String(agent.class_id);
  // The time at which the payload is built, not one read from the record.
  w.Key("at").String(PayloadTime(base::NowUnixNanos()));
  w.EndObject();
  return ToolJsonText(w.str());
}

}  // namespace detail

}  // namespace velmar::tools
