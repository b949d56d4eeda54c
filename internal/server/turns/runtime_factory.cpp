/*
 * Turns a stored agent record into a runtime the daemon can run turns on. The provider decides the
 * way: coding CLIs get a clirunner Runner with a driver, and the rest get a native runtime built
 * from a copy of the daemon's configuration plus the tools that fit the agent's class. Both ways
 * add the agent's lessons, the working-state policy and a resolver that fetches context for a
 * turn's input. BuildFactory ties this together and fills a cell through which tools can reach the
 * factory. Resolvers hold plain store pointers, so those stores must outlive the runtimes.
 */
#include "server/turns/runtime_factory.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <initializer_list>

#include <fmt/format.h>

#include "agents/agent_store.h"
#include "agents/classes/character_class.h"
#include "agents/classes/registry.h"
#include "agents/system_prompt.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/shared_text.h"
#include "base/utf8.h"
#include "clirunner/drivers/claude/claude_driver.h"
#include "clirunner/drivers/codex/codex_driver.h"
#include "clirunner/drivers/gemini/gemini_driver.h"
#include "clirunner/runner.h"
#include "clirunner/skills/skill_extract.h"
#include "egressguard/egress_guard.h"
#include "events/event_bus.h"
#include "improver/improver.h"
#include "memory/brain_context.h"
#include "memory/working_state_block.h"
#include "runtime/compaction.h"
#include "runtime/session.h"
#include "runtime/supervisor.h"
#include "server/turns/agent_turns.h"
#include "server/turns/push_trigger.h"
#include "server/turns/velmar_mcp_entry.h"
#include "settings/settings.h"
#include "store/brain_page_store.h"
#include "store/event_log.h"
#include "store/executive_meeting_store.h"
#include "store/goal_store.h"
#include "store/issue_store.h"
#include "store/lesson_store.h"
#include "store/turn_store.h"
#include "store/working_state_store.h"
#include "tools/coordination/dispatch_tools.h"
#include "tools/coordination/meeting_tools.h"
#include "tools/coordination/plan_review_tools.h"
#include "tools/issues/goal_tools.h"
#include "tools/issues/issue_tools.h"
#include "tools/issues/workflow_tools.h"
#include "tools/knowledge/knowledge_tools.h"
#include "tools/self/budget_audit_tools.h"
#include "tools/self/working_state_tools.h"
#include "tools/tool_table.h"

