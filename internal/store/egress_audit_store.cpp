/*
 * Records egress decisions in the egress_audit_log table and lists them newest first. Append
 * builds a complete entry from the context's tenant and the caller's report, inserts it and
 * returns that same entry; RecentAcrossWorkspace reads rows back into the same type. Findings have
 * no table of their own here: they travel as JSON text in the finding_summary column, so
 * EncodeFindings and DecodeFindings must agree on the key names. EgressAuditEntryJson renders an
 * entry as a JSON object and shares the findings encoder with Append.
 */
#include "store/egress_audit_store.h"

#include <algorithm>

#include "base/format.h"
#include "base/json.h"
#include "store/encoding.h"

namespace velmar::store {

using base::Context;
using base::Error;

namespace {

Error NilStore() { return Error::New("store: egress audit store is nil"); }

// "null" for no findings: the column has always held that, not "[]".
std::string EncodeFindings(const std::vector<EgressAuditFinding>& findings) {
  if (findings.empty()) return "null";
  base::JsonWriter w;
  w.BeginArray();
  for (const EgressAuditFinding& f : findings) {
    w.BeginObject();
    w.Key("category").String(f.category);
    w.Key("severity").String(f.severity);
    w.Key("source_layer").String(f.source_layer);
    w.Key("action").String(f.action);
    w.Key("count").Int(f.count);
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

// Accepts both spellings of no findings, an empty string and the JSON null that EncodeFindings
// writes, and returns an empty list for them. A single malformed item fails the whole decode
// instead of being skipped.
Result<std::vector<EgressAuditFinding>> DecodeFindings(std::string_view text) {
  if (text.empty()) text = "[]";
  base::Json parsed = VELMAR_TRY(base::ParseJson(text));
  std::vector<EgressAuditFinding> out;
  if (parsed.is_null()) return out;
  if (!parsed.is_array()) return Error::New("findings are not a JSON array");
  try {
    for (const base::Json& item : parsed) {
      if (!item.is_object()) return Error::New("finding is not a JSON object");
      EgressAuditFinding f;
      // A missing key takes the default given here, so an item without "count" decodes with 0; a
      // key that is present with an incompatible type throws and is caught below.
      f.category = item.value("category", "");
      f.severity = item.value("severity", "");
      f.source_layer = item.value("source_layer", "");
      f.action = item.value("action", "");
      f.count = item.value("count", 0);
      out.push_back(std::move(f));
    }
  } catch (const base::Json::exception&) {
    // value() throws on a field of another type; the library's text names
    // its own internals, not the field.
    return Error::New("finding has a field of the wrong type");
  }
  return out;
}

}  // namespace

// Optional fields are left out when empty, while the ids of entry, tenant and workspace, the
// destination class, the decision and the creation time are written even when blank.
std::string EgressAuditEntryJson(const EgressAuditEntry& e) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("id").String(e.id);
  w.Key("tenant_id").String(e.tenant_id);
  w.Key("workspace_id").String(e.workspace_id);
  if (!e.agent_id.empty()) w.Key("agent_id").String(e.agent_id);
  if (!e.source.empty()) w.Key("source").String(e.source);
  w.Key("destination").BeginObject();
  if (!e.destination.provider.empty()) w.Key("provider").String(e.destination.provider);
  if (!e.destination.model.empty()) w.Key("model").String(e.destination.model);
  if (!e.destination.endpoint.empty()) w.Key("endpoint").String(e.destination.endpoint);
  w.Key("class").String(e.destination.endpoint_class);
  w.EndObject();
  w.Key("decision").String(e.decision);
  if (!e.policy_mode.empty()) w.Key("policy_mode").String(e.policy_mode);
  if (!e.request_hash.empty()) w.Key("request_hash").String(e.request_hash);
  // The encoder's output is already JSON, so it goes in raw; String would turn the array into a
  // quoted string. The emptiness test also keeps the column's "null" out of this object.
  if (!e.findings.empty()) w.Key("findings").Raw(EncodeFindings(e.findings));
  w.Key("created_at").String(base::FormatRFC3339Nano(e.created_at));
  w.EndObject();
  return w.Take();
}

Result<EgressAuditEntry> EgressAuditStore::Append(const Context& ctx, const EgressAuditAppendOptions& opts) {
  if (s_ == nullptr) return NilStore();
  auto tenant = VELMAR_TRY_WRAP(TenantIDFromContext(ctx), "store: egress audit tenant");
  if (opts.workspace_id.empty()) return RequiredError("egress audit", "workspace_id");

  EgressAuditEntry e;
  e.tenant_id = std::move(tenant);
  e.workspace_id = opts.workspace_id;
  e.agent_id = opts.agent_id;
  e.source = opts.source;
  // The initializer is positional: provider, model, endpoint, class. The endpoint stays blank
  // because the INSERT below has no column for it, so the returned entry matches what a later
  // listing reads back.
  e.destination = {opts.destination.provider, opts.destination.model, "", opts.destination.endpoint_class};
  // A report without a decision is recorded as "allow", both in the table and in the returned
  // entry.
  e.decision = opts.report.decision.empty() ? "allow" : opts.report.decision;
  e.policy_mode = opts.report.policy_mode;
  e.request_hash = opts.report.request_hash;
  e.created_at = base::NowUnixNanos();
  // The id is made from the same instant as created_at, so the time must be set first. Dividing by
  // 1000000 turns nanoseconds into milliseconds: 1714557600123456789 becomes 1714557600123.
  e.id = NewEventIDAt(e.created_at / 1000000);
  for (const EgressAuditReportFinding& f : opts.report.findings) {
    // A listed finding counts at least once, so a reported count of 0 or less is stored as 1.
    e.findings.push_back({f.category, f.severity, f.source_layer, f.action, std::max(f.count, 1)});
  }
  // Arguments are bound by position, so the column list, the thirteen placeholders and the values
  // must change together. If the insert fails, the error is returned and the caller gets no entry.
  VELMAR_TRY_WRAP(
      s_->Exec(ctx,
               "INSERT INTO egress_audit_log (id, tenant_id, workspace_id, agent_id, source, provider, model, "
               "endpoint_class, decision, policy_mode, request_hash, finding_summary, created_at) "
               "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
               e.id, e.tenant_id, e.workspace_id, e.agent_id, e.source, e.destination.provider, e.destination.model,
               e.destination.endpoint_class, e.decision, e.policy_mode, e.request_hash, EncodeFindings(e.findings),
               e.created_at),
      "store: append egress audit");
  return e;
}

Result<std::vector<EgressAuditEntry>> EgressAuditStore::RecentAcrossWorkspace(const Context& ctx,
                                                                              const EgressAuditListOptions& opts) {
  if (s_ == nullptr) return NilStore();
  if (opts.workspace_id.empty()) return RequiredError("egress audit", "workspace_id");
  // A limit of 0 or less means 100, and larger requests are capped at 500: -1 gives 100, 50 stays
  // 50 and 1000 becomes 500.
  const int limit = opts.limit <= 0 ? 100 : std::min(opts.limit, 500);
  std::string sql =
      "SELECT id, tenant_id, workspace_id, agent_id, source, provider, model, endpoint_class, decision, "
      "policy_mode, request_hash, finding_summary, created_at FROM egress_audit_log WHERE workspace_id = ?";
  // Parameters are appended in the order their placeholders join the SQL text: workspace, then the
  // optional agent, then the limit. A new filter has to add both at the same point.
  std::vector<Param> params{opts.workspace_id};
  if (!opts.agent_id.empty()) {
    sql += " AND agent_id = ?";
    params.emplace_back(opts.agent_id);
  }
  // The id breaks ties between entries with equal times, so the order, and which rows the limit
  // cuts off, stays the same from call to call.
  sql += " ORDER BY created_at DESC, id DESC LIMIT ?";
  params.emplace_back(limit);

  auto rows = VELMAR_TRY_WRAP(s_->QueryParams(ctx, sql, params), "store: list egress audit");
  std::vector<EgressAuditEntry> out;
  out.reserve(rows.size());
  for (const Row& row : rows) {
    EgressAuditEntry e;
    std::string findings;
    // The destinations follow the SELECT list column by column. Scan catches a differing count,
    // but two text columns swapped would pass unnoticed.
    VELMAR_RETURN_IF_ERROR_WRAP(row.Scan(&e.id, &e.tenant_id, &e.workspace_id, &e.agent_id, &e.source,
                                         &e.destination.provider, &e.destination.model, &e.destination.endpoint_class,
                                         &e.decision, &e.policy_mode, &e.request_hash, &findings, &e.created_at),
                                "store: scan egress audit");
    // One row whose findings cannot be decoded fails the whole listing, so the caller never
    // receives a partial list.
    auto decoded = VELMAR_TRY_WRAP(DecodeFindings(findings), "store: decode egress audit findings");
    e.findings = std::move(decoded);
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace velmar::store
