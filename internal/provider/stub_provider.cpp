/*
 * Turns a JSON script into ready-made chat replies and hands them out one per call. Load reads the
 * script and passes it to FromText, which parses it into plain entries and then compiles these
 * into responses, so script mistakes fail at load time and not in the middle of a chat. A script
 * has either one flat reply list or a list of scenarios picked by a regex over the latest user
 * text. Chat tells the two modes apart by whether scenarios_ is empty, and each list has its own
 * mutex and position.
 */
#include "provider/stub_provider.h"

#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/utf8.h"
#include "base/json_decode.h"

namespace velmar::provider {

using base::Error;
using base::Quote;
using base::Result;
using runtime::ChatResponse;
using runtime::ContentBlock;

namespace {

struct Entry {
  std::string kind, text, id, name, input;
};

// Takes the raw JSON text of a value. A null reads as "", so the later checks for empty fields
// treat null and a missing member alike.
Result<std::string> StringValue(std::string_view raw, const std::string& what) {
  if (raw == "null") return std::string();
  auto j = base::ParseJson(raw);
  if (!j.ok() || !j->is_string()) return Error::New("json: cannot read " + what + " as a string");
  return j->get<std::string>();
}

Result<Entry> ParseEntry(std::string_view raw) {
  if (raw == "null") return Entry{};  // decodes as an entry with no kind
  auto members = base::RawObjectMembers(raw);
  if (!members.ok()) return Error::New("json: a response entry must be an object");
  Entry e;
  // Members with other keys are skipped without an error. The input stays JSON text and is only
  // compacted, so a number such as 1.50 keeps its spelling.
  for (const auto& m : *members) {
    if (m.key == "kind") e.kind = VELMAR_TRY(StringValue(m.value, "kind"));
    else if (m.key == "text") e.text = VELMAR_TRY(StringValue(m.value, "text"));
    else if (m.key == "id") e.id = VELMAR_TRY(StringValue(m.value, "id"));
    else if (m.key == "name") e.name = VELMAR_TRY(StringValue(m.value, "name"));
    else if (m.key == "input" && m.value != "null") e.input = VELMAR_TRY(base::CompactJson(m.value));
  }
  return e;
}

Result<std::vector<Entry>> ParseEntries(std::string_view raw) {
  std::vector<Entry> out;
  // A null list equals an empty one, which lets FromText and CompileEntries report it in their own
  // words.
  if (raw == "null") return out;
  auto elems = base::RawArrayElements(raw);
  if (!elems.ok()) return Error::New("json: 'responses' must be a list");
  for (std::string_view e : *elems) out.push_back(VELMAR_TRY(ParseEntry(e)));
  return out;
}

// Builds a reply of exactly one block, with the stop_reason that fits its kind. A tool_use entry
// without input gets "{}", so the block still carries a JSON object.
Result<ChatResponse> EntryToResponse(const Entry& e) {
  ChatResponse r;
  if (e.kind == "text") {
    if (e.text.empty()) return Error::New("text entry missing 'text'");
    r.content.push_back(ContentBlock::TextBlock(e.text));
    r.stop_reason = "end_turn";
  } else if (e.kind == "tool_use") {
    if (e.id.empty() || e.name.empty()) return Error::New("tool_use entry needs 'id' and 'name'");
    r.content.push_back(ContentBlock::ToolUse(e.id, e.name, e.input.empty() ? "{}" : e.input));
    r.stop_reason = "tool_use";
  } else {
    return Error::New("unknown kind " + Quote(e.kind) + " (want text|tool_use)");
  }
  return r;
}

Result<std::vector<ChatResponse>> CompileEntries(const std::vector<Entry>& entries) {
  if (entries.empty()) return Error::New("empty responses list");
  std::vector<ChatResponse> out;
  for (size_t i = 0; i < entries.size(); ++i) {
    // The index prefix points at the faulty entry, as in "response[1]: text entry missing 'text'";
    // the first bad entry ends the compile.
    auto r = VELMAR_TRY_WRAP(EntryToResponse(entries[i]), "response[" + std::to_string(i) + "]");
    out.push_back(std::move(r));
  }
  return out;
}

struct ScenarioSpec {
  std::string pattern;
  std::vector<Entry> responses;
};

struct Script {
  std::vector<Entry> responses;
  std::vector<ScenarioSpec> scenarios;
};

Result<Script> ParseScript(std::string_view text) {
  if (base::TrimSpace(text) == "null") return Script{};  // a null document is an empty script
  // Checked before the text is split into members, so a syntax error is reported as such and not
  // as a wrong shape.
  if (!base::IsValidJson(text)) return base::JsonSyntaxError(text);
  auto members = base::RawObjectMembers(text);
  if (!members.ok()) return Error::New("json: the script must be a JSON object");
  Script s;
  for (const auto& m : *members) {
    if (m.key == "responses") {
      s.responses = VELMAR_TRY(ParseEntries(m.value));
    } else if (m.key == "scenarios" && m.value != "null") {
      auto elems = base::RawArrayElements(m.value);
      if (!elems.ok()) return Error::New("json: 'scenarios' must be a list");
      for (std::string_view e : *elems) {
        // Kept as an empty spec instead of being dropped, so the scenario indexes in error
        // messages still match the script; FromText then rejects it for its missing pattern.
        if (e == "null") {  // a scenario with no pattern
          s.scenarios.emplace_back();
          continue;
        }
        auto sm = base::RawObjectMembers(e);
        if (!sm.ok()) return Error::New("json: a scenario must be an object");
        ScenarioSpec spec;
        for (const auto& f : *sm) {
          if (f.key == "match_user_message") spec.pattern = VELMAR_TRY(StringValue(f.value, "match_user_message"));
          else if (f.key == "responses") spec.responses = VELMAR_TRY(ParseEntries(f.value));
        }
        s.scenarios.push_back(std::move(spec));
      }
    }
  }
  return s;
}

}  // namespace

std::string LastUserText(const std::vector<runtime::Message>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role != runtime::kRoleUser) continue;
    std::string text;
    // Kept apart from text.empty(): a user message with an empty text block still ends the search,
    // while one holding only tool results is passed over.
    bool has_text = false;
    for (const ContentBlock& b : it->content) {
      if (b.type == runtime::kBlockText) {
        has_text = true;
        text += b.text;
      }
    }
    if (has_text) return text;
  }
  return "";
}