namespace velmar::server::turns {
namespace {

using ToolList = std::vector<std::shared_ptr<runtime::Tool>>;

constexpr int kBrainContextLimit = 6;
constexpr std::string_view kDefaultAPIAddress = "127.0.0.1:8080";

// The line breaks at both ends are trimmed before use. For coding agents this text is part of the
// hashed instruction body, so an edit to it makes their next build start a new CLI session.
constexpr std::string_view kWorkingStatePolicyText = R"(
<working-state-policy>
Your working state is your short-lived operational status: what you are doing right now and what comes next.
Keep it current with the update_working_state tool. Update it when:
- a new multi-step task or investigation starts;
- you make a decision that matters for the task;
- a blocker, an open question or a user preference starts to affect the task;
- your next actions change;
- a task is completed, handed off, paused or cancelled.
Do not update it for trivial one-off answers. Keep every field short and clear, and empty a field that has gone
stale by setting it to an empty string. The working state is not long-term memory: never put transcripts, large
tool outputs, secrets or raw code into it.
</working-state-policy>
)";

// A name added here also needs its own branch in BuildCoding, where whatever is neither codex-cli
// nor gemini-cli gets the claude driver.
bool IsCodingProvider(const std::string& provider) {
  return provider == "claude-code" || provider == "codex-cli" || provider == "gemini-cli";
}

// A coding CLI that prints nothing for this long is taken as hung: its
// model endpoint is gone, or it waits on something that never comes.
constexpr std::chrono::seconds kDefaultCLISilenceLimit{300};
// The silence limit can be shortened for tests of the daemon as a whole.
constexpr const char* kCLISilenceLimitVar = "VELMAR_CLI_SILENCE_SECONDS";

// The coding agents' turn time-out of the settings (as AgentTurnTimeout
// reads it): the runner's bound of turns whose caller set no deadline.
std::chrono::milliseconds CLITurnTimeout(const std::string& settings_path) {
  int64_t value = 0;
  if (!settings_path.empty()) {
    if (auto loaded = settings::Load(settings_path); loaded.ok()) value = loaded->cli_turn_timeout_seconds;
  }
  // An empty path, a failed load and a value of zero or less all end in the default, while a value
  // above the maximum is cut down to it.
  if (value <= 0) return kDefaultAgentTurnTimeout;
  if (value > kMaxAgentTurnTimeout.count()) return kMaxAgentTurnTimeout;
  return std::chrono::seconds(value);
}

std::chrono::milliseconds CLISilenceLimit() {
  if (const char* v = std::getenv(kCLISilenceLimitVar); v != nullptr && *v != '\0') {
    char* end = nullptr;
    const double seconds = std::strtod(v, &end);
    // The whole text has to be a number between 0 and 86400, both excluded: "0.5" gives 500 ms,
    // while "5s", "0" and "-1" fall back to the 300 s default.
    if (end != v && *end == '\0' && seconds > 0 && seconds < 86400) {
      return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
    }
  }
  return kDefaultCLISilenceLimit;
}

void AppendTools(ToolList& out, ToolList more) {
  for (auto& t : more) {
    if (t) out.push_back(std::move(t));
  }
}

// The named rows of a family, in the order given.
ToolList PickRows(const std::vector<tools::ToolRow>& rows, std::initializer_list<std::string_view> names) {
  ToolList out;
  for (std::string_view name : names) {
    // A name that yields no tool is left out with no error, so a misspelt name here just makes the
    // tool disappear.
    if (auto t = tools::MakeToolNamed(rows, name)) out.push_back(std::move(t));
  }
  return out;
}

ToolList FromSeam(const ToolSeam& seam, const AgentToolContext& tc) { return seam ? seam(tc) : ToolList{}; }

// A private temporary file "<prefix>XXXXXX<suffix>" with content; "" when it
// cannot be made.
std::string WriteFactoryTempFile(const std::string& prefix, const std::string& suffix, std::string_view content) {
  const char* tmp = std::getenv("TMPDIR");
  std::string path = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + prefix + "XXXXXX" + suffix;
  // mkostemps replaces the XXXXXX in path itself, so path is the real name afterwards; it needs
  // the suffix length to find them. The file is readable by its owner alone, and O_CLOEXEC keeps
  // the descriptor out of programs the daemon starts meanwhile.
  const int fd = ::mkostemps(path.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) return "";
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      ::unlink(path.c_str());
      return "";
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  // Close can be the first call to report a failed write, so its failure also removes the file.
  if (::close(fd) != 0) {
    ::unlink(path.c_str());
    return "";
  }
  return path;
}

// Runs each clean-up once, in order.
std::function<void()> OnceInOrder(std::vector<std::function<void()>> steps) {
  // The flag is shared by all copies of the returned function, so the steps run once no matter
  // which copy is called. A second caller returns at once, even while the first is still at work.
  auto done = std::make_shared<std::atomic<bool>>(false);
  return [done, steps = std::move(steps)] {
    if (done->exchange(true)) return;
    for (const auto& s : steps) {
      if (s) s();
    }
  };
}

// One instance serves all agents of a factory. Its fields are const and so is Build; what an agent
// needs is derived anew at each build, while the options, the cell and the default tool table are
// shared.
class RuntimeFactoryImpl {
 public:
  explicit RuntimeFactoryImpl(FactoryOptions o) : o_(std::move(o)), cell_(std::make_shared<FactoryCell>()) {}

  std::shared_ptr<FactoryCell> cell() const { return cell_; }

  // The caller's context is not used: native runtimes are built on the context in the options, so
  // they are not tied to the call that asked for them.
  base::Result<agents::AgentRuntime> Build(const base::Context& ctx, const agents::Agent& agent) const {
    (void)ctx;
    return IsCodingProvider(agent.provider) ? BuildCoding(agent) : BuildNative(agent);
  }

