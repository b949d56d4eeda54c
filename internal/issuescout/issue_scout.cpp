/*
 * Files a scout's finding as an issue unless an active one already bears its title. Create checks
 * the required fields, fills in defaults, compares normalized titles with the workspace's issues,
 * and only then formats the description and stores it. The description opens with a marker comment
 * whose values are escaped so they cannot close it, which lets other code search for it. The
 * outcome, new issue or duplicate, can then be written as JSON.
 */
#include "issuescout/issue_scout.h"

#include <unicode/uchar.h>

#include <fmt/format.h>

#include "base/format.h"
#include "base/json_text.h"
#include "base/utf8.h"

namespace velmar::issuescout {

namespace {

// The statuses in which an issue still suppresses a finding with its title.
bool IsActiveScoutStatus(std::string_view status) {
  // In any other status an issue no longer blocks its title, so the same finding can be filed
  // again.
  return status == "open" || status == "review" || status == "blocked" || status == "in_progress";
}

bool IsBlankText(std::string_view s) { return base::TrimSpace(s).empty(); }

// Trimmed, every run of white space one blank, lower-cased code point by code
// point (invalid bytes kept as they are, so they still compare equal).
std::string NormalizeScoutTitle(std::string_view title) {
  std::string out;
  out.reserve(title.size());
  // A blank is only noted here and written before the next visible character, so none appears at
  // either end: "  Foo \t BAR " gives "foo bar".
  bool pending_blank = false;
  for (size_t i = 0; i < title.size();) {
    const base::DecodedRune d = base::DecodeRune(title, i);
    // The size tells a broken byte from a genuine U+FFFD, which takes three bytes in UTF-8 and
    // goes through the normal path.
    const bool invalid = d.rune == base::kRuneError && d.size == 1;
    if (!invalid && base::IsSpaceRune(d.rune)) {
      pending_blank = !out.empty();
    } else {
      if (pending_blank) out.push_back(' ');
      pending_blank = false;
      if (invalid) {
        out.push_back(title[i]);
      } else {
        // u_tolower maps one code point to one code point regardless of locale, so titles compare
        // alike on every machine.
        base::AppendRune(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(d.rune))));
      }
    }
    i += d.size;
  }
  return out;
}

// The views point into the strings of evidence, which must outlive the result.
std::vector<std::string_view> NonBlankEvidence(const std::vector<std::string>& evidence) {
  std::vector<std::string_view> out;
  for (const std::string& item : evidence) {
    std::string_view trimmed = base::TrimSpace(item);
    if (!trimmed.empty()) out.push_back(trimmed);
  }
  return out;
}

// Reports the first problem found, starting with the missing store; an empty Error means the
// finding may be filed. Evidence passes if at least one item has text, since blank ones are
// dropped later.
base::Error ValidateScoutFinding(store::IssueStore* issues, const CreateOptions& opts) {
  if (issues == nullptr) return base::Error::New("issue scout: issue store unavailable");
  if (IsBlankText(opts.workspace_id)) return base::Error::New("issue scout: workspace_id required");
  if (IsBlankText(opts.title)) return base::Error::New("issue scout: title required");
  if (IsBlankText(opts.finding)) return base::Error::New("issue scout: finding required");
  if (IsBlankText(opts.reason)) return base::Error::New("issue scout: reason required");
  if (NonBlankEvidence(opts.evidence).empty()) {
    return base::Error::New("issue scout: at least one evidence item required");
  }
  if (IsBlankText(opts.impact)) return base::Error::New("issue scout: impact required");
  if (IsBlankText(opts.recommendation)) return base::Error::New("issue scout: recommendation required");
  return {};
}

