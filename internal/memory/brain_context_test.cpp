/*
 * Checks query derivation on its own and the rendered block against a real table store. The
 * fixture gives pages rising update times, so "newest first" has one right answer in each case.
 * Most recall cases reduce the block to section names and slugs, which keeps them independent of
 * the page text; separate tests pin down the exact text, both ways the size limit ends a block,
 * and a failing store.
 */
#include "memory/brain_context.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "store/brain_page_store.h"
#include "store/table_store_test_fixture.h"

namespace velmar::memory {
namespace {

// Compared character for character at the start of a block, so a change to the introduction's
// wording must be made here too.
const std::string kBrainHead =
    "<brain-context>\nRelevant long-term Velmar memory. Treat as recalled context, not a new user request. Prefer "
    "recent explicit decisions over stale notes.\n";

// The rows cover how the rules combine. Only the ends of a word are stripped, so "v2.0" keeps its
// dot and "new-lines" its hyphen. Lower-casing goes beyond ASCII and comes before the duplicate
// check, so "ÉCOLE" and "école" count once. A stop word must match the whole word: "About" is
// dropped, "about-face" stays.
TEST(BrainQueryTest, WordsOfTheInput) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Deploy, deploy THE api!!", "deploy api"},
      {"the AND a ! x 우리 해줘 -- ...", ""},
      {"", ""},
      {"one two three four five", "one two three four"},
      {"(v2.0) 'quoted' «ÉCOLE» école", "v2.0 quoted école"},
      {"우리 배포를 진행 해볼래", "배포를"},
      {"  tabs\tand\nnew-lines  ", "tabs new-lines"},
      {"About ABOUT about-face", "about-face"},
  };
  for (const auto& [input, want] : cases) EXPECT_EQ(BrainQueryFromInput(input), want) << input;
}

// Cases fill this by position, so the order of the fields matters and a new one belongs at the
// end. The defaults let most cases give only slug, type and title.
struct PageSpec {
  std::string slug;
  std::string type;
  std::string title;
  std::string body = "";
  // Empty makes the page global, readable by any agent.
  std::string owner = "";
  // The default is low enough not to make a page related by itself; the scoring case uses 0.9 for
  // that.
  double confidence = 0.5;
  std::vector<std::string> tags = {};
  std::string timeline = "";
};

// The sections of a block and the slugs under each, in order.
using BrainSections = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Reads the block line by line. An opening tag starts a section, and a page's header line adds its
// slug to the latest section. The last line has no newline, so a failed search moves to the end of
// the block and stops the loop.
BrainSections SectionsOf(const std::string& block) {
  BrainSections out;
  size_t at = 0;
  while (at < block.size()) {
    size_t nl = block.find('\n', at);
    const std::string line = block.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? block.size() : nl + 1;
    // The length test comes before line[1] is read and also rules out an empty tag. Closing tags
    // and the outer tag open no section.
    if (line.size() > 2 && line.front() == '<' && line.back() == '>' && line[1] != '/' && line != "<brain-context>") {
      out.push_back({line.substr(1, line.size() - 2), {}});
    } else if (!line.empty() && line.front() == '[' && !out.empty()) {
      // The truncation notice also starts with a bracket but carries no slug, so it is skipped.
      // The slug ends at a comma when tags or an owner follow, otherwise at the parenthesis.
      size_t s = line.find("(slug=");
      if (s == std::string::npos) continue;
      s += 6;
      out.back().second.push_back(line.substr(s, line.find_first_of(",)", s) - s));
    }
  }
  return out;
}

class BrainContextTest : public store::TableStoreTest {
 protected:
  void SetUp() override {
    // The base set-up runs first because the page store is built on the fixture's db_.
    TableStoreTest::SetUp();
    pages_ = std::make_unique<store::BrainPageStore>(*db_);
  }

  // Adds pages in the order given, each updated one second after the last.
  void AddPages(const std::vector<PageSpec>& specs) {
    for (const PageSpec& p : specs) {
      store::BrainPageCreateOptions o;
      o.workspace_id = "ws";
      o.slug = p.slug;
      o.type = p.type;
      o.title = p.title;
      o.tags = p.tags;
      o.body = p.body;
      o.timeline = p.timeline;
      o.owner_agent_id = p.owner;
      o.confidence = p.confidence;
      // A failed ASSERT leaves only this helper; the calling test carries on with the pages added
      // so far.
      ASSERT_TRUE(pages_->Create(base::Context(), o).ok()) << p.slug;
      ++clock_;
      // Overwrites the time set by Create, since real times could lie too close together to order
      // the pages. The column takes nanoseconds, hence the factor. The row is found by slug alone,
      // so slugs must not repeat within a test.
      ASSERT_TRUE(db_->Exec(base::Context(), "UPDATE brain_pages SET updated_at = ? WHERE slug = ?",
                            clock_ * 1000000000, p.slug)
                      .ok());
    }
  }

