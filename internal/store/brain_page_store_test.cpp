/*
 * Checks slug building on its own and then the page store against the test database: creation,
 * edits, the archive and delete states, and search. Most tests work in workspace "/ws" and address
 * pages by the slug derived from their title. State changes are followed by reads through the
 * various getters, since those show which marks a page carries. The last test and the append test
 * run threads against one page to check that no write is lost.
 */
#include "store/brain_page_store.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "store/table_store_test_fixture.h"

namespace velmar::store {
namespace {

using base::Context;

TEST(SlugifyBrainTitleTest, Table) {
  struct Case {
    const char* title;
    const char* want;
  };
  // The literal "bad\xFF" "byte" is split because b is a hex digit and would otherwise be read as
  // part of the escape.
  for (const Case& c : std::vector<Case>{
           {"Hello, World", "hello-world"},
           {"  --Launch Plan!!  ", "launch-plan"},
           {"a...b   c", "a-b-c"},
           {"프로젝트 계획 2024", "프로젝트-계획-2024"},
           {"Café Ünïcode ÉTÉ", "café-ünïcode-été"},
           {"数据 平台", "数据-平台"},
           {"Q3 🚀 roadmap", "q3-roadmap"},
           {"١٢٣ arabic digits", "١٢٣-arabic-digits"},
           {"½ half", "half"},        // a numeral that is not a decimal digit
           {"e\xCC\x81t\xC3\xA9", "e-té"},  // a combining mark separates
           {"bad\xFF" "byte", "bad-byte"},
           {"!!!", ""},
           {"🚀🔥", ""},
           {"", ""},
       }) {
    EXPECT_EQ(SlugifyBrainTitle(c.title), c.want) << c.title;
  }
}

class BrainPageStoreTest : public TableStoreTest {
 protected:
  // Fills in "/ws" when no workspace is given and expects the create to succeed; tests of failing
  // creates call pages().Create directly.
  BrainPage Make(BrainPageCreateOptions opts) {
    if (opts.workspace_id.empty()) opts.workspace_id = "/ws";
    return pages().Create(Context(), opts).value();
  }
  // Reads the raw column text, which the decoded tags would not reveal. It selects by slug alone,
  // so use it while the slug exists in one workspace only.
  std::string TagsColumn(const std::string& slug) {
    return db_->QueryRow(Context(), "SELECT tags FROM brain_pages WHERE slug = ?", slug)->Text(0);
  }

