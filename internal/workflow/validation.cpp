/*
 * Checks a parsed workflow before use and answers questions about its dependency graph. Validate
 * goes from the workflow's own fields to the steps and last to cycles, returning the first error
 * it meets. Names of assignees are judged by the ClassResolver passed in, for which
 * CatalogResolver is the implementation based on fixed lists and the class registry. DetectCycle
 * and ReadyStepIDs work on bare steps and sort by id, so their results do not depend on document
 * order.
 */
#include <algorithm>
#include <array>
#include <map>
#include <string>

#include <fmt/format.h>

#include "agents/classes/registry.h"
#include "agents/classes/startup.h"
#include "base/format.h"
#include "base/utf8.h"
#include "workflow/workflow.h"

namespace velmar::workflow {

namespace {

// Compared exactly as written, so "Marketing" is unknown.
constexpr std::array<std::string_view, 15> kWorkflowDepartmentNames = {
    "engineering", "design",          "marketing",         "product", "project-management",
    "specialized", "strategy",        "finance",           "academic", "game-development",
    "spatial-computing", "testing",   "paid-media",        "sales",   "support"};

// Entries must be in lower case, because HasExecRole lowers the name before it searches; an entry
// with a capital would never match.
constexpr std::array<std::string_view, 6> kWorkflowExecRoles = {"ceo", "cfo", "cmo", "coo", "cpo", "cto"};

bool BlankText(std::string_view s) { return base::TrimSpace(s).empty(); }

base::Error ValidateStepAssignee(const Step& step, const ClassResolver& resolver) {
  // Counts fields that are not empty, without trimming: a role of blanks counts as set and is left
  // for the resolver to judge. Once the count is known to be 1, at most one of the lookups below
  // runs.
  const int set = (step.assignee_role.empty() ? 0 : 1) + (step.assignee_class.empty() ? 0 : 1) +
                  (step.assignee_dept.empty() ? 0 : 1);
  const std::string id = base::Quote(step.id);
  if (set == 0) {
    return base::Error::New(fmt::format(
        "workflow: step {} missing assignee (set one of assignee_role / assignee_class / assignee_dept)", id));
  }
  if (set > 1) {
    return base::Error::New(
        fmt::format("workflow: step {} has multiple assignees — pick exactly one (role > class > dept)", id));
  }
  if (!step.assignee_role.empty() && !resolver.HasExecRole(step.assignee_role)) {
    return base::Error::New(fmt::format("workflow: step {} unknown assignee_role {} (must be CEO/CMO/CTO/CFO/COO/CPO)",
                                        id, base::Quote(step.assignee_role)));
  }
  if (!step.assignee_class.empty() && !resolver.HasClass(step.assignee_class)) {
    return base::Error::New(
        fmt::format("workflow: step {} unknown assignee_class {}", id, base::Quote(step.assignee_class)));
  }
  if (!step.assignee_dept.empty() && !resolver.HasDepartment(step.assignee_dept)) {
    return base::Error::New(
        fmt::format("workflow: step {} unknown assignee_dept {}", id, base::Quote(step.assignee_dept)));
  }
  return {};
}

enum class CycleMark { kUnvisited, kOnPath, kFinished };

// Depth-first search over the dependencies. by_id points into the caller's steps, so these must
// outlive the search. path holds the ids from the start of the walk to the current step, the same
// ones that are marked kOnPath.
struct CycleSearch {
  std::map<std::string, const Step*> by_id;
  std::map<std::string, CycleMark> marks;
  std::vector<std::string> path;

