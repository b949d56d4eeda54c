// What the egress guard says about one outgoing request: where it goes (the
// meta the caller hands in), what was found and masked, and the decision.
// Plain values; copy freely between threads.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_text.h"

namespace velmar::egressguard {

// Policy modes.
inline constexpr std::string_view kModeDev = "dev";
inline constexpr std::string_view kModeBalanced = "balanced";  // the default
inline constexpr std::string_view kModeReview = "review";
inline constexpr std::string_view kModeStrict = "strict";

// Decisions, weakest to strongest.
inline constexpr std::string_view kDecisionAllow = "allow";
inline constexpr std::string_view kDecisionMask = "mask";
inline constexpr std::string_view kDecisionAsk = "ask";
inline constexpr std::string_view kDecisionBlock = "block";

// Destination classes; chosen by the caller, never part of the decision.
inline constexpr std::string_view kDestinationStub = "stub";
inline constexpr std::string_view kDestinationLocal = "local";
inline constexpr std::string_view kDestinationExternal = "external";

// A refused request. The guard's blocked error prints this text and carries
// this kind, so callers test for a refusal with Is(err, kErrEgressBlocked).
inline const base::ErrorKind kErrEgressBlocked{"runtime: egress blocked"};

struct EgressDestination {
  std::string provider;
  std::string model;
  std::string endpoint;
  std::string destination_class;  // "stub", "local" or "external"
};

struct EgressFinding {
  std::string category;
  std::string severity;      // "high" or "medium"
  std::string source_layer;  // field path where it was found
  std::string action;        // decision for this finding
  std::string placeholder;   // text that replaced the match
  int count = 1;
};

struct EgressReport {
  std::string decision;
  std::string policy_mode;
  std::vector<EgressFinding> findings;
  std::string request_hash;  // 16 lower-case hex digits, or empty

  bool Blocked() const { return decision == kDecisionBlock; }
};

struct EgressMeta {
  EgressDestination destination;
  std::string source;  // "native-chat", "self-improvement", "cli-runner", ...
  std::string agent_id;
  // Receives the report of every check; runs in the calling thread before
  // the model call. May be empty. Never serialised.
  std::function<void(const EgressReport&)> report;
  // For a report that keeps only what there is to audit: reports with
  // decision "allow" and no findings are not delivered, which spares the
  // guarded provider hashing every text of every clean request.
  bool report_audited_only = false;
};

// Texts under field paths; an absent map is a bundle with nothing to check.
struct EgressTextBundle {
  std::optional<std::map<std::string, std::string>> fields;
};

// JSON forms (keys and omissions as the audit log and the web UI read them).
base::OrderedJson ToJson(const EgressDestination& d);
base::OrderedJson ToJson(const EgressFinding& f);
base::OrderedJson ToJson(const EgressReport& r);
base::OrderedJson ToJson(const EgressMeta& m);
base::OrderedJson ToJson(const EgressTextBundle& b);

}  // namespace velmar::egressguard
