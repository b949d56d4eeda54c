/*
 * Picks the steps whose depends_on is empty and sorts their ids, so the result does not depend on
 * document order.
 */
#include "tools/issues/workflow_engine.h"

#include <algorithm>

namespace velmar::tools {

std::vector<std::string> RootStepIDs(const std::vector<WorkflowEngine::Step>& steps) {
  std::vector<std::string> ids;
  for (const WorkflowEngine::Step& step : steps) {
    if (step.depends_on.empty()) ids.push_back(step.id);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace velmar::tools