Result<std::shared_ptr<StubProvider>> StubProvider::Load(const std::string& path) {
  if (path.empty()) return Error::New("stub: script path is required (pass via -endpoint)");
  auto data = VELMAR_TRY_WRAP(base::ReadFile(path), "stub: read script " + Quote(path));
  return FromText(path, data);
}

Result<std::shared_ptr<StubProvider>> StubProvider::FromText(const std::string& path, std::string_view text) {
  auto script = VELMAR_TRY_WRAP(ParseScript(text), "stub: parse script " + Quote(path));
  // Emptiness decides, not presence: "responses": [] next to filled scenarios is accepted as a
  // scenario script.
  bool has_responses = !script.responses.empty();
  bool has_scenarios = !script.scenarios.empty();
  if (!has_responses && !has_scenarios) {
    return Error::New("stub: script " + Quote(path) + " has neither 'responses' nor 'scenarios'");
  }
  if (has_responses && has_scenarios) {
    return Error::New("stub: script " + Quote(path) + " must use either 'responses' or 'scenarios', not both");
  }
  auto p = std::shared_ptr<StubProvider>(new StubProvider());
  if (has_responses) {
    p->replies_ = VELMAR_TRY(CompileEntries(script.responses));
    return p;
  }
  for (size_t i = 0; i < script.scenarios.size(); ++i) {
    const ScenarioSpec& spec = script.scenarios[i];
    std::string at = "stub: scenario[" + std::to_string(i) + "]";
    if (spec.pattern.empty()) return Error::New(at + " missing 'match_user_message'");
    // Scenario holds a mutex and so cannot be moved; the pointer lets the vector grow around it.
    auto sc = std::make_unique<Scenario>();
    sc->pattern = spec.pattern;
    RE2::Options opts;
    // The regex error goes back to the caller in the returned message, so RE2 need not log it too.
    opts.set_log_errors(false);
    sc->re = std::make_unique<RE2>(spec.pattern, opts);
    if (!sc->re->ok()) {
      return Error::Wrap(at + " bad regex " + Quote(spec.pattern), Error::New("error parsing regexp: " + sc->re->error()));
    }
    auto compiled = VELMAR_TRY_WRAP(CompileEntries(spec.responses), at + " " + Quote(spec.pattern));
    sc->replies = std::move(compiled);
    p->scenarios_.push_back(std::move(sc));
  }
  return p;
}

Result<ChatResponse> StubProvider::Chat(const base::Context& ctx, const runtime::ChatRequest& req) {
  ChatResponse reply;
  if (scenarios_.empty()) {
    // The lock spans the check and the increment, so two callers cannot take the same reply. On
    // exhaustion next_ stays put, and later calls get the same error again.
    std::lock_guard<std::mutex> l(mu_);
    if (next_ >= replies_.size()) {
      return Error::New("stub: script exhausted after " + std::to_string(replies_.size()) + " responses");
    }
    reply = replies_[next_++];
  } else {
    std::string text = LastUserText(req.messages);
    Scenario* chosen = nullptr;
    // The first match in script order wins, and the search is unanchored. An exhausted scenario
    // still counts as the match, so the call fails instead of falling through to a later one. No
    // lock is needed here because the list and its patterns do not change after loading.
    for (const auto& sc : scenarios_) {
      if (RE2::PartialMatch(text, *sc->re)) {
        chosen = sc.get();
        break;
      }
    }
    if (!chosen) {
      std::string shown(base::TruncateBytes(text, 80));
      // Tests the full text, so a message of exactly 80 bytes is shown without dots.
      if (text.size() > 80) shown += "...";
      return Error::New("stub: no scenario matched user message " + Quote(shown) + " (tried " +
                        std::to_string(scenarios_.size()) + " scenarios)");
    }
    // Locks this scenario only, so calls that match different scenarios do not wait for each
    // other.
    std::lock_guard<std::mutex> l(chosen->mu);
    if (chosen->next >= chosen->replies.size()) {
      return Error::New("stub: scenario " + Quote(chosen->pattern) + " exhausted after " +
                        std::to_string(chosen->replies.size()) + " responses");
    }
    reply = chosen->replies[chosen->next++];
  }
  // By now the lock is released and the reply is taken, so a slow stream reader does not hold up
  // other callers.
  if (req.stream_sink) {
    runtime::Message m;
    m.role = std::string(runtime::kRoleAssistant);
    m.content = reply.content;
    // A reader that left only costs this call its live events, not its reply.
    (void)runtime::StreamFromMessages(ctx, req.stream_sink, {m});
  }
  return reply;
}

}  // namespace velmar::provider
