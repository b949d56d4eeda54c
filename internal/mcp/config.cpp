/*
 * Loads and saves the JSON list of MCP servers, builds the environment for a server's child
 * process and supplies the built-in presets. Loading passes the file's text through the JSON
 * parser and then decodes entry by entry, stopping at the first value of the wrong type; missing,
 * null and unknown keys are accepted. Saving encodes the whole configuration first and then
 * replaces the file in one step. The presets are built separately and are not written to the file
 * here.
 */
#include "mcp/config.h"

#include <cstdlib>

#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "mcp/decode_error.h"
#include "base/json_decode.h"
#include "runtime/tenant.h"

// POSIX leaves it to the program to declare this; EnvSliceFromMap walks it.
extern char** environ;

namespace velmar::mcp {

namespace {

using base::Error;
using base::Json;
using base::OrderedJson;

using detail::TypeError;

// A missing or null key leaves its field at the default, so a null entry still yields a server,
// with an empty command. On an error out may be partly filled; DecodeConfig then returns without
// storing it.
Error DecodeServer(const std::string& name, const Json& j, ServerConfig& out) {
  if (j.is_null()) return Error();
  const std::string where = "servers." + name;
  if (!j.is_object()) return TypeError(j, where, "object");
  if (auto it = j.find("command"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return TypeError(*it, where + ".command", "string");
    out.command = it->get<std::string>();
  }
  if (auto it = j.find("args"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return TypeError(*it, where + ".args", "[]string");
    for (const Json& a : *it) {
      if (a.is_null()) {  // a null element decodes as the empty text
        out.args.emplace_back();
        continue;
      }
      // The field is named without an index: for server "a", args [5] gives "json: cannot
      // unmarshal number into servers.a.args of type string".
      if (!a.is_string()) return TypeError(a, where + ".args", "string");
      out.args.push_back(a.get<std::string>());
    }
  }
  if (auto it = j.find("env"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return TypeError(*it, where + ".env", "map[string]string");
    for (auto& [k, v] : it->items()) {
      // A null value keeps the variable, with empty text. That is not the same as leaving it out:
      // EnvSliceFromMap then replaces our own variable of that name with an empty one.
      if (v.is_null()) {
        out.env[k] = "";
        continue;
      }
      if (!v.is_string()) return TypeError(v, where + ".env", "string");
      out.env[k] = v.get<std::string>();
    }
  }
  return Error();
}

// A null document and a missing or null "servers" all mean no servers. One bad entry fails the
// whole load, so a caller does not get a partial list.
base::Result<Config> DecodeConfig(const std::string& text) {
  Json j = VELMAR_TRY(base::ParseJsonText(text));
  Config cfg;
  if (j.is_null()) return cfg;
  if (!j.is_object()) return TypeError(j, "Config", "object");
  auto it = j.find("servers");
  if (it == j.end() || it->is_null()) return cfg;
  if (!it->is_object()) return TypeError(*it, "servers", "map");
  for (auto& [name, entry] : it->items()) {
    ServerConfig sc;
    VELMAR_RETURN_IF_ERROR(DecodeServer(name, entry, sc));
    cfg.servers[name] = std::move(sc);
  }
  return cfg;
}

// "a/b.json" gives "a" and "/b.json" gives "/". A bare name gives an empty text, which SaveConfig
// takes to mean that there is no folder to create.
std::string ParentDir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Sets what the presets share: the npx command, and an env entry with empty text for each name in
// needs_env.
Preset Make(std::string id, std::string label, std::string description, std::vector<std::string> args,
            std::vector<std::string> needs_env, std::string homepage) {
  Preset p;
  p.id = std::move(id);
  p.label = std::move(label);
  p.description = std::move(description);
  p.command = "npx";
  p.args = std::move(args);
  // Must come before needs_env is moved from on the next line.
  for (const std::string& name : needs_env) p.env[name] = "";
  p.needs_env = std::move(needs_env);
  p.homepage = std::move(homepage);
  return p;
}

}  // namespace

std::string DefaultConfigPath() {
  // The default tenant's home, found the way every runtime finds it.
  base::Result<runtime::TenantContext> tenant = runtime::ResolveTenant("", "");
  // The failure is not reported; the relative name makes the caller use the working directory.
  if (!tenant.ok()) return "mcp.json";
  return tenant->MCPConfigPath();
}

base::Result<Config> LoadConfig(const std::string& path) {
  base::Result<std::string> data = base::ReadFile(path);
  if (!data.ok()) {
    // Just the "does not exist" error counts as empty. Other read failures, such as a folder at
    // this path, are returned, so the caller can tell them from a configuration without servers.
    if (base::Is(data.error(), base::kErrNotExist)) return Config{};
    return Error::Wrap("mcp: read config " + base::Quote(path), data.error());
  }
  return VELMAR_TRY_WRAP(DecodeConfig(*data), "mcp: parse config " + base::Quote(path));
}

// Keys come out in the order they are inserted here. The command is written even when it is empty,
// unlike args and env.
std::string EncodeConfig(const Config& config) {
  OrderedJson servers = OrderedJson::object();
  for (const auto& [name, sc] : config.servers) {  // std::map: byte order
    OrderedJson entry = OrderedJson::object();
    entry["command"] = sc.command;
    if (!sc.args.empty()) entry["args"] = sc.args;
    if (!sc.env.empty()) {
      OrderedJson env = OrderedJson::object();
      for (const auto& [k, v] : sc.env) env[k] = v;
      entry["env"] = std::move(env);
    }
    servers[name] = std::move(entry);
  }
  OrderedJson root = OrderedJson::object();
  root["servers"] = std::move(servers);
  return base::DumpIndent(root, 2);
}

Error SaveConfig(const std::string& path, const Config* config) {
  // The text is complete before the disk is touched.
  const std::string data = EncodeConfig(config ? *config : Config{});
  const std::string dir = ParentDir(path);
  if (!dir.empty() && dir != ".") {
    VELMAR_RETURN_IF_ERROR_WRAP(base::MkdirAll(dir, base::kPrivateDirMode), "mcp: mkdir " + base::Quote(dir));
  }
  // The shared atomic writer uses a unique ".tmp-" sibling and removes it on
  // every failure, so two saves never share a temporary file.
  const std::string tmp = path + ".tmp";
  if (Error e = base::WriteFileAtomic(path, data, base::kPrivateFileMode)) {
    // The writer's message tells which step failed: a leading "rename " means that the new file
    // could not be moved into place. This depends on the wording of WriteFileAtomic's errors, so
    // the two must change together.
    if (e.Message().starts_with("rename ")) {
      return Error::Wrap("mcp: rename " + base::Quote(tmp) + " → " + base::Quote(path), e);
    }
    return Error::Wrap("mcp: write tmp " + base::Quote(tmp), e);
  }
  return Error();
}

std::optional<std::vector<std::string>> EnvSliceFromMap(const std::map<std::string, std::string>& env) {
  // An empty list would instead describe a child with no variables at all.
  if (env.empty()) return std::nullopt;
  std::vector<std::string> out;
  // The array ends with a null pointer, and environ itself can be null once the environment has
  // been cleared.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv(*e);
    std::string key(kv.substr(0, kv.find('=')));
    // Our copy is dropped before the configured one is appended; with both present, the child
    // could find the old value first.
    if (env.count(key) == 0) out.emplace_back(kv);
  }
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// PresetsJson keeps this order. The "-y" argument makes npx install a package without asking
// first.
std::vector<Preset> Presets() {
  return {
      Make("playwright", "Playwright", "브라우저 자동화 (스크린샷 / 폼 입력 / 페이지 검증). QA · frontend.",
           {"-y", "@playwright/mcp@latest"}, {}, "https://github.com/microsoft/playwright-mcp"),
      Make("chrome-devtools", "Chrome DevTools", "Chrome 디버깅 / 네트워크 / 콘솔 로그. frontend · QA.",
           {"-y", "chrome-devtools-mcp@latest"}, {}, "https://github.com/ChromeDevTools/chrome-devtools-mcp"),
      Make("figma", "Figma", "디자인 파일 / 컴포넌트 / 토큰 조회. designer · CMO · CPO.",
           {"-y", "figma-developer-mcp", "--stdio"}, {"FIGMA_API_KEY"}, "https://github.com/GLips/Figma-Context-MCP"),
      Make("cua", "CUA (Computer Use)", "OS 레벨 자동화 (마우스 / 키보드 / 화면). QA · ops.", {"-y", "@cua/mcp"}, {},
           "https://github.com/trycua/cua"),
      Make("slack", "Slack", "채널 메시지 / DM / 검색. CMO · COO · sales · support.",
           {"-y", "@modelcontextprotocol/server-slack"}, {"SLACK_BOT_TOKEN", "SLACK_TEAM_ID"},
           "https://github.com/modelcontextprotocol/servers-archived/tree/main/src/slack"),
      Make("notion", "Notion", "데이터베이스 / 페이지 / 검색. CFO · CPO · marketing · strategy.",
           {"-y", "@notionhq/notion-mcp-server"}, {"OPENAPI_MCP_HEADERS"},
           "https://github.com/makenotion/notion-mcp-server"),
      Make("github", "GitHub", "이슈 / PR / repo 검색. CTO · developer · security.",
           {"-y", "@modelcontextprotocol/server-github"}, {"GITHUB_PERSONAL_ACCESS_TOKEN"},
           "https://github.com/modelcontextprotocol/servers-archived/tree/main/src/github"),
      Make("gmail", "Gmail", "이메일 검색 / 발송 / 라벨. CFO · COO · sales · support.",
           {"-y", "@gongrzhe/server-gmail-autoauth-mcp"}, {}, "https://github.com/GongRzhe/Gmail-MCP-Server"),
  };
}

std::optional<Preset> PresetByID(const std::string& id) {
  for (Preset& p : Presets()) {
    // Moving out is fine because the loop runs over a temporary list that nobody else holds.
    if (p.id == id) return std::move(p);
  }
  return std::nullopt;
}

// Args is written even when empty, while env, needs_env and homepage are left out when they have
// nothing to say.
OrderedJson PresetToJson(const Preset& p) {
  OrderedJson j = OrderedJson::object();
  j["id"] = p.id;
  j["label"] = p.label;
  j["description"] = p.description;
  j["command"] = p.command;
  j["args"] = p.args;
  if (!p.env.empty()) {
    OrderedJson env = OrderedJson::object();
    for (const auto& [k, v] : p.env) env[k] = v;
    j["env"] = std::move(env);
  }
  if (!p.needs_env.empty()) j["needs_env"] = p.needs_env;
  if (!p.homepage.empty()) j["homepage"] = p.homepage;
  return j;
}

std::string PresetsJson() {
  OrderedJson arr = OrderedJson::array();
  for (const Preset& p : Presets()) arr.push_back(PresetToJson(p));
  return base::Dump(arr);
}

}  // namespace velmar::mcp
