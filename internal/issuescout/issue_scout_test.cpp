/*
 * Runs Create, which turns a finding into a stored issue, against a store built on the fixture's
 * database. The tests start from the complete options that Finding returns and change just the
 * fields they are about, so a failure points at those fields. Between them they pin down the order
 * of validation, the full description text, the defaults, the search for an active issue with an
 * equal title, and the escaping that keeps the leading HTML comment whole. Rows are counted by
 * SQL, so a wrong write shows even when the returned Result looks right.
 */
#include "issuescout/issue_scout.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "base/format.h"
#include "store/table_store_test_fixture.h"

namespace velmar::issuescout {
namespace {

using base::Context;

// The untidy values are deliberate: outer spaces must be trimmed, the inner spaces of the title
// kept and the blank evidence item dropped. The confidence has a third decimal so that rounding to
// 0.86 is visible.
CreateOptions Finding() {
  return CreateOptions{.workspace_id = "/ws",
                       .title = "  Slow   Search Page ",
                       .finding = " search takes 4 s ",
                       .reason = "users leave",
                       .evidence = {"a", " ", "b "},
                       .impact = "lost sessions",
                       .recommendation = "add an index",
                       .topic = " performance ",
                       .source = "gemini-cli",
                       .confidence = 0.856,
                       .priority = "high"};
}

class IssueScoutTest : public store::TableStoreTest {
 protected:
  store::IssueStore issues() { return store::NewIssueStore(*db_); }
  // Counts rows of every workspace and status, so a row written to the wrong place is counted too.
  int64_t IssueCount() { return Count("SELECT COUNT(*) FROM issues"); }
};

// Apart from the last, each case also spoils at least one field that is checked later, so the
// message shows which check ran first.
TEST_F(IssueScoutTest, ValidationStopsAtTheFirstMissingFieldInOrder) {
  store::IssueStore store = issues();
  struct Case {
    const char* want;
    std::function<void(CreateOptions&)> change;
    // Passes a null store. With the options cleared as well, the message shows that the store is
    // checked before workspace_id.
    bool no_store = false;
  };
  const Case cases[] = {
      {"issue scout: issue store unavailable", [](CreateOptions& o) { o = {}; }, true},
      {"issue scout: workspace_id required", [](CreateOptions& o) { o = {}; }},
      {"issue scout: title required",
       [](CreateOptions& o) {
         o.title = " \t";
         o.finding = "";
       }},
      {"issue scout: finding required",
       [](CreateOptions& o) {
         o.finding = "\n";
         o.reason = "";
       }},
      {"issue scout: reason required",
       [](CreateOptions& o) {
         o.reason = "";
         o.evidence = {};
       }},
      // Blank evidence is refused before impact and recommendation are looked at.
      {"issue scout: at least one evidence item required",
       [](CreateOptions& o) {
         // The list has two items, but neither has any text left after trimming, so it counts as
         // having none.
         o.evidence = {" ", ""};
         o.impact = "";
         o.recommendation = "";
       }},
      {"issue scout: impact required",
       [](CreateOptions& o) {
         o.impact = " ";
         o.recommendation = "";
       }},
      {"issue scout: recommendation required", [](CreateOptions& o) { o.recommendation = "  "; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // A new copy for each case, so that one case's changes do not reach the next.
    CreateOptions opts = Finding();
    c.change(opts);
    base::Result<Result> r = Create(Context(), c.no_store ? nullptr : &store, opts);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_FALSE(r.has_value());
  }
  // Checked after the loop: none of the refused calls may have left a row behind.
  EXPECT_EQ(IssueCount(), 0);
}

TEST_F(IssueScoutTest, DescriptionIsTheMarkerAndTheFiveSections) {
  store::IssueStore store = issues();
  Result r = Create(Context(), &store, Finding()).value();
  ASSERT_TRUE(r.created);
  EXPECT_FALSE(r.duplicate);
  EXPECT_EQ(r.reason, "");
  EXPECT_EQ(r.issue.title, "Slow   Search Page");
  EXPECT_EQ(r.issue.status, "open");
  EXPECT_EQ(r.issue.priority, "high");
  EXPECT_EQ(r.issue.assignee_id, "");
  EXPECT_EQ(r.issue.parent_issue_id, "");
  // Reads the issue back, so the text compared below is known to be the stored text and not just
  // what Create returned.
  EXPECT_EQ(store.Get(Context(), r.issue.id).value().description, r.issue.description);
  EXPECT_EQ(store.GetWorkflowMeta(Context(), r.issue.id).value().workflow_id, "");

  const std::string& d = r.issue.description;
  const size_t at = d.find("created_at=\"");
  ASSERT_NE(at, std::string::npos);
  // The time cannot be predicted, so it is cut out here and put back into the expected text below.
  // The searched text created_at=" has 12 characters, so at + 12 is the first character of the
  // time, and the next quote ends it.
  const std::string created_at = d.substr(at + 12, d.find('"', at + 12) - (at + 12));
  ASSERT_EQ(created_at.size(), 20u) << created_at;  // to the second, in UTC
  EXPECT_EQ(created_at.back(), 'Z');
  // The marker's time has no fraction of a second, so it is compared with the stored time within a
  // tolerance, not for equality.
  EXPECT_LE(std::abs(base::ParseRFC3339(created_at).value() - r.issue.created_at), int64_t{2'000'000'000});
  // Confidence 0.856 is written with two decimals; the evidence keeps its
  // non-blank items, trimmed, in order.
  EXPECT_EQ(d, "<!-- velmar:issue-scout v1 topic=\"performance\" source=\"gemini-cli\" confidence=0.86 created_at=\"" +
                   created_at +
                   "\" -->\n\n"
                   "## 발견\nsearch takes 4 s\n\n"
                   "## 이유\nusers leave\n\n"
                   "## 근거\n- a\n- b\n"
                   "\n## 영향\nlost sessions\n\n"
                   "## 제안 조치\nadd an index\n");
  // Ties kMarkerOpening and MarkerValue to the description just matched in full, so neither can
  // drift from what Create writes.
  EXPECT_TRUE(d.starts_with(kMarkerOpening));
  EXPECT_NE(d.find("source=" + MarkerValue("gemini-cli")), std::string::npos);
}

// Empty and blank differ: an empty priority becomes "normal", while a single space is stored as it
// is.
TEST_F(IssueScoutTest, DefaultsApplyOnlyToMissingValues) {
  store::IssueStore store = issues();
  struct Case {
    const char* title;
    std::string source;
    std::string priority;
    const char* want_source_fragment;
    const char* want_priority;
  };
  const Case cases[] = {
      {"no defaults given", "", "", "source=\"issue-scout\"", "normal"},
      // A blank value is the caller's: only trimmed in the marker.
      {"blank values kept", "  ", " ", "source=\"\"", " "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    CreateOptions opts = Finding();
    // Both cases share one table, so the titles must differ; with equal titles the second call
    // would return the first case's issue as a duplicate.
    opts.title = c.title;
    opts.source = c.source;
    opts.priority = c.priority;
    // Topic has no default and zero confidence is not treated as missing: the marker shows them as
    // topic="" and confidence=0.00.
    opts.topic = "";
    opts.confidence = 0;
    Result r = Create(Context(), &store, opts).value();
    EXPECT_EQ(r.issue.priority, c.want_priority);
    EXPECT_NE(r.issue.description.find(std::string("topic=\"\" ") + c.want_source_fragment + " confidence=0.00 "),
              std::string::npos)
        << r.issue.description;
  }
}

// Titles are compared without regard to letter case or to the kind and amount of white space:
// "SLOW\tSEARCH\n page" matches "  Slow   Search Page ", but "Slow Search Pages" does not.
TEST_F(IssueScoutTest, OnlyAnActiveIssueWithTheSameNormalizedTitleSuppresses) {
  store::IssueStore store = issues();
  struct Case {
    const char* existing_title;
    const char* existing_status;
    const char* workspace;
    bool duplicate;
  };
  const Case cases[] = {
      {"slow search page", "open", "/ws", true},   {"SLOW\tSEARCH\n page", "in_progress", "/ws", true},
      {"Slow Search Page", "review", "/ws", true}, {"Slow Search Page", "blocked", "/ws", true},
      {"Slow Search Page", "done", "/ws", false},  {"Slow Search Page", "cancelled", "/ws", false},
      {"Slow Search Pages", "open", "/ws", false}, {"Slow Search Page", "open", "/other", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.existing_title) + " / " + c.existing_status + " / " + c.workspace);
    // Each case needs an empty table, or an active issue from an earlier case could suppress the
    // new one and upset the counts.
    Sql("DELETE FROM issues");
    store::Issue existing =
        store
            .Create(Context(),
                    {.workspace_id = c.workspace, .title = c.existing_title, .initial_status = c.existing_status})
            .value();
    Result r = Create(Context(), &store, Finding()).value();
    EXPECT_EQ(r.duplicate, c.duplicate);
    EXPECT_EQ(r.created, !c.duplicate);
    // The existing row is always there, so a suppressed finding leaves 1 row and a created one
    // makes 2.
    EXPECT_EQ(IssueCount(), c.duplicate ? 1 : 2);
    if (c.duplicate) {
      // For a duplicate, the result carries the issue that was already there, so the caller can
      // point to it.
      EXPECT_EQ(r.issue.id, existing.id);
      EXPECT_EQ(r.reason, "active issue with the same normalized title already exists");
      // Position 0 fixes the order of the leading keys; the rest of the issue is left out of the
      // comparison.
      EXPECT_EQ(ResultJson(r).find(R"({"created":false,"duplicate":true,"issue":{"ID":")" + existing.id), 0u);
      EXPECT_TRUE(
          ResultJson(r).ends_with(R"(,"reason":"active issue with the same normalized title already exists"})"));
    } else {
      EXPECT_NE(r.issue.id, existing.id);
      // Without a duplicate the key is left out altogether, not written as an empty text.
      EXPECT_EQ(ResultJson(r).find("reason"), std::string::npos);
    }
  }
}

TEST_F(IssueScoutTest, AValueNeverClosesTheMarkerCommentEarly) {
  struct Case {
    std::string value;
    std::string want;
  };
  const Case cases[] = {
      {"perf", R"("perf")"},          {"a-->b", R"("a--\u003eb")"},  {"--->", R"("---\u003e")"},
      {"x--!>y", R"("x--!\u003ey")"}, {"a->b > c", R"("a->b > c")"}, {"say \"hi\"\n", R"("say \"hi\"\n")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(MarkerValue(c.value), c.want);
  }

  // The same rule seen through Create, with a closing sequence in both topic and source.
  store::IssueStore store = issues();
  CreateOptions opts = Finding();
  opts.topic = "x --> <b>bold</b>";
  opts.source = "run-->1";
  Result r = Create(Context(), &store, opts).value();
  const std::string& d = r.issue.description;
  const size_t end = d.find("-->");
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(d.substr(0, end + 3).find('\n'), std::string::npos);  // the first "-->" ends the marker line
  EXPECT_EQ(d.substr(end + 3, 2), "\n\n");
  EXPECT_NE(d.find("topic=\"x --\\u003e <b>bold</b>\" source=\"run--\\u003e1\""), std::string::npos) << d;
  // Time 0 is the Unix epoch, which gives a marker that can be compared whole.
  EXPECT_EQ(FormatMarker("t", "s", 1, 0),
            R"(<!-- velmar:issue-scout v1 topic="t" source="s" confidence=1.00 created_at="1970-01-01T00:00:00Z" -->)");
}

}  // namespace
}  // namespace velmar::issuescout
