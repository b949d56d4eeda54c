/*
 * Builds guarded model providers for calls made outside an agent's turn and writes egress
 * decisions to the audit store. EffectiveProvider lays the settings file over the start-up
 * configuration, creates the provider and wraps it in the egress guard, whose reports come back
 * through RecordEgressReport. NewEgressAuditReporter gives the runtime a free-standing callback
 * that does the same without a ServerDeps. Both paths share NothingToAudit as filter and
 * AuditOptions as mapping, so their entries have the same shape. A failed append is only printed,
 * and the model call never learns of it.
 */
#include "server/core/server_deps.h"

#include <mutex>

#include <fmt/format.h>

#include "base/files.h"
#include "base/format.h"
#include "egressguard/egress_guard.h"
#include "provider/factory.h"
#include "settings/settings.h"

namespace velmar::server {

namespace {

// Copies field by field because the store has its own structs, so a new field in the meta or the
// report reaches the audit log only once it is added here.
store::EgressAuditAppendOptions AuditOptions(const std::string& workspace, const egressguard::EgressMeta& meta,
                                             const egressguard::EgressReport& report) {
  store::EgressAuditAppendOptions opts;
  opts.workspace_id = workspace;
  opts.agent_id = meta.agent_id;
  opts.source = meta.source;
  opts.destination.provider = meta.destination.provider;
  opts.destination.model = meta.destination.model;
  opts.destination.endpoint = meta.destination.endpoint;
  opts.destination.endpoint_class = meta.destination.destination_class;
  opts.report.decision = report.decision;
  opts.report.policy_mode = report.policy_mode;
  opts.report.request_hash = report.request_hash;
  for (const egressguard::EgressFinding& f : report.findings) {
    // The braces fill the store's finding by position, so this order must match the order of its
    // fields.
    opts.report.findings.push_back({f.category, f.severity, f.source_layer, f.action, f.placeholder, f.count});
  }
  return opts;
}

// Both conditions are needed: an "allow" that still carries findings is worth an entry, and so is
// any other decision without findings.
bool NothingToAudit(const egressguard::EgressReport& report) {
  return report.decision == egressguard::kDecisionAllow && report.findings.empty();
}

}  // namespace

std::string ServerDeps::DaemonAddr() const {
  std::shared_lock<std::shared_mutex> l(mu_);
  return daemon_addr_;
}

void ServerDeps::SetDaemonAddr(std::string addr) {
  std::unique_lock<std::shared_mutex> l(mu_);
  daemon_addr_ = std::move(addr);
}

base::Result<std::shared_ptr<runtime::Provider>> ServerDeps::EffectiveProvider(const std::string& agent_id) const {
  std::string provider_name = cfg.provider_name;
  std::string key = cfg.api_key;
  std::string model = cfg.model;
  std::string endpoint = cfg.endpoint;
  std::string mode = cfg.egress_policy_mode;
  // As at start-up: only an existing file counts, and one without a key
  // keeps the configuration's key for the same provider.
  if (!settings_path.empty() && base::FileExists(settings_path)) {
    base::Result<settings::Settings> s = settings::Load(settings_path);
    // Settings that name no provider are ignored as a whole, including their egress mode, and the
    // configuration stays in force.
    if (s.ok() && !s->provider.empty()) {
      const std::string chosen = s->EffectiveProvider();
      // With "openai" and key K configured, settings naming "openai" without a key keep K.
      // Settings naming "anthropic" without a key leave it empty, so K is not handed to a
      // different provider.
      if (!s->api_key.empty() || chosen != provider_name) key = s->api_key;
      provider_name = chosen;
      model = s->EffectiveModel();
      endpoint = s->EffectiveEndpoint();
      mode = settings::NormalizeEgressPolicyMode(s->egress_policy_mode);
    }
  }
  provider::Options options;
  options.endpoint = endpoint;
  std::shared_ptr<runtime::Provider> base_provider = VELMAR_TRY(provider::New(provider_name, key, model, options));
  egressguard::EgressMeta meta;
  meta.destination.provider = provider_name;
  meta.destination.model = model;
  meta.destination.endpoint = endpoint;
  meta.destination.destination_class = ServerEgressDestinationClass(provider_name, endpoint);
  meta.source = "self-improvement";
  meta.agent_id = agent_id;
  if (egress_audit_store) {
    // The copy is taken while meta.report is still unset, so the callback does not contain itself.
    // It also holds this, so the returned provider must not be used after the ServerDeps is gone.
    meta.report = [this, plain = meta](const egressguard::EgressReport& report) { RecordEgressReport(plain, report); };
    meta.report_audited_only = true;  // RecordEgressReport keeps only what there is to audit
  }
  auto guard = egressguard::Guard::New({egressguard::WithPolicyMode(mode)});
  return egressguard::GuardProvider(std::move(base_provider), std::move(guard), std::move(meta));
}

void ServerDeps::RecordEgressReport(const egressguard::EgressMeta& meta,
                                    const egressguard::EgressReport& report) const {
  if (!egress_audit_store || NothingToAudit(report)) return;
  // The calling agent is the tenant, then the default tenant, then the literal "default", so the
  // tenant id is never empty.
  std::string tenant = !meta.agent_id.empty() ? meta.agent_id : (!default_tid.empty() ? default_tid : "default");
  base::Context ctx = store::WithTenantID(base::Context::Background(), tenant);
  base::Result<store::EgressAuditEntry> r =
      egress_audit_store->Append(ctx, AuditOptions(CurrentWorkspaceID(), meta, report));
  if (!r.ok()) fmt::print(cfg.stderr ? cfg.stderr : stderr, "egress audit persist: {}\n", r.error().Message());
}

std::string ServerEgressDestinationClass(std::string_view provider_name, std::string_view endpoint) {
  // The same rule as every runtime's: only the parsed host of a plain HTTP
  // address counts as local (a prefix test would take
  // http://localhost.example.com for a loopback server).
  return cli::EgressDestinationClass(provider_name, endpoint);
}

cli::EgressReportFunc NewEgressAuditReporter(store::EgressAuditStore* audit, std::string workspace,
                                             std::FILE* err_out) {
  // Resolved once, here: an empty workspace becomes the folder that is current now, and a later
  // change of folder does not move the entries.
  workspace = WorkspaceIDOf(workspace, "");
  // The store is captured as a plain pointer and must outlive the reporter; a null one turns each
  // report into a no-op.
  return [audit, workspace, err_out](const egressguard::EgressMeta& meta, const egressguard::EgressReport& report) {
    if (audit == nullptr || NothingToAudit(report)) return;
    const std::string tenant = meta.agent_id.empty() ? "default" : meta.agent_id;
    base::Context ctx = store::WithTenantID(base::Context::Background(), tenant);
    base::Result<store::EgressAuditEntry> r = audit->Append(ctx, AuditOptions(workspace, meta, report));
    if (!r.ok() && err_out != nullptr) fmt::print(err_out, "egress audit persist: {}\n", r.error().Message());
  };
}

}  // namespace velmar::server
