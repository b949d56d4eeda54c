// The organisation chart of the agent routes: the records that are not
// archived, each hung under its parent. Plain functions of a record list;
// any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agents/agent_store.h"

namespace velmar::server::org {

struct OrgNode {
  std::string id;
  std::string name;
  std::string class_id;
  std::string provider;
  std::string parent_id;  // the record's own parent, kept where the node was placed elsewhere
  int64_t created_at = 0;
  std::vector<OrgNode> children;
};

// The roots of the chart over records in creation order (archived ones are
// the caller's to leave out). A node goes under its parent when the parent is
// listed, is a root when its parent is not; a node without parent is a root
// when its class is "ceo", else it goes under the last record of class "ceo"
// (a root when there is none). Nodes whose parent chain loops reach no root
// and are left out. Roots and children keep the records' order.
std::vector<OrgNode> BuildOrgTree(const std::vector<agents::Agent>& records);

// The chart as JSON: an array of roots, "null" when there are none; each
// node's children always an array.
std::string OrgTreeJson(const std::vector<OrgNode>& roots);

}  // namespace velmar::server::org