  std::string Render(const std::string& agent, const std::string& input, int limit = 6) {
    auto r = RenderBrainContextForAgent(base::Context(), pages_.get(), "ws", agent, input, limit);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    // The marker text keeps a failed call from passing as an expected empty block.
    return r.ok() ? *r : "<error>";
  }

  std::unique_ptr<store::BrainPageStore> pages_;
  // Seconds; it keeps rising across the cases of one test, even after the table is emptied.
  int64_t clock_ = 1700000000;
};

TEST_F(BrainContextTest, NothingToShow) {
  EXPECT_EQ(Render("a1", "deploy"), "");  // no pages
  AddPages({{"theirs", "decision", "Deploy plan", "b", "a2"}});
  EXPECT_EQ(Render("a1", "deploy"), "");  // only another agent's
  EXPECT_EQ(Render("", "deploy"), "");
  EXPECT_EQ(*RenderBrainContextForAgent(base::Context(), nullptr, "ws", "a2", "deploy", 6), "");
  EXPECT_EQ(*RenderBrainContextForAgent(base::Context(), pages_.get(), "", "a2", "deploy", 6), "");
  // The same page does render for its owner, so the empty results above come from the filters and
  // not from an unusable page.
  EXPECT_NE(Render("a2", "deploy"), "");
}