 private:
  // The workspace id passed to stores and tools. Without a configured workspace it is the current
  // directory, and empty if even that cannot be read; Tenant and the CLI's working directory use
  // the configured value as it is.
  std::string WorkspaceID() const {
    if (!o_.config.workspace.empty()) return o_.config.workspace;
    std::error_code ec;
    return std::filesystem::current_path(ec).string();
  }

  runtime::TenantContext Tenant(const std::string& agent_id) const {
    runtime::TenantContext t;
    t.id = agent_id;
    t.workspace = o_.config.workspace;
    t.home_dir = o_.config.home_dir;
    return t;
  }

  // Lessons are optional: without a store, or when the listing fails, the agent is built without
  // them. They are read at build time, so a lesson stored later reaches the agent with its next
  // build.
  std::string LessonsBlock(const std::string& agent_id) const {
    if (o_.lessons == nullptr) return "";
    base::Result<std::vector<store::Lesson>> listed = o_.lessons->ListForAgent(o_.ctx, WorkspaceID(), agent_id);
    if (!listed.ok()) return "";
    return improver::FormatForSystemPrompt(*listed);
  }

  // Each call makes a trigger with its own cooldown and daily tables, so tools given separate
  // triggers do not share limits. With completion set, a push to a busy target is retried. Without
  // push tasks or a supervisor the result is null.
  std::shared_ptr<tools::PushTrigger> NewTrigger(bool completion) const {
    if (!o_.push_tasks || !o_.supervisor) return nullptr;
    PushTriggerOptions opts = DefaultPushOptions(o_.bus);
    if (completion) opts = CompletionPushOptions(std::move(opts));
    return SupervisorPushTrigger::New(o_.push_tasks, o_.supervisor, std::move(opts));
  }

  std::optional<store::EventLog> EventLogCopy() const {
    return o_.event_log != nullptr ? std::optional<store::EventLog>(*o_.event_log) : std::nullopt;
  }
  std::optional<store::IssueStore> IssuesCopy() const {
    return o_.issues != nullptr ? std::optional<store::IssueStore>(*o_.issues) : std::nullopt;
  }
  std::optional<store::ExecutiveMeetingStore> MeetingsCopy() const {
    return o_.meetings != nullptr ? std::optional<store::ExecutiveMeetingStore>(*o_.meetings) : std::nullopt;
  }

  std::vector<tools::ToolRow> IssueRows(const std::string& agent_id) const {
    return tools::IssueToolRows({.issues = IssuesCopy(),
                                 .workspace_id = WorkspaceID(),
                                 .bus = o_.bus.get(),
                                 .caller_id = agent_id,
                                 .push = NewTrigger(true)});
  }

