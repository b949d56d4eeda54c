/*
 * Checks the export against real temporary folders and one golden file. GoldenPage supplies a
 * filled page that the rendering and export tests copy and alter, so a change to its fields
 * reaches both. Tests that write files each make their own temporary folder and share nothing on
 * disk. A base::Error counts as true when it holds a failure, which is why calls expected to
 * succeed stand inside ASSERT_FALSE.
 */
#include "server/knowledge/knowledge_export.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "testsupport/testsupport.h"

namespace velmar::server::knowledge {
namespace {

// The last name is split into two literals because the hex escape would otherwise take in the "b"
// as a further digit; its lone 0xff byte becomes a dash.
TEST(KnowledgeExport, SafeNamesAndSources) {
  struct NameCase {
    const char* in;
    const char* want;
  } names[] = {
      {"Hello, World!", "hello-world"},
      {"  한국어 메모 2026 ", "한국어-메모-2026"},
      {"---", ""},
      {"Agent Notes/2026", "agent-notes-2026"},
      {"ÉTÉ__Ünïcode", "été-ünïcode"},
      {"a\xff"
       "b",
       "a-b"},
  };
  for (const NameCase& c : names) EXPECT_EQ(SafeKnowledgeFilename(c.in), c.want) << c.in;

  // A drive letter counts as a scheme, so the Windows path yields "C", while a colon in first
  // place gives "local-file".
  struct SourceCase {
    const char* in;
    const char* want;
  } sources[] = {
      {"  plain text  ", "plain text"},   {"/home/me/notes.md", "local-file"}, {"C:\\notes\\a.md", "C"},
      {"https://example.com/a", "https"}, {":odd/path", "local-file"},         {"", ""},
  };
  for (const SourceCase& c : sources) EXPECT_EQ(SafeKnowledgeSource(c.in), c.want) << c.in;

  store::BrainPage dashes;
  dashes.slug = "---";
  dashes.id = "Page-ID";
  EXPECT_EQ(KnowledgeFileName(dashes), "page-id.md");
  dashes.id = "!!";
  EXPECT_EQ(KnowledgeFileName(dashes), ".md");
}

// The blanks around title and body, the unrounded 0.8234 and the half second give the renderer
// something to trim, round and drop.
store::BrainPage GoldenPage() {
  store::BrainPage p;
  p.id = "id-Agent Notes/2026";
  p.slug = "Agent Notes/2026";
  p.type = "agent";
  p.title = "  Agent notes \n";
  p.owner_agent_id = "agent-1";
  p.source = "file";
  p.confidence = 0.8234;
  p.updated_at = base::ParseRFC3339("2026-03-04T05:06:07.5Z").value();
  p.tags = {"legacy", "agent-memory"};
  p.body = "\nline one\nline two\n  ";
  p.timeline = "- 2026-03-01: created\n";
  return p;
}

TEST(KnowledgeExport, RendersTheBuildersLayout) {
  // The bytes the builder's own fixtures are written in, with the time in
  // the daemon's zone.
  std::string golden =
      base::ReadFile(testsupport::SourcePath("internal/testsupport/testdata/brain_page.golden.md")).value();
  const store::BrainPage page = GoldenPage();
  const std::string utc = "2026-03-04T05:06:07Z";
  // The golden text must contain the UTC time: a failed find gives npos, and replace then throws
  // std::out_of_range.
  golden.replace(golden.find(utc), utc.size(), base::FormatRFC3339(page.updated_at, base::Zone::kLocal));
  EXPECT_EQ(RenderBrainPageForKnowledge(page), golden);

  store::BrainPage bare = page;
  bare.tags.clear();
  bare.body = " \n ";
  bare.timeline = "\n\t\n";
  bare.source.clear();
  bare.confidence = 1;
  const std::string text = RenderBrainPageForKnowledge(bare);
  EXPECT_EQ(text.find("- tags:"), std::string::npos);
  EXPECT_NE(text.find("- source: \n- confidence: 1.00\n"), std::string::npos);
  // Comparing through to the end of the text also shows that no Timeline section follows.
  EXPECT_EQ(text.substr(text.find("\n\n## Compiled Memory")), "\n\n## Compiled Memory\n\n(empty)\n");
}

TEST(KnowledgeExport, ExportReplacesTheCorpusInSlugOrder) {
  testsupport::TempDir tmp;
  const std::string corpus = tmp.Join("corpus");
  ASSERT_FALSE(base::MkdirAll(corpus + "/brain-pages/old"));
  ASSERT_FALSE(base::WriteFileAtomic(corpus + "/brain-pages/stale.md", "x"));

  store::BrainPage b = GoldenPage();
  b.slug = "Same Name";
  b.title = "later";
  store::BrainPage a = GoldenPage();
  a.slug = "SAME-name";  // sorts first, so the page above replaces it
  a.title = "earlier";
  store::BrainPage c = GoldenPage();
  c.slug = "zeta";
  // The pages arrive in reverse slug order; written unsorted, "earlier" would come last and be
  // left in same-name.md.
  ASSERT_FALSE(ExportBrainPages(corpus, {c, b, a}));

  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(corpus + "/brain-pages")) {
    files.push_back(e.path().filename().string());
  }
  // Directory iteration has no set order.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"same-name.md", "zeta.md"}));
  EXPECT_EQ(base::ReadFile(corpus + "/brain-pages/same-name.md").value().substr(0, 8), "# later\n");
  struct stat st {};
  ASSERT_EQ(::stat((corpus + "/brain-pages/zeta.md").c_str(), &st), 0);
  // umask reports the old mask only while setting a new one, so the old one is put back at once.
  // With 022 the expected mode is 0644, with 077 it is 0600.
  const mode_t umask_now = ::umask(0);
  ::umask(umask_now);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~umask_now);
  EXPECT_EQ(CountMarkdownFiles(corpus), 2);

