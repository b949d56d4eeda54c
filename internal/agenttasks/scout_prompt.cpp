/*
 * Builds the text prompt for one scout run from the task record, the run id and the task's JSON
 * payload. BuildScoutPrompt first refuses tasks that are not read-only scouts, then decodes the
 * payload, settles the topic and read scope, and prints labelled lines followed by fixed rules.
 * The payload is optional: where it gives no topic or read scope, the task's own fields stand in.
 */
#include "agenttasks/scout_prompt.h"

#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "agenttasks/policy.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "base/utf8.h"

namespace velmar::agenttasks {

namespace {

// Only key is folded, so want must be given in lower case. "Topic" matches "topic"; a key of
// another length fails at once.
bool ScoutPayloadKeyIs(std::string_view key, std::string_view want) {
  // Field names match without regard to ASCII case, like a struct decoder.
  if (key.size() != want.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    char a = key[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != want[i]) return false;
  }
  return true;
}

// Names the key as the payload spelled it, not in its lower-case form.
base::Error ScoutPayloadFieldError(std::string_view key, std::string_view want) {
  return base::Error::New(fmt::format("{}: want {}", key, want));
}

// A blank value still gets its line, marked "(empty)", so the label does not vanish from the
// prompt.
void AppendScoutKeyLine(std::string& out, std::string_view key, std::string_view value) {
  const std::string_view trimmed = base::TrimSpace(value);
  out += fmt::format("{}: {}\n", key, trimmed.empty() ? std::string_view("(empty)") : trimmed);
}

// Blank items are skipped. A list with no items, or only blank ones, prints a single "- (empty)".
void AppendScoutListBlock(std::string& out, std::string_view key, const std::vector<std::string>& items) {
  out += fmt::format("{}:\n", key);
  bool any = false;
  for (const std::string& item : items) {
    const std::string_view trimmed = base::TrimSpace(item);
    if (trimmed.empty()) continue;
    out += fmt::format("- {}\n", trimmed);
    any = true;
  }
  if (!any) out += "- (empty)\n";
}

// The rules refer to labels that BuildScoutPrompt prints, such as issue_source, topic and
// max_issue_count. Renaming a label there means changing it here too.
constexpr std::string_view kScoutPromptRules[] = {
    "- Stay read-only: do not write files, edit instructions, create worktrees or branches, commit, push, open "
    "pull requests or run mutating tools.",
    "- Inspect only the declared read_scope; if you need a file outside it, report that as a limitation instead of "
    "reading broadly.",
    "- When you find something concrete, create at most max_issue_count structured scout issues with "
    "create_scout_issue.",
    "- In create_scout_issue, set source exactly to issue_source and topic exactly to topic.",
    "- Prefer precise evidence paths and short summaries over broad speculation.",
    "- Finish with a compact summary that names only issue ids returned by create_scout_issue; never invent an "
    "issue id.",
    "- Do not ask the user follow-up questions during this run.",
};

}  // namespace

// Blank text and a JSON null both give the payload's defaults. Unknown keys are ignored, but a
// known key with a value of the wrong type fails the whole decode.
base::Result<ScoutTaskPayload> DecodeScoutTaskPayload(const std::string& raw) {
  ScoutTaskPayload payload;
  if (base::TrimSpace(raw).empty()) return payload;
  base::Result<base::Json> parsed = base::ParseJsonText(raw);
  if (!parsed.ok()) return parsed.error();
  const base::Json& j = *parsed;
  if (j.is_null()) return payload;
  if (!j.is_object()) return base::Error::New("payload is not a JSON object");
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& key = it.key();
    const base::Json& v = it.value();
    // A null value counts as not given and leaves the field as it was.
    if (v.is_null()) continue;
    if (ScoutPayloadKeyIs(key, "topic") || ScoutPayloadKeyIs(key, "provider")) {
      if (!v.is_string()) return ScoutPayloadFieldError(key, "a string");
      (ScoutPayloadKeyIs(key, "topic") ? payload.topic : payload.provider) = v.get<std::string>();
    } else if (ScoutPayloadKeyIs(key, "read_scope")) {
      if (!v.is_array()) return ScoutPayloadFieldError(key, "a list of strings");
      // Keys that differ only in case, such as "read_scope" and "READ_SCOPE", fill the same field;
      // clearing makes the later list replace the earlier one.
      payload.read_scope.clear();
      for (const base::Json& item : v) {
        if (item.is_null()) {
          // A null item is kept as an empty string. So [null] counts as a given scope in
          // BuildScoutPrompt and prints "- (empty)" instead of the task's own list.
          payload.read_scope.emplace_back();
          continue;
        }
        if (!item.is_string()) return ScoutPayloadFieldError(key, "a list of strings");
        payload.read_scope.push_back(item.get<std::string>());
      }
    } else if (ScoutPayloadKeyIs(key, "max_issue_count")) {
      if (v.is_number_unsigned()) {
        // Above the int64 maximum the cast below would change the number, so such a value is
        // refused.
        if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
          return ScoutPayloadFieldError(key, "a whole number");
        }
        payload.max_issue_count = static_cast<int64_t>(v.get<uint64_t>());
      } else if (v.is_number_integer()) {
        payload.max_issue_count = v.get<int64_t>();
      } else {
        // Fractions and quoted numbers end up here: both 2.5 and "3" are refused.
        return ScoutPayloadFieldError(key, "a whole number");
      }
    }
  }
  return payload;
}

