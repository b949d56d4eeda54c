/*
 * Runs LessonStore against the fixture's database. The first test is one sequence in which later
 * counts depend on the rows earlier steps created, switched off or deleted, so its steps cannot be
 * reordered freely. The second stores a few lessons and then checks a table of prefixes against
 * them.
 */
#include "store/lesson_store.h"

#include <gtest/gtest.h>

#include <set>

#include "store/table_store_test_fixture.h"

namespace velmar::store {
namespace {

using base::Context;

class LessonStoreTest : public TableStoreTest {
 protected:
  Lesson Make(const std::string& agent, const std::string& text, const std::string& ws = "/ws") {
    return lessons().Create(Context(), {.workspace_id = ws, .agent_id = agent, .lesson = text}).value();
  }
  // A set drops the order and merges equal texts, so these comparisons show only which lessons are
  // present; order is checked separately through all[0].
  static std::set<std::string> Texts(const std::vector<Lesson>& list) {
    std::set<std::string> out;
    for (const Lesson& l : list) out.insert(l.lesson);
    return out;
  }

  // Builds a new store on each call, which works because a LessonStore holds nothing but its
  // reference to the database.
  LessonStore lessons() { return NewLessonStore(*db_); }
};

TEST_F(LessonStoreTest, CreateListAndSwitch) {
  // Empty options lack both required fields; the workspace is the one reported.
  EXPECT_EQ(lessons().Create(Context(), {}).error().Message(), "store: lesson workspace_id required");
  EXPECT_EQ(lessons().Create(Context(), {.workspace_id = "/ws"}).error().Message(), "store: lesson text required");

  // Agent a gets three lessons, two in /ws and one in /other; the shared lesson and the one of
  // agent b are also in /ws.
  Lesson own = Make("a", "own");
  Make("", "shared");
  Make("b", "other agent");
  Lesson off = Make("a", "switched off");
  Make("a", "elsewhere", "/other");
  EXPECT_TRUE(own.active);
  ASSERT_TRUE(lessons().SetActive(Context(), off.id, false).ok());
  ASSERT_TRUE(lessons().SetActive(Context(), own.id, true).ok());  // same value still matches

  EXPECT_EQ(Texts(lessons().ListForAgent(Context(), "/ws", "a").value()), (std::set<std::string>{"own", "shared"}));
  auto all = lessons().List(Context(), "/ws").value();
  // Four of the five: "elsewhere" belongs to /other, while the inactive lesson and the one of
  // agent b count.
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].lesson, "switched off");  // newest first
  EXPECT_FALSE(all[0].active);
  EXPECT_TRUE(lessons().List(Context(), "/none").value().empty());
  EXPECT_EQ(LessonListJson({}), "[]");
  EXPECT_NE(LessonJson(own).find(R"("Lesson":"own","Category":"","Source":"","Active":true)"), std::string::npos);

  EXPECT_TRUE(base::Is(lessons().SetActive(Context(), "nope", true), kErrLessonNotFound));
  ASSERT_TRUE(lessons().Delete(Context(), own.id).ok());
  EXPECT_TRUE(base::Is(lessons().Delete(Context(), own.id), kErrLessonNotFound));
  // "own" is already gone, so the two are "switched off" in /ws and "elsewhere" in /other:
  // inactive lessons and other workspaces are included. The repeat finds none and still succeeds.
  EXPECT_EQ(lessons().DeleteByAgent(Context(), "a").value(), 2);
  EXPECT_EQ(lessons().DeleteByAgent(Context(), "a").value(), 0);
  // An empty agent id would otherwise remove the workspace-wide lessons of every workspace.
  EXPECT_EQ(lessons().DeleteByAgent(Context(), "").error().Message(), "store: lesson agent_id required");
  EXPECT_EQ(Texts(lessons().List(Context(), "/ws").value()), (std::set<std::string>{"shared", "other agent"}));
}

TEST_F(LessonStoreTest, HasSimilar) {
  Make("a", "Always Run The Tests before committing");
  // The first two words take 12 + 1 + 6 = 19 bytes and the space after them is byte 20. The
  // matching case below lacks that space, so its byte 20 starts a three-byte syllable and the
  // prefix shrinks to 19 bytes, which this lesson does begin with.
  Lesson off = Make("a", "테스트를 먼저 실행하고 결과를 확인한다");  // 3 bytes a syllable
  ASSERT_TRUE(lessons().SetActive(Context(), off.id, false).ok());
  Make("", "workspace wide advice for everyone");
  Make("b", "agent b only advice here");

  struct Case {
    std::string agent, text;
    bool want;
  };
  const std::vector<Case> cases = {
      {"a", "always run", true},                                  // 10 bytes, other case
      {"a", "ALWAYS RUN THE TESTS first, then lint", true},       // only 20 bytes compared
      {"a", "always run the lint", false},
      {"a", "테스트를 먼저실행하고 다른 결과", true},  // byte 20 falls inside 실: cut back; inactive lesson
      {"a", "테스트를 나중에", false},
      {"a", "workspace wide", false},                             // workspace-wide lessons need an empty agent id
      {"", "workspace wide", true},
      {"a", "agent b only", false},
      {"a", "%", true},                                           // wildcards act as such
      {"a", "", false},
  };
  for (const Case& c : cases) {
    auto got = lessons().HasSimilar(Context(), "/ws", c.agent, c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.agent << " / " << c.text;
  }
  // The same agent and text match in /ws, so only the workspace condition can make this false.
  EXPECT_FALSE(lessons().HasSimilar(Context(), "/other", "a", "always run").value());
}

}  // namespace
}  // namespace velmar::store