  // An empty page list still clears the corpus and leaves an empty brain-pages folder.
  ASSERT_FALSE(ExportBrainPages(corpus, {}));
  EXPECT_EQ(CountMarkdownFiles(corpus), 0);
  EXPECT_TRUE(std::filesystem::is_directory(corpus + "/brain-pages"));
}

TEST(KnowledgeExport, CountsMarkdownAtAnyDepth) {
  testsupport::TempDir tmp;
  const std::string dir = tmp.Join("c");
  ASSERT_FALSE(base::MkdirAll(dir + "/a/b/folder.md"));
  for (const char* f : {"/one.md", "/a/TWO.MD", "/a/b/three.Md", "/a/b/note.txt", "/a/md"}) {
    ASSERT_FALSE(base::WriteFileAtomic(dir + f, "x"));
  }
  std::filesystem::create_symlink(dir + "/a", dir + "/link.md");  // a link to a folder is not a file
  // one.md, TWO.MD and three.Md count; following the link would find the last two again and give
  // 5.
  EXPECT_EQ(CountMarkdownFiles(dir), 3);
  EXPECT_EQ(CountMarkdownFiles(tmp.Join("missing")), 0);
}

TEST(KnowledgeExport, GraphPageAndBuilderChecks) {
  testsupport::TempDir tmp;
  EXPECT_FALSE(GraphPageModifiedAt(tmp.path()));
  ASSERT_FALSE(base::MkdirAll(tmp.Join("graph.html")));
  EXPECT_FALSE(GraphPageModifiedAt(tmp.path()));  // a folder of that name is no page
  ASSERT_FALSE(base::MkdirAll(tmp.Join("g")));
  ASSERT_FALSE(base::WriteFileAtomic(tmp.Join("g/graph.html"), "<html>"));
  // value_or(0) makes a missing time fail the comparison.
  EXPECT_GT(GraphPageModifiedAt(tmp.Join("g")).value_or(0), 0);

  ASSERT_FALSE(base::WriteFileAtomic(tmp.Join("plain"), "x", 0644));
  ASSERT_FALSE(base::WriteFileAtomic(tmp.Join("tool"), "x", 0700));
  // The temporary folder has execute bits of its own, so it is refused for being a folder.
  struct Case {
    std::string path;
    bool ready;
  } cases[] = {{tmp.Join("tool"), true},
               {tmp.Join("plain"), false},
               {tmp.path(), false},
               {tmp.Join("none"), false},
               {"", false}};
  for (const Case& c : cases) EXPECT_EQ(WeftmapBinReady(c.path), c.ready) << c.path;
}

}  // namespace
}  // namespace velmar::server::knowledge
