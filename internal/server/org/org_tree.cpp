/*
 * Turns a flat list of agent records into the organisation chart and writes that chart as JSON.
 * BuildOrgTree works in index space first: it maps ids to positions, gives a record a place under
 * a parent or among the roots, and only then copies records into nested nodes through
 * AttachOrgChildren. OrgTreeJson walks the finished nodes with WriteOrgNode. There is no shared
 * state.
 */
#include "server/org/org_tree.h"

#include <map>
#include <optional>
#include <utility>

#include "base/format.h"
#include "base/json_text.h"

namespace velmar::server::org {

namespace {

// Fills node's children from the placement table, depth first. The table
// is a forest (every node has one place), so the walk ends.
void AttachOrgChildren(OrgNode& node, size_t index, const std::vector<agents::Agent>& records,
                       const std::vector<std::vector<size_t>>& children_of) {
  for (size_t child : children_of[index]) {
    const agents::Agent& a = records[child];
    OrgNode c{a.id, a.name, a.class_id, a.provider, a.parent_id, a.created_at, {}};
    // The subtree is filled before the node is moved into its parent, because the moved-from local
    // can no longer be extended.
    AttachOrgChildren(c, child, records, children_of);
    node.children.push_back(std::move(c));
  }
}

void WriteOrgNode(base::JsonWriter& w, const OrgNode& node) {
  w.BeginObject();
  w.Key("id").String(node.id);
  w.Key("name").String(node.name);
  w.Key("class").String(node.class_id);
  if (!node.provider.empty()) w.Key("provider").String(node.provider);
  if (!node.parent_id.empty()) w.Key("parent_id").String(node.parent_id);
  // A zero time is written as the year 1 date, not as the 1970 date that formatting zero as Unix
  // time would give.
  w.Key("created_at").String(node.created_at == 0 ? std::string("0001-01-01T00:00:00Z")
                                                  : base::FormatRFC3339(node.created_at, base::Zone::kUTC));
  w.Key("children").BeginArray();
  for (const OrgNode& c : node.children) WriteOrgNode(w, c);
  w.EndArray();
  w.EndObject();
}

}  // namespace

std::vector<OrgNode> BuildOrgTree(const std::vector<agents::Agent>& records) {
  std::map<std::string, size_t, std::less<>> index_of;
  std::optional<size_t> chart_ceo;
  // Ids are indexed in a pass of their own so that a record may name a parent that comes later in
  // the list.
  for (size_t i = 0; i < records.size(); ++i) {
    index_of.emplace(records[i].id, i);  // a duplicate id keeps its first record
    if (records[i].class_id == "ceo") chart_ceo = i;
  }
  std::vector<std::vector<size_t>> children_of(records.size());
  std::vector<size_t> roots;
  for (size_t i = 0; i < records.size(); ++i) {
    const agents::Agent& a = records[i];
    // With the same id at positions 0 and 3 the index holds 0, so record 3 is skipped here and
    // gets no place.
    if (index_of.at(a.id) != i) continue;
    if (!a.parent_id.empty()) {
      auto parent = index_of.find(a.parent_id);
      if (parent != index_of.end()) {
        children_of[parent->second].push_back(i);
      } else {
        roots.push_back(i);
      }
    } else if (a.class_id != "ceo" && chart_ceo && *chart_ceo != i) {
      children_of[*chart_ceo].push_back(i);
    } else {
      roots.push_back(i);
    }
  }
  std::vector<OrgNode> out;
  // Only roots start a walk. Two records that name each other sit in each other's child lists but
  // not in roots, so the recursion never enters their loop.
  for (size_t r : roots) {
    const agents::Agent& a = records[r];
    OrgNode node{a.id, a.name, a.class_id, a.provider, a.parent_id, a.created_at, {}};
    AttachOrgChildren(node, r, records, children_of);
    out.push_back(std::move(node));
  }
  return out;
}

std::string OrgTreeJson(const std::vector<OrgNode>& roots) {
  if (roots.empty()) return "null";
  base::JsonWriter w;
  w.BeginArray();
  for (const OrgNode& node : roots) WriteOrgNode(w, node);
  w.EndArray();
  return w.Take();
}

}  // namespace velmar::server::org