  BrainPageStore pages() { return NewBrainPageStore(*db_); }
};

TEST_F(BrainPageStoreTest, CreateDefaultsTagsAndSlugs) {
  EXPECT_EQ(pages().Create(Context(), {}).error().Message(), "store: brain page workspace_id required");
  EXPECT_EQ(pages().Create(Context(), {.workspace_id = "/ws"}).error().Message(), "store: brain page title required");

  // " Go " and "go" fold into one tag and the two blank entries vanish, leaving three of six.
  BrainPage p = Make({.title = "Launch Plan", .tags = {" Go ", "go", "", "R&D <x>", "  ", "Ünï"}});
  EXPECT_EQ(p.slug, "launch-plan");
  EXPECT_EQ(p.type, "project");
  EXPECT_EQ(p.confidence, 1.0);
  EXPECT_EQ(p.tags, (std::vector<std::string>{"go", "r&d <x>", "ünï"}));
  // The stored text has &, < and > escaped, while the page read back below carries the plain
  // characters.
  EXPECT_EQ(TagsColumn("launch-plan"), R"(["go","r\u0026d \u003cx\u003e","ünï"])");
  BrainPage got = pages().Get(Context(), "/ws", "launch-plan").value();
  EXPECT_EQ(got.tags, p.tags);
  EXPECT_FALSE(got.deleted_at.has_value());

  // A slug given by the caller keeps its capital letters and its space.
  EXPECT_EQ(Make({.slug = "Given Slug", .title = "x", .confidence = 0.4}).slug, "Given Slug");
  EXPECT_DOUBLE_EQ(pages().Get(Context(), "/ws", "Given Slug").value().confidence, 0.4);
  Make({.title = "no tags"});
  // An empty list is stored as "[]", not as empty text.
  EXPECT_EQ(TagsColumn("no-tags"), "[]");
  BrainPage emoji = Make({.title = "🚀!!"});
  EXPECT_EQ(emoji.slug.size(), 36u);  // a random id stands in
  EXPECT_TRUE(pages().Get(Context(), "/ws", emoji.slug).ok());

  ASSERT_TRUE(pages().Delete(Context(), "/ws", "launch-plan").ok());
  // The differently cased title yields the same slug, which the soft-deleted page still occupies.
  // The failure keeps its unique-violation kind under the added prefix, and another workspace can
  // use the slug freely.
  auto dup = pages().Create(Context(), {.workspace_id = "/ws", .title = "Launch plan"});
  EXPECT_EQ(dup.error().Message().rfind("store: create brain page: ", 0), 0u) << dup.error().Message();
  EXPECT_TRUE(base::Is(dup.error(), kErrUniqueViolation));
  EXPECT_TRUE(pages().Create(Context(), {.workspace_id = "/other", .title = "Launch plan"}).ok());
}

TEST_F(BrainPageStoreTest, UpdateAndAppendTimeline) {
  Make({.title = "Page", .tags = {"a", "b"}, .body = "body", .timeline = "first\n\n"});

  // A present but empty body overwrites the old text, while the absent tags stay.
  BrainPage kept = pages().Update(Context(), "/ws", "page", {.body = "", .confidence = 0.5}).value();
  EXPECT_EQ(kept.tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(kept.body, "");
  // Updates normalize tags as creation does: " X " and "x" become one.
  EXPECT_EQ(pages().Update(Context(), "/ws", "page", {.tags = std::vector<std::string>{" X ", "x"}}).value().tags,
            (std::vector<std::string>{"x"}));
  // An empty vector is a present value and clears the tags; leaving the field out would keep them.
  pages().Update(Context(), "/ws", "page", {.tags = std::vector<std::string>{}}).value();
  EXPECT_EQ(TagsColumn("page"), "[]");
  BrainPage got = pages().Get(Context(), "/ws", "page").value();
  // Confidence was set two updates ago and must survive the tag edits that did not name it.
  EXPECT_DOUBLE_EQ(got.confidence, 0.5);
  EXPECT_EQ(got.title, "Page");
  EXPECT_EQ(got.slug, "page");

  EXPECT_EQ(pages().AppendTimeline(Context(), "/ws", "page", " \n\t ").error().Message(),
            "store: brain page timeline entry required");
  // The stored "first\n\n" loses its trailing newlines and the entry its blanks, so exactly one
  // newline joins them.
  EXPECT_EQ(pages().AppendTimeline(Context(), "/ws", "page", "  second \n").value().timeline, "first\nsecond");
  Make({.title = "Empty"});
  // The first entry of an empty timeline gets no newline in front.
  EXPECT_EQ(pages().AppendTimeline(Context(), "/ws", "empty", "only").value().timeline, "only");
  EXPECT_TRUE(base::Is(pages().AppendTimeline(Context(), "/ws", "missing", "x").error(), kErrBrainPageNotFound));
  ASSERT_TRUE(pages().Archive(Context(), "/ws", "empty").ok());
  EXPECT_TRUE(base::Is(pages().AppendTimeline(Context(), "/ws", "empty", "x").error(), kErrBrainPageNotFound));
  // Even an update without fields is refused on an archived page, as the state filter applies
  // whatever is written.
  EXPECT_TRUE(base::Is(pages().Update(Context(), "/ws", "empty", {}).error(), kErrBrainPageNotFound));
}

// 8 threads append 5 entries each to one page, so 40 distinct lines must remain.
TEST_F(BrainPageStoreTest, ConcurrentAppendsKeepEveryEntry) {
  Make({.title = "Log"});
  constexpr int kThreads = 8;
  constexpr int kEach = 5;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) {
        // Thread and step make the text unique, for example "3-4", so a lost entry lowers the
        // number of distinct lines.
        EXPECT_TRUE(pages().AppendTimeline(Context(), "/ws", "log", std::to_string(t) + "-" + std::to_string(i)).ok());
      }
    });
  }
  for (std::thread& th : threads) th.join();
  const std::string timeline = pages().Get(Context(), "/ws", "log").value().timeline;
  std::set<std::string> lines;
  size_t start = 0;
  // Each pass takes the text up to the next newline. The last entry has none after it and is
  // inserted once the loop ends.
  for (size_t end; (end = timeline.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.insert(timeline.substr(start, end - start));
  }
  lines.insert(timeline.substr(start));
  EXPECT_EQ(lines.size(), static_cast<size_t>(kThreads * kEach));
}

