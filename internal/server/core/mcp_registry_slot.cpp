/*
 * Holds a shared registry pointer and a ready flag under one reader-writer lock; Get copies the
 * pointer, so a caller's registry stays alive after a Swap.
 */
#include "server/core/mcp_registry_slot.h"

#include <mutex>
#include <utility>

namespace velmar::server {

std::shared_ptr<mcp::Registry> MCPRegistrySlot::Get() const {
  std::shared_lock<std::shared_mutex> l(mu_);
  return registry_;
}

std::shared_ptr<mcp::Registry> MCPRegistrySlot::Swap(std::shared_ptr<mcp::Registry> registry) {
  std::unique_lock<std::shared_mutex> l(mu_);
  // The old registry goes out to the caller, so it is not destroyed under the lock.
  std::swap(registry_, registry);
  return registry;
}

bool MCPRegistrySlot::Ready() const {
  std::shared_lock<std::shared_mutex> l(mu_);
  return ready_;
}

void MCPRegistrySlot::SetReady(bool ready) {
  std::unique_lock<std::shared_mutex> l(mu_);
  ready_ = ready;
}

}  // namespace velmar::server
