/*
 * Exercises the loader of the team templates file together with its JSON encoder and decoder,
 * using real files in temporary folders. IDs reads the file, first creating it from the built-in
 * templates when it is missing, and refreshes the map in memory; Lookup answers from that map and
 * reads the file itself only if nothing was loaded yet. Several tests rest on that split: they
 * change the file between calls and check which call notices.
 */
#include "teams/templates.h"

#include <sys/stat.h>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/format.h"
#include "testsupport/testsupport.h"

namespace velmar::teams {
namespace {

// Returns 0 when stat fails, so a missing path fails a comparison with 0600 instead of passing.
// The mask drops the file-type bits: a regular file of mode 0100600 gives 0600.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

TEST(TeamTemplatesTest, DefaultPathIsUnderTheHomeFolder) {
  EXPECT_EQ(DefaultTemplatesPath("/home/u"), "/home/u/.velmar/team-templates.json");
}

TEST(TeamTemplatesTest, FirstUseSeedsThePrivateFileWithTheBuiltInTemplates) {
  testsupport::TempDir home;
  const std::string path = DefaultTemplatesPath(home.path());
  auto loader = NewLoader(path);
  auto ids = loader->IDs();
  ASSERT_TRUE(ids.ok()) << ids.error().Message();
  EXPECT_EQ(*ids, (std::vector<std::string>{"content", "dev", "marketing"}));
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(home.Join(".velmar")), 0700u);
  EXPECT_FALSE(base::FileExists(path + ".tmp"));

  auto text = base::ReadFile(path);
  ASSERT_TRUE(text.ok());
  // Written as it is: Korean and emoji are not \u escapes; two-blank indent.
  EXPECT_NE(text->find("\"name\": \"개발부서\""), std::string::npos);
  EXPECT_NE(text->find("💻"), std::string::npos);
  // Pins the layout: array elements sit at two blanks and their fields at four.
  EXPECT_NE(text->find("\n  {\n    \"id\": \"dev\""), std::string::npos);
  EXPECT_EQ(text->find("\\u"), std::string::npos);
  EXPECT_EQ(*text, EncodeTemplates(Seed()));

  auto dev = loader->Lookup("dev");
  ASSERT_TRUE(dev.ok());
  ASSERT_EQ(dev->members.size(), 4u);
  for (const Member& m : dev->members) {
    EXPECT_EQ(m.class_id, m.name == "QA" ? "qa_engineer" : "") << m.name;
    EXPECT_FALSE(m.system_prompt.empty()) << m.name;
  }
  // Only the QA member carries a "class" key in the file.
  size_t classes = 0;
  // The needle includes both quotes, so only the exact word counts, and each search restarts one
  // byte after the last hit.
  for (size_t at = text->find("\"class\""); at != std::string::npos; at = text->find("\"class\"", at + 1)) ++classes;
  EXPECT_EQ(classes, 1u);
  auto content = loader->Lookup("content");
  ASSERT_TRUE(content.ok());
  // Two code points: U+270F and the variation selector U+FE0F. Losing the selector would fail
  // here.
  EXPECT_EQ(content->icon, "\u270F\uFE0F");
}

TEST(TeamTemplatesTest, EncodingLeavesOutEmptyFieldsButAlwaysWritesThePrompt) {
  // The template's name stays empty and is still written, like the member's prompt; the empty icon
  // and class give no key.
  Template t;
  t.id = "x";
  t.members.push_back(Member{.name = "a", .role = "r"});
  EXPECT_EQ(EncodeTemplates({t}),
            "[\n  {\n    \"id\": \"x\",\n    \"name\": \"\",\n    \"members\": [\n      {\n        \"name\": \"a\",\n"
            "        \"role\": \"r\",\n        \"system_prompt\": \"\"\n      }\n    ]\n  }\n]");
  // Keys left out must decode to the same empty values, or the round trip would not compare equal.
  auto back = DecodeTemplates(EncodeTemplates({t}));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, std::vector<Template>{t});
}

