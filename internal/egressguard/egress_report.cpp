/*
 * Turns the plain egress structs into JSON objects, setting keys in a fixed sequence. The report
 * and meta forms nest the finding and destination forms; empty optional strings drop their key,
 * while required ones such as "decision" are written even when empty.
 */
#include "egressguard/egress_report.h"

#include "base/json.h"

namespace velmar::egressguard {

using base::OrderedJson;

OrderedJson ToJson(const EgressDestination& d) {
  OrderedJson o = OrderedJson::object();
  if (!d.provider.empty()) o["provider"] = d.provider;
  if (!d.model.empty()) o["model"] = d.model;
  if (!d.endpoint.empty()) o["endpoint"] = d.endpoint;
  o["class"] = d.destination_class;
  return o;
}

OrderedJson ToJson(const EgressFinding& f) {
  OrderedJson o = OrderedJson::object();
  o["category"] = f.category;
  o["severity"] = f.severity;
  o["source_layer"] = f.source_layer;
  o["action"] = f.action;
  if (!f.placeholder.empty()) o["placeholder"] = f.placeholder;
  // A count of 0 is left out but the default 1 is written, so a missing "count" means zero, not
  // one.
  if (f.count != 0) o["count"] = f.count;
  return o;
}

OrderedJson ToJson(const EgressReport& r) {
  OrderedJson o = OrderedJson::object();
  o["decision"] = r.decision;
  if (!r.policy_mode.empty()) o["policy_mode"] = r.policy_mode;
  if (!r.findings.empty()) {
    OrderedJson list = OrderedJson::array();
    for (const EgressFinding& f : r.findings) list.push_back(ToJson(f));
    o["findings"] = std::move(list);
  }
  if (!r.request_hash.empty()) o["request_hash"] = r.request_hash;
  return o;
}

OrderedJson ToJson(const EgressMeta& m) {
  OrderedJson o = OrderedJson::object();
  o["destination"] = ToJson(m.destination);
  if (!m.source.empty()) o["source"] = m.source;
  if (!m.agent_id.empty()) o["agent_id"] = m.agent_id;
  return o;
}

OrderedJson ToJson(const EgressTextBundle& b) {
  OrderedJson o = OrderedJson::object();
  // An absent map gives {"fields": null}, a present but empty one {"fields": {}}, which keeps the
  // two apart.
  if (!b.fields) {
    o["fields"] = nullptr;
    return o;
  }
  OrderedJson fields = OrderedJson::object();
  // The map yields paths in string order, so "message.10.…" comes before "message.2.…".
  for (const auto& [path, text] : *b.fields) fields[path] = text;
  o["fields"] = std::move(fields);
  return o;
}

}  // namespace velmar::egressguard
