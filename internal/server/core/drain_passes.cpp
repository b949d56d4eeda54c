/*
 * Keeps the running passes, the marks and the failed claims in three tables under one mutex. A
 * caller that got true from Begin runs the pass and calls End after each round, going round again
 * until End returns true.
 */
#include "server/core/drain_passes.h"

namespace velmar::server {

bool DrainPasses::Begin(const std::string& agent_id) {
  std::lock_guard<std::mutex> l(mu_);
  auto [it, inserted] = running_.try_emplace(agent_id, false);
  if (!inserted) it->second = true;
  return inserted;
}

// Needs an entry from a Begin that returned true, since the lookup is not checked. Begin, Begin,
// End, End return true, false, false, true: the second Begin costs one extra round.
bool DrainPasses::End(const std::string& agent_id) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = running_.find(agent_id);
  if (it->second) {
    it->second = false;
    return false;
  }
  running_.erase(it);
  return true;
}

void DrainPasses::Mark(const std::string& agent_id) {
  std::lock_guard<std::mutex> l(mu_);
  marks_.insert(agent_id);
}

bool DrainPasses::TakeMark(const std::string& agent_id) {
  std::lock_guard<std::mutex> l(mu_);
  return marks_.erase(agent_id) != 0;
}

bool DrainPasses::HasMark(const std::string& agent_id) {
  std::lock_guard<std::mutex> l(mu_);
  return marks_.count(agent_id) != 0;
}

void DrainPasses::NoteFailedClaim(const std::string& agent_id) {
  std::lock_guard<std::mutex> l(mu_);
  failed_claims_.insert(agent_id);
}

std::vector<std::string> DrainPasses::TakeFailedClaims() {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<std::string> agents(failed_claims_.begin(), failed_claims_.end());
  failed_claims_.clear();
  return agents;
}

}  // namespace velmar::server
