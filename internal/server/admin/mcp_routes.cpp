// The MCP server routes and the local model server probe.
#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/format.h"
#include "base/json.h"
#include "httpserver/request.h"
#include "mcp/config.h"
#include "mcp/registry.h"
#include "provider/http_client.h"
#include "server/admin/mcp_reload.h"
#include "server/admin/settings_routes.h"
#include "server/core/background_tasks.h"
#include "server/core/http_replies.h"

namespace velmar::server::admin {

namespace {

constexpr std::chrono::seconds kLocalModelsTimeout{5};
// 65536 bytes; bounds how much of the probed server's reply is held in memory.
constexpr size_t kLocalModelsReadLimit = 64 * 1024;
constexpr const char* kDefaultLocalModelsEndpoint = "http://127.0.0.1:8080/v1";

std::FILE* MCPErrOut(const AdminServices& deps) { return deps.cfg.stderr ? deps.cfg.stderr : stderr; }

// Names of the variables with a value, sorted; nullopt when none.
std::optional<std::vector<std::string>> SetEnvKeys(const mcp::ServerConfig& server) {
  // Only names are returned, so a stored value does not reach the client. With A="x" and B="" the
  // result is just A, which is also why a freshly added preset shows no keys until its variables
  // are filled in.
  std::vector<std::string> keys;
  for (const auto& [name, value] : server.env) {
    if (!value.empty()) keys.push_back(name);
  }
  if (keys.empty()) return std::nullopt;
  return keys;  // std::map: already sorted
}

base::OrderedJson StringList(const std::optional<std::vector<std::string>>& list) {
  // No list becomes JSON null, which clients see as different from an empty array.
  if (!list) return nullptr;
  base::OrderedJson out = base::OrderedJson::array();
  for (const std::string& s : *list) out.push_back(s);
  return out;
}

void StartReregister(AdminServices& deps) {
  // Without a task runner the route still succeeds; the agents are just not registered again.
  if (deps.tasks == nullptr) return;
  // The capture copies the services because the task may run after the handler has returned. It
  // works under the context the task runner passes in, not the request's, so the end of the
  // request does not cancel it.
  deps.tasks->Start("mcp re-register", [deps](const base::Context& ctx) { ReregisterAllAgents(deps, ctx); });
}

// The request keys this route reads, each of its type; others are ignored.
struct AddServerRequest {
  // A key that is absent or null leaves its field empty, so the handler cannot tell a missing name
  // from "" and treats both alike.
  std::string preset, name, command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
};

base::Error MCPFieldTypeError(const std::string& field, const base::Json& v, const char* want) {
  return base::Error::New(fmt::format("json: cannot unmarshal {} into field {} of type {}", v.type_name(), field, want));
}

// Leaves out untouched when the key is missing or null, and fails only on a value of another type,
// so {"name": null} is accepted and {"name": 5} is not.
base::Error DecodeStringField(const base::Json& body, const char* key, std::string& out) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return {};
  if (!it->is_string()) return MCPFieldTypeError(key, *it, "string");
  out = it->get<std::string>();
  return {};
}

// Shared by the add and the environment routes. Pairs read before a bad one are already in out
// when this fails, so callers must not use out after an error.
base::Error DecodeEnvField(const base::Json& body, std::map<std::string, std::string>& out) {
  auto it = body.find("env");
  if (it == body.end() || it->is_null()) return {};
  if (!it->is_object()) return MCPFieldTypeError("env", *it, "map[string]string");
  for (auto e = it->begin(); e != it->end(); ++e) {
    if (!e->is_string()) return MCPFieldTypeError("env." + e.key(), *e, "string");
    out[e.key()] = e->get<std::string>();
  }
  return {};
}

// Stops at the first bad field in the order preset, name, command, args, env, so the client gets
// one message at a time.
base::Result<AddServerRequest> DecodeAddServerRequest(const base::Json& body) {
  AddServerRequest r;
  VELMAR_RETURN_IF_ERROR(DecodeStringField(body, "preset", r.preset));
  VELMAR_RETURN_IF_ERROR(DecodeStringField(body, "name", r.name));
  VELMAR_RETURN_IF_ERROR(DecodeStringField(body, "command", r.command));
  if (auto it = body.find("args"); it != body.end() && !it->is_null()) {
    if (!it->is_array()) return MCPFieldTypeError("args", *it, "[]string");
    for (const auto& a : *it) {
      if (!a.is_string()) return MCPFieldTypeError("args", a, "string");
      r.args.push_back(a.get<std::string>());
    }
  }
  VELMAR_RETURN_IF_ERROR(DecodeEnvField(body, r.env));
  return r;
}

// Loads the MCP configuration, lets edit change it and saves it, answering
// 500 when the file cannot be read or written. edit returns false when it
// answered the request itself (nothing is saved then).
bool EditMCPConfig(const AdminServices& deps, httpserver::ResponseWriter& rw,
                   const std::function<bool(mcp::Config&)>& edit) {
  // Resolved once so that the load and the save work on the same file.
  const std::string path = MCPConfigPath(deps);
  base::Result<mcp::Config> config = mcp::LoadConfig(path);
  if (!config.ok()) {
    WriteError(rw, 500, "load mcp config: " + config.error().Message());
    return false;
  }
  if (!edit(*config)) return false;
  // By now edit has already changed what it captured in the caller. Returning false on a failed
  // save is what keeps the caller from applying that change to the live registry.
  if (base::Error err = mcp::SaveConfig(path, *config)) {
    WriteError(rw, 500, "save mcp config: " + err.Message());
    return false;
  }
  return true;
}

}  // namespace

