// Supervisor: the daemon's registry of agent workers.
//
// Every registered agent gets one worker with a bounded job queue, so the
// turns of one agent never overlap while turns of different agents run side
// by side. A worker is a task, not a thread: it runs on a thread of the
// supervisor's pool only while its agent has jobs (or lets go of memory), so
// idle agents cost no thread, and a thousand agents a few. Two slot pools
// shared by all agents cap how many turns run at once: 4 native turns and 2
// coding-agent ("cli") turns, handed out first come, first served. The worker
// publishes turn.started and turn.completed on the agent's event bus.
//
// Thread safety: every method may be called from any thread. The agent map is
// guarded by a read/write lock that is never held while waiting; per-agent
// state is atomic or guarded by the agent's own lock. At most one task works
// for an agent at a time (its `draining` flag), and each hands the runner to
// the next through that lock. A worker shares ownership of everything it uses
// (runner, bus, wrapper, pools); the supervisor waits for every worker to end
// and joins its threads before it is destroyed, cancelling running turns first.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/enum_text.h"
#include "base/error.h"
#include "base/fifo_slots.h"
#include "base/task_pool.h"
#include "base/thread_annotations.h"
#include "events/event_bus.h"
#include "runtime/reliability.h"
#include "runtime/tenant.h"
#include "runtime/turn.h"