  // True when a cycle was found; it is then in *out.
  bool Visit(const std::string& id, std::vector<std::string>* out) {
    marks[id] = CycleMark::kOnPath;
    path.push_back(id);
    auto it = by_id.find(id);
    // An id without a step has no dependencies to follow and is simply finished. Validate refuses
    // such ids earlier, but DetectCycle can also be called directly.
    if (it != by_id.end()) {
      // Sorts a copy, since the steps belong to the caller. The fixed order makes the reported
      // cycle the same for any order in depends_on.
      std::vector<std::string> deps = it->second->depends_on;
      std::sort(deps.begin(), deps.end());
      for (const std::string& dep : deps) {
        const CycleMark mark = marks.count(dep) ? marks[dep] : CycleMark::kUnvisited;
        if (mark == CycleMark::kUnvisited) {
          if (Visit(dep, out)) return true;
        } else if (mark == CycleMark::kOnPath) {
          // With path a, b, c and dep b, the range from b gives b, c, and adding dep closes it as
          // b, c, b. The steps that led to the loop are left out.
          auto start = std::find(path.begin(), path.end(), dep);
          out->assign(start, path.end());
          out->push_back(dep);
          return true;
        }
      }
    }
    // A finished step cannot lead to a cycle, so it is not entered again and shared dependencies
    // are searched once.
    marks[id] = CycleMark::kFinished;
    path.pop_back();
    return false;
  }
};

}  // namespace

bool CatalogResolver::HasExecRole(std::string_view name) const {
  std::string lower(name);
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::find(kWorkflowExecRoles.begin(), kWorkflowExecRoles.end(), lower) != kWorkflowExecRoles.end();
}

bool CatalogResolver::HasClass(std::string_view name) const {
  // Before start-up filled the process registry no class is known: a
  // class step is refused rather than the program stopped.
  const classes::Registry* registry = registry_ ? registry_ : classes::ProcessRegistryIfFilled();
  return registry != nullptr && registry->Lookup(name) != nullptr;
}

bool CatalogResolver::HasDepartment(std::string_view name) const {
  return std::find(kWorkflowDepartmentNames.begin(), kWorkflowDepartmentNames.end(), name) !=
         kWorkflowDepartmentNames.end();
}

base::Error Validate(const Workflow* workflow, const ClassResolver& resolver) {
  if (workflow == nullptr) return base::Error::New("workflow: nil");
  if (BlankText(workflow->title)) return base::Error::New("workflow: title required");
  if (workflow->steps.empty()) return base::Error::New("workflow: at least one step required");
  // The ids are collected in a pass of their own, so that a step may depend on one that comes
  // later in the document.
  std::set<std::string> ids;
  for (const Step& step : workflow->steps) {
    if (BlankText(step.id)) return base::Error::New("workflow: step missing id");
    if (!ids.insert(step.id).second) {
      return base::Error::New(fmt::format("workflow: duplicate step id {}", base::Quote(step.id)));
    }
  }
  for (const Step& step : workflow->steps) {
    if (BlankText(step.title)) {
      return base::Error::New(fmt::format("workflow: step {} missing title", base::Quote(step.id)));
    }
    VELMAR_RETURN_IF_ERROR(ValidateStepAssignee(step, resolver));
    for (const std::string& dep : step.depends_on) {
      // Comes before the cycle search, which would describe the same mistake as "a -> a".
      if (dep == step.id) {
        return base::Error::New(fmt::format("workflow: step {} depends on itself", base::Quote(step.id)));
      }
      if (!ids.count(dep)) {
        return base::Error::New(fmt::format("workflow: step {} depends on unknown step {}", base::Quote(step.id),
                                            base::Quote(dep)));
      }
    }
  }
  // At this point ids are unique and dependencies are known, so the graph is complete.
  std::vector<std::string> cycle = DetectCycle(workflow->steps);
  if (!cycle.empty()) {
    std::string joined;
    for (const std::string& id : cycle) joined += (joined.empty() ? "" : " -> ") + id;
    return base::Error::New("workflow: dependency cycle: " + joined);
  }
  return {};
}

// Returns the first cycle found, with its first id repeated at the end, or an empty list when
// there is none.
std::vector<std::string> DetectCycle(const std::vector<Step>& steps) {
  CycleSearch search;
  std::vector<std::string> ids;
  for (const Step& step : steps) {
    search.by_id.emplace(step.id, &step);
    ids.push_back(step.id);
  }
  // Starting from the smallest id makes the choice among several cycles independent of document
  // order.
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> cycle;
  for (const std::string& id : ids) {
    // Already finished as a dependency of an earlier start.
    if (search.marks.count(id)) continue;
    if (search.Visit(id, &cycle)) return cycle;
  }
  return {};
}

// Lists the steps that are not done and whose dependencies are. A step without dependencies passes
// at once, since all_of is true for an empty range; a dependency missing from done, even one that
// names no step, keeps its step waiting.
std::vector<std::string> ReadyStepIDs(const std::vector<Step>& steps, const std::set<std::string>& done) {
  std::vector<std::string> ready;
  for (const Step& step : steps) {
    if (done.count(step.id)) continue;
    bool all_done = std::all_of(step.depends_on.begin(), step.depends_on.end(),
                                [&done](const std::string& dep) { return done.count(dep) > 0; });
    if (all_done) ready.push_back(step.id);
  }
  std::sort(ready.begin(), ready.end());
  return ready;
}

}  // namespace velmar::workflow