// Task "t1" and run "r2" give "agent_task:t1:r2", so two runs of one task have different sources.
std::string ScoutIssueSource(const std::string& task_id, const std::string& run_id) {
  return "agent_task:" + task_id + ":" + run_id;
}

base::Result<std::string> BuildScoutPrompt(const store::AgentTask& task, const store::AgentTaskRun& run) {
  if (task.type != kTaskTypeScout) {
    return base::Error::New("agenttasks: scout prompt requires scout task, got " + base::Quote(task.type));
  }
  if (task.mode != kModeReadOnly) {
    return base::Error::New("agenttasks: scout prompt requires read_only task, got " + base::Quote(task.mode));
  }
  if (!task.write_scope.empty()) return base::Error::New("agenttasks: scout prompt cannot include write_scope");
  base::Result<ScoutTaskPayload> payload = DecodeScoutTaskPayload(task.input_payload);
  if (!payload.ok()) return base::Error::Wrap("agenttasks: invalid scout input payload", payload.error());

  std::string topic(base::TrimSpace(payload->topic));
  // The topic comes from the payload, then the dedupe key without its prefix, then the title.
  // "scout:look-at-the-cache-layer" gives "look-at-the-cache-layer", while a bare "scout:" leaves
  // nothing and falls through to the title.
  if (topic.empty()) {
    std::string_view key = base::TrimSpace(task.dedupe_key);
    // Taking substr from position 0 is valid for shorter keys too; they just do not match.
    if (key.substr(0, 6) == "scout:") key.remove_prefix(6);
    topic = std::string(base::TrimSpace(key));
  }
  if (topic.empty()) topic = std::string(base::TrimSpace(task.title));
  // Binds to one of two existing lists without a copy; both live until the prompt is returned.
  const std::vector<std::string>& read_scope = payload->read_scope.empty() ? task.read_scope : payload->read_scope;

  std::string out;
  out += "You are running a Scout task from the Velmar agent-task system.\n";
  out += "This is a bounded read-only analysis run, not a continuation of a chat conversation.\n";
  out += "\n";
  AppendScoutKeyLine(out, "task_id", task.id);
  AppendScoutKeyLine(out, "run_id", run.id);
  AppendScoutKeyLine(out, "title", task.title);
  AppendScoutKeyLine(out, "goal", task.goal);
  AppendScoutKeyLine(out, "reason", task.reason);
  AppendScoutKeyLine(out, "topic", topic);
  AppendScoutKeyLine(out, "issue_source", ScoutIssueSource(task.id, run.id));
  // Unlike the lines above, a blank provider is left out altogether.
  if (!base::TrimSpace(payload->provider).empty()) AppendScoutKeyLine(out, "provider", payload->provider);
  AppendScoutListBlock(out, "read_scope", read_scope);
  AppendScoutListBlock(out, "allowed_tools", task.allowed_tools);
  AppendScoutListBlock(out, "forbidden_tools", task.forbidden_tools);
  // Zero and negative counts are raised to 1; there is no upper limit here.
  out += fmt::format("max_issue_count: {}\n", payload->max_issue_count < 1 ? int64_t{1} : payload->max_issue_count);
  out += "\n";
  out += "Rules:\n";
  for (std::string_view rule : kScoutPromptRules) {
    out += rule;
    out += '\n';
  }
  return out;
}

}  // namespace velmar::agenttasks
