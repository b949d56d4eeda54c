/*
 * Turns server configurations into live sessions and wraps their listed tools for a runtime.
 * Adding, updating and bootstrapping all go through StartServer, which yields either a session
 * with its complete listing or the stage and error of the failure; AppendTools then filters that
 * listing into the shared tool list. Both lists change under mu_, while spawning, handshakes,
 * closing and stderr output happen with the lock released. A RemoteTool holds its own reference to
 * its session, so it can outlive its place in the lists.
 */
#include "mcp/registry.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/json.h"
#include "base/utf8.h"

namespace velmar::mcp {

using base::Error;

namespace {

// Used for a schema the server left out and for one that AppendTools rejected: the rejected text
// is cleared, and the RemoteTool constructor puts this in place of an empty schema.
constexpr std::string_view kDefaultSchema = R"({"type":"object","properties":{}})";

enum class Stage { kSpawn, kInitialize, kToolsList };

// server is set only when all three steps succeeded. stage starts at kSpawn and is moved on only
// by a later failure, so it has a meaning only together with error.
struct Started {
  std::shared_ptr<Server> server;
  std::vector<ToolDef> tools;
  Stage stage = Stage::kSpawn;
  Error error;
};

// Spawn, handshake and listing under one budget. The child itself lives as
// long as ctx, not the budget.
Started StartServer(const base::Context& ctx, const std::string& name, const ServerConfig& config) {
  Started out;
  // The clock starts before the spawn: after 2 s of spawning and 1 s of handshake, 2 s of the five
  // remain for all pages together.
  base::CancellableContext budget = base::WithTimeout(ctx, kStartBudget);
  StdioConfig stdio{name, config.command, config.args, EnvSliceFromMap(config.env).value_or(std::vector<std::string>{})};
  // Passing budget.ctx here would tie the child to a context that is cancelled below even when the
  // start succeeds.
  base::Result<std::shared_ptr<Server>> server = Server::New(ctx, stdio);
  if (!server.ok()) {
    out.error = server.error();
    return out;
  }
  if (Error e = (*server)->Initialize(budget.ctx)) {
    (*server)->Close();
    out.stage = Stage::kInitialize;
    out.error = e;
    return out;
  }
  base::Result<std::vector<ToolDef>> tools = (*server)->ListTools(budget.ctx);
  budget.cancel();
  if (!tools.ok()) {
    (*server)->Close();
    out.stage = Stage::kToolsList;
    out.error = tools.error();
    return out;
  }
  out.server = std::move(*server);
  out.tools = std::move(*tools);
  return out;
}

const char* StageName(Stage s) {
  switch (s) {
    case Stage::kSpawn: return "spawn";
    case Stage::kInitialize: return "initialize";
    case Stage::kToolsList: return "tools/list";
  }
  return "";
}

// For a server e without a command this gives: mcp: spawn "e": mcp: server "e": command is empty.
Error StartError(const std::string& name, const Started& started) {
  return Error::Wrap(std::string("mcp: ") + StageName(started.stage) + " " + base::Quote(name), started.error);
}

// One whole line per write, so lines of parallel tasks never interleave.
void PrintLine(const std::string& line) {
  std::string_view rest = line;
  while (!rest.empty()) {
    // A short write leaves a remainder for the next round. On an error or a zero return the rest
    // of the line is dropped.
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

// Model services take tool names of at most 64 characters; one longer name
// would make them refuse every request.
constexpr size_t kMaxWireNameBytes = 64;

// A schema the model services accept as a tool's input: a JSON object that
// describes an object (a "type" other than "object" is refused).
bool IsObjectSchema(const std::string& schema) {
  base::Result<base::Json> parsed = base::ParseJson(schema);
  if (!parsed.ok() || !parsed->is_object()) return false;
  auto type = parsed->find("type");
  // A missing type passes because WithObjectType adds it later. A type that is not a string, such
  // as ["object"] or null, is refused.
  return type == parsed->end() || (type->is_string() && type->get_ref<const std::string&>() == "object");
}

// The services require an input schema to say it describes an object; one
// that says nothing of its type gets "type": "object" in front of its own
// members, which stay as the server wrote them.
std::string WithObjectType(const std::string& schema) {
  base::Result<base::Json> parsed = base::ParseJson(schema);
  if (!parsed.ok() || !parsed->is_object() || parsed->contains("type")) return schema;
  // The text parsed as an object, so only white space can precede the first brace and it is the
  // object's own.
  size_t open = schema.find('{');
  size_t next = schema.find_first_not_of(" \t\r\n", open + 1);
  std::string_view rest = std::string_view(schema).substr(open + 1);
  // The comma depends on whether members follow: {"q":1} becomes {"type":"object","q":1}, while {}
  // becomes {"type":"object"}, where a comma would make the JSON invalid.
  const bool empty = next != std::string::npos && schema[next] == '}';
  return std::string(R"({"type":"object")") + (empty ? "" : ",") + std::string(rest);
}

std::string ToolWho(const ToolDef& def, const std::string& server) {
  return "tool " + base::Quote(def.name) + " of server " + base::Quote(server);
}

// Appends the server's tools to out, which holds the tools already offered.
// A tool whose wire name is taken or too long is skipped, and a schema that
// is not an object schema becomes the default one, each with a warning line:
// one bad tool must not make every request fail.
void AppendTools(const std::shared_ptr<Server>& server, std::vector<ToolDef> defs,
                 std::vector<std::shared_ptr<RemoteTool>>& out, std::vector<std::string>& warnings) {
  for (ToolDef& def : defs) {
    const std::string wire = FormatToolName(server->Name(), def.name);
    // out already holds the tools added earlier in this loop, so a.b and a_b in one listing
    // collide just as tools of two servers do; the first one keeps the name.
    auto taken = std::find_if(out.begin(), out.end(), [&](const auto& t) { return t->Spec().name == wire; });
    if (taken != out.end()) {
      warnings.push_back("mcp: skip " + ToolWho(def, server->Name()) + ": its name " + wire + " is taken by " +
                         ToolWho((*taken)->Raw(), (*taken)->ServerName()));
      continue;
    }
    // The wire name is pure ASCII after sanitising, so bytes equal characters. For server s the
    // prefix mcp__s__ takes 8, which leaves 56 for the tool.
    if (wire.size() > kMaxWireNameBytes) {
      warnings.push_back("mcp: skip " + ToolWho(def, server->Name()) + ": its name " + wire + " is longer than " +
                         std::to_string(kMaxWireNameBytes) + " characters");
      continue;
    }
    // An empty schema means the server sent none; it gets the default without a warning.
    if (!def.input_schema.empty() && !IsObjectSchema(def.input_schema)) {
      warnings.push_back("mcp: " + ToolWho(def, server->Name()) + ": inputSchema is not an object schema; using " +
                         std::string(kDefaultSchema));
      def.input_schema.clear();
    }
    out.push_back(std::make_shared<RemoteTool>(server, std::move(def)));
  }
}

// Callers release the lock first, so a blocked stderr cannot hold up readers of the lists.
void PrintWarnings(const std::vector<std::string>& warnings) {
  for (const std::string& w : warnings) PrintLine(w + "\n");
}

// Matches by server name, not by session: when two sessions share a name, the tools of both go.
void EraseToolsOf(const std::string& name, std::vector<std::shared_ptr<RemoteTool>>& tools) {
  std::erase_if(tools, [&](const std::shared_ptr<RemoteTool>& t) { return t->ServerName() == name; });
}

}  // namespace

std::string SanitizeName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    base::DecodedRune r = base::DecodeRune(name, i);
    char32_t c = r.rune;
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    out.push_back(keep ? static_cast<char>(c) : '_');
    // Stepping by the decoded size turns a multi-byte character into one '_'. The fallback to 1
    // keeps the loop moving if the decoder reports size 0.
    i += r.size == 0 ? 1 : r.size;
  }
  return out;
}

std::string FormatToolName(std::string_view server, std::string_view tool) {
  return "mcp__" + SanitizeName(server) + "__" + SanitizeName(tool);
}

RemoteTool::RemoteTool(std::shared_ptr<Server> session, ToolDef raw)
    : session_(std::move(session)), raw_(std::move(raw)) {
  // The arguments were moved into the members above, so the body must read session_ and raw_. The
  // wire name cannot be turned back into the listed one, which is why raw_ keeps it for Execute.
  spec_.name = FormatToolName(session_->Name(), raw_.name);
  spec_.description = "[mcp:" + session_->Name() + "] " +
                      (raw_.description.empty() ? std::string("(no description provided)") : raw_.description);
  spec_.input_schema = raw_.input_schema.empty() ? std::string(kDefaultSchema) : WithObjectType(raw_.input_schema);
}

base::Result<std::string> RemoteTool::Execute(const base::Context& ctx, const std::string& input) {
  // The result is handed on unchanged, including one that carries both text and an error because
  // the tool itself reported a failure.
  return session_->CallTool(ctx, raw_.name, input.empty() ? std::string("{}") : input);
}

Registry::~Registry() { Close(); }

std::vector<std::shared_ptr<Server>> Registry::ServerList() const {
  std::shared_lock lock(mu_);
  return servers_;
}

std::vector<std::shared_ptr<RemoteTool>> Registry::ToolList() const {
  std::shared_lock lock(mu_);
  return tools_;
}

Error Registry::AddServer(const base::Context& ctx, const std::string& name, const ServerConfig& config) {
  Started started = StartServer(ctx, name, config);
  if (started.error) return StartError(name, started);
  std::vector<std::string> warnings;
  {
    std::unique_lock lock(mu_);
    servers_.push_back(started.server);
    AppendTools(started.server, std::move(started.tools), tools_, warnings);
  }
  PrintWarnings(warnings);
  return Error();
}

Error Registry::UpdateServer(const base::Context& ctx, const std::string& name, const ServerConfig& config) {
  Started started = StartServer(ctx, name, config);
  if (started.error) return StartError(name, started);
  std::vector<std::string> warnings;
  std::shared_ptr<Server> old;
  {
    std::unique_lock lock(mu_);
    auto it = std::find_if(servers_.begin(), servers_.end(), [&](const auto& s) { return s->Name() == name; });
    if (it != servers_.end()) {
      // The new session takes over the old one's slot, so the order of the servers stays the same.
      old = std::exchange(*it, started.server);
    } else {
      servers_.push_back(started.server);
    }
    // The old tools must go before the new ones are added; otherwise their wire names would count
    // as taken and a tool present in both listings would be skipped.
    EraseToolsOf(name, tools_);
    AppendTools(started.server, std::move(started.tools), tools_, warnings);
  }
  PrintWarnings(warnings);
  // Closed only after the swap and outside the lock. Tools of the old session that callers still
  // hold fail from here on.
  if (old) old->Close();
  return Error();
}

bool Registry::RemoveServer(const std::string& name) {
  std::shared_ptr<Server> removed;
  {
    std::unique_lock lock(mu_);
    auto it = std::find_if(servers_.begin(), servers_.end(), [&](const auto& s) { return s->Name() == name; });
    if (it == servers_.end()) return false;
    // This copy keeps the session alive past the erase, so that it can be closed after the lock is
    // released.
    removed = *it;
    servers_.erase(it);
    EraseToolsOf(name, tools_);
  }
  removed->Close();
  return true;
}

void Registry::Close() {
  std::vector<std::shared_ptr<Server>> servers;
  {
    std::unique_lock lock(mu_);
    // Swapping the list out means that a second Close, such as the destructor's, finds nothing
    // left to stop.
    servers.swap(servers_);
    tools_.clear();
  }
  for (const auto& s : servers) s->Close();
}

std::unique_ptr<Registry> BootstrapFromConfig(const base::Context& ctx, const Config* config) {
  auto registry = std::make_unique<Registry>();
  if (config == nullptr || config->servers.empty()) return registry;
  // std::map keeps the names in ascending byte order; one slot per name.
  std::vector<std::pair<std::string, const ServerConfig*>> entries;
  for (const auto& [name, sc] : config->servers) entries.emplace_back(name, &sc);
  // Sized before the tasks start and never resized, so each task can write its own slot without a
  // lock.
  std::vector<Started> slots(entries.size());
  {
    std::vector<std::jthread> tasks;
    tasks.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      // i is captured by value because the loop changes it while earlier tasks still run; the
      // other captures outlive the tasks, which are joined at the end of the block.
      tasks.emplace_back([&, i] {
        const auto& [name, sc] = entries[i];
        slots[i] = StartServer(ctx, name, *sc);
        if (slots[i].error) {
          PrintLine("mcp: skip server " + base::Quote(name) + " (" + StageName(slots[i].stage) +
                    "): " + slots[i].error.Message() + "\n");
        }
      });
    }
  }  // joins every task
  std::vector<std::string> warnings;
  {
    std::unique_lock lock(registry->mu_);
    for (Started& s : slots) {
      if (!s.server) continue;
      // Going through the slots in name order, not in order of completion, makes the winner of a
      // wire name clash the same on every run. The tools are added before s.server is moved away.
      AppendTools(s.server, std::move(s.tools), registry->tools_, warnings);
      registry->servers_.push_back(std::move(s.server));
    }
  }
  PrintWarnings(warnings);
  return registry;
}

}  // namespace velmar::mcp
