#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/json.h"
#include "testsupport/testsupport.h"
#include "tools/files/search_tools.h"
#include "tools/files/tree_walk.h"

namespace velmar::tools {
namespace {

namespace fs = std::filesystem;

void PutFile(const std::string& path, std::string_view data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}
std::string QuoteJson(const std::string& s) { return base::Dump(base::Json(s)); }

TEST(MatchGlob, Table) {
  struct Case {
    const char* pattern;
    const char* path;
    bool want;
  };
  const Case cases[] = {
      {"README.md", "README.md", true},    {"README.md", "docs/README.md", false},
      {"**/*.md", "a.md", true},           {"**/*.md", "docs/x/a.md", true},
      {"*.md", "a.md", true},              {"*.md", "docs/a.md", false},
      {"docs/**", "docs/a/b.txt", true},   {"docs/**", "doc/a", false},
      {"src/**/x.txt", "src/x.txt", true}, {"src/**/x.txt", "src/a/b/x.txt", true},
      {"src/**/x.txt", "src/a/y.txt", false}, {"**", "any/thing", true},
      {"a/**/b/**/c", "a/b/c", true},      {"a/**/b/**/c", "a/x/b/y/z/c", true},
      {"?.go", "a.go", true},              {"?.go", "ab.go", false},
      {"?.txt", "한.txt", true},           {"[a-c]*.txt", "b1.txt", true},
      {"[^a-c]*.txt", "b1.txt", false},    {"[^a-c]*.txt", "z.txt", true},
      {"\\*.txt", "*.txt", true},          {"[a-.txt", "a", false},
      {"*[", "a[", false},                 {"x/*", "x/y/z", false},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::MatchGlob(c.pattern, c.path), c.want) << c.pattern << " " << c.path;
}

class SearchToolsTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = fs::canonical(tmp_.path()).string(); }
  std::string P(const std::string& rel) const { return root_ + "/" + rel; }
  void SetMtime(const std::string& rel, int seconds) {
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ::utimensat(AT_FDCWD, P(rel).c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
  base::Result<std::string> Glob(const std::string& json) { return glob_->Execute(base::Context(), json); }
  base::Result<std::string> Grep(const std::string& json) { return grep_->Execute(base::Context(), json); }

  testsupport::TempDir tmp_;
  std::string root_;
  std::shared_ptr<runtime::Tool> glob_ = MakeToolNamed(SearchToolRows(), "glob_search");
  std::shared_ptr<runtime::Tool> grep_ = MakeToolNamed(SearchToolRows(), "grep_search");
};

TEST_F(SearchToolsTest, GlobNewestFirstWithExclusionsAndLimit) {
  PutFile(P("a.md"), "a");
  PutFile(P("docs/b.md"), "b");
  PutFile(P("docs/c.txt"), "c");
  PutFile(P("node_modules/x/d.md"), "d");
  PutFile(P("src/build/e.md"), "e");
  PutFile(P("out/f.md"), "f");
  SetMtime("a.md", 1000);
  SetMtime("docs/b.md", 3000);
  SetMtime("out/f.md", 2000);
  const std::string cwd = QuoteJson(root_);
  EXPECT_EQ(*Glob(R"({"pattern":"**/*.md","cwd":)" + cwd + "}"),
            "glob \"**/*.md\" in " + root_ + ": 3 match(es)\n" + P("docs/b.md") + "\n" + P("out/f.md") + "\n" +
                P("a.md") + "\n");
  EXPECT_EQ(*Glob(R"({"pattern":"**/*.md","exclude":["out"],"limit":1,"cwd":)" + cwd + "}"),
            "glob \"**/*.md\" in " + root_ + ": 1 match(es) (truncated at limit=1)\n" + P("docs/b.md") + "\n");
  EXPECT_EQ(*Glob(R"({"pattern":"*.md","cwd":)" + cwd + "}"), "glob \"*.md\" in " + root_ + ": 1 match(es)\n" + P("a.md") + "\n");
  EXPECT_EQ(*Glob(R"({"pattern":"x","cwd":"/no/such/folder"})"), "glob \"x\" in /no/such/folder: 0 match(es)\n");
  EXPECT_EQ(Glob("").error().Message(), "glob_search: empty input");
  EXPECT_EQ(Glob(R"({"cwd":"/"})").error().Message(), "glob_search: pattern is required");
  EXPECT_EQ(Glob(R"({"pattern":1})").error().Message(),
            "glob_search: parse input: json: cannot unmarshal number 1 into field \"pattern\" of type string");

  for (int i = 0; i < 250; ++i) PutFile(P("many/f" + std::to_string(i) + ".log"), "");
  base::Result<std::string> r = Glob(R"({"pattern":"many/*.log","limit":0,"cwd":)" + cwd + "}");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->starts_with("glob \"many/*.log\" in " + root_ + ": 200 match(es) (truncated at limit=200)\n"));
  EXPECT_EQ(std::count(r->begin(), r->end(), '\n'), 201);

  base::CancellableContext cc = base::WithCancel(base::Context());
  cc.cancel();
  EXPECT_EQ(glob_->Execute(cc.ctx, R"({"pattern":"**","cwd":)" + cwd + "}").error().Message(),
            "glob_search: walk: context canceled");
}

TEST_F(SearchToolsTest, ManyDoubleStarsAnswerAtOnce) {
  // A 31-deep file and twelve "**": trying every way to share the depth out
  // among them would take hours.
  std::string deep;
  for (int i = 0; i < 31; ++i) deep += "d/";
  PutFile(P(deep + "f.txt"), "needle\n");
  std::string stars, star_d;
  for (int i = 0; i < 12; ++i) stars += "**/";
  for (int i = 0; i < 12; ++i) star_d += "**/d/";
  const std::string cwd = QuoteJson(root_);
  struct Case {
    std::string pattern;
    int matches;
  };
  const Case cases[] = {{stars + "*.md", 0}, {stars + "*.txt", 1}, {star_d + "x/f.txt", 0}, {star_d + "f.txt", 1},
                        {star_d + "**/e", 0}};
  const auto started = std::chrono::steady_clock::now();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    base::Result<std::string> r = Glob(R"({"pattern":)" + QuoteJson(c.pattern) + R"(,"cwd":)" + cwd + "}");
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_TRUE(r->starts_with("glob " + QuoteJson(c.pattern) + " in " + root_ + ": " + std::to_string(c.matches) +
                               " match(es)\n"))
        << *r;
    r = Grep(R"({"pattern":"needle","include":)" + QuoteJson(c.pattern) + R"(,"path":)" + cwd + "}");
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_TRUE(r->starts_with("grep \"needle\" in " + root_ + ": " + std::to_string(c.matches) + " match(es)")) << *r;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

TEST_F(SearchToolsTest, ALongGlobMatchEndsWithTheContext) {
  // One element pattern whose class takes milliseconds to read, retried at
  // every position of every long name of a deep path: many seconds for one
  // file.
  std::string dir;
  for (int i = 0; i < 19; ++i) dir += std::string(200, 'a') + "/";
  PutFile(P(dir + std::string(199, 'a') + "c"), "");
  std::string slow = "*[";
  for (int i = 0; i < 1000000; ++i) slow += "b-b";
  slow += "]";
  base::CancellableContext cc = base::WithTimeout(base::Context(), std::chrono::milliseconds(200));
  const auto started = std::chrono::steady_clock::now();
  base::Result<std::string> r =
      glob_->Execute(cc.ctx, R"({"pattern":)" + QuoteJson("**/" + slow) + R"(,"cwd":)" + QuoteJson(root_) + "}");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_EQ(r.error().Message(), "glob_search: walk: context deadline exceeded");
}

TEST_F(SearchToolsTest, GrepContextCapsAndSkippedFiles) {
  std::string ten;
  for (int i = 1; i <= 10; ++i) ten += (i == 5 || i == 7 ? "hit " : "line ") + std::to_string(i) + "\n";
  PutFile(P("a/ten.txt"), ten);
  PutFile(P("b.txt"), "HIT upper\r\n");
  PutFile(P("image.png"), "hit in png\n");
  PutFile(P("big.txt"), std::string(11 * 1024 * 1024, 'x') + "\nhit\n");
  PutFile(P("zero.txt"), std::string("hit\0", 4));
  PutFile(P("longline.txt"), std::string(2097153, 'y') + "\nhit\n");
  PutFile(P("node_modules/m.txt"), "hit\n");
  PutFile(P(".env"), "hit=1\n");
  PutFile(P("keys/.ssh/config"), "hit\n");
  fs::create_symlink(P(".env"), P("innocent.txt"));
  fs::create_symlink(P("keys/.ssh/config"), P("cfg.txt"));
  fs::create_symlink(P("keys/.ssh"), P("sshlink"));
  const std::string path = QuoteJson(root_);

  EXPECT_EQ(*Grep(R"({"pattern":"hit","context":1,"path":)" + path + "}"),
            "grep \"hit\" in " + root_ + ": 2 match(es) across 1 file(s)\n\n" + P("a/ten.txt") +
                "\n  4: line 4\n  5: hit 5\n  6: line 6\n  7: hit 7\n  8: line 8\n");
  EXPECT_EQ(*Grep(R"({"pattern":"hit","case_insensitive":true,"include":"*.txt","path":)" + path + "}"),
            "grep \"hit\" in " + root_ + ": 1 match(es) across 1 file(s)\n\n" + P("b.txt") + "\n  1: HIT upper\n");
  EXPECT_EQ(*Grep(R"({"pattern":"hit","include":"*.png","path":)" + path + "}"),
            "grep \"hit\" in " + root_ + ": 0 match(es) across 0 file(s)\n");
  EXPECT_EQ(*Grep(R"({"pattern":"hit","max_matches":1,"path":)" + path + "}"),
            "grep \"hit\" in " + root_ + ": 1 match(es) across 1 file(s) (truncated at max_matches=1)\n\n" +
                P("a/ten.txt") + "\n  5: hit 5\n");
  // Links never lead the search into protected places, not even as its start.
  EXPECT_EQ(*Grep(R"({"pattern":"hit","path":)" + QuoteJson(P("sshlink")) + "}"),
            "grep \"hit\" in " + P("sshlink") + ": 0 match(es) across 0 file(s)\n");
  EXPECT_EQ(*Grep(R"({"pattern":"x","path":"/no/such/folder"})"),
            "grep \"x\" in /no/such/folder: 0 match(es) across 0 file(s)\n");
  EXPECT_EQ(Grep(R"({"pattern":"(","path":"/"})").error().Message(), "grep_search: compile pattern: missing ): (");
  EXPECT_EQ(Grep("").error().Message(), "grep_search: empty input");
  EXPECT_EQ(Grep("{}").error().Message(), "grep_search: pattern is required");
}

TEST_F(SearchToolsTest, GrepReadsProcFilesAndNeverOpensSpecialFiles) {
  // procfs files say they are empty: read them to their end all the same.
  EXPECT_EQ(*Grep(R"({"pattern":"^Name:","include":"status","path":"/proc/self"})"),
            "grep \"^Name:\" in /proc/self: 1 match(es) across 1 file(s)\n\n/proc/self/status\n  1: Name:\t" +
                std::string(program_invocation_short_name).substr(0, 15) + "\n");
  // A FIFO below the start, and a link to it, are passed over without being
  // opened: an open would wake a writer waiting on it.
  PutFile(P("a.txt"), "needle\n");
  ASSERT_EQ(::mkfifo(P("pipe").c_str(), 0600), 0);
  fs::create_symlink(P("pipe"), P("pipe.txt"));
  int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, P("pipe").c_str(), IN_OPEN), 0);
  EXPECT_EQ(*Grep(R"({"pattern":"needle","path":)" + QuoteJson(root_) + "}"),
            "grep \"needle\" in " + root_ + ": 1 match(es) across 1 file(s)\n\n" + P("a.txt") + "\n  1: needle\n");
  // Nor is the result written into it.
  EXPECT_EQ(Grep(R"({"pattern":"needle","output_file":)" + QuoteJson(P("pipe")) + R"(,"path":)" + QuoteJson(root_) + "}")
                .error()
                .Message(),
            "grep_search: write output_file: file: path is a named pipe (FIFO), not a regular file");
  char events[4096];
  EXPECT_LT(::read(watch, events, sizeof events), 0) << "the FIFO was opened";
  ::close(watch);
}

TEST_F(SearchToolsTest, GrepStopsAtTheCapAndSavesLargeResults) {
  std::string many;
  for (int i = 0; i < 150; ++i) many += "match\n";
  PutFile(P("1.txt"), many);
  PutFile(P("2.txt"), many);
  PutFile(P("3.txt"), many);
  const std::string path = QuoteJson(root_);
  base::Result<std::string> r = Grep(R"({"pattern":"match","path":)" + path + "}");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->starts_with("grep \"match\" in " + root_ +
                             ": 200 match(es) across 2 file(s) (truncated at max_matches=200)\n"));
  EXPECT_EQ(r->find(P("3.txt")), std::string::npos);

  const std::string out = P("saved/out.txt");
  fs::create_directories(P("saved"));
  r = Grep(R"({"pattern":"match","output_file":)" + QuoteJson(out) + R"(,"path":)" + path + "}");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  std::string saved = VELMAR_MUST(base::ReadFile(out)).value();
  EXPECT_TRUE(saved.starts_with("grep \"match\" in " + root_ + ": 450 match(es) across 3 file(s)\n"));
  EXPECT_EQ(*r, "grep \"match\": 450 matches across 3 files → saved to " + out + " (" + std::to_string(saved.size()) +
                    " bytes)");
  struct stat st;
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(Grep(R"({"pattern":"match","output_file":"docs/out.txt"})").error().Message(),
            "grep_search: output_file 은 절대경로여야 함 (\"docs/out.txt\")");
  EXPECT_FALSE(fs::exists(P("docs")));
  // ".." after a link is judged and written lexically, never through the link.
  fs::create_directories(P("keys/.ssh/inner"));
  fs::create_symlink(P("keys/.ssh/inner"), P("jump"));
  r = Grep(R"({"pattern":"match","max_matches":1,"output_file":)" + QuoteJson(P("jump/../via.txt")) + R"(,"path":)" + path + "}");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(fs::exists(P("via.txt")));
  EXPECT_FALSE(fs::exists(P("keys/.ssh/via.txt")));
  EXPECT_EQ(Grep(R"({"pattern":"match","output_file":)" + QuoteJson(P(".ssh/out")) + "}").error().Message(),
            "grep_search: protected path " + QuoteJson(P(".ssh/out")) +
                " is a secret/auth file and cannot be accessed by this tool");
}

}  // namespace
}  // namespace velmar::tools