// Hand-edited files: what each one gives.
TEST(TeamTemplatesTest, HandEditedFiles) {
  struct Case {
    const char* name;
    const char* file;
    std::vector<std::string> ids;
    const char* dev_name;  // nullptr: Lookup("dev") is not found
  };
  // An empty array and null both count as a successful load, so they give no IDs and no error, and
  // the seed does not take their place. With two "dev" entries the ID is listed once and Lookup
  // returns the second.
  const Case cases[] = {
      {"empty array", "[]", {}, nullptr},
      {"null", "null", {}, nullptr},
      {"empty id skipped", R"([{"id":"","name":"x"},{"id":"qa","name":"Q"}])", {"qa"}, nullptr},
      {"later dev wins", R"([{"id":"dev","name":"first"},{"id":"dev","name":"second"}])", {"dev"}, "second"},
      {"unknown keys ignored", R"([{"id":"dev","name":"d","extra":1,"members":[{"name":"m","x":true}]}])", {"dev"},
       "d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const std::string path = dir.Join("t.json");
    ASSERT_FALSE(base::WriteFileAtomic(path, c.file));
    Loader loader(path);
    auto ids = loader.IDs();
    ASSERT_TRUE(ids.ok()) << ids.error().Message();
    EXPECT_EQ(*ids, c.ids);
    auto dev = loader.Lookup("dev");
    if (c.dev_name == nullptr) {
      EXPECT_TRUE(base::Is(dev.error(), kErrTemplateNotFound));
      EXPECT_EQ(dev.error().Message(), "teams: template not found");
    } else {
      ASSERT_TRUE(dev.ok());
      EXPECT_EQ(dev->name, c.dev_name);
    }
    // The existing file is never rewritten with the seed.
    EXPECT_EQ(*base::ReadFile(path), c.file);
  }
}

TEST(TeamTemplatesTest, AHandAddedTemplateIsSeenAfterIDsOrAtOnceWhenNothingWasLoaded) {
  testsupport::TempDir dir;
  const std::string path = dir.Join("t.json");
  ASSERT_FALSE(base::WriteFileAtomic(path, R"([{"id":"dev","name":"d"}])"));
  Loader loaded(path);
  // Fills this loader's map before the file changes; the one built next reads nothing until its
  // first call.
  ASSERT_TRUE(loaded.Lookup("dev").ok());
  Loader fresh(path);

  ASSERT_FALSE(base::WriteFileAtomic(path, R"([{"id":"dev","name":"d"},{"id":"ops","name":"o"}])"));
  // Lookup serves the map in memory until IDs refreshes it.
  EXPECT_TRUE(base::Is(loaded.Lookup("ops").error(), kErrTemplateNotFound));
  ASSERT_TRUE(loaded.IDs().ok());
  EXPECT_TRUE(loaded.Lookup("ops").ok());
  EXPECT_TRUE(fresh.Lookup("ops").ok());
}

TEST(TeamTemplatesTest, ABrokenFileFailsAndStaysUntouched) {
  testsupport::TempDir dir;
  const std::string path = dir.Join("t.json");
  ASSERT_FALSE(base::WriteFileAtomic(path, R"([{"id":"dev","name":"d"}])"));
  Loader loader(path);
  ASSERT_TRUE(loader.IDs().ok());

  const std::string broken = "[{\"id\": \"dev\",";
  ASSERT_FALSE(base::WriteFileAtomic(path, broken));
  auto ids = loader.IDs();
  ASSERT_FALSE(ids.ok());
  // rfind with position 0 can match only at the start, which makes this a starts-with check.
  EXPECT_EQ(ids.error().Message().rfind("teams: parse " + base::Quote(path) + ": ", 0), 0u)
      << ids.error().Message();
  EXPECT_EQ(*base::ReadFile(path), broken);
  // A map loaded before the damage keeps serving Lookup.
  EXPECT_TRUE(loader.Lookup("dev").ok());
  // A fresh loader fails on its first Lookup.
  Loader fresh(path);
  EXPECT_EQ(fresh.Lookup("dev").error().Message(), ids.error().Message());

  // Valid JSON with a number where the ID's text belongs is reported as a parse error too.
  ASSERT_FALSE(base::WriteFileAtomic(path, R"([{"id":7}])"));
  EXPECT_EQ(loader.IDs().error().Message().rfind("teams: parse ", 0), 0u);
}

TEST(TeamTemplatesTest, PathErrors) {
  EXPECT_EQ(Loader("").IDs().error().Message(), "teams: empty templates path");

  testsupport::TempDir dir;
  // The folder cannot be made: a file stands where it should be.
  ASSERT_FALSE(base::WriteFileAtomic(dir.Join("f"), "x"));
  const std::string under_file = dir.Join("f/sub/t.json");
  EXPECT_EQ(Loader(under_file).IDs().error().Message().rfind("teams: ", 0), 0u);
  // A folder where the file should be cannot be read.
  ASSERT_FALSE(base::MkdirAll(dir.Join("d")));
  EXPECT_EQ(Loader(dir.Join("d")).IDs().error().Message().rfind("teams: read " + base::Quote(dir.Join("d")), 0),
            0u);
}

TEST(TeamTemplatesConcurrencyTest, OneLoaderSeedsOnceForManyCallers) {
  testsupport::TempDir home;
  const std::string path = DefaultTemplatesPath(home.path());
  Loader shared(path);
  std::vector<std::thread> threads;
  // int rather than bool: a vector of bool packs its flags together, so threads writing
  // neighbouring elements would race. Here each thread writes only its own element, and the joins
  // make the values visible to the final loop.
  std::vector<int> ok(8, 0);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto ids = shared.IDs();
      auto dev = shared.Lookup("dev");
      ok[i] = ids.ok() && ids->size() == 3 && dev.ok() ? 1 : 0;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(ok[i], 1) << i;
}

}  // namespace
}  // namespace velmar::teams
