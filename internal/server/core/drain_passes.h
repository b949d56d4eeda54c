// DrainPasses: one turn-queue drain pass per agent at a time, so queued
// items start in queue order; a pass asked for while one runs makes the
// running one look again before it ends, so no item is left behind. It also
// keeps the marks of agents whose queue may hold work and of agents whose
// last claim failed.
//
// Thread safety: any thread; one lock, never held across a call out.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/thread_annotations.h"

namespace velmar::server {

class DrainPasses {
 public:
  // True when the caller is to run the pass; false when one runs already
  // (it is asked for one more round).
  bool Begin(const std::string& agent_id);
  // True when the pass may end; false when it must look once more.
  bool End(const std::string& agent_id);

  // Agents whose queue may hold work: marked when an item is queued or put
  // back, or the store says so; a pass takes the mark before each claim. An
  // agent that becomes free is looked at only when marked, so a turn does
  // not cost a claim over an empty queue.
  void Mark(const std::string& agent_id);
  bool TakeMark(const std::string& agent_id);
  bool HasMark(const std::string& agent_id);

  // Agents whose last claim failed: the store watcher starts their pass
  // again.
  void NoteFailedClaim(const std::string& agent_id);
  std::vector<std::string> TakeFailedClaims();

 private:
  std::mutex mu_;
  // Agents with a pass running; the flag asks for one more round.
  std::map<std::string, bool> running_ VELMAR_GUARDED_BY(mu_);
  std::set<std::string> marks_ VELMAR_GUARDED_BY(mu_);
  std::set<std::string> failed_claims_ VELMAR_GUARDED_BY(mu_);
};

}  // namespace velmar::server
