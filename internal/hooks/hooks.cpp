/*
 * Turns a JSON hooks document into lists of HookSpec, runs the matching commands as child
 * processes and folds their JSON replies into a tool call. LoadConfig reads and parses the
 * document; a Runner holds the result, and RunPre and RunPost walk its lists in file order. For a
 * matching hook, RunHook encodes an Event, feeds it to the process and decodes stdout through
 * ParseReply. What one hook changes is what the next one sees, so the order of entries matters.
 * The first failure ends the walk, keeps the changes made so far and is returned beside them.
 */
#include "hooks/hooks.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "base/process.h"
#include "base/utf8.h"

namespace velmar::hooks {

using base::Error;
using base::Json;
using base::Quote;
using base::Result;

namespace {

// A hook that floods its output must not grow the daemon without bound.
constexpr size_t kHookOutputCap = 1 << 20;
// Bytes of a hook's output or stderr quoted in an error: the error goes into
// the tool result, which is sent to the model on every later call.
constexpr size_t kHookQuoteCap = 2048;

// text quoted, cut to kHookQuoteCap bytes on a character boundary.
std::string QuoteCapped(std::string_view text) {
  // The cut comes before quoting, so the cap counts raw bytes and escapes can make the quoted text
  // longer. 1000000 bytes of 'x' become 2048 quoted ones "and 997952 more bytes".
  std::string_view head = base::TruncateBytes(text, kHookQuoteCap);
  std::string out = Quote(head);
  if (head.size() < text.size()) out += " and " + std::to_string(text.size() - head.size()) + " more bytes";
  return out;
}

Result<Json> ParseHookJson(std::string_view text) { return base::ParseJsonText(text); }

// One line per write, so lines of concurrent turns never interleave.
void PrintHookWarning(const Error& err) {
  std::string line = "[hook warning] " + err.Message() + "\n";
  std::string_view rest = line;
  // A short write is continued behind the n bytes already taken. Zero or an error drops the rest
  // of the warning instead of looping.
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

std::string Lower(std::string s) {
  // tolower is undefined for negative values other than EOF, so bytes above 127, as in UTF-8 text,
  // must arrive as unsigned char.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string Trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Keys of the hooks file and the reply match without regard to case, like a
// decoder that folds case; of several spellings the last one wins.
const Json* Field(const Json& obj, const char* name) {
  // The result points into obj and must not outlive it; null means that no key matched.
  const Json* found = nullptr;
  std::string want = Lower(name);
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (Lower(it.key()) == want) found = &it.value();
  }
  return found;
}

Error TypeError(const std::string& where, const char* want) {
  return Error::New("json: cannot unmarshal into " + where + " (want " + want + ")");
}

// Absent, null and "" all give an empty string, so callers cannot tell them apart. where is the
// path of the enclosing object: "preToolUse[0]" yields "preToolUse[0].command" in a type error.
Result<std::string> StringField(const Json& obj, const char* name, const std::string& where) {
  const Json* v = Field(obj, name);
  if (!v || v->is_null()) return std::string();
  if (!v->is_string()) return TypeError(where + "." + name, "string");
  return v->get<std::string>();
}

// Keys not looked up here are passed over, while a known key of the wrong type fails the hook and,
// through ParseHookList, the whole document.
Result<HookSpec> ParseHook(const Json& j, const std::string& where) {
  if (!j.is_object()) return TypeError(where, "object");
  HookSpec h;
  h.matcher = VELMAR_TRY(StringField(j, "matcher", where));
  h.command = VELMAR_TRY(StringField(j, "command", where));
  h.description = VELMAR_TRY(StringField(j, "description", where));
  if (const Json* a = Field(j, "args"); a && !a->is_null()) {
    if (!a->is_array()) return TypeError(where + ".args", "array of strings");
    for (const auto& s : *a) {
      if (!s.is_string()) return TypeError(where + ".args", "array of strings");
      h.args.push_back(s.get<std::string>());
    }
  }
  if (const Json* e = Field(j, "env"); e && !e->is_null()) {
    if (!e->is_object()) return TypeError(where + ".env", "object of strings");
    for (auto it = e->begin(); it != e->end(); ++it) {
      if (!it.value().is_string()) return TypeError(where + ".env", "object of strings");
      // Variable names keep their case: folding applies to the keys that Field looks up, not to
      // the members of env.
      h.env[it.key()] = it.value().get<std::string>();
    }
  }
  if (const Json* t = Field(j, "timeoutMs"); t && !t->is_null()) {
    // A fraction such as 1.5 is refused. Zero and negative values pass, and RunHook then applies
    // the default limit.
    if (!t->is_number_integer()) return TypeError(where + ".timeoutMs", "integer");
    h.timeout_ms = t->get<int64_t>();
  }
  return h;
}

Result<std::vector<HookSpec>> ParseHookList(const Json& root, const char* name) {
  std::vector<HookSpec> out;
  const Json* list = Field(root, name);
  if (!list || list->is_null()) return out;
  if (!list->is_array()) return TypeError(name, "array");
  for (size_t i = 0; i < list->size(); ++i) {
    out.push_back(VELMAR_TRY(ParseHook((*list)[i], std::string(name) + "[" + std::to_string(i) + "]")));
  }
  return out;
}

Result<std::string> EncodeEvent(const Event& ev) {
  base::JsonWriter w;
  w.BeginObject().Key("event").String(ev.event).Key("toolName").String(ev.tool_name);
  // The input is embedded as a JSON value, not as a string: {"command": "ls"} is sent as
  // "input":{"command":"ls"}. Raw does not go ahead until CompactJson has accepted the text, or a
  // broken input would corrupt the whole event.
  if (!ev.input.empty()) {
    auto compact = base::CompactJson(ev.input);
    if (!compact.ok()) return base::JsonSyntaxError(ev.input);
    w.Key("input").Raw(*compact);
  }
  if (!ev.output.empty()) w.Key("output").String(ev.output);
  if (ev.is_error) w.Key("isError").Bool(true);
  w.EndObject();
  return w.Take();
}

Result<Reply> ParseReply(const std::string& text) {
  const Json j = VELMAR_TRY(ParseHookJson(text));
  if (j.is_null()) return Reply{};  // "null" decodes to an empty reply
  if (!j.is_object()) return TypeError("reply", "object");
  Reply r;
  r.decision = VELMAR_TRY(StringField(j, "decision", "reply"));
  r.additional_context = VELMAR_TRY(StringField(j, "additionalContext", "reply"));
  r.modified_output = VELMAR_TRY(StringField(j, "modifiedOutput", "reply"));
  // The new input is kept as the hook wrote it (key order, numbers), never
  // re-serialised. A null modifiedInput would hand the tool "null" as its
  // input: treat it as absent.
  auto members = VELMAR_TRY(base::RawObjectMembers(text));
  std::string_view raw_input;
  for (const auto& m : members) {
    // The rule of Field, repeated for raw members: case is folded and the last match wins.
    if (Lower(m.key) == "modifiedinput") raw_input = m.value;
  }
  if (!raw_input.empty() && raw_input != "null") r.modified_input = VELMAR_TRY(base::CompactJson(raw_input));
  if (const Json* f = Field(j, "flipError"); f && !f->is_null()) {
    if (!f->is_boolean()) return TypeError("reply.flipError", "boolean");
    r.flip_error = f->get<bool>();
  }
  return r;
}

}  // namespace

bool HookSpec::Matches(const std::string& tool_name) const {
  std::string m = Trim(matcher);
  if (m.empty() || m == "*") return true;
  // This is a substring search, not a glob: "file" matches read_file and write_file, while "**"
  // matches just names that contain two asterisks.
  return Lower(tool_name).find(Lower(m)) != std::string::npos;
}

Result<Config> ParseConfig(std::string_view text) {
  auto parsed = VELMAR_TRY(ParseHookJson(text));
  if (parsed.is_null()) return Config{};
  if (!parsed.is_object()) return TypeError("hooks", "object");
  Config c;
  c.pre_tool_use = VELMAR_TRY(ParseHookList(parsed, "preToolUse"));
  c.post_tool_use = VELMAR_TRY(ParseHookList(parsed, "postToolUse"));
  return c;
}

Result<Config> LoadConfig(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data.ok()) {
    // Only a file that does not exist counts as "no hooks". Other read failures are reported, so a
    // hooks file that is present but unreadable does not silently switch its hooks off.
    if (data.error().Is(base::kErrNotExist)) return Config{};
    return Error::Wrap("hooks: read " + Quote(path), data.error());
  }
  return VELMAR_TRY_WRAP(ParseConfig(*data), "hooks: parse " + Quote(path));
}

std::vector<std::string> EnvSliceFromMap(const std::map<std::string, std::string>& env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  // The map iterates in key order, so the entries come out sorted by name.
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// Fails when the event cannot be encoded, the process cannot be run, the time runs out, the exit
// status is not zero or the reply does not parse. A hook that prints nothing succeeds with an
// empty Reply, which changes nothing.
Result<Reply> RunHook(const base::Context& ctx, const HookSpec& hook, const Event& event) {
  auto limit = hook.timeout_ms > 0 ? std::chrono::milliseconds(hook.timeout_ms) : kDefaultHookTimeout;
  auto encoded = VELMAR_TRY_WRAP(EncodeEvent(event), "hooks: marshal event");

  auto hook_ctx = base::WithTimeout(ctx, limit);
  base::ProcessOptions opts;
  opts.argv.push_back(hook.command);
  opts.argv.insert(opts.argv.end(), hook.args.begin(), hook.args.end());
  opts.extra_env = EnvSliceFromMap(hook.env);
  base::RunLimits limits;
  limits.stdin_data = encoded;
  limits.stdout_cap = kHookOutputCap;
  limits.stderr_cap = kHookOutputCap;

  // A deadline can surface as a failed run or as a nonzero exit, so both branches below ask the
  // context before they blame the command.
  auto timed_out = [&] {
    return hook_ctx.ctx.Err().Is(base::kErrDeadlineExceeded);
  };
  auto run = base::Run(hook_ctx.ctx, opts, std::move(limits));
  if (!run.ok()) {
    if (timed_out()) {
      return Error::New("hooks: " + Quote(hook.command) + " timed out after " + base::FormatDuration(limit));
    }
    // Without a process result there is no stderr to quote, hence the fixed empty one. The run
    // error stays attached as the cause.
    return Error::WithCause("hooks: " + Quote(hook.command) + " exited: " + run.error().Message() + " (stderr=\"\")",
                            run.error());
  }
  const base::ProcessResult& res = *run;
  if (res.exit_code != 0) {
    // Checked ahead of the exit status, so that a hook stopped by its limit is reported as a
    // timeout. A zero exit is accepted without asking about the deadline.
    if (timed_out()) {
      return Error::New("hooks: " + Quote(hook.command) + " timed out after " + base::FormatDuration(limit));
    }
    base::ExitStatus st;
    st.exit_code = res.exit_code;
    st.signal = res.signal;
    return Error::New("hooks: " + Quote(hook.command) + " exited: " + st.String() + " (stderr=" +
                      QuoteCapped(res.stderr) + ")");
  }
  std::string out = Trim(res.stdout);
  if (out.empty()) return Reply{};
  auto reply = ParseReply(out);
  if (!reply.ok()) {
    return Error::New("hooks: " + Quote(hook.command) + " produced an invalid reply: " + reply.error().Message() +
                      " (body=" + QuoteCapped(out) + ")");
  }
  return reply;
}

bool Runner::Enabled() const { return PreCount() + PostCount() > 0; }

runtime::PreHookResult Runner::RunPre(const base::Context& ctx, const std::string& tool_name,
                                      const std::string& input) {
  runtime::PreHookResult r;
  r.input = input;
  // The starting state is "allowed, input as given", so a missing config, no match or a failing
  // hook lets the call through.
  r.allowed = true;
  if (!config_) return r;
  for (const HookSpec& hook : config_->pre_tool_use) {
    if (!hook.Matches(tool_name)) continue;
    auto reply = RunHook(ctx, hook, Event{"PreToolUse", tool_name, r.input, "", false});
    if (!reply.ok()) {
      // A failing hook never refuses the call, but it must not go unseen.
      PrintHookWarning(reply.error());
      // allowed stays true and r.input keeps the rewrites of earlier hooks; the remaining hooks
      // are not run.
      r.error = reply.error();
      return r;
    }
    // The value is compared exactly, unlike the keys: "Deny" does not refuse the call. A denial
    // returns before the rewrite below, so a modifiedInput in the same reply is dropped.
    if (reply->decision == "deny") {
      r.allowed = false;
      r.reason = !reply->additional_context.empty()
                     ? reply->additional_context
                     : "hook " + Quote(hook.command) + " denied " + tool_name;
      return r;
    }
    if (!reply->modified_input.empty()) r.input = reply->modified_input;
  }
  return r;
}

runtime::PostHookResult Runner::RunPost(const base::Context& ctx, const std::string& tool_name,
                                        const std::string& input, const std::string& output, bool is_error) {
  runtime::PostHookResult r;
  r.output = output;
  r.is_error = is_error;
  if (!config_) return r;
  for (const HookSpec& hook : config_->post_tool_use) {
    if (!hook.Matches(tool_name)) continue;
    // The input is the same for all post hooks; the output and the error flag carry the changes of
    // the hooks before.
    auto reply = RunHook(ctx, hook, Event{"PostToolUse", tool_name, input, r.output, r.is_error});
    if (!reply.ok()) {
      PrintHookWarning(reply.error());
      r.error = reply.error();
      return r;
    }
    // Replacement comes before appending, so one reply can do both: "old" with modifiedOutput
    // "new" and additionalContext "note" becomes "new\nnote". An empty modifiedOutput means no
    // change and cannot clear the output. flipError toggles, so two flips cancel out.
    if (!reply->modified_output.empty()) r.output = reply->modified_output;
    if (!reply->additional_context.empty()) r.output += "\n" + reply->additional_context;
    if (reply->flip_error) r.is_error = !r.is_error;
  }
  return r;
}

std::shared_ptr<Runner> NewRunner(std::optional<Config> config) { return std::make_shared<Runner>(std::move(config)); }

}  // namespace velmar::hooks
