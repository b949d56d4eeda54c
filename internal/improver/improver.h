// Analyzer: learns an agent's lessons from its recent turns. It reads the
// last turns from the turn store, asks a model for at most three concrete
// rules, and stores each one that is not already known as an active lesson,
// which the runtime factory then places into the agent's system prompt.
//
// Thread safety: no state of its own beyond what it is given; Analyze may run
// on several threads at once (two analyses of one agent may both save a rule).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "runtime/provider.h"
#include "store/lesson_store.h"
#include "store/turn_store.h"

namespace velmar::improver {

inline constexpr int kAnalyzeWindow = 10;    // turns read per analysis
inline constexpr int kMaxLessonsPerRun = 3;  // lessons saved per analysis

class Analyzer {
 public:
  // Any part may be missing; Analyze then does nothing.
  Analyzer(std::shared_ptr<runtime::Provider> provider, std::optional<store::TurnStore> turns,
           std::optional<store::LessonStore> lessons);

  // Returns how many lessons were saved; with a failed save, also the count
  // saved before it.
  base::Result<int> Analyze(const base::Context& ctx, const std::string& workspace_id, const std::string& agent_id);

 private:
  std::shared_ptr<runtime::Provider> provider_;
  std::optional<store::TurnStore> turns_;
  std::optional<store::LessonStore> lessons_;
};

inline Analyzer New(std::shared_ptr<runtime::Provider> provider, std::optional<store::TurnStore> turns,
                    std::optional<store::LessonStore> lessons) {
  return Analyzer(std::move(provider), std::move(turns), std::move(lessons));
}

// The prompt of one analysis: the turns newest first (as the store lists
// them), the lessons already in force.
std::string BuildAnalysisPrompt(const std::vector<store::Turn>& turns_newest_first,
                                const std::vector<store::Lesson>& existing);

// One answer line as a bare rule: bullets and a short list number removed.
std::string CleanLessonLine(std::string_view line);

// "failure", "style" or "habit", by English key words in the lesson.
std::string DetectCategory(std::string_view lesson);

// The active lessons as a block for the end of a system prompt; empty when
// there are none.
std::string FormatForSystemPrompt(const std::vector<store::Lesson>& lessons);

}  // namespace velmar::improver