  // Collects the tools in stages, and the early returns are what separates the classes: first the
  // tools for everyone, then either the worker's issue and plan tools or the executive's set, and
  // last the extras for the ceo class. Most groups depend on the stores and seams that are set, so
  // a daemon without one of them offers fewer tools rather than failing.
  ToolList ExtraTools(const agents::Agent& agent) const {
    const std::string& id = agent.id;
    const std::string ws = WorkspaceID();
    const AgentToolContext tc{.agent_id = id,
                              .class_id = agent.class_id,
                              .workspace = o_.config.workspace,
                              .home = o_.config.home_dir,
                              .factory_cell = cell_};
    ToolList out;
    AppendTools(out, FromSeam(o_.seams.web_fetch, tc));
    if (!o_.web_search_key.empty()) AppendTools(out, FromSeam(o_.seams.web_search, tc));
    if (o_.todos && !id.empty()) {
      out.push_back(tools::MakeTool(tools::TodoWriteToolRow({.todos = o_.todos, .bus = o_.bus.get(), .agent_id = id})));
    }
    if (o_.agents != nullptr && !id.empty()) AppendTools(out, FromSeam(o_.seams.instruction_tools, tc));
    if (o_.turns != nullptr && !id.empty()) {
      out.push_back(
          tools::MakeTool(tools::TokenBudgetToolRow({.turns = *o_.turns, .workspace_id = ws, .caller_id = id})));
    }
    if (o_.working_states != nullptr && !id.empty()) {
      AppendTools(out, tools::MakeTools(tools::WorkingStateToolRows(
                           {.states = *o_.working_states, .workspace_id = ws, .agent_id = id})));
    }
    AppendTools(out, FromSeam(o_.seams.tool_help, tc));
    AppendTools(out, FromSeam(o_.seams.agent_status, tc));
    if (o_.event_log != nullptr) {
      out.push_back(tools::MakeTool(tools::AuditLogToolRow({.events = *o_.event_log, .tenant_id = id})));
    }
    // Declared out here because the executive part below picks rebuild_knowledge_graph from the
    // same rows. It stays empty without a brain page store.
    std::vector<tools::ToolRow> knowledge;
    if (o_.brain_pages != nullptr) {
      tools::KnowledgeToolOptions ko{
          .pages = o_.brain_pages, .workspace_id = ws, .agent_id = id, .agent_class = agent.class_id};
      if (o_.seams.knowledge_status) {
        ko.read = [f = o_.seams.knowledge_status, tc](const base::Context& c) { return f(c, tc); };
      }
      if (o_.seams.knowledge_rebuild) {
        ko.rebuild = [f = o_.seams.knowledge_rebuild, tc](const base::Context& c) { return f(c, tc); };
      }
      knowledge = tools::KnowledgeToolRows(ko);
      if (!id.empty()) {
        AppendTools(
            out, PickRows(knowledge, {"write_file", "search_knowledge", "open_knowledge_doc", "related_knowledge",
                                      "inspect_knowledge", "knowledge_status", "remember_knowledge", "delete_knowledge",
                                      "archive_knowledge", "merge_knowledge", "update_knowledge_metadata"}));
      }
    }

    const bool executive = classes::IsExecutive(agent.class_id);
    // Workers end here. Their plan review uses the default trigger, so a push to a busy target is
    // refused and not retried.
    if (!executive) {
      if (o_.issues != nullptr && o_.agents != nullptr) {
        AppendTools(out, PickRows(IssueRows(id), {"list_issues", "create_scout_issue", "update_issue"}));
        AppendTools(out, PickRows(tools::PlanReviewToolRows({.caller_id = id,
                                                             .agents = o_.agents,
                                                             .departments = o_.departments,
                                                             .push = NewTrigger(false),
                                                             .bus = o_.bus.get(),
                                                             .events = EventLogCopy()}),
                                  {"request_plan_review"}));
      }
      return out;
    }
    // The dispatch tools need both of these, and the check gates the whole executive part, the
    // issue and goal tools included.
    if (o_.agents == nullptr || !o_.supervisor) return out;
    AppendTools(out, FromSeam(o_.seams.list_agents, tc));
    // Built once and picked from twice, so dispatch_to_agent and, further down, delegate_task come
    // from rows with one trigger. The rows get the supervisor as a plain pointer, which must stay
    // valid as long as the tools can be called.
    const std::vector<tools::ToolRow> dispatch = tools::DispatchToolRows({.caller_id = id,
                                                                          .agents = o_.agents,
                                                                          .supervisor = o_.supervisor.get(),
                                                                          .bus = o_.bus.get(),
                                                                          .classes = o_.classes,
                                                                          .meetings = MeetingsCopy(),
                                                                          .issues = IssuesCopy(),
                                                                          .workspace_id = ws,
                                                                          .push = NewTrigger(false)});
    AppendTools(out, PickRows(dispatch, {"dispatch_to_agent"}));
    AppendTools(out, PickRows(tools::PlanReviewToolRows({.caller_id = id,
                                                         .agents = o_.agents,
                                                         .departments = o_.departments,
                                                         .push = NewTrigger(false),
                                                         .bus = o_.bus.get(),
                                                         .events = EventLogCopy()}),
                              {"review_worker_plan"}));
    // A function and not a list, so each use gets fresh rows with a trigger of their own; the
    // pushes of one group of meeting tools do not count against another's limits.
    auto meeting_rows = [&](bool completion) {
      return tools::MeetingToolRows({.caller_id = id,
                                     .workspace_id = ws,
                                     .agents = o_.agents,
                                     .meetings = MeetingsCopy(),
                                     .bus = o_.bus.get(),
                                     .events = EventLogCopy(),
                                     .push = NewTrigger(completion)});
    };
    if (o_.meetings != nullptr) AppendTools(out, PickRows(meeting_rows(true), {"submit_executive_meeting_report"}));
    if (o_.brain_pages != nullptr && !o_.config.weftmap_bin.empty()) {
      AppendTools(out, PickRows(knowledge, {"rebuild_knowledge_graph"}));
    }
    if (o_.issues != nullptr) AppendTools(out, PickRows(dispatch, {"delegate_task"}));
    if (o_.departments != nullptr) AppendTools(out, FromSeam(o_.seams.list_departments, tc));
    if (o_.issues != nullptr) {
      AppendTools(out, PickRows(IssueRows(id), {"create_issue", "create_scout_issue", "list_issues", "update_issue",
                                                "list_stuck_issues"}));
    }
    if (o_.goals != nullptr) {
      AppendTools(out, PickRows(tools::GoalToolRows({.goals = *o_.goals, .workspace_id = ws}),
                                {"create_goal", "list_goals", "update_goal", "link_issue_to_goal"}));
    }
    if (agent.class_id != "ceo") return out;
    AppendTools(out, FromSeam(o_.seams.staff_tools, tc));
    AppendTools(out, PickRows(meeting_rows(true), {"start_executive_meeting"}));
    if (o_.meetings != nullptr) {
      AppendTools(out, PickRows(meeting_rows(true), {"list_executive_meetings", "get_executive_meeting",
                                                     "draft_executive_meeting_summary", "complete_executive_meeting"}));
    }
    if (o_.workflow_engine) {
      AppendTools(out, tools::MakeTools(tools::WorkflowToolRows(
                           {.engine = o_.workflow_engine, .approver_id = id, .approver_class = agent.class_id})));
    }
    if (o_.departments != nullptr) {
      AppendTools(out, FromSeam(o_.seams.department_tools, tc));
      if (o_.team_loader != nullptr) AppendTools(out, FromSeam(o_.seams.team_create, tc));
    }
    return out;
  }

