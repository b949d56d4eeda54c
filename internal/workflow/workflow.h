// Workflow definitions: a titled list of steps written in YAML, each step
// one unit of work for exactly one assignee (an executive role, a character
// class or a department), with dependencies between steps. This header holds
// the record types (shared with the agent tools' view of the engine), the
// parser, the validation rules, the dependency-graph helpers, the assignee
// name resolver and the built-in templates.
//
// Every function here is pure over its arguments (the resolver reads the
// class registry, which does not change once the daemon runs), so any
// thread may call them. yaml-cpp stays inside the .cpp files.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tools/issues/workflow_engine.h"

namespace velmar::classes {
class Registry;
}

namespace velmar::workflow {

using Workflow = tools::WorkflowEngine::Workflow;
using Step = tools::WorkflowEngine::Step;
using Template = tools::WorkflowEngine::Template;
using ListFilter = tools::WorkflowEngine::ListFilter;

inline constexpr const char* kStatusPendingApproval = "pending_approval";
inline constexpr const char* kStatusApproved = "approved";
inline constexpr const char* kStatusRunning = "running";
inline constexpr const char* kStatusCompleted = "completed";
inline constexpr const char* kStatusRejected = "rejected";
inline constexpr const char* kStatusCancelled = "cancelled";

// Conditions callers (engine, routes) match by identity. The two decision
// refusals are the agent tools' own kinds, so a tool sees the same error.
inline const base::ErrorKind kErrNotFound{"workflow: not found"};
inline const base::ErrorKind kErrDuplicateID{"workflow: duplicate id"};
inline const base::ErrorKind& kErrNotPending = tools::kErrWorkflowNotPending;
inline const base::ErrorKind& kErrAlreadyDecided = tools::kErrWorkflowAlreadyDecided;

// A step's three assignee fields, handed to the assignee router.
struct AssigneeCriteria {
  std::string role{};
  std::string class_id{};
  std::string dept{};
};

// How validation checks assignee names.
class ClassResolver {
 public:
  virtual ~ClassResolver() = default;
  virtual bool HasClass(std::string_view name) const = 0;
  virtual bool HasDepartment(std::string_view name) const = 0;
  virtual bool HasExecRole(std::string_view name) const = 0;
};

// Classes from a class registry (the process-wide one when none is given;
// none before start-up fills it),
// departments from a fixed list of names (not the department store), the
// six executive roles in any letter case.
class CatalogResolver final : public ClassResolver {
 public:
  explicit CatalogResolver(const classes::Registry* registry = nullptr) : registry_(registry) {}
  bool HasClass(std::string_view name) const override;
  bool HasDepartment(std::string_view name) const override;
  bool HasExecRole(std::string_view name) const override;

 private:
  const classes::Registry* registry_;
};

// The record's title, goal id, template id, steps and yaml_spec from the
// text: an envelope {workflow: {...}} with a title first, else the top level.
base::Result<Workflow> Parse(const std::string& text);
// Nothing, or the first rule the workflow breaks. A null workflow is "workflow: nil".
base::Error Validate(const Workflow* workflow, const ClassResolver& resolver);
// One dependency cycle as a closed path (a, b, a), or empty. Ids and
// dependencies are visited in sorted order, so the answer does not depend on
// the order of the document.
std::vector<std::string> DetectCycle(const std::vector<Step>& steps);
// The steps without dependencies, sorted by bytes.
using tools::RootStepIDs;
// The steps not done whose dependencies are all done, sorted by bytes.
std::vector<std::string> ReadyStepIDs(const std::vector<Step>& steps, const std::set<std::string>& done);

// The built-in templates, sorted by id.
base::Result<std::vector<Template>> Templates();
// The template with exactly this id; none also when the templates cannot be read.
std::optional<Template> LookupTemplate(std::string_view id);

}  // namespace velmar::workflow