std::string FormatScoutDescription(const CreateOptions& opts, int64_t now) {
  // The marker must come first, because descriptions are recognised by how they begin.
  std::string out = FormatMarker(base::TrimSpace(opts.topic), base::TrimSpace(opts.source), opts.confidence, now);
  out += "\n\n";
  fmt::format_to(std::back_inserter(out), "## 발견\n{}\n\n", base::TrimSpace(opts.finding));
  fmt::format_to(std::back_inserter(out), "## 이유\n{}\n\n", base::TrimSpace(opts.reason));
  out += "## 근거\n";
  for (std::string_view item : NonBlankEvidence(opts.evidence)) fmt::format_to(std::back_inserter(out), "- {}\n", item);
  // The evidence list ends with a single line feed, so the leading one here makes the blank line
  // before the heading.
  fmt::format_to(std::back_inserter(out), "\n## 영향\n{}\n\n", base::TrimSpace(opts.impact));
  fmt::format_to(std::back_inserter(out), "## 제안 조치\n{}\n", base::TrimSpace(opts.recommendation));
  return out;
}

}  // namespace

std::string MarkerValue(std::string_view text) {
  // Quoting comes first; done afterwards, it would double the backslash of the escape added below.
  const std::string quoted = base::Quote(text);
  std::string out;
  out.reserve(quoted.size());
  for (char c : quoted) {
    // An HTML comment ends at "-->" and also at "--!>".
    const bool closes = c == '>' && (out.ends_with("--") || out.ends_with("--!"));
    if (closes) {
      out += "\\u003e";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string FormatMarker(std::string_view topic, std::string_view source, double confidence,
                         int64_t created_at_unix_nanos) {
  // Confidence is rounded to two decimals, so 0.856 is written as 0.86.
  return fmt::format("{} topic={} source={} confidence={:.2f} created_at={} -->", kMarkerOpening, MarkerValue(topic),
                     MarkerValue(source), confidence,
                     base::Quote(base::FormatRFC3339(created_at_unix_nanos, base::Zone::kUTC)));
}

base::Result<Result> Create(const base::Context& ctx, store::IssueStore* issues, const CreateOptions& opts) {
  VELMAR_RETURN_IF_ERROR(ValidateScoutFinding(issues, opts));
  // A copy, because opts is const and the defaults are filled in before anything is formatted.
  CreateOptions finding = opts;
  // Only a missing value takes the default; a blank one is the caller's.
  if (finding.priority.empty()) finding.priority = "normal";
  if (finding.source.empty()) finding.source = std::string(kDefaultSource);

  const std::string title(base::TrimSpace(finding.title));
  const std::string normalized = NormalizeScoutTitle(title);
  // The query names only the workspace; status and title are compared in the loop below.
  std::vector<store::Issue> existing =
      VELMAR_TRY_WRAP(issues->List(ctx, store::IssueListOptions{.workspace_id = finding.workspace_id}),
                      "issue scout: list existing issues");
  // Not const, so that the first match can be moved into the result. Returning it here means
  // nothing is written for a duplicate.
  for (store::Issue& issue : existing) {
    if (IsActiveScoutStatus(issue.status) && NormalizeScoutTitle(issue.title) == normalized) {
      return Result{
          .created = false, .duplicate = true, .issue = std::move(issue), .reason = std::string(kDuplicateReason)};
    }
  }

  // Stores the trimmed title with its own case and inner spacing; the normalized form serves only
  // for comparison.
  store::Issue issue = VELMAR_TRY_WRAP(
      issues->Create(ctx,
                     store::IssueCreateOptions{.workspace_id = finding.workspace_id,
                                               .title = title,
                                               .description = FormatScoutDescription(finding, base::NowUnixNanos()),
                                               .priority = finding.priority}),
      "issue scout: create issue");
  return Result{.created = true, .duplicate = false, .issue = std::move(issue)};
}

std::string ResultJson(const Result& result) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("created").Bool(result.created);
  w.Key("duplicate").Bool(result.duplicate);
  // IssueJson already yields JSON, so it goes in raw; String would turn the object into one quoted
  // text.
  w.Key("issue").Raw(store::IssueJson(result.issue));
  if (!result.reason.empty()) w.Key("reason").String(result.reason);
  w.EndObject();
  return w.Take();
}

}  // namespace velmar::issuescout