  // Starts from a copy of the daemon's configuration and replaces what belongs to the agent. What
  // is not set here, such as the key and model from the flags, stays in force for agents without a
  // provider of their own.
  base::Result<agents::AgentRuntime> BuildNative(const agents::Agent& agent) const {
    cli::Config c = o_.config;
    c.system_prompt.clear();
    const std::string workspace = o_.config.workspace;
    // What the prompt is resolved from, with the stored prompt shared by
    // every agent that has the same one (most are a class's text): an idle
    // agent keeps no copy of it of its own.
    agents::Agent prompt_source;
    // Only the fields copied here and the prompt reach ResolveSystemPrompt later. If it comes to
    // read another field of the agent, that field has to be copied too, or the resolver sees its
    // default.
    prompt_source.id = agent.id;
    prompt_source.instructions_mode = agent.instructions_mode;
    prompt_source.instructions_root = agent.instructions_root;
    c.system_prompt_resolver = [prompt_source, prompt = base::ShareText(agent.system_prompt), workspace] {
      agents::Agent source = prompt_source;
      source.system_prompt = *prompt;
      return agents::ResolveSystemPrompt(source, workspace);
    };
    c.tenant_id = agent.id;
    c.allowed_mcp_servers.clear();
    // The agent's own list wins over its class's. When neither names any, the list stays empty;
    // the daemon's own was cleared above and does not leak in.
    if (!agent.allowed_mcp_servers.empty()) {
      c.allowed_mcp_servers = agent.allowed_mcp_servers;
    } else if (o_.classes != nullptr) {
      if (const classes::CharacterClass* cls = o_.classes->Lookup(agent.class_id)) {
        c.allowed_mcp_servers = cls->allowed_mcp_servers;
      }
    }
    if (o_.mcp_registry) c.shared_mcp_registry = o_.mcp_registry();
    // Only a settings file that exists counts: a missing one's defaults would
    // wipe the key the flags took from the environment.
    if (!agent.provider.empty() && !o_.settings_path.empty() && base::FileExists(o_.settings_path)) {
      // A load error keeps the daemon's provider, key, endpoint and model. The four are set
      // together, so a key is not paired with another provider's endpoint.
      if (base::Result<settings::Settings> s = settings::Load(o_.settings_path); s.ok()) {
        c.provider_name = settings::EffectiveOpenAIProvider(agent.provider);
        c.api_key = s->KeyFor(agent.provider);
        c.endpoint = s->EndpointForProvider(agent.provider);
        c.model = s->ModelForProvider(agent.provider);
      }
    }
    if (!agent.model_override.empty()) c.model = agent.model_override;
    // A session id left by a coding CLI is not native and is not passed on, so an agent whose
    // provider changed does not try to resume it here.
    if (runtime::IsNativeSessionID(agent.session_id)) c.resume_id = agent.session_id;
    if (!agent.id.empty()) {
      std::vector<std::string> blocks = {LessonsBlock(agent.id)};
      if (o_.working_states != nullptr) blocks.push_back(WorkingStateAutoUpdatePolicyPrompt());
      c.system_prompt_suffix = JoinPromptBlocks(blocks);
      c.brain_context_resolver = ContextResolver(o_.working_states, o_.brain_pages, WorkspaceID(), agent.id);
    }
    c.extra_tools = ExtraTools(agent);
    c.default_tools = default_tools_;
    c.egress_policy_mode = LoadEgressPolicyMode(o_.settings_path);
    c.egress_report = o_.config.egress_report;
    c.egress_report_audited_only = o_.config.egress_report_audited_only;
    cli::BuiltRuntime built = VELMAR_TRY(cli::BuildRuntime(o_.ctx, c));
    std::shared_ptr<runtime::Runtime> rt = built.result.runtime;
    if (o_.agents != nullptr && rt) {
      // The record is updated when the runtime opened another session than the one on file, so
      // that the next build can resume it. It is loaded again before the change, because the copy
      // passed in may be older than the stored one. A failed load or update does not fail the
      // build.
      if (std::shared_ptr<runtime::Session> session = rt->Session(); session && session->ID() != agent.session_id) {
        if (base::Result<agents::Agent> stored = o_.agents->Load(agent.id); stored.ok()) {
          agents::Agent updated = *stored;
          updated.session_id = session->ID();
          updated.last_active_at = base::NowUnixNanos();
          (void)o_.agents->Update(updated);
        }
      }
    }
    return agents::AgentRuntime{.runner = rt, .tenant = Tenant(agent.id), .clean_up = built.cleanup};
  }