// Merges two views of the servers: the live registry first, then configured servers that have no
// live row. Tools are null for a live server without tools and an empty array for one that is only
// configured. The handler holds deps by reference, so deps must outlive it.
httpserver::Handler HandleListMCP(AdminServices& deps) {
  return [&deps](httpserver::Request&, httpserver::ResponseWriter& rw) {
    const std::string path = MCPConfigPath(deps);
    base::Result<mcp::Config> config = mcp::LoadConfig(path);
    std::map<std::string, std::optional<std::vector<std::string>>> env_keys;
    // An unreadable configuration does not fail the listing; the live servers are still shown,
    // with null for their environment keys.
    if (config.ok()) {
      for (const auto& [name, server] : config->servers) env_keys[name] = SetEnvKeys(server);
    }
    std::vector<std::pair<std::string, base::OrderedJson>> rows;
    // Shared by both loops below: a name taken by a live server is skipped when the configuration
    // is walked, so the live row wins.
    std::set<std::string> seen;
    if (std::shared_ptr<mcp::Registry> registry = deps.MCPRegistry()) {
      std::map<std::string, base::OrderedJson> tools_of;
      for (const std::shared_ptr<mcp::RemoteTool>& tool : registry->ToolList()) {
        base::OrderedJson t = base::OrderedJson::object();
        t["name"] = tool->Spec().name;
        t["raw_name"] = tool->Raw().name;
        t["description"] = tool->Raw().description;
        // Groups the tools in one pass. The first access creates a null value, which push_back
        // turns into an array.
        tools_of[tool->ServerName()].push_back(std::move(t));
      }
      for (const std::shared_ptr<mcp::Server>& server : registry->ServerList()) {
        if (!seen.insert(server->Name()).second) continue;
        base::OrderedJson row = base::OrderedJson::object();
        row["server"] = server->Name();
        auto tools = tools_of.find(server->Name());
        row["tools"] = tools != tools_of.end() ? tools->second : base::OrderedJson(nullptr);
        auto keys = env_keys.find(server->Name());
        row["env_keys"] = keys != env_keys.end() ? StringList(keys->second) : base::OrderedJson(nullptr);
        rows.emplace_back(server->Name(), std::move(row));
      }
    }
    // The configuration once more: servers configured but not connected.
    if (base::Result<mcp::Config> again = mcp::LoadConfig(path); again.ok()) {
      for (const auto& [name, server] : again->servers) {
        if (!seen.insert(name).second) continue;
        base::OrderedJson row = base::OrderedJson::object();
        row["server"] = name;
        row["tools"] = base::OrderedJson::array();
        row["env_keys"] = StringList(SetEnvKeys(server));
        rows.emplace_back(name, std::move(row));
      }
    }
    // Live rows were added before the configured ones; sorting by name mixes the two groups into
    // one list.
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    base::OrderedJson out = base::OrderedJson::array();
    for (auto& [name, row] : rows) out.push_back(std::move(row));
    WriteJSON(rw, out);
  };
}

httpserver::Handler HandleListMCPPresets(AdminServices&) {
  return [](httpserver::Request&, httpserver::ResponseWriter& rw) { WriteJSONText(rw, mcp::PresetsJson()); };
}

