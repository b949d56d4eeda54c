/*
 * Checks the knowledge tools end to end: a fixture fills a real page store on a test database, a
 * tool is built for a chosen agent and class, JSON text goes in, and the answer text or error is
 * compared exactly. Page changes are then confirmed by reading the store directly, past the tools'
 * own visibility rules. Cases in a table share one database and run in order, so later rows can
 * depend on what earlier ones wrote. The last two tests need no database, because their tools just
 * call a function they are given.
 */
#include "tools/knowledge/knowledge_tools.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>

#include <fmt/format.h>

#include "base/format.h"
#include "base/json.h"
#include "base/process.h"
#include "base/utf8.h"
#include "store/brain_page_store.h"
#include "store/table_store_test_fixture.h"
#include "testsupport/testsupport.h"

namespace velmar::tools {
namespace {

using Strings = std::vector<std::string>;
using base::OrderedJson;

constexpr char kWs[] = "/ws";
// Page times are counted in nanoseconds. The first factor is widened to int64_t because one day is
// 86400 * 1000000000 = 8.64e13, far beyond 32 bits.
constexpr int64_t kDayNanos = int64_t{86400} * 1000000000;

// Timeline lines carry the UTC date while the fixture runs in Seoul time, so this uses gmtime_r
// and not the local date, which is a day ahead between 00:00 and 09:00 in Seoul. tm_year counts
// from 1900 and tm_mon from 0, hence the two additions.
std::string UtcDateToday() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// Folds success and failure into one string so that a single EXPECT_EQ covers both. The "error: "
// prefix belongs to this helper, not to the tool's message.
std::string KnowledgeResultText(const base::Result<std::string>& r) {
  return r.ok() ? *r : "error: " + r.error().Message();
}

// Parses a successful answer with its key order kept, which lets tests check the order of fields.
// A failed call or bad JSON is recorded as a non-fatal failure and gives a null value, so the test
// goes on.
OrderedJson KnowledgeJson(const base::Result<std::string>& r) {
  EXPECT_TRUE(r.ok()) << r.error().Message();
  if (!r.ok()) return OrderedJson();
  auto parsed = base::ParseOrderedJson(*r);
  EXPECT_TRUE(parsed.ok()) << *r;
  return parsed.ok() ? *parsed : OrderedJson();
}

// Keys come in the order they stand in the answer, so comparing the list checks field order as
// well as which fields were left out.
Strings JsonKeys(const OrderedJson& object) {
  Strings keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

Strings ItemSlugs(const OrderedJson& items) {
  Strings slugs;
  for (const OrderedJson& item : items) slugs.push_back(item["slug"].get<std::string>());
  return slugs;
}

// One small workspace: a global page, the CEO's own page, a private page
// of each of two agents, an archived and a deleted page. Local times print
// in Seoul, so a page read back (+09:00) differs from one just written (Z).
class KnowledgeToolsTest : public store::TableStoreTest {
 protected:
  // The base SetUp runs first because the page store is built on db_. The order of the Make calls
  // matters too: listings put the most recently updated page first, so a-notes is expected before
  // deploy-guide.
  void SetUp() override {
    TableStoreTest::SetUp();
    // The value is copied into a string before setenv, since the pointer from getenv may no longer
    // hold the old value afterwards.
    if (const char* tz = std::getenv("TZ")) saved_tz_ = tz;
    setenv("TZ", "Asia/Seoul", 1);
    // Makes the C library take up the changed TZ; local time functions such as localtime_r are not
    // required to notice it by themselves.
    tzset();
    pages_.emplace(*db_);
    Make({.slug = "deploy-guide", .title = "Deploy guide", .tags = {"deploy", "ops"}, .body = "How we deploy."});
    Make({.slug = "ceo-plan", .type = "decision", .title = "CEO plan", .body = "budget", .owner_agent_id = "ceo-1"});
    // A private page with a source and tags but no timeline, which later shows both the optional
    // fields and the omission of an empty one.
    Make({.slug = "a-notes",
          .type = "lesson",
          .title = "A notes",
          .tags = {"ops"},
          .body = "rollback drill",
          .source = "remember_knowledge:agent-a",
          .owner_agent_id = "agent-a"});
    Make({.slug = "b-secret",
          .title = "B secret",
          .tags = {"deploy"},
          .body = "deploy rollback secret",
          .owner_agent_id = "agent-b"});
    // The existing timeline line shows later that reviving the page appends to its history and
    // does not replace it.
    Make({.slug = "old-runbook", .title = "Old runbook", .body = "deploy runbook", .timeline = "- 2020-01-01: made"});
    Make({.slug = "gone", .title = "Gone", .body = "deploy gone"});
    // Archiving touches old-runbook after the other live pages were made, which is why it leads
    // the listing once archived pages are included.
    ASSERT_TRUE(pages_->Archive(ctx_, kWs, "old-runbook").ok());
    ASSERT_TRUE(pages_->Delete(ctx_, kWs, "gone").ok());
  }
  // The zone is process-wide state, so it is put back for later tests. An empty saved_tz_ means TZ
  // was not set at all, which differs from being set to an empty string, so it is removed in that
  // case.
  void TearDown() override {
    if (saved_tz_) {
      setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  // Fills in the default workspace just when none is given, so a test can build pages in a
  // workspace of its own. On failure the test is marked failed and an empty page is returned.
  store::BrainPage Make(store::BrainPageCreateOptions opts) {
    if (opts.workspace_id.empty()) opts.workspace_id = kWs;
    auto page = pages_->Create(ctx_, opts);
    EXPECT_TRUE(page.ok()) << page.error().Message();
    return page.ok() ? *page : store::BrainPage{};
  }
  // Reads through GetIncludingDeleted so that tests can look at archived and soft-deleted pages
  // which the tools report as not found.
  store::BrainPage Read(const std::string& slug, const std::string& ws = kWs) {
    auto page = pages_->GetIncludingDeleted(ctx_, ws, slug);
    EXPECT_TRUE(page.ok()) << slug << ": " << page.error().Message();
    return page.ok() ? *page : store::BrainPage{};
  }
  // Ages a page by writing the column directly, leaving created_at and the timeline as they were.
  // The ASSERT ends this helper alone, not the test that called it.
  void SetUpdatedAt(const std::string& ws, const std::string& slug, int64_t at) {
    ASSERT_TRUE(
        db_->Exec(ctx_, "UPDATE brain_pages SET updated_at = ? WHERE workspace_id = ? AND slug = ?", at, ws, slug)
            .ok());
  }

  // Builds the tool for one caller identity. The defaults are an ordinary agent whose class gives
  // no CEO rights. The options hold a plain pointer into pages_, so the tool must not be used
  // after the fixture is gone.
  std::shared_ptr<runtime::Tool> Tool(const std::string& name, const std::string& agent = "agent-a",
                                      const std::string& agent_class = "cto", const std::string& ws = kWs) {
    auto tool = MakeToolNamed(
        KnowledgeToolRows({.pages = &*pages_, .workspace_id = ws, .agent_id = agent, .agent_class = agent_class}),
        name);
    EXPECT_NE(tool, nullptr) << name;
    return tool;
  }
  // Each call builds a new tool, so nothing but the database carries over from one call to the
  // next.
  base::Result<std::string> Call(const std::string& name, const std::string& input,
                                 const std::string& agent = "agent-a", const std::string& agent_class = "cto",
                                 const std::string& ws = kWs) {
    return Tool(name, agent, agent_class, ws)->Execute(ctx_, input);
  }

  base::Context ctx_;
  // Optional because the store can be built only once the base SetUp has provided db_.
  std::optional<store::BrainPageStore> pages_;
  std::optional<std::string> saved_tz_;
};

// Pins the order of the shared checks: store, then workspace, then JSON syntax and shape, then the
// tool's own rules. The first two calls send broken JSON on purpose; getting the store or
// workspace error back proves that the input had not been parsed yet.
TEST_F(KnowledgeToolsTest, CommonHeadComesBeforeTheInput) {
  const Strings page_tools = {"search_knowledge",  "open_knowledge_doc", "related_knowledge",
                              "inspect_knowledge", "remember_knowledge", "delete_knowledge",
                              "archive_knowledge", "merge_knowledge",    "update_knowledge_metadata"};
  for (const std::string& name : page_tools) {
    SCOPED_TRACE(name);
    auto no_store = MakeToolNamed(KnowledgeToolRows({.workspace_id = kWs, .agent_id = "agent-a"}), name);
    EXPECT_EQ(KnowledgeResultText(no_store->Execute(ctx_, "not json")),
              "error: " + name + ": brain page store is not initialised");
    EXPECT_EQ(KnowledgeResultText(Call(name, "not json", "agent-a", "cto", "")),
              "error: " + name + ": workspace is not configured");
    // The text is valid JSON but not an object, which must be refused before any field is looked
    // at.
    EXPECT_EQ(KnowledgeResultText(Call(name, "[1]")),
              "error: " + name + ": invalid input: json: cannot unmarshal array into an object");
    // A zero-length input is no input at all: the tool's own checks answer.
    EXPECT_EQ(KnowledgeResultText(Call(name, "")).find("invalid input"), std::string::npos);
  }
  EXPECT_EQ(KnowledgeResultText(Call("open_knowledge_doc", "")), "error: open_knowledge_doc: slug required");
  // A field of the wrong type is an input error that names the field, unlike a number out of
  // range, which inspect_knowledge replaces by its default.
  EXPECT_EQ(KnowledgeResultText(Call("inspect_knowledge", R"({"min_confidence":"high"})")),
            "error: inspect_knowledge: invalid input: json: cannot unmarshal string into field \"min_confidence\" of "
            "type float64");

  // Capabilities: reading tools read, the rest write.
  for (const ToolRow& row : KnowledgeToolRows({})) {
    const bool reads = row.name == "search_knowledge" || row.name == "open_knowledge_doc" ||
                       row.name == "related_knowledge" || row.name == "inspect_knowledge" ||
                       row.name == "knowledge_status";
    EXPECT_EQ(row.capability.value, reads ? runtime::CapRead : runtime::CapWrite) << row.name;
  }
}

// An agent sees global pages and its own. The CEO's search follows the same rule and does not list
// a-notes; the class adds the right to change pages, and it is matched after trimming and ignoring
// case. A page hidden from the caller answers "permission denied" when named directly, while a
// deleted one answers "not found" even with include_archived.
TEST_F(KnowledgeToolsTest, VisibilityAndWhoMayChangeAPage) {
  struct Case {
    std::string agent, agent_class, tool, input;
    std::string want;  // slugs listed, or the error
  };
  // The reading rows come first because the update rows change titles and update times in the same
  // database. The stats row counts 2 for agent-a: deploy-guide and a-notes, without the archived,
  // the deleted and the other agents' pages.
  const std::vector<Case> cases = {
      {"agent-a", "cto", "search_knowledge", "{}", "a-notes,deploy-guide"},
      {"agent-b", "cto", "search_knowledge", "{}", "b-secret,deploy-guide"},
      {"ceo-1", " CEO ", "search_knowledge", "{}", "ceo-plan,deploy-guide"},
      {"agent-a", "cto", "search_knowledge", R"({"include_archived":true})", "old-runbook,a-notes,deploy-guide"},
      {"agent-a", "cto", "search_knowledge", R"({"query":"secret"})", ""},
      {"agent-a", "cto", "inspect_knowledge", R"({"mode":"stats"})", "page_count=2"},
      {"agent-a", "cto", "open_knowledge_doc", R"({"slug":" deploy-guide "})", "deploy-guide"},
      {"agent-b", "cto", "open_knowledge_doc", R"({"slug":"deploy-guide"})", "deploy-guide"},
      {"agent-a", "cto", "open_knowledge_doc", R"({"slug":"b-secret"})",
       "error: open_knowledge_doc: permission denied for slug \"b-secret\""},
      {"agent-a", "cto", "open_knowledge_doc", R"({"slug":"gone","include_archived":true})",
       "error: open_knowledge_doc: page \"gone\" not found"},
      {"agent-a", "cto", "related_knowledge", R"({"slug":"b-secret"})",
       "error: related_knowledge: permission denied for slug \"b-secret\""},
      // Changing: the CEO any page, others only their own agent-scope pages.
      {"ceo-1", " CEO ", "update_knowledge_metadata", R"({"slug":"b-secret","title":"B"})", "b-secret"},
      {"agent-a", "cto", "update_knowledge_metadata", R"({"slug":"a-notes","title":"A"})", "a-notes"},
      {"agent-a", "cto", "update_knowledge_metadata", R"({"slug":"deploy-guide","title":"D"})",
       "error: update_knowledge_metadata: permission denied for slug \"deploy-guide\""},
      {"agent-a", "velmar_master", "delete_knowledge", R"({"slug":"deploy-guide","confirm":true})",
       "error: delete_knowledge: permission denied for slug \"deploy-guide\""},
      {"agent-a", "cto", "archive_knowledge", R"({"slug":"b-secret","confirm":true})",
       "error: archive_knowledge: permission denied for slug \"b-secret\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.agent + " " + c.tool + " " + c.input);
    base::Result<std::string> r = Call(c.tool, c.input, c.agent, c.agent_class);
    // An error is compared as text and has no JSON to read, so the rest of the loop body is
    // skipped.
    if (!r.ok()) {
      EXPECT_EQ("error: " + r.error().Message(), c.want);
      continue;
    }
    OrderedJson got = KnowledgeJson(r);
    std::string listed;
    // Reduces three answer shapes to one comparable string: a list by its items, an inspection by
    // its page count, and a single page by its slug. A search without hits becomes the empty
    // string.
    if (got.contains("items")) {
      listed = fmt::format("{}", fmt::join(ItemSlugs(got["items"]), ","));
    } else if (got.contains("page_count")) {
      listed = fmt::format("page_count={}", got["page_count"].get<int>());
    } else {
      listed = got["slug"].get<std::string>();
    }
    EXPECT_EQ(listed, c.want);
  }
  // Proves that the CEO's change to another agent's page reached the store and was not just echoed
  // in the answer.
  EXPECT_EQ(Read("b-secret").title, "B");
}

// Covers limits, word matching and visibility in search, the difference between a shortened item
// and a page opened whole, and the ranking of related pages.
TEST_F(KnowledgeToolsTest, SearchOpenAndRelated) {
  // These 25 pages push the visible total above 20, so the upper bound on limit can be seen to
  // act.
  for (int i = 0; i < 25; ++i) Make({.slug = fmt::format("bulk-{:02d}", i), .title = "Bulk", .body = "filler"});
  const std::string body(1500, 'x');
  // The first letter takes three bytes in UTF-8, so the cut at 1200 tells characters from bytes.
  // Being created last, this page heads the unfiltered listings, and its title holds the
  // characters that must be escaped.
  Make({.slug = "long", .title = "Long <page> & more", .body = "가" + body, .timeline = "- line"});

  struct Case {
    std::string input;
    size_t count;
    std::string first;
  };
  // A limit of 0 means the default of 5, and 50 is held down to 20. The query "rollback" finds one
  // page although b-secret has the word too, because that page is private to another agent;
  // "deploy" likewise skips the private, archived and deleted pages.
  for (const Case& c : std::vector<Case>{
           {R"({"limit":0})", 5, "long"},
           {R"({"limit":50})", 20, "long"},
           {R"({"query":"rollback"})", 1, "a-notes"},
           {R"({"query":"deploy"})", 1, "deploy-guide"},
           {R"({"query":"  deploy rollback "})", 2, "a-notes"},  // either word
           {R"({"query":"DEPLOY","type":"lesson"})", 0, ""},
           {R"({"query":"runbook"})", 0, ""},
           {R"({"query":"runbook","include_archived":true})", 1, "old-runbook"},
       }) {
    SCOPED_TRACE(c.input);
    OrderedJson got = KnowledgeJson(Call("search_knowledge", c.input));
    EXPECT_EQ(JsonKeys(got), (Strings{"count", "items", "query"}));
    EXPECT_EQ(got["count"].get<size_t>(), c.count);
    // Fatal, so that items[0] below is not read from a list shorter than expected.
    ASSERT_EQ(got["items"].size(), c.count);
    if (c.count > 0) {
      EXPECT_EQ(got["items"][0]["slug"], c.first);
    }
  }
  // The query comes back as sent; no hits are [] (never null).
  EXPECT_EQ(KnowledgeJson(Call("search_knowledge", R"({"query":" Nothing "})")).dump(),
            R"({"count":0,"items":[],"query":" Nothing "})");

  // An item: fields in order, empty ones left out, the body cut at 1200
  // characters, HTML characters escaped, the time as read (Seoul).
  const std::string raw = *Call("search_knowledge", R"({"query":"more"})");
  EXPECT_NE(raw.find(R"("title":"Long \u003cpage\u003e \u0026 more")"), std::string::npos) << raw;
  OrderedJson item = KnowledgeJson(raw)["items"][0];
  EXPECT_EQ(JsonKeys(item), (Strings{"id", "slug", "type", "title", "body", "timeline", "confidence", "updated_at"}));
  // One Korean letter and 1199 x make up the 1200 characters kept; the marker is added on top of
  // them. The remaining 301 letters are dropped.
  EXPECT_EQ(item["body"], "가" + std::string(1199, 'x') + "...[truncated]");
  // The page was made without a confidence and reads back as 1. It is printed as 1 and not 1.0.
  EXPECT_EQ(item["confidence"].dump(), "1");
  EXPECT_TRUE(item["updated_at"].get<std::string>().ends_with("+09:00")) << item["updated_at"];
  OrderedJson archived =
      KnowledgeJson(Call("search_knowledge", R"({"query":"runbook","include_archived":true})"))["items"][0];
  // An archived page carries one more field, after all the usual ones.
  EXPECT_EQ(JsonKeys(archived).back(), "archived_at");

  // Opened whole.
  OrderedJson doc = KnowledgeJson(Call("open_knowledge_doc", R"({"slug":"long"})"));
  // Opening a page adds created_at, which search items do not have, and the body below is returned
  // at its full 1501 characters.
  EXPECT_EQ(JsonKeys(doc),
            (Strings{"id", "slug", "type", "title", "body", "timeline", "confidence", "created_at", "updated_at"}));
  EXPECT_EQ(doc["body"], "가" + body);
  // Tags, source and owner appear here because they are set, while the empty timeline is left out.
  EXPECT_EQ(JsonKeys(KnowledgeJson(Call("open_knowledge_doc", R"({"slug":"a-notes"})"))),
            (Strings{"id", "slug", "type", "title", "tags", "body", "source", "owner_agent_id", "confidence",
                     "created_at", "updated_at"}));
  EXPECT_EQ(KnowledgeResultText(Call("open_knowledge_doc", R"({"slug":"old-runbook"})")),
            "error: open_knowledge_doc: page \"old-runbook\" not found");
  OrderedJson archived_doc =
      KnowledgeJson(Call("open_knowledge_doc", R"({"slug":"old-runbook","include_archived":true})"));
  EXPECT_EQ(JsonKeys(archived_doc).back(), "archived_at");
  EXPECT_EQ(KnowledgeResultText(Call("open_knowledge_doc", R"({"slug":"  "})")),
            "error: open_knowledge_doc: slug required");

  // Related: equal scores newer first, a higher score first whatever its age.
  const std::string rel = "/rel";
  // Uses a workspace of its own so that the fixture's pages cannot enter the ranking.
  Make({.workspace_id = rel, .slug = "older-match", .title = "Body text", .tags = {"kk"}, .body = "base body"});
  Make({.workspace_id = rel, .slug = "base", .title = "Base", .tags = {"kk"}, .body = "x"});
  // The tag is given in capitals and must still count as shared with the lower-case one, which
  // keeps this page level with tie-new.
  Make({.workspace_id = rel, .slug = "tie-old", .title = "T1", .tags = {"KK"}, .body = "y"});
  Make({.workspace_id = rel, .slug = "tie-new", .title = "T2", .tags = {"kk"}, .body = "y"});
  // Matches the tag and the word as well as older-match does, yet must be absent from the list
  // because another agent owns it.
  Make({.workspace_id = rel,
        .slug = "private",
        .title = "P",
        .tags = {"kk"},
        .body = "base",
        .owner_agent_id = "agent-b"});
  Make({.workspace_id = rel, .slug = "unrelated", .title = "U", .body = "nothing"});
  // Made a day older so that recency alone would put it last among the matches. Coming first then
  // shows that the score outranks age.
  SetUpdatedAt(rel, "older-match", base::NowUnixNanos() - kDayNanos);
  OrderedJson related = KnowledgeJson(Call("related_knowledge", R"({"slug":"base"})", "agent-a", "cto", rel));
  EXPECT_EQ(JsonKeys(related), (Strings{"count", "items", "query", "slug"}));
  // The query is built from the page's tags followed by its title words in lower case.
  EXPECT_EQ(related["query"], "kk base");
  EXPECT_EQ(ItemSlugs(related["items"]), (Strings{"older-match", "tie-new", "tie-old"}));
  // A shared tag brings 8 points and 4 more come without any shared tag, as the last case of this
  // test shows. The extra 2 go to this page, the one match whose text holds the query word "base",
  // giving 14 against 12.
  EXPECT_EQ(related["items"][0]["score"], 8 + 4 + 2);
  EXPECT_EQ(related["items"][1]["score"], 8 + 4);
  EXPECT_EQ(JsonKeys(related["items"][1]),
            (Strings{"id", "slug", "type", "title", "tags", "body", "confidence", "updated_at", "score"}));
  EXPECT_EQ(KnowledgeJson(Call("related_knowledge", R"({"slug":"base","limit":1})", "agent-a", "cto", rel))["count"],
            1);
  EXPECT_EQ(KnowledgeResultText(Call("related_knowledge", R"({"slug":"old-runbook"})")),
            "error: related_knowledge: page \"old-runbook\" not found");
  // No tags and only one-letter title words: no query, so every visible page
  // is a candidate and only type, owner and tag points rank them.
  OrderedJson no_query = KnowledgeJson(Call("related_knowledge", R"({"slug":"unrelated"})", "agent-a", "cto", rel));
  EXPECT_EQ(no_query["query"], "");
  // With no shared tags the pages tie, so the order is purely newest first; base itself is now a
  // candidate, and older-match comes last because of its changed time.
  EXPECT_EQ(ItemSlugs(no_query["items"]), (Strings{"tie-new", "tie-old", "base", "older-match"}));
  EXPECT_EQ(no_query["items"][0]["score"], 4);
}

// Builds a workspace whose pages each trigger a chosen suggestion, then checks the merged ranking,
// the wording, the filters and the statistics. Every page in it is accounted for, so a new page
// here changes the totals, the averages and the ranking below.
TEST_F(KnowledgeToolsTest, InspectReportsAndRanks) {
  const std::string ws = "/inspect";
  // A confidence of 0 stands for "not given" and is stored as 1; the average checked at the end
  // relies on that.
  const auto make = [&](std::string slug, std::string type, std::string title, Strings tags, std::string body,
                        double confidence = 0) {
    Make({.workspace_id = ws,
          .slug = std::move(slug),
          .type = std::move(type),
          .title = std::move(title),
          .tags = std::move(tags),
          .body = std::move(body),
          .confidence = confidence});
  };
  const auto inspect = [&](const std::string& input) { return Call("inspect_knowledge", input, "agent-a", "cto", ws); };

  // Nothing to inspect: null suggestions in every mode but stats, which has [].
  OrderedJson empty = KnowledgeJson(inspect("{}"));
  EXPECT_EQ(JsonKeys(empty), (Strings{"count", "include_archived", "min_confidence", "mode", "page_count", "stale_days",
                                      "stats", "suggestions"}));
  EXPECT_TRUE(empty["suggestions"].is_null());
  EXPECT_EQ(empty["count"], 0);
  // The full shape is present for an empty workspace: counts are 0, lists are [] and the average
  // is 0 with no pages to divide by.
  EXPECT_EQ(empty["stats"].dump(),
            R"({"total":0,"global":0,"agent_owned":0,"archived":0,"total_body_chars":0,"total_timeline_chars":0,)"
            R"("average_confidence":0,"by_type":[],"by_source":[],"by_owner_scope":[],"top_tags":[],)"
            R"("created_recent":{"last_1d":0,"last_7d":0,"last_30d":0},)"
            R"("updated_recent":{"last_1d":0,"last_7d":0,"last_30d":0},"largest_pages":[]})");
  // The mode is trimmed and lower-cased before it is matched, and comes back in that form.
  OrderedJson stats_mode = KnowledgeJson(inspect(R"({"mode":" Stats "})"));
  EXPECT_EQ(stats_mode["mode"], "stats");
  EXPECT_TRUE(stats_mode["suggestions"].is_array() && stats_mode["suggestions"].empty());
  EXPECT_EQ(KnowledgeResultText(inspect(R"({"mode":"dupes"})")),
            "error: inspect_knowledge: mode must be all, duplicates, stale, low_confidence, conflicts, or stats");

  // Out-of-range settings become the defaults.
  OrderedJson defaults = KnowledgeJson(inspect(R"({"min_confidence":1.5,"stale_days":0,"limit":100})"));
  EXPECT_EQ(defaults["min_confidence"].dump(), "0.7");
  EXPECT_EQ(defaults["stale_days"], 30);
  EXPECT_EQ(KnowledgeJson(inspect(R"({"min_confidence":-1})"))["min_confidence"].dump(), "0.7");

  // The two pages agree in title, tag and body but differ in type, which shows that duplicates are
  // looked for across types.
  make("cache-a", "project", "Cache eviction policy notes", {"cache"}, "redis lru");
  make("cache-b", "lesson", "Cache eviction policy notes", {"cache"}, "redis lru");  // 45 + 12 + 25 + 8
  // Title and body carry the day count, so these pages differ enough not to be reported as
  // duplicates of each other.
  for (const auto& [slug, days] :
       std::vector<std::pair<std::string, int>>{{"stale-30", 30}, {"stale-60", 60}, {"stale-100", 100}}) {
    make(slug, "project", "Stale " + std::to_string(days) + "x", {}, "q" + std::to_string(days));
  }
  make("low-01", "project", "Alpha", {}, "w1", 0.1);
  make("low-03", "project", "Bravo", {}, "w2", 0.3);
  make("low-05", "project", "Charlie", {}, "w3", 0.5);
  // Exactly at the default threshold of 0.7 and therefore not reported: the comparison is strictly
  // below.
  make("low-07", "project", "Delta", {}, "w4", 0.7);
  // The Korean bodies say "now" and "before" about the same tagged topic, and that opposition is
  // what makes the pair a possible conflict.
  make("dec-now", "decision", "DB 선택", {"db"}, "현재 PostgreSQL 을 쓴다");
  make("dec-before", "decision", "DB 방침", {"db"}, "이전 MySQL 을 썼다");
  make("wf-now", "workflow", "MQ 선택", {"mq"}, "현재 Kafka");  // workflows are never compared
  make("wf-before", "workflow", "MQ 방침", {"mq"}, "이전 RabbitMQ");
  // One reading of the clock serves the three pages. The tool reads its own clock a little later,
  // so stale-30 is by then at least 30 days old and counts as stale.
  const int64_t now = base::NowUnixNanos();
  SetUpdatedAt(ws, "stale-30", now - 30 * kDayNanos);
  SetUpdatedAt(ws, "stale-60", now - 60 * kDayNanos);
  SetUpdatedAt(ws, "stale-100", now - 100 * kDayNanos);

  // The limit is well above the 8 suggestions expected, so nothing is cut from the ranking.
  OrderedJson all = KnowledgeJson(inspect(R"({"limit":50})"));
  EXPECT_EQ(all["page_count"], 13);
  Strings ranked;
  // Each suggestion becomes one line of kind, slugs and score, so that a failure shows the whole
  // ranking at once.
  for (const OrderedJson& s : all["suggestions"]) {
    Strings slugs = s["slugs"].get<Strings>();
    ranked.push_back(
        fmt::format("{} {} {}", s["kind"].get<std::string>(), fmt::join(slugs, ","), s["score"].get<int>()));
  }
  // Stale scores fit 50 plus the days beyond the limit, held at 100: 60 days give 50 + 30 = 80,
  // and 100 days would give 120. Low-confidence scores fit 50 plus 100 times the gap to 0.7, cut
  // to a whole number: 0.1 gives 50 + 60 = 110. In the pairs the more recently updated page stands
  // first.
  EXPECT_EQ(ranked, (Strings{
                        "low_confidence low-01 110", "stale stale-100 100",
                        "duplicate cache-b,cache-a 90",  // equal scores: joined slugs in order
                        "low_confidence low-03 90", "stale stale-60 80",
                        "low_confidence low-05 69",  // 0.7 - 0.5 is just below 0.2
                        "stale stale-30 50",
                        "possible_conflict dec-before,dec-now 40",  // 30 / 2 + 25
                    }));
  EXPECT_EQ(all["count"], 8);
  // The seventh entry is stale-30. A suggestion about one page has a title, an age and a
  // confidence; its tags are missing because the page has none.
  const OrderedJson& stale = all["suggestions"][6];
  EXPECT_EQ(JsonKeys(stale), (Strings{"kind", "action", "score", "reason", "slugs", "title", "type", "age_days",
                                      "confidence", "recommended_tool"}));
  EXPECT_EQ(stale["reason"],
            "30일 동안 업데이트되지 않았습니다. 현재 정책과 맞는지 확인하고 필요 없으면 archive_knowledge 후보입니다.");
  EXPECT_EQ(stale["action"], "archive_or_review");
  // Both numbers are written with two decimals, whatever form they had in the input.
  EXPECT_EQ(all["suggestions"][5]["reason"],
            "confidence 0.50가 기준 0.70보다 낮습니다. 근거를 보강하거나 보관/삭제 여부를 검토하세요.");
  const OrderedJson& dup = all["suggestions"][2];
  EXPECT_EQ(JsonKeys(dup), (Strings{"kind", "action", "score", "reason", "slugs", "type", "tags", "recommended_tool"}));
  // The type shown for a pair is that of the first slug, here cache-b, because the two types
  // differ.
  EXPECT_EQ(dup["type"], "lesson");
  EXPECT_EQ(dup["tags"], OrderedJson::array({"cache"}));
  EXPECT_EQ(dup["recommended_tool"], "merge_knowledge");
  EXPECT_EQ(dup["reason"],
            "제목/태그/본문 키워드가 많이 겹칩니다. canonical target을 정해 merge_knowledge로 합치는 후보입니다.");
  EXPECT_EQ(all["suggestions"][7]["reason"],
            "같은 주제의 결정/프로젝트 지식에서 이전/현재, 외부/번들, 사용/미사용 같은 상반 신호가 보입니다. "
            "open_knowledge_doc으로 확인 후 오래된 쪽을 archive 또는 metadata 정리하세요.");
  EXPECT_EQ(all["suggestions"][7]["action"], "review_and_curate");
  EXPECT_EQ(all["suggestions"][7]["recommended_tool"], "open_knowledge_doc");
  EXPECT_EQ(all["suggestions"][7]["tags"], OrderedJson::array({"db"}));

  // The count is taken after the limit is applied, so it tells how many suggestions are returned,
  // not how many were found.
  EXPECT_EQ(KnowledgeJson(inspect(R"({"limit":3})"))["count"], 3);
  EXPECT_EQ(KnowledgeJson(inspect(R"({"mode":"conflicts"})"))["count"], 1);
  EXPECT_EQ(KnowledgeJson(inspect(R"({"mode":"duplicates"})"))["count"], 1);
  // With the limit moved to 90 days, the page of 100 days scores 50 + 10 = 60, where the default
  // of 30 gave it the full 100.
  EXPECT_EQ(KnowledgeJson(inspect(R"({"mode":"stale","stale_days":90})"))["suggestions"][0]["score"], 60);
  // The lowered threshold of 0.35 leaves the pages at 0.1 and 0.3.
  EXPECT_EQ(KnowledgeJson(inspect(R"({"mode":"low_confidence","min_confidence":0.35})"))["count"], 2);

  const OrderedJson& stats = all["stats"];
  EXPECT_EQ(stats["total"], 13);
  // Sorted by count, highest first. The 8 projects are cache-a, the three stale pages and the four
  // low-confidence ones.
  EXPECT_EQ(stats["by_type"].dump(),
            R"([{"key":"project","count":8},{"key":"decision","count":2},{"key":"workflow","count":2},)"
            R"({"key":"lesson","count":1}])");
  // A page without a source is counted under a named key and not under an empty one.
  EXPECT_EQ(stats["by_source"].dump(), R"([{"key":"unspecified","count":13}])");
  EXPECT_EQ(stats["by_owner_scope"].dump(), R"([{"key":"global","count":13}])");
  EXPECT_EQ(stats["top_tags"][0].dump(), R"({"key":"cache","count":2})");
  // The three aged pages drop out of each window, leaving 10 of 13. The one set back exactly 30
  // days has just passed the edge of the last window.
  EXPECT_EQ(stats["updated_recent"].dump(), R"({"last_1d":10,"last_7d":10,"last_30d":10})");
  // Ageing changed updated_at alone, so all 13 still count as created today.
  EXPECT_EQ(stats["created_recent"].dump(), R"({"last_1d":13,"last_7d":13,"last_30d":13})");
  // Nine pages count as 1 and the four low ones add 0.1 + 0.3 + 0.5 + 0.7 = 1.6, which makes 10.6.
  // The tolerance allows for rounding in the sum.
  EXPECT_NEAR(stats["average_confidence"].get<double>(), 10.6 / 13, 1e-12);
  // The list stops at ten although there are 13 pages.
  EXPECT_EQ(stats["largest_pages"].size(), 10u);
  EXPECT_EQ(stats["largest_pages"][0]["slug"], "dec-now");  // 18 characters of body
  EXPECT_TRUE(stats["largest_pages"][0]["updated_at"].get<std::string>().ends_with("+09:00"));
}

// A slug, given or derived from the title, decides whether a page is created, updated or revived.
// An update replaces body, tags and owner, keeps the type, and adds to the timeline.
TEST_F(KnowledgeToolsTest, RememberCreatesUpdatesAndRevives) {
  const std::string date = UtcDateToday();
  // The title is trimmed and its slug loses capitals and punctuation. The tags " Web " and "web"
  // become one after trimming and lower-casing, and a confidence of 0 is stored as 1.
  OrderedJson created = KnowledgeJson(Call("remember_knowledge", R"({"title":" Release Plan: Q3 ","body":"Ship it",)"
                                                                 R"("tags":[" Web ","web","API"],"confidence":0})"));
  EXPECT_EQ(JsonKeys(created),
            (Strings{"created", "id", "owner_agent_id", "slug", "tags", "title", "type", "updated_at"}));
  EXPECT_EQ(created["created"], true);
  EXPECT_EQ(created["slug"], "release-plan-q3");
  EXPECT_EQ(created["type"], "project");
  EXPECT_EQ(created["owner_agent_id"], "");
  EXPECT_EQ(created["tags"], OrderedJson::array({"web", "api"}));
  // The answer prints the time just written in UTC, unlike the +09:00 seen on pages read back from
  // the store.
  EXPECT_TRUE(created["updated_at"].get<std::string>().ends_with("Z")) << created["updated_at"];
  store::BrainPage page = Read("release-plan-q3");
  EXPECT_EQ(page.confidence, 1);
  EXPECT_EQ(page.source, "remember_knowledge:agent-a");
  EXPECT_EQ(page.timeline, "- " + date + ": Saved by remember_knowledge from agent agent-a.");

  // The title leads to the same slug, so this call updates the first page. The given timeline text
  // takes the place of the standard "Saved by" line, and a confidence of 7 is out of range and
  // leaves the value at 1.
  OrderedJson again = KnowledgeJson(Call("remember_knowledge", R"({"title":"Release Plan: Q3","body":"Ship later",)"
                                                               R"("type":"issue","timeline":"moved","confidence":7})"));
  EXPECT_EQ(again["created"], false);
  EXPECT_EQ(again["type"], "project");             // the type stays
  EXPECT_EQ(again["tags"], OrderedJson::array());  // no tags given: cleared
  page = Read("release-plan-q3");
  EXPECT_EQ(page.body, "Ship later");
  EXPECT_EQ(page.confidence, 1);
  EXPECT_EQ(page.timeline, "- " + date + ": Saved by remember_knowledge from agent agent-a.\n- " + date + ": moved");

  struct Case {
    std::string input;
    std::string want;  // the error, or "slug type owner" of the page as written
  };
  // The type must match exactly, while owner_scope is trimmed and ignores case. An unknown scope
  // such as "team" quietly means global here, and a page of type "agent" belongs to the caller
  // even when global is asked for.
  for (const Case& c : std::vector<Case>{
           {R"({"title":"x","body":" "})", "error: remember_knowledge: title and body required"},
           {R"({"title":"x","body":"y","type":"Decision"})", "error: remember_knowledge: invalid type \"Decision\""},
           {R"({"title":"!!!","body":"y"})", "error: remember_knowledge: slug could not be generated"},
           {R"({"title":"x","body":"y","slug":"b-secret"})",
            "error: remember_knowledge: permission denied for slug \"b-secret\""},
           {R"({"title":"Back","body":"again","slug":"gone"})", "gone project "},                // deleted: revived
           {R"({"title":"Back","body":"again","slug":"old-runbook"})", "old-runbook project "},  // archived
           {R"({"title":"Mine","body":"b","owner_scope":" AGENT "})", "mine project agent-a"},
           {R"({"title":"Agent page","body":"b","type":"agent","owner_scope":"global"})", "agent-page agent agent-a"},
           {R"({"title":"Other scope","body":"b","owner_scope":"team"})", "other-scope project "},
           // The agent's own page becomes global again without owner_scope.
           {R"({"title":"A notes","body":"b","slug":"a-notes","type":"decision"})", "a-notes lesson "},
       }) {
    SCOPED_TRACE(c.input);
    base::Result<std::string> r = Call("remember_knowledge", c.input);
    if (!r.ok()) {
      EXPECT_EQ("error: " + r.error().Message(), c.want);
      continue;
    }
    OrderedJson got = KnowledgeJson(r);
    // A global page has an empty owner, so its expected text ends in a space.
    EXPECT_EQ(fmt::format("{} {} {}", got["slug"].get<std::string>(), got["type"].get<std::string>(),
                          got["owner_agent_id"].get<std::string>()),
              c.want);
  }
  // The refused write must have left the other agent's page as it was.
  EXPECT_EQ(Read("b-secret").body, "deploy rollback secret");
  // Writing to a deleted or an archived page clears both marks, so the page is live again with the
  // new body.
  for (const char* revived : {"gone", "old-runbook"}) {
    page = Read(revived);
    EXPECT_FALSE(page.deleted_at.has_value()) << revived;
    EXPECT_FALSE(page.archived_at.has_value()) << revived;
    EXPECT_EQ(page.body, "again");
  }
  // The history from before archiving survives, and the new line follows it.
  EXPECT_EQ(Read("old-runbook").timeline,
            "- 2020-01-01: made\n- " + date + ": Saved by remember_knowledge from agent agent-a.");
}

// Covers the order of the checks, the rule that an update without effect writes nothing, and the
// timeline line that names the changed fields.
TEST_F(KnowledgeToolsTest, UpdateMetadataChecksInOrderAndRecordsChanges) {
  Make(
      {.slug = "mine", .title = "Mine", .tags = {"x"}, .body = "body", .owner_agent_id = "agent-a", .confidence = 0.5});
  struct Case {
    std::string input;
    std::string want;
  };
  // Each input holds every later fault too: the first check in order answers.
  for (const Case& c : std::vector<Case>{
           {R"({"slug":" ","type":"bad","owner_scope":"global","confidence":5})",
            "update_knowledge_metadata: slug required"},
           {R"({"slug":"nope","type":"bad"})", "update_knowledge_metadata: page \"nope\" not found"},
           {R"({"slug":"old-runbook","title":"T"})", "update_knowledge_metadata: page \"old-runbook\" not found"},
           {R"({"slug":"deploy-guide","type":"bad"})",
            "update_knowledge_metadata: permission denied for slug \"deploy-guide\""},
           {R"({"slug":"mine","type":"Decision","owner_scope":"global","confidence":5})",
            "update_knowledge_metadata: invalid type \"Decision\""},
           {R"({"slug":"mine","owner_scope":"Global","confidence":5})",
            "update_knowledge_metadata: only CEO can set owner_scope=global"},
           {R"({"slug":"mine","owner_scope":"team","confidence":5})",
            "update_knowledge_metadata: owner_scope must be global or agent"},
           {R"({"slug":"mine","confidence":0})", "update_knowledge_metadata: confidence must be > 0 and <= 1"},
           {R"({"slug":"mine","confidence":1.01})", "update_knowledge_metadata: confidence must be > 0 and <= 1"},
       }) {
    EXPECT_EQ(KnowledgeResultText(Call("update_knowledge_metadata", c.input)), "error: " + c.want) << c.input;
  }

  // Nothing that differs: nothing written.
  const std::string before = Read("mine").timeline;
  // Each input repeats what the page already holds: "X" equals the tag x once lower-cased, and
  // null tags count as not given, whereas an empty list would clear them.
  for (const char* input :
       {R"({"slug":"mine","add_tags":["X"]})", R"({"slug":"mine","title":"Mine","type":"project"})",
        R"({"slug":"mine","owner_scope":"agent","confidence":0.5})", R"({"slug":"mine","tags":null})"}) {
    EXPECT_EQ(KnowledgeResultText(Call("update_knowledge_metadata", input)),
              R"({"reason":"no metadata changes","slug":"mine","updated":false})")
        << input;
  }
  // An unchanged timeline shows that no line was added for a call that changed nothing.
  EXPECT_EQ(Read("mine").timeline, before);

  OrderedJson changed =
      KnowledgeJson(Call("update_knowledge_metadata", R"({"slug":"mine","title":"Mine v2","confidence":0.9})"));
  EXPECT_EQ(JsonKeys(changed), (Strings{"changed", "confidence", "owner_agent_id", "slug", "tags", "title", "type",
                                        "updated", "updated_at"}));
  // Lists the fields that really differ, and the same names appear in the timeline line.
  EXPECT_EQ(changed["changed"], OrderedJson::array({"title", "confidence"}));
  EXPECT_EQ(changed["confidence"].dump(), "0.9");
  EXPECT_TRUE(changed["updated_at"].get<std::string>().ends_with("Z"));
  store::BrainPage page = Read("mine");
  // The page had no timeline before, so the new line is all of it, without a leading line break.
  EXPECT_EQ(page.timeline, "- " + UtcDateToday() +
                               ": metadata updated by agent agent-a. Changed: title, confidence. Reason: No reason "
                               "provided.");
  EXPECT_EQ(page.body, "body");

  struct TagCase {
    std::string input;
    Strings tags;
    bool changed;
  };
  // Each row starts from the tags the row before it left, so their order must be kept. Removal
  // runs before addition: from b,c the fourth row takes out b and puts it back at the end, giving
  // c,b.
  for (const TagCase& c : std::vector<TagCase>{
           {R"({"slug":"mine","tags":["b","a"]})", {"b", "a"}, true},
           {R"({"slug":"mine","tags":["a","b"]})", {"a", "b"}, true},  // another order is a change
           {R"({"slug":"mine","add_tags":["C"],"remove_tags":[" A "]})", {"b", "c"}, true},
           {R"({"slug":"mine","remove_tags":["b"],"add_tags":["b"]})", {"c", "b"}, true},  // removed, added back
           {R"({"slug":"mine","remove_tags":["zz"]})", {"c", "b"}, false},
           {R"({"slug":"mine","tags":[]})", {}, true},  // an empty list clears
       }) {
    SCOPED_TRACE(c.input);
    OrderedJson got = KnowledgeJson(Call("update_knowledge_metadata", c.input));
    EXPECT_EQ(got["updated"], c.changed);
    // The stored tags are checked in the unchanged row too, where the answer has no tag list to
    // compare.
    EXPECT_EQ(Read("mine").tags, c.tags);
  }

  // The CEO may make any page global; the reason is cut and recorded.
  OrderedJson global =
      KnowledgeJson(Call("update_knowledge_metadata",
                         R"({"slug":"b-secret","owner_scope":"global","reason":"  shared now  "})", "ceo-1", "Ceo"));
  EXPECT_EQ(global["changed"], OrderedJson::array({"owner_scope"}));
  EXPECT_EQ(global["owner_agent_id"], "");
  EXPECT_TRUE(Read("b-secret").timeline.ends_with("Changed: owner_scope. Reason: shared now"));
  // Scope "agent" gives the page to whoever makes the call. It goes to ceo-1 and not back to
  // agent-b, its owner before it became global.
  EXPECT_EQ(KnowledgeJson(Call("update_knowledge_metadata", R"({"slug":"b-secret","owner_scope":"agent"})", "ceo-1",
                               "ceo"))["owner_agent_id"],
            "ceo-1");
}

// A merge checks everything first, then writes the target and soft-deletes the sources. The pages
// made here differ in tags, timeline and body so that each joining rule leaves its own trace in
// the result.
TEST_F(KnowledgeToolsTest, MergeJoinsIntoTheTargetAndDeletesTheSources) {
  const std::string date = UtcDateToday();
  Make({.slug = "t",
        .type = "decision",
        .title = "Target",
        .tags = {"T1"},
        .body = " T ",
        .timeline = "- t line",
        .owner_agent_id = "agent-a",
        .confidence = 0.4});
  Make({.slug = "s1",
        .title = "Source one",
        .tags = {"s", "t1"},
        .body = "B1",
        .timeline = "- s1 line",
        .owner_agent_id = "agent-a"});
  Make(
      {.slug = "s2", .type = "issue", .title = "Source two", .tags = {"S"}, .body = "B2", .owner_agent_id = "agent-a"});
  // A source with an empty body adds no section to the target but is still counted and deleted.
  Make({.slug = "s3", .title = "Empty", .body = "", .owner_agent_id = "agent-a"});

  struct Case {
    std::string input, agent_class;
    std::string want;
  };
  // The rows follow the order of the checks: slugs and confirmation, then the target, then the
  // sources, and the confidence last. The archived source is tried as CEO, so ownership plays no
  // part in that answer.
  for (const Case& c : std::vector<Case>{
           {R"({"source_slugs":["s1"],"confirm":true})", "cto", "merge_knowledge: target_slug required"},
           {R"({"target_slug":"t","source_slugs":[" ",""],"confirm":true})", "cto",
            "merge_knowledge: source_slugs required"},
           {R"({"target_slug":"t","source_slugs":["s1"]})", "cto", "merge_knowledge: confirm=true required"},
           {R"({"target_slug":"nope","source_slugs":["s1"],"confirm":true})", "cto",
            "merge_knowledge: target page \"nope\" not found"},
           {R"({"target_slug":"deploy-guide","source_slugs":["s1"],"confirm":true})", "cto",
            "merge_knowledge: permission denied for target slug \"deploy-guide\""},
           {R"({"target_slug":"t","source_slugs":["s1"," t "],"confirm":true})", "cto",
            "merge_knowledge: source slug \"t\" is the target slug"},
           {R"({"target_slug":"t","source_slugs":["old-runbook"],"confirm":true})", "ceo",
            "merge_knowledge: source page \"old-runbook\" not found"},
           {R"({"target_slug":"t","source_slugs":["s1","deploy-guide"],"confirm":true})", "cto",
            "merge_knowledge: permission denied for source slug \"deploy-guide\""},
           {R"({"target_slug":"t","source_slugs":["s1"],"confirm":true,"confidence":0})", "cto",
            "merge_knowledge: confidence must be > 0 and <= 1"},
       }) {
    EXPECT_EQ(KnowledgeResultText(Call("merge_knowledge", c.input, "agent-a", c.agent_class)), "error: " + c.want)
        << c.input;
  }
  // Refusals write nothing.
  EXPECT_EQ(Read("t").body, " T ");
  // One refused request named s1 before a source the caller may not change, so an untouched s1
  // shows that all sources are checked before the first write.
  EXPECT_EQ(Read("s1").timeline, "- s1 line");
  EXPECT_FALSE(Read("s1").deleted_at.has_value());

  // The five entries come down to three sources: slugs are trimmed, the repeated s1 is dropped and
  // the blank one ignored.
  OrderedJson merged =
      KnowledgeJson(Call("merge_knowledge", R"({"target_slug":"t","source_slugs":[" s1 ","s1","","s2","s3"],)"
                                            R"("confirm":true,"tags":["Extra"]})"));
  EXPECT_EQ(JsonKeys(merged),
            (Strings{"deleted_sources", "merged_source_count", "tags", "target_slug", "title", "type", "updated_at"}));
  EXPECT_EQ(merged["deleted_sources"], OrderedJson::array({"s1", "s2", "s3"}));
  EXPECT_EQ(merged["merged_source_count"], 3);
  // The target's tags come first, then new ones from the sources, then those in the request, then
  // the fixed tag "merged". The second page's S repeats s and adds nothing.
  EXPECT_EQ(merged["tags"], OrderedJson::array({"t1", "s", "extra", "merged"}));
  EXPECT_EQ(merged["type"], "decision");
  const store::BrainPage target = Read("t");
  // The target's own body is trimmed, and each source that has a body follows under a heading with
  // its title and slug.
  EXPECT_EQ(target.body, "T\n\n## Merged from Source one (`s1`)\n\nB1\n\n## Merged from Source two (`s2`)\n\nB2");
  // The old line comes first, then the merge record, then the source's history under a heading.
  // That copy lacks the "merged into" line which s1 itself receives.
  EXPECT_EQ(target.timeline, "- t line\n- " + date +
                                 ": merged sources [s1, s2, s3] into this page by agent agent-a. Reason: No reason "
                                 "provided.\n### Timeline from Source one (`s1`)\n- s1 line");
  EXPECT_EQ(target.owner_agent_id, "agent-a");
  EXPECT_EQ(target.confidence, 0.4);  // absent: kept
  EXPECT_EQ(target.source, "merge_knowledge:agent-a");
  // The sources stay readable in the store, marked as deleted, and their last line tells where
  // their content went.
  for (const char* slug : {"s1", "s2", "s3"}) {
    const store::BrainPage source = Read(slug);
    EXPECT_TRUE(source.deleted_at.has_value()) << slug;
    EXPECT_TRUE(source.timeline.ends_with("- " + date + ": merged into `t` by agent agent-a.")) << source.timeline;
  }

  // The CEO merges any pages; a body given replaces the joined one.
  Make({.slug = "g2", .title = "Global two", .body = "G2"});
  // A private page of another agent and a global one go into a global target, which takes the CEO
  // class. The given body is trimmed and stored without the source sections.
  OrderedJson by_ceo = KnowledgeJson(Call("merge_knowledge",
                                          R"({"target_slug":"deploy-guide","source_slugs":["g2","b-secret"],)"
                                          R"("confirm":true,"body":" New body ","title":"Guide","confidence":0.8})",
                                          "ceo-1", "ceo"));
  EXPECT_EQ(by_ceo["title"], "Guide");
  EXPECT_EQ(Read("deploy-guide").body, "New body");
  EXPECT_EQ(Read("deploy-guide").confidence, 0.8);
  // Taking in a private source does not change the target's owner, so the page stays global.
  EXPECT_EQ(Read("deploy-guide").owner_agent_id, "");
}

// Both tools want a slug and an explicit confirmation, and both leave the page in the store with a
// dated line saying who acted and why.
TEST_F(KnowledgeToolsTest, DeleteAndArchive) {
  const std::string date = UtcDateToday();
  struct Case {
    std::string tool, input;
    std::string want;
  };
  // The slug, then the confirmation, then the action, all before any read.
  for (const Case& c : std::vector<Case>{
           {"delete_knowledge", R"({"confirm":true})", "delete_knowledge: slug required"},
           {"delete_knowledge", R"({"slug":"nope"})", "delete_knowledge: confirm=true required"},
           {"delete_knowledge", R"({"slug":"nope","confirm":true})", "delete_knowledge: page \"nope\" not found"},
           {"delete_knowledge", R"({"slug":"old-runbook","confirm":true})",
            "delete_knowledge: page \"old-runbook\" not found"},
           {"archive_knowledge", R"({"slug":" ","confirm":true})", "archive_knowledge: slug required"},
           {"archive_knowledge", R"({"slug":"nope","confirm":false})", "archive_knowledge: confirm=true required"},
           {"archive_knowledge", R"({"slug":"nope","confirm":true,"action":"remove"})",
            "archive_knowledge: action must be archive or restore"},
           {"archive_knowledge", R"({"slug":"gone","confirm":true})", "archive_knowledge: page \"gone\" not found"},
       }) {
    EXPECT_EQ(KnowledgeResultText(Call(c.tool, c.input, "ceo-1", "ceo")), "error: " + c.want)
        << c.tool << " " << c.input;
  }

  // The agent deletes its own page, which needs no CEO class. The reason is trimmed before it is
  // recorded.
  OrderedJson deleted =
      KnowledgeJson(Call("delete_knowledge", R"({"slug":"a-notes","confirm":true,"reason":" stale "})"));
  EXPECT_EQ(deleted.dump(),
            R"({"deleted":true,"owner_agent_id":"agent-a","slug":"a-notes","soft_deleted":true,"title":"A notes"})");
  store::BrainPage page = Read("a-notes");
  EXPECT_TRUE(page.deleted_at.has_value());
  EXPECT_EQ(page.timeline, "- " + date + ": soft-deleted by agent agent-a. Reason: stale");

  // Archive, then archive again (nothing written), restore (RESTORE is
  // restore), restore again (nothing written).
  OrderedJson archived =
      KnowledgeJson(Call("archive_knowledge", R"({"slug":"deploy-guide","confirm":true})", "ceo-1", "ceo"));
  EXPECT_EQ(JsonKeys(archived),
            (Strings{"archived", "archived_at", "owner_agent_id", "slug", "title", "type", "updated", "updated_at"}));
  EXPECT_EQ(archived["archived"], true);
  EXPECT_EQ(archived["updated"], true);
  // The archive time is printed in local time, as for a page read back from the store.
  EXPECT_TRUE(archived["archived_at"].get<std::string>().ends_with("+09:00"));
  const std::string archive_line = "- " + date + ": archived by agent ceo-1. Reason: No reason provided.";
  EXPECT_EQ(Read("deploy-guide").timeline, archive_line);
  OrderedJson again =
      KnowledgeJson(Call("archive_knowledge", R"({"slug":"deploy-guide","confirm":true})", "ceo-1", "ceo"));
  EXPECT_EQ(again["updated"], false);
  // Comparing the whole timeline shows that the repeated call added no second line.
  EXPECT_EQ(Read("deploy-guide").timeline, archive_line);

  OrderedJson restored = KnowledgeJson(
      Call("archive_knowledge", R"({"slug":"deploy-guide","confirm":true,"action":" RESTORE ","reason":"back"})",
           "ceo-1", "ceo"));
  // A live page has no archived_at, so the field disappears from the answer after a restore.
  EXPECT_EQ(JsonKeys(restored),
            (Strings{"archived", "owner_agent_id", "slug", "title", "type", "updated", "updated_at"}));
  EXPECT_EQ(restored["archived"], false);
  EXPECT_EQ(restored["updated"], true);
  const std::string restored_timeline =
      archive_line + "\n- " + date + ": restored from archive by agent ceo-1. Reason: back";
  EXPECT_EQ(Read("deploy-guide").timeline, restored_timeline);
  EXPECT_FALSE(Read("deploy-guide").archived_at.has_value());
  OrderedJson live = KnowledgeJson(
      Call("archive_knowledge", R"({"slug":"deploy-guide","confirm":true,"action":"restore"})", "ceo-1", "ceo"));
  EXPECT_EQ(live["updated"], false);
  EXPECT_EQ(Read("deploy-guide").timeline, restored_timeline);
}

// Makes every archive or delete mark fail in the database and then looks for the timeline line,
// which can be there only if it was written first.
TEST_F(KnowledgeToolsTest, TheTimelineLineComesBeforeTheStateChange) {
  // The store appends only to live pages, so the line goes first; a failing
  // state change leaves the line on a page that is still live.
  Make({.slug = "keep-a", .title = "Keep A", .body = "b", .owner_agent_id = "agent-a"});
  Make({.slug = "keep-d", .title = "Keep D", .body = "b", .owner_agent_id = "agent-a"});
  // The condition looks at the row as it would become. Appending a line leaves both columns at 0,
  // the stored form of "not set", and passes; setting either mark is rejected. Creating pages is
  // an insert and is not affected.
  FailOn("brain_pages", "BEFORE UPDATE", "NEW.archived_at <> 0 OR NEW.deleted_at <> 0");
  // Just the start is compared, because the database's own message follows it; rfind with position
  // 0 finds a match only at the very beginning.
  EXPECT_EQ(KnowledgeResultText(Call("archive_knowledge", R"({"slug":"keep-a","confirm":true})"))
                .rfind("error: archive_knowledge: archive: ", 0),
            0u);
  EXPECT_EQ(KnowledgeResultText(Call("delete_knowledge", R"({"slug":"keep-d","confirm":true})"))
                .rfind("error: delete_knowledge: ", 0),
            0u);
  for (const char* slug : {"keep-a", "keep-d"}) {
    const store::BrainPage page = Read(slug);
    EXPECT_FALSE(page.archived_at.has_value() || page.deleted_at.has_value()) << slug;
    // The unmarked page with its line shows that the first write stands although the second
    // failed.
    EXPECT_NE(page.timeline.find(" by agent agent-a. Reason: No reason provided."), std::string::npos) << slug;
  }
}

// Needs no fixture: the tool calls the function it was given, prints the record in its own key
// order, and puts its name before any error.
TEST(KnowledgeGraphTools, StatusAndRebuildCallTheirFunction) {
  const base::Context ctx;
  // Counts the calls so that the test can tell a fresh read from a remembered answer.
  int reads = 0;
  auto status = NewKnowledgeStatus([&reads](const base::Context&) -> base::Result<OrderedJson> {
    ++reads;
    OrderedJson v;
    v["pages"] = 3;
    v["graph_exists"] = true;
    v["ratio"] = 2.0;  // written as Go writes it: 2
    v["note"] = "<ok>";
    return v;
  });
  // The input is never read: any input, invalid JSON too, gives one answer.
  for (const char* input : {"", "{", "[1]", R"({"x":1})", "null"}) {
    EXPECT_EQ(KnowledgeResultText(status->Execute(ctx, input)),
              R"({"pages":3,"graph_exists":true,"ratio":2,"note":"\u003cok\u003e"})")
        << input;
  }
  // One read for each of the five inputs, so the status is not kept between calls.
  EXPECT_EQ(reads, 5);
  EXPECT_EQ(status->Capability(), runtime::CapRead);

  auto failing = NewKnowledgeStatus([](const base::Context&) -> base::Result<OrderedJson> {
    return base::Error::New("knowledge: workspace is not configured");
  });
  EXPECT_EQ(KnowledgeResultText(failing->Execute(ctx, "{}")),
            "error: knowledge_status: knowledge: workspace is not configured");
  // A missing function is reported when the tool runs, so it can be built and listed without one.
  EXPECT_EQ(KnowledgeResultText(NewKnowledgeStatus(nullptr)->Execute(ctx, "{}")),
            "error: knowledge_status: status reader is not configured");
  EXPECT_EQ(KnowledgeResultText(NewRebuildKnowledgeGraph(nullptr)->Execute(ctx, "{}")),
            "error: rebuild_knowledge_graph: rebuild function is not configured");
}

TEST(KnowledgeGraphTools, RebuildRunsTheGraphBuilderThroughItsFunction) {
  // A stand-in graph builder: prints its status and exits with the code it
  // is told; the rebuilder reads the status and adds the command line, as
  // the daemon's does, and reports a failed run as an error beside the
  // partial record.
  testsupport::TempDir dir;
  const std::string builder = dir.Join("velmar-weftmap");
  {
    // The file is closed before it is run: closing flushes the text, and Linux refuses to execute
    // a file that is still open for writing.
    FILE* f = std::fopen(builder.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // The status goes to standard output and the failure text to standard error, so each can be
    // followed separately. The exit code comes from the environment, which lets one script play
    // both outcomes.
    std::fputs("#!/bin/sh\necho '{\"pages\":2,\"dirty\":false}'\necho 'weftmap: failed' >&2\nexit \"$EXIT\"\n", f);
    std::fclose(f);
    // fopen creates the file without execute permission, so it has to be added before the script
    // can be started directly.
    ASSERT_EQ(::chmod(builder.c_str(), 0755), 0);
  }
  // The exit code is copied into the inner function because it is a parameter that ends with the
  // outer call. The path is captured by reference and lives until the test ends.
  const auto rebuilder = [&builder](std::string exit_code) {
    return [&builder, exit_code](const base::Context& ctx) -> base::Result<OrderedJson> {
      const std::vector<std::string> argv = {builder, "rebuild"};
      base::ProcessResult run = VELMAR_TRY(
          base::Run(ctx, {.argv = argv, .extra_env = {"EXIT=" + exit_code}}, {.timeout = std::chrono::seconds(30)}));
      // The output is parsed before the exit code is looked at, so a failed run still yields the
      // record it printed.
      OrderedJson record = VELMAR_TRY(base::ParseOrderedJson(run.stdout));
      record["command"] = builder + " rebuild";
      if (run.exit_code != 0) {
        // This result holds a record and an error together. The line break at the end of the error
        // output is trimmed so that the message stays on one line.
        return {std::move(record), base::Error::New(fmt::format("knowledge: rebuild: exit status {}: {}", run.exit_code,
                                                                base::TrimSpace(run.stderr)))};
      }
      return record;
    };
  };
  const base::Context ctx;
  auto ok = NewRebuildKnowledgeGraph(rebuilder("0"));
  EXPECT_EQ(ok->Capability(), runtime::CapWrite);
  // The input is not JSON and is ignored. Doubled braces are how fmt writes a literal brace, and
  // the added command comes last because keys keep the order in which they were inserted.
  EXPECT_EQ(KnowledgeResultText(ok->Execute(ctx, "ignored")),
            fmt::format(R"({{"pages":2,"dirty":false,"command":"{} rebuild"}})", builder));
  // The error is what the caller gets to see, with the exit status and the builder's own message
  // behind the tool's name.
  EXPECT_EQ(KnowledgeResultText(NewRebuildKnowledgeGraph(rebuilder("1"))->Execute(ctx, "{}")),
            "error: rebuild_knowledge_graph: knowledge: rebuild: exit status 1: weftmap: failed");
}

}  // namespace
}  // namespace velmar::tools