  // The order of the numbered steps matters: the instruction body comes first, because its hash
  // decides whether agent.session_id survives, and later steps read that id. Problems with the
  // instruction file, the skills or the gemini settings leave the agent with less but do not stop
  // the build; a runner that cannot be made is the one failure returned.
  base::Result<agents::AgentRuntime> BuildCoding(const agents::Agent& agent_in) const {
    agents::Agent agent = agent_in;
    std::FILE* err_out = o_.config.stderr != nullptr ? o_.config.stderr : stderr;
    const std::string ws = WorkspaceID();
    // 1-3. The instruction body; a changed body starts a new CLI session.
    std::vector<std::string> blocks;
    if (std::string lessons = std::string(base::TrimSpace(LessonsBlock(agent.id))); !lessons.empty()) {
      blocks.push_back(std::move(lessons));
    }
    if (o_.working_states != nullptr && !agent.id.empty()) blocks.push_back(WorkingStateAutoUpdatePolicyPrompt());
    std::string body;
    for (const std::string& b : blocks) body += (body.empty() ? "" : "\n\n") + b;
    // No body gives the empty hash and not the hash of an empty text, so an agent without
    // instructions matches a record whose hash is empty and keeps its session.
    const std::string hash = body.empty() ? "" : base::Sha256Hex(body);
    if (hash != agent.last_instructions_hash && o_.agents != nullptr) {
      agents::Agent updated = agent;
      updated.last_instructions_hash = hash;
      updated.session_id.clear();
      // Update returns an error, so this branch is the success case. If storing fails, the old
      // hash and session id stay in use, and the next build sees the difference again.
      if (!o_.agents->Update(updated)) agent = std::move(updated);
    }
    // 4.
    std::string instructions_file;
    // Used for all three CLIs, whatever the name says. If the file cannot be written the path is
    // empty and the build goes on.
    if (!blocks.empty()) instructions_file = WriteFactoryTempFile("velmar-claude-instructions-", ".md", body);
    // 5. The native session the agent ran before becomes the first turn's hand-off.
    std::vector<runtime::Message> handoff;
    if (runtime::IsNativeSessionID(agent.session_id)) {
      // A session that cannot be opened gives no hand-off. handoff holds its own copy of the
      // messages, so the session can be closed right after.
      if (auto session = runtime::OpenSession(o_.config.home_dir + "/.velmar/sessions", agent.session_id);
          session.ok()) {
        handoff = (*session)->Messages();
        (void)(*session)->Close();
      }
    }
    // 6.
    std::string skills_dir;
    std::function<void()> skills_cleanup;
    if (auto skills = clirunner::skills::Extract(); skills.ok()) {
      skills_dir = skills->folder;
      skills_cleanup = skills->cleanup;
    } else {
      fmt::print(err_out, "server: extract claude skills: {}\n", skills.error().Message());
    }
    // 7, 8.
    const std::string api_url = VelmarAPIURL(ListenAddr());
    const std::map<std::string, std::string> env = {
        {"VELMAR_API_URL", api_url}, {"VELMAR_AGENT_ID", agent.id}, {"VELMAR_WORKSPACE", o_.config.workspace}};
    // The entry reaches each CLI through the run's own files and flags
    // (the runner writes them per run, with a secret of that run), never
    // through a workspace file naming an agent: the others' CLIs would call
    // back as that agent.
    const VelmarMCPEntry entry = VelmarMCPServerSpec(api_url, agent.id, o_.config.workspace, o_.config.permission_mode);
    // 9.
    std::shared_ptr<clirunner::Driver> driver;
    if (agent.provider == "codex-cli") {
      driver = clirunner::codex::Driver::New();
    } else if (agent.provider == "gemini-cli") {
      driver = clirunner::gemini::Driver::New();
      // gemini reads its MCP servers from the workspace's settings; the entry
      // there names no agent (its values come from each run's environment).
      const VelmarMCPEntry shared = EnvReferenceEntry(entry, {std::string(clirunner::gemini::kEntryDepthVar),
                                                              std::string(clirunner::gemini::kEntryRunTokenFileVar)});
      if (base::Error err = EnsureGeminiVelmarMCP(o_.config.workspace, shared)) {
        fmt::print(err_out, "server: ensure gemini velmar mcp: {}\n", err.Message());
      }
    } else {
      driver = clirunner::claude::Driver::New();
    }
    // 10-12.
    clirunner::Config rc;
    rc.driver = driver;
    rc.agent_id = agent.id;
    rc.system_prompt = agents::ResolveSystemPrompt(agent, o_.config.workspace);
    rc.session_id = agent.session_id;
    rc.instructions_file = instructions_file;
    rc.skills_dir = skills_dir;
    rc.work_dir = o_.config.workspace;
    rc.env = env;
    rc.handoff = std::move(handoff);
    rc.mcp_server_name = "velmar";
    rc.mcp_server_command = entry.command;
    rc.mcp_server_args = entry.args;
    rc.mcp_server_env = entry.env;
    rc.mcp_runs = o_.mcp_runs;
    rc.turn_timeout = CLITurnTimeout(o_.settings_path);
    rc.silence_limit = CLISilenceLimit();
    rc.context_func = ContextResolver(o_.working_states, o_.brain_pages, ws, agent.id);
    rc.context_compaction = runtime::DefaultHandoffCompactionConfig();
    rc.egress_guard = egressguard::Guard::New({egressguard::WithPolicyMode(LoadEgressPolicyMode(o_.settings_path))});
    rc.egress_report = o_.config.egress_report;
    // 13.
    std::function<void()> cleanup =
        OnceInOrder({skills_cleanup, instructions_file.empty() ? std::function<void()>() : [instructions_file] {
                       ::unlink(instructions_file.c_str());
                     }});
    // The clean-up is made before this call, so that a failure can still remove the skills folder
    // and the instruction file. On success it passes to the caller with the runtime.
    base::Result<std::unique_ptr<clirunner::Runner>> runner = clirunner::Runner::New(std::move(rc));
    if (!runner.ok()) {
      cleanup();
      return runner.error();
    }
    return agents::AgentRuntime{.runner = std::shared_ptr<runtime::Runner>(std::move(*runner)),
                                .tenant = Tenant(agent.id),
                                .clean_up = cleanup};
  }