// The file is saved before the live registry is touched, so a failed save changes nothing live. A
// server that then fails to start is only logged: the entry stays in the file and the reply is
// still a success.
httpserver::Handler HandleAddMCPServer(AdminServices& deps) {
  return [&deps](httpserver::Request& req, httpserver::ResponseWriter& rw) {
    base::Result<base::Json> body = DecodeJSONObjectBody(req);
    // Folds a bad body and a bad field into one result, so both are answered by the same 400
    // below.
    base::Result<AddServerRequest> in = body.ok() ? DecodeAddServerRequest(*body)
                                                  : base::Result<AddServerRequest>(body.error());
    if (!in.ok()) {
      WriteError(rw, 400, "bad request: " + in.error().Message());
      return;
    }
    std::string name;
    mcp::ServerConfig server;
    // A preset takes precedence: name, command, args and env sent along with it are ignored.
    if (!in->preset.empty()) {
      std::optional<mcp::Preset> preset = mcp::PresetByID(in->preset);
      if (!preset) {
        WriteError(rw, 400, "unknown preset: " + in->preset);
        return;
      }
      name = preset->id;
      server.command = preset->command;
      server.args = preset->args;
      // Only the variable names are taken over. Their empty values are places to be filled later
      // through the environment route.
      for (const auto& [key, value] : preset->env) server.env[key] = "";
    } else {
      if (in->name.empty() || in->command.empty()) {
        WriteError(rw, 400, "name + command required (or use preset)");
        return;
      }
      name = in->name;
      server.command = in->command;
      server.args = in->args;
      server.env = in->env;
    }
    if (!EditMCPConfig(deps, rw, [&](mcp::Config& config) {
          // Replaces an existing entry of the same name as a whole, its stored environment
          // included.
          config.servers[name] = server;
          return true;
        })) {
      return;
    }
    if (std::shared_ptr<mcp::Registry> registry = deps.MCPRegistry()) {
      // Runs under the server context because the started MCP server has to outlive this request.
      if (base::Error err = registry->AddServer(deps.srv_ctx, name, server)) {
        fmt::print(MCPErrOut(deps), "server: mcp add {}: {}\n", base::Quote(name), err.Message());
      }
    }
    StartReregister(deps);
    base::OrderedJson out = base::OrderedJson::object();
    out["server"] = name;
    out["command"] = server.command;
    out["args"] = server.args.empty() ? base::OrderedJson::array() : base::OrderedJson(server.args);
    WriteJSON(rw, out);
  };
}

// Removes the entry from the file first and from the live registry after that, so a name missing
// from the file ends in 404 with the registry untouched.
httpserver::Handler HandleDeleteMCPServer(AdminServices& deps) {
  return [&deps](httpserver::Request& req, httpserver::ResponseWriter& rw) {
    const std::string name = req.PathValue("name");
    if (name.empty()) {
      WriteError(rw, 400, "name required");
      return;
    }
    if (!EditMCPConfig(deps, rw, [&](mcp::Config& config) {
          // erase returns how many entries went: 1 lets the save go ahead, 0 means the name is
          // unknown and nothing is written.
          if (config.servers.erase(name) != 0) return true;
          WriteError(rw, 404, "server not found: " + name);
          return false;
        })) {
      return;
    }
    // The result is dropped on purpose: a configured server need not be connected, and the file no
    // longer lists it either way.
    if (std::shared_ptr<mcp::Registry> registry = deps.MCPRegistry()) (void)registry->RemoveServer(name);
    StartReregister(deps);
    rw.WriteHeader(204);
  };
}

