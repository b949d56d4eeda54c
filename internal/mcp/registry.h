// Registry: the MCP server sessions the daemon started and their tools, each
// wrapped as a runtime Tool named mcp__<server>__<tool>.
//
// Thread-safety: one registry may be shared by several runtimes. A lock
// guards both lists and is never held while a server starts or stops;
// ServerList and ToolList hand out copies. A tool taken from such a copy stays
// usable after the registry dropped it, but its calls fail with "mcp: client
// closed" once its session is closed.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "mcp/config.h"
#include "mcp/server.h"
#include "runtime/tool.h"

namespace velmar::mcp {

// Budget for spawning a server, its handshake and all pages of its listing.
inline constexpr std::chrono::seconds kStartBudget{5};

// One remote tool as the turn engine sees it. Capability exec: the
// permission policy treats every MCP tool as a command that runs programs.
class RemoteTool : public runtime::Tool {
 public:
  RemoteTool(std::shared_ptr<Server> session, ToolDef raw);

  runtime::ToolSpec Spec() const override { return spec_; }
  std::optional<runtime::Capability> Capability() const override { return runtime::CapExec; }
  // Calls the tool by its listed (not sanitised) name; empty input sends {}.
  base::Result<std::string> Execute(const base::Context& ctx, const std::string& input) override;

  const std::string& ServerName() const { return session_->Name(); }
  const ToolDef& Raw() const { return raw_; }
  const std::shared_ptr<Server>& session() const { return session_; }

 private:
  std::shared_ptr<Server> session_;
  ToolDef raw_;
  runtime::ToolSpec spec_;
};

// ASCII letters, digits, '-' and '_' stay; every other code point and every
// invalid byte becomes one '_'.
std::string SanitizeName(std::string_view name);
// "mcp__" + sanitised server + "__" + sanitised tool.
std::string FormatToolName(std::string_view server, std::string_view tool);

class Registry {
 public:
  Registry() = default;
  // Closes what is still open.
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  std::vector<std::shared_ptr<Server>> ServerList() const;
  std::vector<std::shared_ptr<RemoteTool>> ToolList() const;

  // Starts the server (ctx bounds the child's life) and appends it and its
  // tools; a second server of the same name is added beside the first.
  // Every request would fail with some tools, so a tool whose wire name is
  // already offered or longer than 64 characters is left out, and an input
  // schema that is not an object schema becomes {"type":"object",
  // "properties":{}}, each with one warning line on stderr (also in
  // UpdateServer and BootstrapFromConfig).
  base::Error AddServer(const base::Context& ctx, const std::string& name, const ServerConfig& config);
  // Starts the new server first; on success it takes the place of the first
  // session of that name, every tool of that name is replaced by the new
  // tools at the end, and the old session is closed.
  base::Error UpdateServer(const base::Context& ctx, const std::string& name, const ServerConfig& config);
  // Takes out the first session of that name and every tool of that name.
  bool RemoveServer(const std::string& name);
  // Empties both lists, then stops every server one after another.
  void Close();

 private:
  friend std::unique_ptr<Registry> BootstrapFromConfig(const base::Context& ctx, const Config* config);
  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<Server>> servers_ VELMAR_GUARDED_BY(mu_);
  std::vector<std::shared_ptr<RemoteTool>> tools_ VELMAR_GUARDED_BY(mu_);
};

// Starts every configured server at once, each under its own 5 s budget,
// and waits for all. Servers that fail are skipped with one line on stderr;
// the others appear in name order. Never fails.
std::unique_ptr<Registry> BootstrapFromConfig(const base::Context& ctx, const Config* config);

}  // namespace velmar::mcp
