// Brain extraction after turns: decides whether a finished turn is worth
// remembering and, when it is, asks the language model for at most four
// long-term knowledge candidates as a JSON array, returned cleaned and
// limited. The daemon merges them into the brain-page store; it runs the
// extraction in the background with a deadline of its own, so extraction
// never delays or fails a turn. ShouldPromoteBrainTurn also decides whether
// the daemon writes the agent's work-log entry.
//
// The prompt quotes the turn: the user's input, the answer and excerpts of
// tool outputs (tool inputs only of the seven tools whose inputs are safe to
// quote). Tool outputs can hold secrets, so the daemon must build the
// extractor over the egress-guarded provider (egressguard::GuardProvider),
// never over the bare one.
//
// The extractor holds nothing but the provider: Extract may run on several
// threads at once when the provider allows concurrent calls.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velmar::runtime {
class Provider;
struct TurnSummary;
}  // namespace velmar::runtime

namespace velmar::memory {

inline constexpr size_t kBrainExtractMaxCandidates = 4;
inline constexpr size_t kMaxBrainCandidateField = 1200;  // body and evidence, in characters
inline constexpr size_t kBrainPromotionChars = 600;

// One remembered item as the model proposes it, after cleaning.
struct BrainCandidate {
  std::string type;  // agent, issue, lesson, person, project, decision or workflow
  std::string title;
  std::vector<std::string> tags;
  std::string body;
  std::string evidence;
  double confidence = 0;

  bool operator==(const BrainCandidate&) const = default;
};

class BrainExtractor {
 public:
  explicit BrainExtractor(std::shared_ptr<runtime::Provider> provider) : provider_(std::move(provider)) {}

  // The candidates of a finished turn. Turns not worth remembering, an
  // absent provider or summary, and replies without text give none and no
  // error. "brain extractor: chat: %w" when the model call fails,
  // "brain extractor: parse json: %w" when the reply is not a JSON array of
  // candidates.
  base::Result<std::vector<BrainCandidate>> Extract(const base::Context& ctx, std::string_view agent_name,
                                                    std::string_view user_input,
                                                    const runtime::TurnSummary* summary) const;

 private:
  std::shared_ptr<runtime::Provider> provider_;
};

inline BrainExtractor NewBrainExtractor(std::shared_ptr<runtime::Provider> provider) {
  return BrainExtractor(std::move(provider));
}

// True for a turn with a tool call, or whose input and result together hold
// 600 characters or more or one of the promotion keywords.
bool ShouldPromoteBrainTurn(std::string_view input, std::string_view output, size_t tool_count);

// The reply of a turn: of the last assistant message with a non-blank text
// block, the first such block after its last tool call, else its first one,
// trimmed; "" when none has. (A coding CLI's turn can come as one message of
// text, tool calls and more text: the answer is what follows the calls.)
std::string LastAssistantText(const runtime::TurnSummary& summary);

}  // namespace velmar::memory