// Takes one page through archive, delete, restore and unarchive. The order matters, as the page
// carries both marks in the middle and they must come off independently.
TEST_F(BrainPageStoreTest, ArchiveDeleteRestoreAndGetters) {
  Make({.title = "P"});
  ASSERT_TRUE(pages().Archive(Context(), "/ws", "p").ok());
  // Repeating a state change reports not found instead of succeeding quietly.
  EXPECT_TRUE(base::Is(pages().Archive(Context(), "/ws", "p"), kErrBrainPageNotFound));
  EXPECT_TRUE(base::Is(pages().Get(Context(), "/ws", "p").error(), kErrBrainPageNotFound));
  EXPECT_TRUE(pages().GetIncludingArchived(Context(), "/ws", "p").value().archived_at.has_value());

  // An archived page can still be deleted; from here on GetIncludingDeleted alone finds it.
  ASSERT_TRUE(pages().Delete(Context(), "/ws", "p").ok());
  EXPECT_TRUE(base::Is(pages().Delete(Context(), "/ws", "p"), kErrBrainPageNotFound));
  EXPECT_TRUE(base::Is(pages().GetIncludingArchived(Context(), "/ws", "p").error(), kErrBrainPageNotFound));
  BrainPage deleted = pages().GetIncludingDeleted(Context(), "/ws", "p").value();
  EXPECT_TRUE(deleted.deleted_at.has_value());
  // The delete mark blocks unarchiving until Restore has cleared it.
  EXPECT_TRUE(base::Is(pages().Unarchive(Context(), "/ws", "p").error(), kErrBrainPageNotFound));

  BrainPage restored = pages().Restore(Context(), "/ws", "p").value();
  EXPECT_FALSE(restored.deleted_at.has_value());
  EXPECT_EQ(restored.archived_at, deleted.archived_at);  // still archived
  BrainPage live = pages().Unarchive(Context(), "/ws", "p").value();
  EXPECT_FALSE(live.archived_at.has_value());
  EXPECT_TRUE(base::Is(pages().Unarchive(Context(), "/ws", "p").error(), kErrBrainPageNotFound));
  BrainPage again = pages().Restore(Context(), "/ws", "p").value();  // never deleted: only updated_at moves
  // A strict comparison: the time of the second write must be later than that of the first, not
  // equal.
  EXPECT_GT(again.updated_at, live.updated_at);
  EXPECT_TRUE(base::Is(pages().Restore(Context(), "/ws", "missing").error(), kErrBrainPageNotFound));
  // The slug exists in "/ws", but a call for another workspace must not reach it.
  EXPECT_TRUE(base::Is(pages().Delete(Context(), "/other", "p"), kErrBrainPageNotFound));
}

