/*
 * Chooses one agent id for a workflow step by narrowing a list: unarchived agents that match the
 * criterion, then those not busy, then the one with the fewest counted issues. An empty id with no
 * error means that nobody was chosen; only a failure to list agents is returned as an error.
 */
#include "server/workflows/agent_router.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/agent_store.h"
#include "base/utf8.h"

namespace velmar::server::workflows {

namespace {

std::string LowerAsciiRouterText(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

base::Result<std::string> ServerAgentRouter::PickAssignee(const base::Context& ctx,
                                                          const workflow::AssigneeCriteria& criteria) {
  if (agents_ == nullptr) return std::string();
  base::Result<std::vector<agents::Agent>> listed = agents_->List();
  if (!listed.ok()) return base::Error::Wrap("router: list agents", listed.error());
  const std::string role = LowerAsciiRouterText(base::TrimSpace(criteria.role));
  const std::string class_id(base::TrimSpace(criteria.class_id));
  const std::string dept(base::TrimSpace(criteria.dept));
  // Without this return, the last branch below would match agents that have an empty department.
  if (role.empty() && class_id.empty() && dept.empty()) return std::string();

  std::vector<std::string> matches;
  for (const agents::Agent& agent : *listed) {
    if (agent.archived) continue;
    bool match = false;
    // The first criterion set is final: a role that matches nobody does not fall back to class or
    // department.
    if (!role.empty()) {
      match = LowerAsciiRouterText(agent.class_id) == role;
    } else if (!class_id.empty()) {
      match = agent.class_id == class_id;
    } else {
      match = agent.department_id == dept;
    }
    if (match) matches.push_back(agent.id);
  }
  if (matches.empty()) return std::string();

  std::vector<std::string> pool;
  if (sup_ != nullptr) {
    // Not registered ("unknown") counts as free.
    for (const std::string& id : matches) {
      if (sup_->GetAgentState(id) != "busy") pool.push_back(id);
    }
  } else {
    pool = matches;
  }
  // When all matches are busy, they compete on load instead of leaving the step unassigned.
  if (pool.empty()) pool = matches;
  if (pool.size() == 1) return pool.front();

  std::vector<std::pair<int64_t, std::string>> loads;
  for (const std::string& id : pool) {
    int64_t open = 0;
    if (issues_ != nullptr) {
      base::Result<int64_t> counted = issues_->CountByAssignee(ctx, id);
      // A failed count leaves the load at 0 and the choice goes on.
      if (counted.ok()) open = *counted;
    }
    loads.emplace_back(open, id);
  }
  // Pairs sort by load, then id, so ties are settled the same way each time: (2,"a"), (0,"c"),
  // (0,"b") picks "b".
  std::sort(loads.begin(), loads.end());
  return loads.front().second;
}

}  // namespace velmar::server::workflows
