// Scout issues: one finding of a read-only scout (an agent, or a coding
// command-line agent through the control plane) becomes an issue with a
// fixed Markdown description that machines recognise by its opening marker
// comment, unless an active issue with the same title exists already.
//
// Stateless and lock-free: any thread may call Create. Two identical findings
// submitted at the same moment can both pass the duplicate check and make
// two issues.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "store/issue_store.h"

namespace velmar::issuescout {

// One finding. A request body carries the JSON keys named beside the fields;
// the workspace is always the caller's. "Required" means not blank after
// trimming.
struct CreateOptions {
  std::string workspace_id{};           // (no key) required
  std::string title{};                  // "title": required, stored trimmed
  std::string finding{};                // "finding": required
  std::string reason{};                 // "reason": required
  std::vector<std::string> evidence{};  // "evidence": at least one item that is not blank
  std::string impact{};                 // "impact": required
  std::string recommendation{};         // "recommendation": required
  std::string topic{};                  // "topic"
  std::string source{};                 // "source": "" = kDefaultSource
  double confidence = 0;                // "confidence"
  std::string priority{};               // "priority": "" = "normal"
};

struct Result {
  bool created = false;    // "created": a new issue was made
  bool duplicate = false;  // "duplicate": an active issue has the same title; nothing was made
  store::Issue issue{};    // "issue": the new issue or the existing duplicate
  std::string reason{};    // "reason": kDuplicateReason for a duplicate, left out when empty
};

inline constexpr std::string_view kDefaultSource = "issue-scout";
inline constexpr std::string_view kDuplicateReason = "active issue with the same normalized title already exists";
// How every scout issue's description begins; the scout-run checks search for it.
inline constexpr std::string_view kMarkerOpening = "<!-- velmar:issue-scout v1";

// Validates the finding, suppresses a duplicate of an open, review, blocked
// or in-progress issue (titles compared trimmed, white space runs as one
// blank, lower-cased) and otherwise creates the issue with status open.
// issues may be null (refused). On an error nothing was made.
base::Result<Result> Create(const base::Context& ctx, store::IssueStore* issues, const CreateOptions& opts);

// The marker comment that opens a description, without its line feeds:
// <!-- velmar:issue-scout v1 topic="..." source="..." confidence=0.86 created_at="...Z" -->
// (created_at in UTC to the second).
std::string FormatMarker(std::string_view topic, std::string_view source, double confidence,
                         int64_t created_at_unix_nanos);
// A topic or source as the marker writes it: Go-quoted, and a "-->" (or
// "--!>") inside written "--\u003e", so that a value never ends the comment
// early. The scout-run checks look for "source=" + MarkerValue(source).
std::string MarkerValue(std::string_view text);

// {"created","duplicate","issue","reason"?}; the issue in store::IssueJson form.
std::string ResultJson(const Result& result);

}  // namespace velmar::issuescout