  // The address reported by listen_addr wins over the configured one; when both are empty,
  // VelmarAPIURL puts in the default.
  std::string ListenAddr() const {
    if (o_.listen_addr) {
      if (std::string a = o_.listen_addr(); !a.empty()) return a;
    }
    return o_.config.addr;
  }

  const FactoryOptions o_;
  const std::shared_ptr<FactoryCell> cell_;
  // The file, search and shell tools every native agent shares.
  const std::shared_ptr<cli::DefaultToolTable> default_tools_ = std::make_shared<cli::DefaultToolTable>();
};

}  // namespace

std::string VelmarAPIURL(const std::string& addr) {
  return "http://" + (addr.empty() ? std::string(kDefaultAPIAddress) : addr);
}

// Each block is trimmed and put after a blank line, and blank ones vanish: {"a", " ", "b\n"} gives
// "\n\na\n\nb". With nothing left the result is empty, without a stray blank line.
std::string JoinPromptBlocks(const std::vector<std::string>& blocks) {
  std::string out;
  for (const std::string& b : blocks) {
    std::string_view t = base::TrimSpace(b);
    if (t.empty()) continue;
    out += "\n\n";
    out += t;
  }
  return out;
}

std::string WorkingStateAutoUpdatePolicyPrompt() { return std::string(base::TrimSpace(kWorkingStatePolicyText)); }

