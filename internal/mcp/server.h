// Server: the daemon's session with one external MCP server (protocol
// revision 2025-03-26): the handshake, the paged tool listing and tool calls
// whose content is turned into plain text.
//
// Order of use: NewServer, Initialize, ListTools (these before the session
// is shared), then CallTool from any number of threads, then Close. A dead
// child is not repaired: every later call fails until the registry replaces
// the session.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "mcp/stdio_client.h"

namespace velmar::mcp {

inline constexpr const char* kProtocolVersion = "2025-03-26";
inline constexpr const char* kClientName = "velmar";
inline constexpr const char* kClientVersion = "0.1.0-c7";

struct StdioConfig {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::vector<std::string> env;  // the complete environment, or empty to inherit ours
};

struct ServerInfo {
  std::string name;
  std::string version;
};

// One tool as the server listed it.
struct ToolDef {
  std::string name;
  std::string description;   // empty when absent
  std::string input_schema;  // compact raw JSON; empty when absent
};

struct ContentItem {
  std::string type;
  std::string text;
  std::string data;
  std::string mime_type;
  std::string resource;  // compact raw JSON; empty when absent
};

struct Timeouts {
  base::Duration initialize = std::chrono::seconds(10);
  base::Duration list_tools = std::chrono::seconds(30);  // per page
  base::Duration call_tool = std::chrono::seconds(60);
};

class Server {
 public:
  // Starts the child; ctx bounds its life. An empty command fails with
  // "mcp: server %q: command is empty".
  static base::Result<std::shared_ptr<Server>> New(const base::Context& ctx, const StdioConfig& config);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const std::string& Name() const { return name_; }
  const ServerInfo& Info() const { return info_; }
  const base::Json& Capabilities() const { return capabilities_; }
  const Timeouts& timeouts() const { return timeouts_; }

  base::Error Initialize(const base::Context& ctx);
  base::Result<std::vector<ToolDef>> ListTools(const base::Context& ctx);
  // arguments is raw JSON (left out of the request when empty). Returns the
  // text; with isError set, the text together with an error.
  base::Result<std::string> CallTool(const base::Context& ctx, const std::string& tool, const std::string& arguments);
  // Stops the child (up to 3 s for a polite exit). Safe to call repeatedly.
  void Close();

  pid_t pid() const { return client_ ? client_->pid() : -1; }

 private:
  Server() = default;
  std::string name_;
  std::unique_ptr<StdioClient> client_;
  ServerInfo info_;
  base::Json capabilities_ = base::Json::object();
  Timeouts timeouts_;
};

// The items' text joined with line feeds; a non-text item as its own
// compact JSON (type, text, data, mimeType, resource; empty ones left out).
std::string FlattenContent(const std::vector<ContentItem>& items);

}  // namespace velmar::mcp
