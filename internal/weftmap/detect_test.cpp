#include "weftmap/detect.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "testsupport/testsupport.h"

namespace velmar::weftmap {
namespace {

using Paths = std::vector<std::string>;

// Files under a temp root, written with their parent folders.
class CorpusTest : public ::testing::Test {
 protected:
  std::string Put(const std::string& relative, const std::string& text = "one two three") {
    const std::string path = dir_.Join(relative);
    EXPECT_TRUE(base::MkdirAll(std::filesystem::path(path).parent_path().string(), 0755).ok());
    std::ofstream(path, std::ios::binary) << text;  // no fsync: hundreds of small files
    return path;
  }
  std::string Root() const { return std::filesystem::canonical(dir_.path()).string(); }
  // Listed paths of a kind, relative to the root.
  Paths Listed(const DetectResult& result, FileType type) const {
    Paths out;
    for (const std::string& p : result.files[static_cast<size_t>(type)]) out.push_back(p.substr(Root().size() + 1));
    return out;
  }
  velmar::testsupport::TempDir dir_;
};

TEST(CorpusDetection, SensitiveNames) {
  struct Case {
    const char* name;
    bool sensitive;
  };
  const Case cases[] = {
      {"brain/api-token-notes.md", true},
      {"my-secret-plan.md", true},
      {"Password_reset.md", true},
      {"prod.env.key", true},
      {"ops/.env", true},
      {".ENVRC", true},
      {"server.PEM", true},
      {"id_rsa.pub", true},
      {"ID_RSA", false},
      {"home.netrc", true},
      {"service-account.json", true},
      {"aws_credentials", true},
      {"notes.md", false},
      {"environment.md", false},
      {"keys.md", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsSensitive(c.name), c.sensitive) << c.name;
}

TEST_F(CorpusTest, Classification) {
  const std::string paper = Put("paper.md", "Abstract\nWe cite the Journal of Things [3] here.");
  const std::string two_signals = Put("two.md", "Abstract\nSee the journal.");
  // Word boundaries count letters of every script: "éabstract" is no word "abstract".
  const std::string glued = Put("glued.md", "éabstract journalé [3] [4]");
  const std::string late = Put("late.md", std::string(3000, 'x') + " abstract journal [3]");
  const std::string eq = Put("eq.txt", "EQ. 12 and equation  3 and arXiv:2101.12345 and doi : x");
  struct Case {
    std::string path;
    std::optional<FileType> want;
  };
  const Case cases[] = {
      {"views/home.BLADE.PHP", FileType::kCode},
      {"src/a.PY", FileType::kCode},
      {"App/Assets.xcassets/icon.imageset/a.pdf", std::nullopt},
      {"docs/a.pdf", FileType::kPaper},
      {"a.webp", FileType::kImage},
      {"report.docx", FileType::kDocument},
      {"clip.mp4", FileType::kVideo},
      {".bashrc", std::nullopt},
      {"trailing.", std::nullopt},
      {"Makefile", std::nullopt},
      {paper, FileType::kPaper},
      {two_signals, FileType::kDocument},
      {glued, FileType::kDocument},
      {late, FileType::kDocument},
      {eq, FileType::kPaper},
      {dir_.Join("missing.md"), FileType::kDocument},
  };
  for (const Case& c : cases) EXPECT_EQ(ClassifyFile(c.path), c.want) << c.path;
  EXPECT_EQ(FileSuffix("a/b.tar.GZ"), ".gz");
  EXPECT_EQ(ToString(FileType::kPaper), "paper");
  EXPECT_EQ(ParseFileType("video"), FileType::kVideo);
}

TEST_F(CorpusTest, WordCountsStreamTheFile) {
  // A two-byte character across the 64 KiB read boundary, and invalid bytes
  // that vanish without splitting their word.
  std::string big = std::string(65535, 'a') + "\xc3\xa9 b";
  struct Case {
    const char* name;
    std::string text;
    int64_t want;
  };
  const Case cases[] = {
      {"spaces of every kind",
       "a b\n\tc\u00a0d\u3000e\x1f"
       "f",
       6},
      {"invalid bytes dropped",
       "ab\xff"
       "cd \xfe\xfe ef",
       2},
      {"empty", "", 0},
      {"split character", big, 2},
  };
  for (const Case& c : cases) EXPECT_EQ(CountWords(Put("w.txt", c.text)), c.want) << c.name;
  EXPECT_EQ(CountWords(Put("paper.pdf", "a b c")), 0);
  EXPECT_EQ(CountWords(dir_.Join("missing.txt")), 0);

  // A huge sparse file is counted up to the size the extractors read: the
  // words past it (after the hole's NUL bytes, one word) are never reached.
  const std::string sparse = Put("sparse.txt", "a b c ");
  {
    std::fstream out(sparse, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(int64_t{2} << 30);
    out << " z y";
  }
  ASSERT_EQ(std::filesystem::file_size(sparse), (uint64_t{2} << 30) + 4);
  EXPECT_EQ(CountWords(sparse), 4);
}

TEST(CorpusDetection, IgnorePatterns) {
  const std::vector<IgnorePattern> patterns = {
      {"docs", "/r"}, {"/gen/", "/r"}, {"*.log", "/r"}, {"src/vendor", "/r"}, {"corpus/private*", "/home"},
      {"//", "/r"}};
  struct Case {
    const char* path;
    bool ignored;
  };
  const Case cases[] = {
      {"/r/docs", true},
      {"/r/a/b/docs/x.md", true},
      {"/r/gen/x.md", true},
      {"/r/src/gen/y.md", true},
      {"/r/x/trace.log", true},
      {"/r/private.md", false},
      {"/r/src/vendor/lib.js", true},  // a leading run of components
      {"/r/x/src/vendor/lib.js", false},
      {"/r/documents/x.md", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsIgnored(c.path, "/r", patterns), c.ignored) << c.path;
  // A pattern read outside the root also matches from its own folder.
  const std::vector<IgnorePattern> outside = {{"corpus/private*", "/home"}};
  EXPECT_TRUE(IsIgnored("/home/corpus/private.md", "/home/corpus", outside));
  EXPECT_FALSE(IsIgnored("/home/corpus/public.md", "/home/corpus", outside));
}

TEST_F(CorpusTest, AncestorIgnoreFilesUpToTheRepository) {
  Put(".weftmapignore", "# notes\n\n  *.md  \n");
  Put("plain/corpus/a.md");
  Put("plain/corpus/b.py");
  Put("repo/.git/HEAD", "ref");
  Put("repo/corpus/a.md");
  Put("repo/corpus/.weftmapignore", "*.py\n");
  Put("repo/corpus/b.py");

  const DetectResult plain = Detect(dir_.Join("plain/corpus"));
  EXPECT_EQ(plain.weftmapignore_patterns, 1u);
  EXPECT_EQ(Listed(plain, FileType::kDocument), Paths{});
  EXPECT_EQ(Listed(plain, FileType::kCode), Paths{"plain/corpus/b.py"});

  const DetectResult repo = Detect(dir_.Join("repo/corpus"));
  EXPECT_EQ(repo.weftmapignore_patterns, 1u);  // the walk up stopped at the folder holding .git
  EXPECT_EQ(Listed(repo, FileType::kDocument), Paths{"repo/corpus/a.md"});
  EXPECT_EQ(Listed(repo, FileType::kCode), Paths{});
}

TEST_F(CorpusTest, WalkPrunesSkipsAndSortsDetection) {
  Put(".weftmapignore", "docs\n/out-of-date/\n");
  Put("z.md");
  Put("b/y.md");
  Put("a.md");
  Put("b/a.md");
  for (const char* pruned : {"node_modules/x.js", ".github/ci.md", "x_venv/lib.py", "build/out.md", "docs/x.md",
                             "deep/docs/y.md", "out-of-date/o.md", "pkg.egg-info/m.md", "weftmap-out/cache/c.md"}) {
    Put(pruned);
  }
  Put("App/Assets.xcassets/a.pdf");
  Put("paper.pdf");
  Put(".env.local", "A=1");
  Put("prod.env.key", "k");
  Put("brain/pages/api-token.md");
  Put("report.docx", "zip");
  Put("yarn.lock", "lock");
  Put("weftmap-out/memory/.hidden/q.md");
  Put("weftmap-out/memory/node_modules/r.md");
  ASSERT_EQ(::mkfifo(dir_.Join("pipe.md").c_str(), 0644), 0);  // never opened

  const DetectResult result = Detect(dir_.path());
  EXPECT_EQ(Listed(result, FileType::kDocument),
            (Paths{"a.md", "z.md", "b/a.md", "b/y.md", "weftmap-out/memory/.hidden/q.md",
                   "weftmap-out/memory/node_modules/r.md"}));
  EXPECT_EQ(Listed(result, FileType::kPaper), Paths{"paper.pdf"});
  EXPECT_EQ(Listed(result, FileType::kCode), Paths{});
  const std::string root = Root();
  EXPECT_EQ(result.skipped_sensitive,
            (Paths{root + "/prod.env.key",
                   root + "/report.docx [office conversion failed - this build has no reader for .docx or .xlsx files]",
                   root + "/brain/pages/api-token.md"}));
  EXPECT_EQ(result.total_files, 7u);
  EXPECT_EQ(result.total_words, 18);  // six documents of three words; the PDF counts none
  EXPECT_FALSE(result.needs_graph);
  EXPECT_EQ(result.weftmapignore_patterns, 2u);
}

TEST_F(CorpusTest, WarningsAndTheJsonForm) {
  std::string page;
  for (int w = 0; w < 300; ++w) page += "word ";
  for (int i = 0; i < 120; ++i) Put(fmt::format("pages/p{:03}.md", i), page);
  DetectResult small = Detect(dir_.path());
  EXPECT_EQ(small.total_files, 120u);
  EXPECT_EQ(small.total_words, 36000);
  EXPECT_EQ(small.warning, "Corpus is ~36,000 words - fits in a single context window. You may not need a graph.");

  for (int i = 0; i < 80; ++i) Put(fmt::format("more/m{:03}.md", i), page);
  const DetectResult large = Detect(dir_.path());
  EXPECT_TRUE(large.needs_graph);
  EXPECT_EQ(large.warning,
            "Large corpus: 200 files \u00b7 ~60,000 words. Semantic extraction will be expensive (many Claude tokens). "
            "Consider running on a subfolder, or use --no-semantic to run AST-only.");

  const base::OrderedJson json = DetectResultJson(small);
  EXPECT_EQ(json.begin().key(), "files");
  EXPECT_EQ(json["files"]["document"].size(), 120u);
  EXPECT_EQ(json["warning"], *small.warning);
  EXPECT_EQ(json["weftmapignore_patterns"], 0);
}

TEST_F(CorpusTest, SymbolicLinks) {
  Put("real/a.md");
  ASSERT_EQ(::symlink(dir_.Join("real").c_str(), dir_.Join("linked").c_str()), 0);
  ASSERT_EQ(::symlink(dir_.path().c_str(), dir_.Join("real/up").c_str()), 0);  // back to an ancestor
  Put("other/b.md");
  ASSERT_EQ(::symlink(dir_.Join("other").c_str(), dir_.Join("real/side").c_str()), 0);
  ASSERT_EQ(::symlink(dir_.Join("real").c_str(), dir_.Join("other/back").c_str()), 0);  // a loop through two links

  // File links: one inside the corpus is read, one leaving it never.
  testsupport::TempDir outside;
  const std::string secret = outside.Join("secret.md");
  std::ofstream(secret) << "words from outside";
  ASSERT_EQ(::symlink(secret.c_str(), dir_.Join("real/planted.md").c_str()), 0);
  ASSERT_EQ(::symlink(dir_.Join("other/b.md").c_str(), dir_.Join("real/inside.md").c_str()), 0);

  EXPECT_EQ(Listed(Detect(dir_.path()), FileType::kDocument), (Paths{"other/b.md", "real/a.md", "real/inside.md"}));
  EXPECT_EQ(Listed(Detect(dir_.path(), {.follow_symlinks = true}), FileType::kDocument),
            (Paths{"linked/a.md", "linked/inside.md", "linked/side/b.md", "other/b.md", "other/back/a.md",
                   "other/back/inside.md", "real/a.md", "real/inside.md", "real/side/b.md"}));
}

TEST_F(CorpusTest, ManifestAndIncrementalDetection) {
  const std::string kept = Put("kept.md");
  const std::string changed = Put("changed.md");
  const std::string manifest = dir_.Join("weftmap-out/manifest.json");
  const IncrementalResult first = DetectIncremental(dir_.path(), manifest);
  EXPECT_TRUE(first.incremental);
  EXPECT_EQ(first.new_total, 2u);
  EXPECT_EQ(first.new_files, first.detection.files);
  ASSERT_TRUE(SaveManifest(first.detection.files, manifest).ok());
  ASSERT_EQ(LoadManifest(manifest).size(), 2u);

  const std::string removed = Root() + "/gone.md";
  base::OrderedJson with_gone = base::OrderedJson::parse(base::ReadFile(manifest).value());
  with_gone[removed] = 1.0;
  with_gone[Root() + "/changed.md"] = 1.0;  // an older time than the file's
  ASSERT_TRUE(base::WriteFileAtomic(manifest, with_gone.dump(2)).ok());
  Put("added.md");

  const IncrementalResult second = DetectIncremental(dir_.path(), manifest);
  const auto docs = [](const CorpusFiles& files) { return files[static_cast<size_t>(FileType::kDocument)]; };
  const std::string root = Root();
  EXPECT_EQ(docs(second.new_files), (Paths{root + "/added.md", root + "/changed.md"}));
  EXPECT_EQ(docs(second.unchanged_files), Paths{root + "/kept.md"});
  EXPECT_EQ(second.new_total, 2u);
  EXPECT_EQ(second.deleted_files, Paths{removed});
  EXPECT_TRUE(LoadManifest(dir_.Join("none.json")).empty());
  (void)kept;
  (void)changed;
}

}  // namespace
}  // namespace velmar::weftmap