cli::BrainContextResolverFunc ContextResolver(store::WorkingStateStore* working_states,
                                              store::BrainPageStore* brain_pages, std::string workspace_id,
                                              std::string agent_id) {
  // Without a workspace or any store there is nothing to look up, so an empty function is returned
  // and not one that yields empty text.
  if (workspace_id.empty() || (working_states == nullptr && brain_pages == nullptr)) return nullptr;
  // The stores are read at each call, so changes between turns show up without a new build. An
  // error while rendering either part fails the call, even if the other had something.
  return [working_states, brain_pages, workspace_id, agent_id](const base::Context& ctx,
                                                               const std::string& input) -> base::Result<std::string> {
    std::vector<std::string> kept;
    if (working_states != nullptr && !agent_id.empty()) {
      std::string ws = VELMAR_TRY(memory::RenderWorkingStateForAgent(ctx, working_states, workspace_id, agent_id));
      if (!base::TrimSpace(ws).empty()) kept.push_back(std::move(ws));
    }
    if (brain_pages != nullptr) {
      std::string bc = VELMAR_TRY(
          memory::RenderBrainContextForAgent(ctx, brain_pages, workspace_id, agent_id, input, kBrainContextLimit));
      if (!base::TrimSpace(bc).empty()) kept.push_back(std::move(bc));
    }
    std::string out;
    for (const std::string& k : kept) out += (out.empty() ? "" : "\n\n") + k;
    return out;
  };
}

// The returned function owns the implementation, and the implementation owns the cell. The cell is
// filled before the factory is returned, so tools made in the first build already hold a working
// cell.
agents::RuntimeFactory BuildFactory(FactoryOptions options) {
  auto impl = std::make_shared<RuntimeFactoryImpl>(std::move(options));
  std::shared_ptr<FactoryCell> cell = impl->cell();
  agents::RuntimeFactory factory = [impl](const base::Context& ctx, const agents::Agent& agent) {
    return impl->Build(ctx, agent);
  };
  // The cell refers to the factory weakly so the two do not keep each other.
  std::weak_ptr<RuntimeFactoryImpl> weak = impl;
  cell->factory = [weak](const base::Context& ctx, const agents::Agent& agent) -> base::Result<agents::AgentRuntime> {
    // Locking keeps the implementation alive for the whole of this build. Once the last copy of
    // the returned factory is gone, a tool still holding the cell gets the error below.
    auto f = weak.lock();
    if (!f) return base::Error::New("server: runtime factory is gone");
    return f->Build(ctx, agent);
  };
  return factory;
}

}  // namespace velmar::server::turns
