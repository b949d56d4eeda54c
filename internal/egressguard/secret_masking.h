// The guard's scanner: finds secrets and personal data in one text, replaces
// each with a placeholder naming its category and a short fingerprint (every
// copy of a found text, also where the patterns alone would miss it), and
// gives the decision the policy mode assigns to each finding. Stateless; the
// compiled patterns are shared read-only by all threads.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "egressguard/egress_report.h"
#include "runtime/provider.h"

namespace velmar::egressguard::detail {

struct MaskResult {
  std::string text;  // the masked text
  std::vector<EgressFinding> findings;
  std::string decision;  // merged over the findings, "allow" without any
};

// Masks credential addresses, then each row of the secret table in order.
MaskResult MaskText(std::string_view mode, std::string_view path, std::string_view text);
// For JSON texts (tool inputs, input schemas): masks inside each decoded
// string and re-encodes it, so the result stays valid JSON. Text that is not
// valid JSON is masked as plain text.
MaskResult MaskJsonText(std::string_view mode, std::string_view path, std::string_view text);

// The refusal of a blocked request: kErrEgressBlocked, naming each blocking
// category and where it was found ("private_key in message 3 (assistant,
// text)"), never the text itself.
base::Error BlockedError(const EgressReport& report, const runtime::ChatRequest& req);

// "<SECRET:category:sha256=8hex>"
std::string PlaceholderFor(std::string_view category, std::string_view matched);
std::string_view SeverityFor(std::string_view category);
std::string_view PolicyAction(std::string_view mode, std::string_view severity, bool block_flag);
std::string_view MergeDecision(std::string_view a, std::string_view b);
std::string NormalizePolicyMode(std::string_view mode);
// First 16 hex digits of SHA-256 over path NUL text NUL, paths ascending;
// empty for no fields.
std::string HashFields(const std::map<std::string, std::string>& fields);
// Whether a credential-address run parses as a URL whose user information
// has a password.
bool HasURLPassword(std::string_view run);

}  // namespace velmar::egressguard::detail
