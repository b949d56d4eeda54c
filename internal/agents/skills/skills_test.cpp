/*
 * Checks skill loading over embedded file trees: the block a found id gives, the error a missing
 * id gives, the fatal variant, the cache and parallel use. Three of the four tests build a Library
 * over one shared fixture tree; the cache test makes a private tree, because it has to change the
 * bytes underneath.
 */
#include "agents/skills/skills.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "embedded/velmar_skills_testdata.h"

namespace velmar::skills {
namespace {

// Built on first use and kept until the program ends, so it outlives each Library made over it.
const base::EmbeddedTree& FixtureTree() {
  static const base::EmbeddedTree tree(testdata::kFixtureFiles);
  return tree;
}

TEST(SkillsLoad, RendersOrNamesTheMissingSkill) {
  struct Case {
    std::string id;
    std::string want;  // the block, or the error text
    bool ok;
  };
  // An id goes unchanged between "embedded/" and ".md". Path segments are not resolved:
  // "../embedded/ethos" would lead back to a real skill if ".." were followed, yet it must fail.
  // The last case shows that the message escapes the quoted id while the path keeps the raw bytes.
  const Case cases[] = {
      {"ethos", "<skill name=\"ethos\">\n사용자가 결정한다. The user decides.\n</skill>", true},
      {"tdd", "<skill name=\"tdd\">\n# TDD\n\nRed, green, refactor.\n</skill>", true},
      {"missing", "skills: \"missing\" not found: open embedded/missing.md: file does not exist", false},
      {"../embedded/ethos",
       "skills: \"../embedded/ethos\" not found: open embedded/../embedded/ethos.md: file does not exist", false},
      {"sub/ethos", "skills: \"sub/ethos\" not found: open embedded/sub/ethos.md: file does not exist", false},
      {"", "skills: \"\" not found: open embedded/.md: file does not exist", false},
      {"a\"b\n", "skills: \"a\\\"b\\n\" not found: open embedded/a\"b\n.md: file does not exist", false},
  };
  Library library(FixtureTree(), "embedded");
  for (const Case& c : cases) {
    base::Result<std::string> got = library.Load(c.id);
    // Stops the test on a mismatch, since the lines below read either the value or the error.
    ASSERT_EQ(got.ok(), c.ok) << c.id;
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_EQ(got.error().Message(), c.want);
      EXPECT_TRUE(got.error().Is(base::kErrNotExist)) << c.id;
    }
  }
}

// The second load comes from the cache: the bytes under the tree change in
// between and the block does not.
TEST(SkillsLoad, SecondLoadComesFromTheCache) {
  std::string text = "first text";
  const std::vector<base::EmbeddedFile> files = {{"embedded/ethos.md", text}};
  base::EmbeddedTree tree(files);
  Library library(tree, "embedded");
  base::Result<std::string> first = library.Load("ethos");
  ASSERT_TRUE(first.ok());
  // Five bytes replace five, so the string keeps its length and its buffer does not move.
  text.replace(0, 5, "SWAPT");
  base::Result<std::string> second = library.Load("ethos");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(*second, "<skill name=\"ethos\">\nfirst text\n</skill>");
}

TEST(SkillsLoadDeathTest, MustLoadOfAMissingSkillStops) {
  Library library(FixtureTree(), "embedded");
  // The death check runs the call in a child process and matches the pattern against its stderr.
  EXPECT_DEATH(library.MustLoad("nope"), "skills: \"nope\" not found");
}

TEST(SkillsConcurrency, ParallelFirstLoadsAgree) {
  Library library(FixtureTree(), "embedded");
  constexpr int kThreads = 8;
  // Sized before the threads start and written by one thread per slot, so no lock is needed.
  std::vector<std::vector<std::string>> seen(kThreads);
  {
    // Leaving this block joins the threads, so the comparisons below read finished lists.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) {
          for (const char* id : {"ethos", "tdd", "missing"}) {
            base::Result<std::string> r = library.Load(id);
            seen[t].push_back(r.ok() ? *r : r.error().Message());
          }
        }
      });
    }
  }
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t], seen[0]);
  EXPECT_EQ(seen[0][0], *library.Load("ethos"));
}

}  // namespace
}  // namespace velmar::skills