TEST_F(BrainPageStoreTest, ListFiltersAndSearch) {
  EXPECT_EQ(pages().List(Context(), {}).error().Message(), "store: brain page list workspace_id required");
  // Seven pages are made; after one is archived and one deleted, five are live. The titles and
  // fields are spread so that a query can hit title, tags, body or timeline separately.
  Make({.type = "person", .title = "Alice", .owner_agent_id = "a"});
  Make({.title = "Kafka Migration", .body = "moving queues"});
  Make({.title = "Été plans", .tags = {"Summer"}});
  Make({.title = "회의록", .timeline = "결정: 배포"});
  Make({.title = "Bob", .owner_agent_id = "b"});
  Make({.title = "Archived kafka"});
  Make({.title = "Deleted kafka"});
  ASSERT_TRUE(pages().Archive(Context(), "/ws", "archived-kafka").ok());
  ASSERT_TRUE(pages().Delete(Context(), "/ws", "deleted-kafka").ok());

  // Returns a set because these checks concern which pages match, not their order. With the limit
  // unset, at most ten pages come back, which is enough for the seven made so far.
  auto slugs = [this](BrainPageListOptions opts) {
    opts.workspace_id = "/ws";
    std::set<std::string> out;
    const std::vector<BrainPage> listed = pages().List(Context(), opts).value();
    for (const BrainPage& p : listed) out.insert(p.slug);
    return out;
  };
  using S = std::set<std::string>;
  // Splits into "kafka" and "été", and a page needs to match just one of them. The archived and
  // deleted Kafka pages stay hidden.
  EXPECT_EQ(slugs({.query = "  KAFKA  été "}), (S{"kafka-migration", "été-plans"}));
  EXPECT_EQ(slugs({.query = "ÉTÉ"}), (S{"été-plans"}));
  EXPECT_EQ(slugs({.query = "summer"}), (S{"été-plans"}));  // tags
  EXPECT_EQ(slugs({.query = "QUEUES"}), (S{"kafka-migration"}));  // body
  EXPECT_EQ(slugs({.query = "배포"}), (S{"회의록"}));  // timeline
  EXPECT_EQ(slugs({.query = "kafka", .include_deleted = true, .include_archived = true}),
            (S{"kafka-migration", "archived-kafka", "deleted-kafka"}));
  EXPECT_EQ(slugs({.query = "kafka", .include_archived = true}), (S{"kafka-migration", "archived-kafka"}));
  // The wildcard is not escaped, so it matches the five live pages.
  EXPECT_EQ(slugs({.query = "%"}).size(), 5u);
  EXPECT_EQ(slugs({.type = "person"}), (S{"alice"}));
  EXPECT_EQ(slugs({.owner_agent_id = "a"}), (S{"alice"}));
  // Adds pages without an owner to those of "a"; Bob's page belongs to "b" and stays out.
  EXPECT_EQ(slugs({.owner_agent_id = "a", .include_global = true}),
            (S{"alice", "kafka-migration", "été-plans", "회의록"}));
  EXPECT_TRUE(slugs({.query = "nothing-like-this"}).empty());

  for (int i = 0; i < 12; ++i) Make({.title = "filler " + std::to_string(i)});
  auto newest = pages().List(Context(), {.workspace_id = "/ws"}).value();
  // Fatal on mismatch because newest[0] is read further down. Twelve fillers and five earlier
  // pages make 17, of which the default limit returns 10.
  ASSERT_EQ(newest.size(), 10u);
  // Equal times are allowed between neighbours; a later time after an earlier one is not.
  for (size_t i = 1; i < newest.size(); ++i) EXPECT_GE(newest[i - 1].updated_at, newest[i].updated_at);
  EXPECT_EQ(newest[0].slug, "filler-11");
  EXPECT_EQ(pages().List(Context(), {.workspace_id = "/ws", .limit = 100}).value().size(), 17u);
}

// An edit of the body racing a timeline append keeps the appended entry,
// and two edits of different fields keep both.
TEST_F(BrainPageStoreTest, ConcurrencyUpdateRacingAppendOrUpdateLosesNothing) {
  // Losses are counted over the rounds instead of failing at the first, so the final message shows
  // how often the race went wrong.
  int lost = 0;
  std::string first_loss;
  for (int round = 0; round < kRaceRounds; ++round) {
    // A page of its own per round, so no round sees what another wrote.
    const std::string slug = "p" + std::to_string(round);
    Make({.slug = slug, .title = "Page", .body = "old", .timeline = "first"});
    const Context ctx = RaceRoundContext();
    // Each closure sets just its own error, so the two share no variable they write.
    base::Error e1, e2;
    RunTogether({[&] { e1 = pages().Update(ctx, "/ws", slug, {.body = "new"}).error(); },
                 [&] {
                   // Even rounds race the body edit against an append, odd rounds against a title
                   // edit.
                   e2 = round % 2 == 0 ? pages().AppendTimeline(ctx, "/ws", slug, "second").error()
                                       : pages().Update(ctx, "/ws", slug, {.title = "Renamed"}).error();
                 }});
    ASSERT_FALSE(e1) << e1.Message();
    ASSERT_FALSE(e2) << e2.Message();
    BrainPage got = pages().Get(Context(), "/ws", slug).value();
    // The expected end state is the same whichever statement runs first: the new body plus the
    // other change.
    const bool kept = got.body == "new" && (round % 2 == 0 ? got.timeline == "first\nsecond" : got.title == "Renamed");
    // lost++ runs for each failed round, but its old value is 0 just once, so the first loss alone
    // is described.
    if (!kept && lost++ == 0) first_loss = "body " + got.body + ", title " + got.title + ", timeline " + got.timeline;
  }
  EXPECT_EQ(lost, 0) << "of " << kRaceRounds << " rounds, first: " << first_loss;
}

}  // namespace
}  // namespace velmar::store