namespace velmar::runtime {

// "runtime: supervisor closed".
inline const base::ErrorKind kErrSupervisorClosed{"runtime: supervisor closed"};
// RunTurn for an id that has no worker now (never registered, or between
// an unregister and its registration again): the turn did not start.
inline const base::ErrorKind kErrAgentNotRegistered{"runtime: agent not registered"};

inline constexpr int kDefaultNativeConcurrency = 4;
inline constexpr int kDefaultCLIConcurrency = 2;
// How long an agent's worker waits without a job before its runner lets go
// of its history and caches (Runner::ReleaseMemory).
inline constexpr std::chrono::milliseconds kDefaultReleaseMemoryAfter{60'000};

// "cli" selects the coding-agent pool; anything else the native one.
using ExecutionClass = std::string;
inline constexpr const char* kExecutionClassCLI = "cli";

struct RegisterOptions {
  int queue_size = 0;  // 0 or less means 1
  std::shared_ptr<events::EventBus> event_bus;         // none publishes nothing
  std::shared_ptr<ReliabilityWrapper> reliability;     // when set, every turn runs through it
  std::string model;                                   // for the wrapper's cost accounting
  ExecutionClass execution_class;
  // Idle time before the runner's ReleaseMemory; zero or less never.
  std::chrono::milliseconds release_memory_after = kDefaultReleaseMemoryAfter;
};

// An agent's worker state; the supervisor answers "unknown" for an agent it
// does not have. The texts are the API forms of AgentState.
enum class SupervisorAgentState : int { kIdle = 0, kBusy = 1, kUnknown = 2 };
inline constexpr std::array<std::string_view, 3> kSupervisorAgentStateTexts = {"idle", "busy", "unknown"};
constexpr std::string_view ToString(SupervisorAgentState s) { return base::EnumText(kSupervisorAgentStateTexts, s); }
constexpr std::optional<SupervisorAgentState> ParseSupervisorAgentState(std::string_view text) {
  return base::ParseEnumText<SupervisorAgentState>(kSupervisorAgentStateTexts, text);
}

// The text of a SupervisorAgentState.
using AgentState = std::string;

struct SupervisorJob;

struct AgentStateInfo {
  AgentState state;
  int64_t busy_started_at_ms = 0;  // 0 when idle
};

class Supervisor {
 public:
  Supervisor();
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Adds the agent under tenant.id and starts its worker. The runner's
  // Messages and SessionID answer RunnerMessages and RunnerSessionID. The
  // worker closes the runner's session when it stops.
  base::Error Register(const TenantContext& tenant, std::shared_ptr<Runner> runner, RegisterOptions opts);
  // Removes the agent, stops its worker (a running turn completes, queued
  // jobs fail with kErrSupervisorClosed) and waits for it or the context.
  base::Error Unregister(const base::Context& ctx, const std::string& agent_id);
  // Unregisters the agent and runs register_again (which calls Register
  // with the new runner), as one step for callers of RunTurn: a turn sent
  // meanwhile waits for the new worker instead of failing, and a turn that
  // was still queued at the old worker, never started, moves to the new one.
  // Returns register_again's error (the unregistering is best effort, as
  // before: a busy worker that outlasts ctx finishes on its own).
  base::Error Replace(const base::Context& ctx, const std::string& agent_id,
                      const std::function<base::Error()>& register_again);
  // Hands one turn to the agent's worker and waits for its answer or the
  // context's end.
  base::Result<TurnSummary> RunTurn(const base::Context& ctx, const std::string& agent_id, const std::string& input);
  // Cancels the job the agent's worker is handling; true when there was one.
  bool CancelTurn(const std::string& agent_id);
  // Unregisters every agent and waits for every worker, or the context.
  base::Error Close(const base::Context& ctx);

  AgentState GetAgentState(const std::string& agent_id) const;
  std::map<std::string, AgentState> AgentStates() const;
  std::map<std::string, AgentStateInfo> AgentStateInfos() const;
  size_t Len() const;

  // The messages of the runner's session; empty for an unknown agent or a
  // runner without a session.
  std::vector<Message> SessionMessages(const std::string& agent_id) const;
  std::vector<Message> RunnerMessages(const std::string& agent_id) const;
  std::string RunnerSessionID(const std::string& agent_id) const;

  // Called with an agent's id whenever its worker is free for a job: once
  // it is registered, and after each turn (its answer and turn.completed
  // are out by then). Runs on the worker's thread or Register's caller, so
  // it must be quick; nullptr removes it. Calls in flight may still run
  // once it is replaced.
  using FreeHook = std::function<void(const std::string& agent_id)>;
  void SetFreeHook(FreeHook hook);

  // Called once every registered agent's runner has let go of its memory
  // (each was idle for its release_memory_after), on the thread of the
  // worker that let go last: the moment for the process to hand free memory
  // back to the system. Must be quick-ish; nullptr removes it.
  using AllReleasedHook = std::function<void()>;
  void SetAllReleasedHook(AllReleasedHook hook);

  // The shared slot pools (read-only views, for status and tests).
  const base::FifoSlots& NativeSlots() const { return *native_limiter_; }
  const base::FifoSlots& CLISlots() const { return *cli_limiter_; }

 private:
  struct Agent;

  std::shared_ptr<Agent> Find(const std::string& agent_id) const;
  base::Error UnregisterAgent(const base::Context& ctx, const std::string& agent_id, bool replacing);
  // While agent_id is being replaced: waits until it is registered again,
  // the replacement ends or ctx ends. False when no replacement was going on.
  bool AwaitReplacement(const base::Context& ctx, const std::string& agent_id);
  // Starts a task for the agent's worker unless one works for it already
  // (or it has ended): after every job handed in, after a stop and when its
  // memory is due to be let go.
  void Wake(const std::shared_ptr<Agent>& agent, bool release_memory = false);
  // The worker's task: lets go of memory when asked, then runs the agent's
  // jobs until there are none, or ends the worker once it was stopped.
  void Work(const std::shared_ptr<Agent>& agent, bool release_memory);
  void RunJob(Agent& agent, SupervisorJob job);
  void EndWorker(Agent& agent);
  // The thread that wakes idle workers to let go of their memory.
  void ReleaseTimerLoop(std::stop_token stop);
  void ScheduleRelease(const std::shared_ptr<Agent>& agent, uint64_t idle_round);
  void AgentFree(const std::string& agent_id) const;
  void RunnerReleased();

  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Agent>> agents_ VELMAR_GUARDED_BY(mu_);
  std::atomic<bool> closed_{false};
  std::shared_ptr<base::FifoSlots> native_limiter_;
  std::shared_ptr<base::FifoSlots> cli_limiter_;

  // Every worker not yet ended (also those of removed agents whose
  // Unregister gave up waiting).
  std::mutex workers_mu_;
  std::condition_variable workers_cv_;
  std::vector<std::shared_ptr<Agent>> live_ VELMAR_GUARDED_BY(workers_mu_);

  // Agents in the middle of Replace, with how many replacements run.
  std::mutex replacing_mu_;
  std::condition_variable replacing_cv_;
  std::map<std::string, int> replacing_ VELMAR_GUARDED_BY(replacing_mu_);

  mutable std::mutex free_hook_mu_;
  std::shared_ptr<const FreeHook> free_hook_ VELMAR_GUARDED_BY(free_hook_mu_);
  std::shared_ptr<const AllReleasedHook> all_released_hook_ VELMAR_GUARDED_BY(free_hook_mu_);
  // Workers whose runner holds its memory (every worker but those that let
  // go and have had no job since).
  std::atomic<int> holding_workers_{0};

  // When each idle worker is due to let go of its memory: (due time, agent,
  // the idle round it was due for; a later job starts a new round).
  struct ReleaseDue {
    std::chrono::steady_clock::time_point at;
    std::weak_ptr<Agent> agent;
    uint64_t idle_round = 0;
  };
  std::mutex release_mu_;
  std::condition_variable_any release_cv_;
  std::multimap<std::chrono::steady_clock::time_point, ReleaseDue> release_due_ VELMAR_GUARDED_BY(release_mu_);

  // Declared last: destroyed first, after the destructor has ended every
  // worker, so no task outlives the members it uses.
  base::TaskPool pool_;
  std::jthread release_timer_;
};

}  // namespace velmar::runtime
