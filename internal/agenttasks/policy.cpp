/*
 * Fills in defaults for new agent tasks and decides whether a task may be created or started, by
 * task type. A Registry finds the policy for the type and hands the request on; each policy's
 * NormalizeCreate applies defaults first and ends in its own ValidateCreate, so the checks see the
 * completed options. Starting is a separate check on the stored task, and of the three types here
 * only scout can pass it.
 */
#include "agenttasks/policy.h"

#include <unicode/uchar.h>

#include <utility>
#include <vector>

#include "base/format.h"
#include "base/utf8.h"

namespace velmar::agenttasks {

namespace {

bool IsBlankTaskText(std::string_view s) { return base::TrimSpace(s).empty(); }

// Expects a character that is already lower-cased. Only ASCII passes, which is why the caller may
// narrow it to one char.
bool IsDedupeKeyByte(char32_t r) {
  return (r >= 'a' && r <= 'z') || (r >= '0' && r <= '9') || r == '.' || r == '_' || r == ':' || r == '-';
}

const std::vector<std::string>& ScoutForbiddenToolDefaults() {
  static const std::vector<std::string> tools = {"write_file", "create_pr_task", "run_pr_task_with_worker",
                                                 "shell_write", "read_secret"};
  return tools;
}

}  // namespace

// Walks the text one character at a time, keeping key characters and writing one "-" for each run
// of others: "a/b\c  d" becomes "a-b-c-d". A literal "-" is itself a key character and ends the
// run, so "a - b" gives "a---b".
std::string NormalizeDedupeKey(std::string_view text) {
  const std::string_view trimmed = base::TrimSpace(text);
  std::string out;
  out.reserve(trimmed.size());
  bool in_run = false;
  for (size_t i = 0; i < trimmed.size();) {
    const base::DecodedRune d = base::DecodeRune(trimmed, i);
    i += d.size;
    // A malformed byte decodes with size 1 and counts as a character outside the key set, so
    // "\xff\xfe bad bytes" gives "bad-bytes".
    const bool invalid = d.rune == base::kRuneError && d.size == 1;
    // Lower-casing comes before the test and covers all of Unicode, so a non-ASCII capital such as
    // the Kelvin sign can still become a key character.
    const char32_t lower = invalid ? base::kRuneError : static_cast<char32_t>(u_tolower(static_cast<UChar32>(d.rune)));
    if (IsDedupeKeyByte(lower)) {
      out.push_back(static_cast<char>(lower));
      in_run = false;
    } else if (!in_run) {
      out.push_back('-');
      in_run = true;
    }
  }
  const size_t first = out.find_first_not_of('-');
  // Nothing but dashes, or nothing at all, gives an empty key; "!!!" ends here.
  if (first == std::string::npos) return std::string();
  const size_t last = out.find_last_not_of('-');
  out = out.substr(first, last - first + 1);
  // The key is pure ASCII by now, so the cut cannot split a character.
  if (out.size() > kDedupeKeyMaxBytes) out.resize(kDedupeKeyMaxBytes);
  return out;
}

// ---- scout ----

base::Result<store::AgentTaskCreateOptions> ScoutPolicy::NormalizeCreate(store::AgentTaskCreateOptions opts) const {
  // Overwrites whatever the caller asked for, so a scout request in write mode is turned
  // read-only, not refused.
  opts.mode = std::string(kModeReadOnly);
  if (opts.priority.empty()) opts.priority = "normal";
  // Only zero means unset; a negative value stays and fails the range check.
  if (opts.timeout_seconds == 0) opts.timeout_seconds = kScoutDefaultTimeoutSeconds;
  const std::string_view runner = base::TrimSpace(opts.runner_agent_id);
  // The runner " agent-7 " gives "agent:agent-7". A blank runner adds no key and is refused below.
  if (opts.resource_keys.empty() && !runner.empty()) opts.resource_keys = {"agent:" + std::string(runner)};
  // The length limit applies before the prefix, so this key can reach 6 + 96 = 102 bytes. A key
  // the caller gave is kept as it is.
  if (opts.dedupe_key.empty()) opts.dedupe_key = "scout:" + NormalizeDedupeKey(opts.title);
  if (opts.allowed_tools.empty()) {
    opts.allowed_tools = {"search_files", "read_file", "list_issues", "create_scout_issue"};
  }
  if (opts.forbidden_tools.empty()) opts.forbidden_tools = ScoutForbiddenToolDefaults();
  // Must follow the defaults: an unset timeout or dedupe key would be refused here.
  if (base::Error err = ValidateCreate(opts)) return err;
  return opts;
}

// The first failing check names the error, so the order is visible to callers. Both timeout bounds
// are allowed values.
base::Error ScoutPolicy::ValidateCreate(const store::AgentTaskCreateOptions& opts) const {
  if (IsBlankTaskText(opts.runner_agent_id)) return base::Error::New("agenttasks: scout runner_agent_id required");
  if (opts.mode != kModeReadOnly) return base::Error::New("agenttasks: scout task must be read_only");
  if (!opts.write_scope.empty()) return base::Error::New("agenttasks: scout task cannot have write_scope");
  if (IsBlankTaskText(opts.reason)) return base::Error::New("agenttasks: scout reason required");
  if (opts.timeout_seconds < kScoutMinTimeoutSeconds || opts.timeout_seconds > kScoutMaxTimeoutSeconds) {
    return base::Error::New("agenttasks: scout timeout_seconds out of range");
  }
  if (IsBlankTaskText(opts.dedupe_key)) return base::Error::New("agenttasks: scout dedupe_key required");
  return {};
}

base::Error ScoutPolicy::ValidateStart(const store::AgentTask& task) const {
  if (task.mode != kModeReadOnly) return base::Error::New("agenttasks: scout task must start read_only");
  if (!task.write_scope.empty()) return base::Error::New("agenttasks: scout task cannot start with write_scope");
  return {};
}

// ---- pr ----

base::Result<store::AgentTaskCreateOptions> PRPolicy::NormalizeCreate(store::AgentTaskCreateOptions opts) const {
  // Only an empty mode is filled in, and ValidateCreate does not look at the mode.
  if (opts.mode.empty()) opts.mode = std::string(kModeWrite);
  if (base::Error err = ValidateCreate(opts)) return err;
  return opts;
}

base::Error PRPolicy::ValidateCreate(const store::AgentTaskCreateOptions& opts) const {
  if (IsBlankTaskText(opts.linked_pr_task_id)) {
    return base::Error::New("agenttasks: pr task requires linked_pr_task_id until PR bridge is implemented");
  }
  return {};
}

// Refuses whatever the task holds, so a pr task can be created but not started.
base::Error PRPolicy::ValidateStart(const store::AgentTask&) const {
  return base::Error::New("agenttasks: cannot start generic pr task before PR bridge");
}

// ---- research ----

base::Result<store::AgentTaskCreateOptions> ResearchPolicy::NormalizeCreate(store::AgentTaskCreateOptions opts) const {
  // Unlike scout, a mode the caller gave is kept, so "write" reaches ValidateCreate and is
  // refused.
  if (opts.mode.empty()) opts.mode = std::string(kModeReadOnly);
  if (opts.priority.empty()) opts.priority = "normal";
  if (opts.allowed_tools.empty()) opts.allowed_tools = {"list_agent_tasks", "get_agent_task", "run_agent_task"};
  if (opts.forbidden_tools.empty()) opts.forbidden_tools = ScoutForbiddenToolDefaults();
  if (base::Error err = ValidateCreate(opts)) return err;
  return opts;
}

base::Error ResearchPolicy::ValidateCreate(const store::AgentTaskCreateOptions& opts) const {
  if (opts.mode != kModeReadOnly) return base::Error::New("agenttasks: research task must be read_only in V1");
  if (!opts.write_scope.empty()) return base::Error::New("agenttasks: research task cannot have write_scope in V1");
  if (IsBlankTaskText(opts.reason)) return base::Error::New("agenttasks: research reason required");
  return {};
}

base::Error ResearchPolicy::ValidateStart(const store::AgentTask&) const {
  return base::Error::New("agenttasks: research task runner is not implemented; run child scout tasks explicitly");
}

// ---- registry ----

void Registry::Register(std::shared_ptr<const Policy> policy) {
  // Null is dropped here, so a pointer found by Lookup is null only for an unknown type.
  if (!policy) return;
  // The key is copied out before the policy is moved into the map. Registering a type again
  // replaces the earlier policy.
  std::string type(policy->Type());
  policies_.insert_or_assign(std::move(type), std::move(policy));
}

// The pointer is borrowed from the registry; it must not be used once the registry is gone or the
// entry replaced.
const Policy* Registry::Lookup(std::string_view type) const {
  auto it = policies_.find(type);
  return it == policies_.end() ? nullptr : it->second.get();
}

namespace {
base::Error UnsupportedTaskTypeError(std::string_view type) {
  return base::Error::New("agenttasks: unsupported task type " + base::Quote(type));
}
}  // namespace

base::Result<store::AgentTaskCreateOptions> Registry::NormalizeCreate(store::AgentTaskCreateOptions opts) const {
  const Policy* policy = Lookup(opts.type);
  if (policy == nullptr) return UnsupportedTaskTypeError(opts.type);
  return policy->NormalizeCreate(std::move(opts));
}

base::Error Registry::ValidateStart(const store::AgentTask& task) const {
  const Policy* policy = Lookup(task.type);
  if (policy == nullptr) return UnsupportedTaskTypeError(task.type);
  return policy->ValidateStart(task);
}

Registry NewDefaultPolicyRegistry() {
  Registry r;
  r.Register(std::make_shared<ScoutPolicy>());
  r.Register(std::make_shared<PRPolicy>());
  r.Register(std::make_shared<ResearchPolicy>());
  return r;
}

const Registry& DefaultPolicyRegistry() {
  static const Registry registry = NewDefaultPolicyRegistry();
  return registry;
}

}  // namespace velmar::agenttasks
