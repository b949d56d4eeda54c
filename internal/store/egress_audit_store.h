// EgressAuditStore: the audit trail of the egress guard (table
// egress_audit_log): where a checked model request went, the decision, the
// policy mode, the request hash and a summary of the findings. Secret
// texts, their placeholders and the endpoint address are never stored.
//
// The store takes its inputs as its own plain records, field for field the
// guard's destination and report, so that it does not depend on the guard.
//
// Thread safety: stateless over the shared Store; any thread may call it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "store/store.h"

namespace velmar::store {

// The guard's destination: provider, model, endpoint address and class
// ("stub", "local", "external").
struct EgressAuditDestination {
  std::string provider{};
  std::string model{};
  std::string endpoint{};  // never stored
  std::string endpoint_class{};
};

// One finding as the guard reports it.
struct EgressAuditReportFinding {
  std::string category{};
  std::string severity{};
  std::string source_layer{};
  std::string action{};
  std::string placeholder{};  // never stored
  int count = 0;
};

// The guard's report: decision ("allow", "mask", "ask", "block"), mode,
// findings, request hash.
struct EgressAuditReport {
  std::string decision{};
  std::string policy_mode{};
  std::vector<EgressAuditReportFinding> findings{};
  std::string request_hash{};
};

// A finding as stored: without its placeholder, count at least 1.
struct EgressAuditFinding {
  std::string category{};
  std::string severity{};
  std::string source_layer{};
  std::string action{};
  int count = 1;
};

struct EgressAuditEntry {
  std::string id{};  // 26-character event id
  std::string tenant_id{};
  std::string workspace_id{};
  std::string agent_id{};
  std::string source{};
  EgressAuditDestination destination{};  // endpoint always empty
  std::string decision{};
  std::string policy_mode{};
  std::string request_hash{};
  std::vector<EgressAuditFinding> findings{};
  int64_t created_at = 0;  // Unix nanoseconds
};

// The API form; empty agent, source, mode, hash and findings left out, the
// destination without an endpoint.
std::string EgressAuditEntryJson(const EgressAuditEntry& entry);

struct EgressAuditAppendOptions {
  std::string workspace_id{};
  std::string agent_id{};
  std::string source{};
  EgressAuditDestination destination{};
  EgressAuditReport report{};
};

struct EgressAuditListOptions {
  std::string workspace_id{};
  std::string agent_id{};  // all agents when empty
  int limit = 0;         // 100 when 0 or less, at most 500
};

class EgressAuditStore {
 public:
  // A store without a database: every call fails ("store: egress audit store
  // is nil"), for a daemon running with its database features off.
  EgressAuditStore() = default;
  explicit EgressAuditStore(Store& s) : s_(&s) {}

  // Records a report under the context's tenant.
  Result<EgressAuditEntry> Append(const base::Context& ctx, const EgressAuditAppendOptions& opts);
  // The workspace's newest entries (of one agent when given). Needs no tenant.
  Result<std::vector<EgressAuditEntry>> RecentAcrossWorkspace(const base::Context& ctx,
                                                              const EgressAuditListOptions& opts);

 private:
  Store* s_ = nullptr;
};

inline EgressAuditStore NewEgressAuditStore(Store& s) { return EgressAuditStore(s); }

}  // namespace velmar::store
