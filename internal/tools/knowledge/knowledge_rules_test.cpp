/*
 * Pins the shared knowledge rules with hand-worked tables, then holds the pair inspection to a
 * plain reference on random pages. RulePage builds the pages the tests feed in.
 * PlainPairSuggestions scores with the same shared functions that the tables check, so the random
 * comparison shows that both ways agree on pairs, order and tags, while the tables fix the numbers
 * themselves. The tests share no state and need no order.
 */
#include "tools/knowledge/knowledge_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include <fmt/format.h>

#include "tools/knowledge/knowledge_inspect.h"
#include "tools/knowledge/knowledge_tool_parts.h"

namespace velmar::tools {
namespace {

using Strings = std::vector<std::string>;

// An empty owner makes a global page. Fields not set here keep their defaults, so a test that
// needs a timeline sets it afterwards.
store::BrainPage RulePage(std::string slug, std::string type, std::string title, Strings tags, std::string body,
                          std::string owner = "") {
  store::BrainPage p;
  p.slug = std::move(slug);
  p.type = std::move(type);
  p.title = std::move(title);
  p.tags = std::move(tags);
  p.body = std::move(body);
  p.owner_agent_id = std::move(owner);
  p.confidence = 1;
  return p;
}

TEST(KnowledgeRules, WhoMayModifyAPage) {
  const store::BrainPage global = RulePage("g", "project", "G", {}, "");
  const store::BrainPage own = RulePage("o", "project", "O", {}, "", "cto-1");
  const store::BrainPage other = RulePage("x", "project", "X", {}, "", "cmo-1");
  struct Case {
    const char* agent_class;
    bool global, own, other;
  };
  // The caller is cto-1 throughout, so only the class changes from row to row. "ceo-like" shows
  // that the whole class is compared, not just its start.
  for (const Case& c : {Case{" CEO ", true, true, true}, Case{"ceo", true, true, true}, Case{"cto", false, true, false},
                        Case{"velmar_master", false, true, false}, Case{"", false, true, false},
                        Case{"ceo-like", false, true, false}}) {
    SCOPED_TRACE(c.agent_class);
    EXPECT_EQ(CanModifyKnowledge("cto-1", c.agent_class, global), c.global);
    EXPECT_EQ(CanModifyKnowledge("cto-1", c.agent_class, own), c.own);
    EXPECT_EQ(CanModifyKnowledge("cto-1", c.agent_class, other), c.other);
  }
  // Seeing is another rule: global and own pages, never another agent's.
  EXPECT_TRUE(CanSeeKnowledge("cto-1", global));
  EXPECT_TRUE(CanSeeKnowledge("cto-1", own));
  EXPECT_FALSE(CanSeeKnowledge("cto-1", other));
  EXPECT_FALSE(CanSeeKnowledge("", other));
}

TEST(KnowledgeRules, TextCutsTagsAndTerms) {
  const std::string korean = "가나다라마";  // five characters, fifteen bytes
  struct Cut {
    std::string text;
    int max;
    std::string want;
  };
  // At max 4 the first four syllables, twelve bytes, stay whole, and the marker comes on top of
  // the limit.
  for (const Cut& c : std::vector<Cut>{
           {korean, 5, korean},
           {korean, 4, "가나다라...[truncated]"},
           {"  " + korean + "\n", 5, korean},  // trimmed before counting
           {korean, 0, ""},
           {korean, -1, ""},
           {"abc", 3, "abc"},
           {"abcd", 3, "abc...[truncated]"},
       }) {
    EXPECT_EQ(TruncateToolText(c.text, c.max), c.want) << c.text << " / " << c.max;
  }

  EXPECT_EQ(NormalizeKnowledgeTags({" Web ", "web", "", "API"}), (Strings{"web", "api"}));
  EXPECT_EQ(NormalizeKnowledgeTags({}), Strings{});

  // "a" is too short, 中文 lies outside the kept ranges, and "_x_" is down to one character once
  // trimmed, so length is checked after trimming.
  EXPECT_EQ(KnowledgeTerms("Use API-Spec 설계 (draft) a 中文 _x_"), (Strings{"use", "api-spec", "설계", "draft"}));
  EXPECT_EQ(KnowledgeTerms("Café--ok ok __go__ 설 설계"), (Strings{"caf", "ok", "go", "설계"}));
  EXPECT_EQ(NormalizeKnowledgeTitle("Release Plan: Q3!"), "release plan q3");
  EXPECT_EQ(NormalizeKnowledgeTitle("A"), NormalizeKnowledgeTitle("中文"));  // both ""

  EXPECT_EQ(TitleTokenOverlap("deploy the api", "API deploy api docs"), 2);
  // Bodies are cut to 1000 characters first; the marker's word then counts.
  const std::string long_a = std::string(1000, 'x') + " tail";
  const std::string long_b = std::string(1000, 'y') + " tail";
  EXPECT_EQ(BodyTokenOverlap(long_a, long_b), 1);  // "truncated", not "tail"
  EXPECT_EQ(BodyTokenOverlap("tail one", "tail two"), 1);

  // Removal comes first: a, b, c loses b and c, then c, d and b are appended. Adding first would
  // leave only a and d.
  EXPECT_EQ(detail::ApplyKnowledgeTagDelta({"A", "b", "c"}, {" C ", "d", "b"}, {"B", "c"}),
            (Strings{"a", "c", "d", "b"}));
}

TEST(KnowledgeRules, SimilarityAndConflictScores) {
  // Three parts run into their own caps: three tags give 36, cut to 30; four title terms 32, cut
  // to 25; six body terms 24, cut to 20.
  const store::BrainPage full =
      RulePage("a", "decision", "alpha beta gamma delta", {"x", "y", "z"}, "one two three four five six");
  store::BrainPage twin = full;
  twin.slug = "b";
  EXPECT_EQ(KnowledgeSimilarityScore(full, twin), 100);  // 45 + 30 + 25 + 20 + 10 = 130, capped
  EXPECT_EQ(ConflictMarkerScore(full, twin), 50);

  struct Case {
    const char* name;
    store::BrainPage a, b;
    int similarity, conflict;
  };
  // Half of an odd similarity is rounded down, so 55 gives 27. Titles t1 and t2 and types x and y
  // differ and add nothing, which leaves those rows to the bodies. In the last row the common word
  // "use" gives 4, and nine opposing pairs make 2 + 225, capped at 100.
  const std::vector<Case> cases = {
      // 45 (both titles without terms) + 10 (type).
      {"termless titles", RulePage("a", "lesson", "A", {}, ""), RulePage("b", "lesson", "中文", {}, ""), 55, 27},
      {"one tag, one title term", RulePage("a", "project", "cache plan", {"DB"}, ""),
       RulePage("b", "issue", "cache bug", {"db", "x"}, ""), 20, 10},
      // "사용" is found inside "미사용": pair 4 either way round.
      {"사용 / 미사용", RulePage("a", "x", "t1", {}, "미사용"), RulePage("b", "y", "t2", {}, "사용"), 0, 25},
      {"미사용 twice", RulePage("a", "x", "t1", {}, "미사용"), RulePage("b", "y", "t2", {}, "미사용"), 4, 2 + 25},
      // "use" is inside "user" and "do not use": pair 5; "current" pairs with old and deprecated.
      {"use / user", RulePage("a", "x", "t1", {}, "the user"), RulePage("b", "y", "t2", {}, "do not use it"), 0, 25},
      {"old deprecated / current", RulePage("a", "x", "t1", {}, "old and deprecated"),
       RulePage("b", "y", "t2", {}, "Current"), 0, 50},
      {"every pair, capped", RulePage("a", "x", "t1", {}, "외부 external local 사용 use 현재 new old deprecated"),
       RulePage("b", "y", "t2", {}, "번들 bundled 미사용 do not use 이전 legacy current"), 4, 100},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KnowledgeSimilarityScore(c.a, c.b), c.similarity) << c.name;
    EXPECT_EQ(ConflictMarkerScore(c.a, c.b), c.conflict) << c.name;
  }
  // The result follows the second page's order; the first page's would give y before x.
  EXPECT_EQ(SharedKnowledgeTags(RulePage("a", "", "", {"Y", "x"}, ""), RulePage("b", "", "", {"x", " y", "z"}, "")),
            (Strings{"x", "y"}));
}

TEST(KnowledgeRules, RelatedQueryAndScore) {
  // Tags come before title terms, so the title's "Deploy" is dropped as a repeat, and "a" is too
  // short.
  store::BrainPage base = RulePage("base", "project", "Deploy (the) API: a \"rollback\" plan!", {"Ops", "deploy"}, "");
  EXPECT_EQ(detail::RelatedKnowledgeQuery(base), "ops deploy the api rollback plan");
  store::BrainPage many = RulePage("m", "project", "w01 w02 w03 w04 w05 w06 w07 w08 w09 w10 w11 w12 w13", {}, "");
  EXPECT_EQ(detail::RelatedKnowledgeQuery(many), "w01 w02 w03 w04 w05 w06 w07 w08 w09 w10 w11 w12");
  EXPECT_EQ(detail::RelatedKnowledgeQuery(RulePage("s", "project", "a b c", {}, "")), "");

  base.owner_agent_id = "cto-1";
  const std::string query = detail::RelatedKnowledgeQuery(base);
  store::BrainPage c = RulePage("c", "project", "x", {"OPS", "other"}, "we plan to ROLLBACK", "cto-1");
  // 8 (tag ops) + 4 (type) + 2 (plan) + 2 (rollback) + 1 (same owner)
  EXPECT_EQ(detail::RelatedKnowledgeScore(base, query, c), 17);
  // Without the owner point and the four type points, 17 falls to 12.
  c.owner_agent_id.clear();
  c.type = "issue";
  EXPECT_EQ(detail::RelatedKnowledgeScore(base, query, c), 12);
}

// The report as the pair rules define it: every pair scored from scratch
// with the shared functions, no preparation, no shortcut.
std::vector<detail::InspectKnowledgeSuggestion> PlainPairSuggestions(const std::vector<store::BrainPage>& pages,
                                                                     bool duplicates, bool conflicts) {
  std::vector<detail::InspectKnowledgeSuggestion> dup, con;
  for (size_t i = 0; i < pages.size(); ++i) {
    // Starting at i + 1 takes each pair once, with the earlier page first in slugs and giving the
    // type.
    for (size_t j = i + 1; j < pages.size(); ++j) {
      const store::BrainPage& a = pages[i];
      const store::BrainPage& b = pages[j];
      if (duplicates) {
        const int score = KnowledgeSimilarityScore(a, b);
        if (score > 64) {
          dup.push_back({.kind = "duplicate",
                         .score = score,
                         .slugs = {a.slug, b.slug},
                         .type = a.type,
                         .tags = SharedKnowledgeTags(a, b)});
        }
      }
      if (conflicts && a.type == b.type && (a.type == "decision" || a.type == "project")) {
        const Strings shared = SharedKnowledgeTags(a, b);
        // A conflict needs a shared tag or two common title terms. Skipping the rest of the pass
        // is harmless because the duplicate check has already run.
        if (shared.empty() && TitleTokenOverlap(a.title, b.title) < 2) continue;
        const int score = ConflictMarkerScore(a, b);
        // One opposing pair gives 25, so it needs a similarity of at least 30 to get here; two
        // pairs give 50 unaided.
        if (score >= 40) {
          con.push_back(
              {.kind = "possible_conflict", .score = score, .slugs = {a.slug, b.slug}, .type = a.type, .tags = shared});
        }
      }
    }
  }
  // Duplicates go in front because the sort is stable: a pair with similarity 100 and two opposing
  // word pairs scores 100 as both kinds, with equal slugs, and then keeps the duplicate first.
  dup.insert(dup.end(), con.begin(), con.end());
  std::stable_sort(dup.begin(), dup.end(), [](const auto& x, const auto& y) {
    if (x.score != y.score) return x.score > y.score;
    return fmt::format("{}", fmt::join(x.slugs, ",")) < fmt::format("{}", fmt::join(y.slugs, ","));
  });
  return dup;
}

TEST(KnowledgeInspect, PreparedPairsGiveThePlainAnswerOnRandomPages) {
  // Few words, so that pairs often share tags, titles and bodies.
  const Strings words = {"cache",   "db",  "현재",   "이전", "외부",  "번들", "use",    "do not use", "old",
                         "current", "api", "deploy", "x",    "Cache", "DB!",  "미사용", "lru"};
  const Strings types = {"decision", "project", "lesson"};
  std::mt19937 rng(20240531);
  const auto pick = [&](const Strings& from) { return from[rng() % from.size()]; };
  const auto text = [&](int max_words) {
    std::string out;
    for (int n = static_cast<int>(rng() % (max_words + 1)); n > 0; --n) out += pick(words) + " ";
    return out;
  };
  for (int round = 0; round < 5; ++round) {
    std::vector<store::BrainPage> pages;
    for (int i = 0; i < 120; ++i) {
      Strings tags;
      for (int n = static_cast<int>(rng() % 4); n > 0; --n) tags.push_back(pick(words));
      std::string body = text(12);
      // This adds 995 characters, so six or more characters of words before it take the body over
      // the cut, while an empty or very short one stays whole.
      if (rng() % 10 == 0) body += std::string(990, 'z') + " tail";  // bodies past the 1000-character cut
      pages.push_back(RulePage(fmt::format("p{:03d}", i), pick(types), text(4), tags, body));
      pages.back().timeline = text(3);
    }
    for (const char* mode : {"all", "duplicates", "conflicts"}) {
      SCOPED_TRACE(fmt::format("round {} mode {}", round, mode));
      const bool all = std::string_view(mode) == "all";
      std::vector<detail::InspectKnowledgeSuggestion> want = PlainPairSuggestions(
          pages, all || std::string_view(mode) == "duplicates", all || std::string_view(mode) == "conflicts");
      // 120 pages make 7140 pairs, each giving at most one suggestion of either kind, so 14280 is
      // the ceiling and the limit stays well above it.
      const auto got = detail::InspectKnowledgePages(pages, {.mode = mode, .limit = 100000, .now = 1});
      // Two empty lists would agree without testing anything, so every round and mode must expect
      // something.
      ASSERT_FALSE(want.empty());
      ASSERT_TRUE(got.has_value());
      // Stops the test on unequal lengths, since the loop indexes both lists.
      ASSERT_EQ(got->size(), want.size());
      for (size_t k = 0; k < want.size(); ++k) {
        EXPECT_EQ((*got)[k].kind, want[k].kind) << k;
        EXPECT_EQ((*got)[k].score, want[k].score) << k;
        EXPECT_EQ((*got)[k].slugs, want[k].slugs) << k;
        EXPECT_EQ((*got)[k].tags, want[k].tags) << k;
      }
    }
  }
}

}  // namespace
}  // namespace velmar::tools