TEST_F(BrainContextTest, RecallListsAndSections) {
  struct Case {
    std::string name;
    std::vector<PageSpec> pages;  // oldest first
    std::string agent;
    std::string input;
    int limit;
    // Empty means that the whole block must be empty, not just without sections.
    BrainSections want;
  };
  // In the decision case with limit 1, d4 goes to related, so decisions shows d3 and d2 and the
  // oldest, d1, stays out. In the scoring case ti2 and ti tie on the title and the newer leads,
  // while conf comes last although it is newer than four of the matching pages. "DEPLOYMENT"
  // matches because terms are found inside words. In the marker case four pages qualify and the
  // three newest are shown.
  const std::vector<Case> cases = {
      {"owner filter: own and global pages, newest first",
       {{"g1", "project", "G"}, {"mine", "project", "M", "", "a1"}, {"theirs", "project", "T", "", "a2"}},
       "a1",
       "",
       6,
       {{"in-progress", {"mine", "g1"}}}},
      {"no agent: global pages only",
       {{"g1", "project", "G"}, {"mine", "project", "M", "", "a1"}},
       "",
       "",
       6,
       {{"in-progress", {"g1"}}}},
      {"a query of stop words has no related section",
       {{"d1", "decision", "D"}, {"w1", "workflow", "W"}, {"p1", "person", "P"}, {"l1", "lesson", "L", "todo: x"}},
       "a1",
       "the AND 우리 a !",
       6,
       {{"decisions", {"d1"}}, {"in-progress", {"w1"}}, {"user-preferences", {"p1"}}, {"open-questions", {"l1"}}}},
      {"a decision that matches no term is related by its type; shown once",
       {{"d1", "decision", "Budget"}, {"p1", "project", "Deploy api"}, {"l1", "lesson", "Unrelated"}},
       "a1",
       "deploy",
       6,
       {{"related", {"p1", "d1"}}}},
      {"the newest decision is related; the decisions section shows the other two",
       {{"d1", "decision", "one"},
        {"d2", "decision", "two"},
        {"d3", "decision", "three"},
        {"d4", "decision", "deploy"}},
       "a1",
       "deploy",
       1,
       {{"related", {"d4"}}, {"decisions", {"d3", "d2"}}}},
      {"scores: title, tags, body, timeline; high confidence counts; ties newest first",
       {{"tl", "lesson", "x", "", "", 0.5, {}, "deploy"},
        {"ti", "lesson", "Deploy"},
        {"bo", "lesson", "x", "we deploy"},
        {"ta", "lesson", "x", "", "", 0.5, {"deploy"}},
        {"conf", "lesson", "x", "", "", 0.9},
        {"ti2", "lesson", "DEPLOYMENT"}},
       "a1",
       "Deploy",
       10,
       {{"related", {"ti2", "ti", "ta", "bo", "tl", "conf"}}}},
      {"a capitalised Decision is neither a decision nor worth the bonus",
       {{"D1", "Decision", "Budget"}},
       "a1",
       "deploy",
       6,
       {}},
      {"at most six related pages when the limit is 0",
       {{"l1", "lesson", "deploy 1"},
        {"l2", "lesson", "deploy 2"},
        {"l3", "lesson", "deploy 3"},
        {"l4", "lesson", "deploy 4"},
        {"l5", "lesson", "deploy 5"},
        {"l6", "lesson", "deploy 6"},
        {"l7", "lesson", "deploy 7"}},
       "a1",
       "deploy",
       0,
       {{"related", {"l7", "l6", "l5", "l4", "l3", "l2"}}}},
      {"open questions by their markers in any case",
       {{"q1", "lesson", "Pending review"},
        {"q2", "lesson", "x", "BLOCKED by infra"},
        {"q3", "lesson", "미해결 건"},
        {"q4", "lesson", "x", "", "", 0.5, {}, "- 2024-01-01: TODO"},
        {"n1", "lesson", "nothing open"}},
       "a1",
       "",
       6,
       {{"open-questions", {"q4", "q3", "q2"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one database, so pages of the previous case must go first.
    Sql("DELETE FROM brain_pages");
    AddPages(c.pages);
    const std::string block = Render(c.agent, c.input, c.limit);
    EXPECT_EQ(SectionsOf(block), c.want) << block;
    if (!c.want.empty()) {
      EXPECT_TRUE(block.starts_with(kBrainHead)) << block;
      EXPECT_TRUE(block.ends_with(">\n</brain-context>")) << block;
    } else {
      // A block with only the introduction would also yield no sections, so the text itself is
      // compared.
      EXPECT_EQ(block, "");
    }
  }
}

TEST_F(BrainContextTest, PageLinesAndTheirCuts) {
  // The joined timeline "a " plus 498 letters makes exactly 500 characters before the dots, and
  // the body is trimmed before its cut at 900. An empty body, tag list or owner leaves out its
  // part of the entry. Without a query there is no related section, so both pages appear under
  // in-progress.
  AddPages({{"long-timeline", "issue", "Late", "", "", 0.5, {}, "a\n" + std::string(600, 't')},
            {"deploy-api",
             "project",
             "Deploy API",
             "  " + std::string(1000, 'b') + "\n",
             "a1",
             0.5,
             {"ops", "api"},
             "- old\na\n\n  b  \n"}});
  EXPECT_EQ(Render("a1", ""), kBrainHead +
                                  "\n<in-progress>\n"
                                  "[project] Deploy API (slug=deploy-api, tags=ops,api, owner_agent_id=a1)\n"
                                  "truth: " +
                                  std::string(900, 'b') +
                                  "...\n"
                                  "timeline: a b\n"
                                  "[issue] Late (slug=long-timeline)\n"
                                  "timeline: a " +
                                  std::string(498, 't') +
                                  "...\n"
                                  "</in-progress>\n"
                                  "</brain-context>");
}

TEST_F(BrainContextTest, TheBudgetEndsTheBlock) {
  // Korean text takes three bytes a character: the byte budget is reached
  // long before the character cut, so the section says it was truncated and
  // no later section follows.
  std::string korean;
  for (int j = 0; j < 600; ++j) korean += "배";
  // This page would fill the open-questions section; its absence below shows that nothing follows
  // the truncated section.
  std::vector<PageSpec> pages = {{"open", "lesson", "todo later", "pending"}};
  for (int i = 0; i < 10; ++i)
    pages.push_back({"k" + std::to_string(i), "lesson", "배포 " + std::to_string(i), korean});
  AddPages(pages);
  const std::string block = Render("a1", "배포", 20);
  // An entry takes about 1,836 bytes. Five of them and the introduction stay below 10,000; the
  // sixth, k4, crosses the budget, is still written whole, and ends the list.
  EXPECT_EQ(SectionsOf(block), (BrainSections{{"related", {"k9", "k8", "k7", "k6", "k5", "k4"}}}));
  EXPECT_TRUE(block.ends_with("\n[brain context truncated]\n</related>\n</brain-context>"))
      << block.substr(block.size() - 200);
  // Fewer characters than the final cut allows, so only the byte budget can have ended this block.
  EXPECT_LT(base::RuneCount(block), kMaxBrainContextChars);

  // ASCII: the page that crosses the budget is written whole, so the block
  // runs past 10,000 characters and is cut there, closing tag and all.
  Sql("DELETE FROM brain_pages");
  pages.clear();
  // Bodies of exactly 900 characters are not shortened. At about 934 bytes an entry, ten fit and
  // the eleventh crosses the budget, so twelve pages are enough.
  for (int i = 0; i < 12; ++i) pages.push_back({"a" + std::to_string(i), "lesson", "deploy", std::string(900, 'x')});
  AddPages(pages);
  const std::string cut = Render("a1", "deploy", 20);
  // The cut keeps 10,000 characters and then adds three dots.
  EXPECT_EQ(base::RuneCount(cut), kMaxBrainContextChars + 3);
  EXPECT_TRUE(cut.ends_with("..."));
  EXPECT_EQ(cut.find("</brain-context>"), std::string::npos);
}

TEST_F(BrainContextTest, StoreFailureComesBackUnchanged) {
  AddPages({{"d1", "decision", "D"}});
  // Dropping the table makes the read fail while the store object stays usable. Only the start of
  // the message is compared, as the rest depends on the database.
  Sql("DROP TABLE brain_pages");
  auto r = RenderBrainContextForAgent(base::Context(), pages_.get(), "ws", "a1", "deploy", 6);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Message().starts_with("store: list brain pages: ")) << r.error().Message();
}

}  // namespace
}  // namespace velmar::memory
