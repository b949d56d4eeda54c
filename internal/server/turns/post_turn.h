// The post-turn loop: after every finished turn the daemon keeps the
// activity feed, counts tokens and cost per agent (announcing once that the
// monthly cap was reached), stores the turn, appends the agent's work-log
// brain page, merges the brain extractor's candidates into brain pages and,
// every fifth stored turn of an agent, runs the self-improvement analysis.
//
// One loop reads one bus subscription (64 events, no filter) and handles
// events one at a time; persistence and brain extraction of each turn run as
// background tasks of their own, so turns of different agents are processed
// at once. Nobody waits for any of it: failures are one line on the
// configuration's standard error and the work goes on.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cli/runtime_wiring.h"
#include "memory/brain_extractor.h"
#include "runtime/turn.h"
#include "server/turns/turn_services.h"

namespace velmar::agents {
class Store;
}  // namespace velmar::agents
namespace velmar::events {
class EventBus;
class Subscription;
}  // namespace velmar::events
namespace velmar::store {
class BrainPageStore;
class EventLog;
class LessonStore;
class TurnStore;
}  // namespace velmar::store

namespace velmar::server {
class ActivityRing;
class BackgroundTasks;
}  // namespace velmar::server

namespace velmar::server::turns {

inline constexpr int kPostTurnSubscriberBuffer = 64;
inline constexpr size_t kWorkLogInputChars = 180;
inline constexpr size_t kWorkLogOutputChars = 220;
inline constexpr size_t kBrainCandidateLineChars = 260;
inline constexpr size_t kMaxBrainTags = 12;

// The payload of a "turn.completed" event.
struct TurnCompleted {
  std::string tenant_id{};  // the agent id
  std::string run_id{};
  std::string input{};
  std::optional<runtime::TurnSummary> summary{};
  std::string error{};
  int64_t iterations = 0;
  std::string stop_reason{};
  std::string context_breakdown{};  // the summary's raw breakdown object, "" when none
  int64_t completed_at = 0;         // the event's time: the stored turn's created_at
};

// Reads the payload; unknown keys are ignored. The summary's assistant
// messages, tool calls, usage and context breakdown are read.
base::Result<TurnCompleted> ParseTurnCompletedPayload(std::string_view payload);

// The tool calls as stored with a turn: [{"name","input","output","is_error"}].
std::string EncodeTurnToolCalls(const std::vector<runtime::ToolCallRecord>& calls);
// The summary's context breakdown with the provider token counts taken from
// its usage, as stored with a turn; "{}" without a summary or a readable
// breakdown.
std::string EncodeTurnContextBreakdown(const TurnCompleted& turn);

// Every run of white space becomes one space, the ends trimmed; longer than
// limit code points: the first limit and "...".
std::string TruncateForBrainTimeline(std::string_view text, size_t limit);
// Both trimmed; a blank addition keeps existing, an empty existing body
// takes it, one already contained (any case) adds nothing, else
// existing, a blank line, addition.
std::string MergeBrainBody(std::string_view existing, std::string_view addition);
// a then b, lower-cased and trimmed, empty ones and repeats dropped (first
// kept), at most 12.
std::vector<std::string> MergeBrainTags(const std::vector<std::string>& a, const std::vector<std::string>& b);

// The candidate into its page (by the title's slug): created, or its body,
// tags, confidence, source and owner merged and one timeline line appended.
base::Error MergeBrainCandidate(const base::Context& ctx, store::BrainPageStore* pages, const std::string& workspace_id,
                                const std::string& agent_id, const memory::BrainCandidate& candidate);

// Asks for the candidates of a turn; the daemon's is the brain extractor.
using BrainCandidateExtractor = std::function<base::Result<std::vector<memory::BrainCandidate>>(
    const base::Context& ctx, std::string_view agent_name, std::string_view input,
    const runtime::TurnSummary* summary)>;

// The extractor's candidates merged in order; the first failure is answered.
base::Error PromoteBrainCandidates(const base::Context& ctx, store::BrainPageStore* pages,
                                   const BrainCandidateExtractor& extract, const std::string& workspace_id,
                                   const std::string& agent_id, const std::string& agent_name, const std::string& input,
                                   const runtime::TurnSummary* summary);

// One line on the agent's work-log page ("agent-work-log-<slug>") for a turn
// worth remembering; the page is created with the first line.
base::Error AppendBrainWorkLog(const base::Context& ctx, store::BrainPageStore* pages, const std::string& workspace_id,
                               const std::string& agent_id, const std::string& agent_name, const TurnCompleted& turn);

// The self-improvement analysis of one agent; the error text is the line
// written ("improver: provider: ...", "improver: analyze: ...").
using SelfImprovementRunner =
    std::function<base::Error(const base::Context& ctx, const std::string& workspace_id, const std::string& agent_id)>;

struct PostTurnOptions {
  // The activity ring, budget tracker, settings path, tenant id, brain store
  // and effective provider; none: what needs them is skipped.
  std::optional<TurnServices> deps{};
  agents::Store* agent_store = nullptr;
  cli::Config cfg{};  // provider, model, workspace and the standard error of every line
  std::shared_ptr<events::EventBus> bus{};
  BrainCandidateExtractor extract{};
  store::TurnStore* turns = nullptr;
  store::LessonStore* lessons = nullptr;
  // Where per-turn persistence and extraction run; inline when null.
  BackgroundTasks* tasks = nullptr;
  // Empty: the improver over deps' effective provider.
  SelfImprovementRunner analyze{};
  std::chrono::milliseconds persist_limit{std::chrono::seconds(10)};
  std::chrono::milliseconds extract_limit{std::chrono::seconds(45)};
  std::chrono::milliseconds analyze_limit{std::chrono::seconds(60)};
};

// Handles events until the subscription closes or ctx ends. Entries get the
// ids 1, 2, 3... of this run.
void RunPostTurnLoop(const base::Context& ctx, events::Subscription& subscription, const PostTurnOptions& options);

// Subscribes to the bus now, so no later event is missed, and runs the loop
// as a background task of tasks; it unsubscribes when it ends.
void StartPostTurnLoop(BackgroundTasks& tasks, PostTurnOptions options);

// The activity ring filled from the newest logged events of every tenant
// (at most the ring's size, pushed oldest first, ids the log's).
base::Error HydrateActivity(const base::Context& ctx, store::EventLog* log, ActivityRing* ring,
                            const agents::Store* agent_store);

}  // namespace velmar::server::turns
