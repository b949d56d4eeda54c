// MCPRegistrySlot: the live MCP registry, swapped whole when the MCP
// configuration is reloaded, and whether the start-up connection round has
// ended.
//
// Thread safety: any thread; one lock, never held across a call out.
#pragma once

#include <memory>
#include <shared_mutex>

#include "base/thread_annotations.h"
#include "mcp/registry.h"

namespace velmar::server {

class MCPRegistrySlot {
 public:
  std::shared_ptr<mcp::Registry> Get() const;
  // Puts registry in place and returns the one it replaces.
  std::shared_ptr<mcp::Registry> Swap(std::shared_ptr<mcp::Registry> registry);
  bool Ready() const;
  void SetReady(bool ready);

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<mcp::Registry> registry_ VELMAR_GUARDED_BY(mu_);
  bool ready_ VELMAR_GUARDED_BY(mu_) = false;
};

}  // namespace velmar::server