// The sent environment replaces the stored one as a whole. With A="1" and B="2" stored, a request
// holding the keep marker for A and "3" for C leaves A="1" and C="3"; B is gone because it was not
// sent.
httpserver::Handler HandlePutMCPServerEnv(AdminServices& deps) {
  return [&deps](httpserver::Request& req, httpserver::ResponseWriter& rw) {
    const std::string name = req.PathValue("name");
    if (name.empty()) {
      WriteError(rw, 400, "name required");
      return;
    }
    base::Result<base::Json> body = DecodeJSONObjectBody(req);
    std::map<std::string, std::string> env;
    // A body without env, or with null, decodes to an empty map, which then removes every stored
    // variable of the server.
    base::Error decode_err = body.ok() ? DecodeEnvField(*body, env) : body.error();
    if (decode_err) {
      WriteError(rw, 400, "bad request: " + decode_err.Message());
      return;
    }
    base::OrderedJson keys = base::OrderedJson::array();
    mcp::ServerConfig server;
    if (!EditMCPConfig(deps, rw, [&](mcp::Config& config) {
          auto entry = config.servers.find(name);
          if (entry == config.servers.end()) {
            WriteError(rw, 404, "server not found: " + name);
            return false;
          }
          // The keep marker lets an editor that shows stored keys as "saved" send
          // the whole environment without knowing (or resending) their values.
          std::map<std::string, std::string> stored = std::move(entry->second.env);
          // A moved-from map is valid but its content is unspecified, so it is emptied before
          // being filled again.
          entry->second.env.clear();
          for (const auto& [key, value] : env) {
            std::string kept = value;
            if (kept == kSecretUnchanged) {
              auto old = stored.find(key);
              // The marker for a name that has no stored value turns into an empty string and is
              // dropped below, so the marker text itself is not saved as a value.
              kept = old != stored.end() ? old->second : std::string();
            }
            // An empty value means removal: the name goes neither into the file nor into the
            // answer.
            if (kept.empty()) continue;
            entry->second.env[key] = std::move(kept);
            keys.push_back(key);
          }
          // The configuration belongs to EditMCPConfig and is gone when it returns, so the
          // finished entry is copied out for the live update.
          server = entry->second;
          return true;
        })) {
      return;
    }
    if (std::shared_ptr<mcp::Registry> registry = deps.MCPRegistry()) {
      // The live server gets the resolved values, with kept ones filled in, while the answer below
      // carries names only.
      if (base::Error err = registry->UpdateServer(deps.srv_ctx, name, server)) {
        fmt::print(MCPErrOut(deps), "server: mcp update {}: {}\n", base::Quote(name), err.Message());
      }
    }
    StartReregister(deps);
    base::OrderedJson out = base::OrderedJson::object();
    out["server"] = name;
    out["env_keys"] = std::move(keys);
    WriteJSON(rw, out);
  };
}

// Asks a model server for its list and answers with the bare ids. Failures of the probed server,
// from no connection to an unexpected JSON shape, become 502, which separates them from the 400
// for a refused endpoint.
httpserver::Handler HandleLocalModels(AdminServices& deps) {
  return [&deps](httpserver::Request& req, httpserver::ResponseWriter& rw) {
    std::string endpoint = req.QueryValue("endpoint");
    if (endpoint.empty()) {
      endpoint = kDefaultLocalModelsEndpoint;
    } else {
      // Any token holder could otherwise make the daemon fetch any address.
      base::Result<settings::Settings> s = settings::Load(deps.settings_path);
      // Settings that cannot be loaded count as default settings, so the check still takes place.
      // The built-in endpoint above does not go through it.
      if (!detail::LocalModelsEndpointAllowed(endpoint, s.has_value() ? *s : settings::Settings{})) {
        WriteError(rw, 400, "bad request: endpoint not allowed");
        return;
      }
    }
    while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
    provider::HttpClient client(kLocalModelsTimeout);
    provider::HttpRequest call;
    call.method = "GET";
    // Trailing slashes are gone by now, so ".../v1" and ".../v1/" both lead to ".../v1/models".
    call.url = endpoint + "/models";
    // Uses the request's context, unlike the MCP calls: nothing here needs to live on after the
    // reply.
    base::Result<std::unique_ptr<provider::HttpStream>> reply = client.Open(req.Context(), call);
    if (!reply.ok()) {
      WriteError(rw, 502, "cannot reach local server: " + reply.error().Message());
      return;
    }
    base::Result<std::string> bytes = (*reply)->ReadCapped(kLocalModelsReadLimit);
    if (!bytes.ok()) {
      WriteError(rw, 502, "cannot reach local server: " + bytes.error().Message());
      return;
    }
    base::Result<base::Json> doc = base::ParseJson(*bytes);
    if (!doc.ok() || !doc->is_object()) {
      WriteError(rw, 502, "invalid response from local server: " +
                              (doc.ok() ? std::string("json: cannot unmarshal ") + doc->type_name() + " into object"
                                        : doc.error().Message()));
      return;
    }
    base::OrderedJson ids = base::OrderedJson::array();
    auto data = doc->find("data");
    // A missing or null data field counts as no models and gives an empty array; a value of
    // another type is an error.
    if (data != doc->end() && !data->is_null()) {
      if (!data->is_array()) {
        WriteError(rw, 502, "invalid response from local server: json: cannot unmarshal " +
                                std::string(data->type_name()) + " into field data of type array");
        return;
      }
      for (const auto& model : *data) {
        // One odd entry does not spoil the list: [{"id":"a"}, {"id":""}, 5] yields just "a".
        if (!model.is_object()) continue;
        auto id = model.find("id");
        if (id != model.end() && id->is_string() && !id->get_ref<const std::string&>().empty()) ids.push_back(id->get<std::string>());
      }
    }
    WriteJSON(rw, ids);
  };
}

}  // namespace velmar::server::admin
