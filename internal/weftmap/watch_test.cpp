/*
 * Tests the document extractor from its small text helpers up to whole records, and the naming of
 * communities. The helper tests use literal tables, while the corpus test writes pages to a
 * temporary folder, runs ExtractDocuments and compares the result both with single facts and with
 * a golden file. RecordText and ExpectGolden make that comparison readable line by line. The last
 * test pins the page writer of the test support, because the corpus test's line numbers and
 * metadata depend on the exact pages it writes.
 */
#include "weftmap/watch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "base/files.h"
#include "base/json.h"
#include "testsupport/brain_corpus.h"
#include "testsupport/testsupport.h"

namespace velmar::weftmap {
namespace {

using testsupport::BrainPage;

// A record as compact lines: "node {...}" in order, then "edge {...}".
std::string RecordText(const base::OrderedJson& record) {
  std::string out;
  // Keeps the array order, so a change in the order of nodes or edges shows up as a golden
  // difference too.
  for (const auto& n : record["nodes"]) out += "node " + base::Dump(n) + "\n";
  for (const auto& e : record["edges"]) out += "edge " + base::Dump(e) + "\n";
  return out;
}

void WriteText(const std::string& path, const std::string& text) {
  // Binary mode keeps "\r\n" and invalid bytes just as the tests wrote them.
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Compares with a golden file; VELMAR_UPDATE_GOLDEN=1 rewrites it instead.
void ExpectGolden(const std::string& relative, const std::string& actual) {
  std::string path = testsupport::SourcePath(relative);
  if (std::getenv("VELMAR_UPDATE_GOLDEN") != nullptr) WriteText(path, actual);
  // Read back even after a rewrite, so the comparison then passes and a path that cannot be read
  // still fails. The rewrite takes place whenever the variable is set, whatever its value.
  auto golden = base::ReadFile(path);
  ASSERT_TRUE(golden.ok()) << path;
  EXPECT_EQ(actual, *golden) << relative;
}

BrainPage Page(std::string slug, std::string type, std::vector<std::string> tags, std::string body,
               std::string timeline = "") {
  BrainPage p;
  // Must come before slug is moved from. The title below reads p.slug for the same reason, since
  // the parameter no longer holds the text by then.
  p.id = "id-" + slug;
  p.slug = std::move(slug);
  p.type = std::move(type);
  p.title = "Title of " + p.slug;
  p.owner_agent_id = "agent-1";
  p.source = "file:/home/u/notes.md";
  p.confidence = 0.8;
  // A fixed time, like the other fixed fields, keeps the golden output the same from run to run.
  p.updated_at = "2026-03-04T05:06:07Z";
  p.tags = std::move(tags);
  p.body = std::move(body);
  p.timeline = std::move(timeline);
  return p;
}

TEST(MakeId, Parts) {
  struct Case {
    std::vector<std::string> parts;
    const char* id;
  };
  // In the fourth case the empty parts drop out and "_a." and ".B_" trim to "a" and "B", giving
  // "a_b". In the last case both parts trim to nothing, and the "_" that joined them is trimmed as
  // well. Letters outside ASCII and Hangul act as separators, so "keyword_ǅx" becomes "keyword_x".
  const Case cases[] = {
      {{"doc", "brain-pages/Agent Notes.md"}, "doc_brain_pages_agent_notes_md"},
      {{"tag", "에이전트"}, "tag_에이전트"},
      {{"tag", "タグ"}, "tag"},
      {{"", "_a.", "", ".B_"}, "a_b"},
      {{"section", "a.md", "Compiled  Memory!"}, "section_a_md_compiled_memory"},
      {{"keyword", "ǅx"}, "keyword_x"},
      {{"__", "..."}, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string_view> views(c.parts.begin(), c.parts.end());
    std::string id;
    // An initializer_list cannot be built from a vector of run-time length, so each length in use
    // is spelled out. A new case must have two, three or four parts.
    switch (views.size()) {
      case 2:
        id = MakeId({views[0], views[1]});
        break;
      case 3:
        id = MakeId({views[0], views[1], views[2]});
        break;
      default:
        id = MakeId({views[0], views[1], views[2], views[3]});
        break;
    }
    EXPECT_EQ(id, c.id) << c.parts[1];
  }
}

TEST(DocumentKeywords, Counting) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::string> keywords;
  };
  // In the first case "zebra" and "zed" stand above the "## " line, "compiled" and "memory" are
  // stop-words, and the "- id:" line is skipped, which leaves "plain" and "words". In the last
  // case "aa" leads with two hits, the others tie at one, and "ii" and "jj" fall past the limit of
  // eight.
  const Case cases[] = {
      {"heading words are stop-words, metadata above the first heading gives none",
       "# T\n- type: zebra\n- owner_agent_id: zed\n## Compiled Memory\n- id: hidden\nplain words",
       {"plain", "words"}},
      {"digit words and one-letter words are dropped", "## Notes\nv2 a b 2026 abc x9 ok", {"abc", "notes", "ok"}},
      {"case folds into one word, ties in code-point order",
       "## X\nGraph graph zeta zeta 배포 배포 alpha alpha",
       {"alpha", "graph", "zeta", "배포"}},
      {"no heading: the whole text counts", "beta beta gamma", {"beta", "gamma"}},
      {"at most eight", "## H\naa bb cc dd ee ff gg hh ii jj aa", {"aa", "bb", "cc", "dd", "ee", "ff", "gg", "hh"}},
  };
  for (const Case& c : cases) EXPECT_EQ(DocumentKeywords(c.text), c.keywords) << c.name;
}

TEST(ExtractFrontmatterishMetadata, FirstFortyLines) {
  // The space before the colon disqualifies "Type :x", so "type" comes from the last of these
  // lines, where a missing space after the dash is allowed.
  std::string text = "# T\n  -  Type :x\n- tags: a, b \n- bad key: no\n-type: later\n";
  for (int i = 0; i < 40; ++i) text += "filler\n";
  text += "- late: ignored\n";
  auto meta = ExtractFrontmatterishMetadata(text);
  EXPECT_EQ(meta, (std::map<std::string, std::string>{{"tags", "a, b"}, {"type", "later"}}));
}

TEST(SplitDocumentLines, EveryBreak) {
  std::vector<std::string_view> expected = {"a", "b", "c", "d", "e", "", "f"};
  // The form feed and U+0085 stand side by side, which gives the empty line before "f", and the
  // final break adds none. The literal is split before "f" because "\x85f" would be read as one
  // longer hex escape.
  EXPECT_EQ(SplitDocumentLines("a\nb\r\nc\rd\u2028e\x0c\xc2\x85"
                               "f\n"),
            expected);
}

// About eight exported pages and a few plain files, as one record.
TEST(ExtractDocuments, BrainCorpusGolden) {
  testsupport::TempDir root;
  std::string folder = root.Join("brain-pages");
  // The pages overlap on purpose: shared tags and types show that the first page sets a node. The
  // "- type: note" line in the release-plan body lies within the metadata lines and replaces
  // "project".
  std::vector<BrainPage> pages = {
      Page("agent-notes", "agent", {"legacy", "agent-memory"}, "Graph notes about graph review."),
      Page("release-plan", "project", {"legacy", "release"}, "Release review and deploy.\n- type: note",
           "- 2026-03-01: created"),
      Page("untagged", "person", {}, ""),
      Page("심층-메모", "agent", {"agent-memory", "에이전트"}, "배포 일정 배포 회의"),
      Page("japanese", "note", {"タグ", "メモ"}, "alpha beta"),
      Page("zeta", "agent", {"legacy"}, "zeta zeta alpha alpha"),
  };
  std::vector<std::string> files = testsupport::WriteBrainCorpus(folder, pages);
  ASSERT_EQ(files.size(), 6u);
  // This file and the next both get the id doc_a_b_md, so just the first one's title survives as
  // the label.
  WriteText(root.Join("a-b.md"), "# First\n## Part\nshared words");
  WriteText(root.Join("a_b.md"), "# Second\n## Other\nmore words");
  // A blank "# " line makes the title fall back to the file name, giving "my notes 2". The heading
  // is expected at L2, which holds only if CR LF counts as one break.
  WriteText(root.Join("my_notes-2.md"), "# \r\n## Crlf Heading\r\nbody text\r\n");
  files.push_back(root.Join("a-b.md"));
  files.push_back(root.Join("a_b.md"));
  files.push_back(root.Join("my_notes-2.md"));
  // Never written, so the extractor must pass over it without spoiling the record.
  files.push_back(root.Join("missing.md"));

  base::OrderedJson record = ExtractDocuments(files, root.path());
  EXPECT_EQ(record["hyperedges"], base::OrderedJson::array());
  std::string text = RecordText(record);
  // The facts the golden file shows, stated once more so a rewrite cannot hide them.
  auto node = [&](const std::string& id) -> base::OrderedJson {
    for (const auto& n : record["nodes"]) {
      if (n["id"] == id) return n;
    }
    // Null stands for "no such node", which lets the checks below test for absence as well as for
    // labels.
    return nullptr;
  };
  EXPECT_EQ(node("doc_brain_pages_agent_notes_md")["label"], "Title of agent-notes");
  EXPECT_EQ(node("tag_legacy")["label"], "기존 기록");
  EXPECT_EQ(node("tag_agent_memory")["label"], "에이전트 기억");
  EXPECT_EQ(node("knowledge_type_agent")["label"], "에이전트");
  EXPECT_EQ(node("tag_에이전트")["label"], "에이전트");
  EXPECT_EQ(node("section_brain_pages_agent_notes_md_compiled_memory")["source_location"], "L12");
  EXPECT_EQ(node("section_brain_pages_untagged_md_compiled_memory")["source_location"], "L11");
  EXPECT_EQ(node("section_brain_pages_release_plan_md_timeline")["label"], "변경 이력");
  EXPECT_NE(node("knowledge_type_note"), nullptr);
  EXPECT_EQ(node("knowledge_type_project"), nullptr);  // the body line replaced it
  // Both kana tags of the page reduce to the id "tag", and the first one listed gives the label.
  EXPECT_EQ(node("tag")["label"], "タグ");
  EXPECT_EQ(node("doc_a_b_md")["label"], "First");
  EXPECT_EQ(node("doc_my_notes_2_md")["label"], "my notes 2");
  EXPECT_EQ(node("section_my_notes_2_md_crlf_heading")["source_location"], "L2");
  ExpectGolden("internal/weftmap/testdata/brain_corpus.record.txt", text);
}

TEST(ExtractDocuments, UnreadableAndLargeFilesTakeNoPart) {
  testsupport::TempDir root;
  std::string big = root.Join("big.md");
  WriteText(big, "# Big\n");
  // Grows the file to one byte past the limit without writing 16 MiB of data: 16 * 1048576 + 1 is
  // the 16777217 in the expected warning.
  ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(kMaxDocumentBytes + 1)), 0);
  std::string fine = root.Join("fine.md");
  WriteText(fine, "# Fine\n");
  std::string bad_utf8 = root.Join("bad.md");
  WriteText(bad_utf8, "# Bad \xff title\n");
  testsupport::StderrCapture capture;
  // The folder and the missing file must stay silent, so the captured text holds the one warning
  // for the large file.
  base::OrderedJson record = ExtractDocuments({root.path(), root.Join("gone.md"), big, fine, bad_utf8}, root.path());
  std::string err = capture.Take();
  EXPECT_EQ(err, "[weftmap] skipped large file (16777217 bytes): " + big + "\n");
  std::vector<std::string> documents;
  for (const auto& n : record["nodes"]) {
    if (n["type"] == "document") documents.push_back(n["id"].get<std::string>() + " " + n["label"].get<std::string>());
  }
  // The invalid byte FF comes back as EF BF BD, the UTF-8 form of U+FFFD, and the rest of the
  // title is kept.
  EXPECT_EQ(documents, (std::vector<std::string>{"doc_fine_md Fine", "doc_bad_md Bad \xef\xbf\xbd title"}));
}

TEST(LabelDocumentCommunities, MostConnectedDocumentMember) {
  Graph g;
  auto add = [&](const char* id, const char* json) { return g.AddNode(id, base::OrderedJson::parse(json)); };
  size_t d1 = add("d1", R"({"label":"Beta","file_type":"document","type":"document"})");
  size_t d2 = add("d2", R"({"label":"Alpha","file_type":"document","type":"document"})");
  size_t tag = add("t", R"({"label":"Shared tag","file_type":"document","type":"tag"})");
  size_t code = add("c", R"({"label":"code hub","file_type":"code"})");
  add("u", R"({"file_type":"document"})");
  add("c2", R"({"label":"lonely","file_type":"code"})");
  // These five edges give d1 and d2 two connections each, and the tag and the code node three
  // each. Community 0 therefore goes to the tag, because the equally connected code node is no
  // document, and community 1 is a tie that "Alpha" wins over "Beta".
  g.AddEdge(d1, tag, base::OrderedJson::object());
  g.AddEdge(d2, tag, base::OrderedJson::object());
  g.AddEdge(code, d1, base::OrderedJson::object());
  g.AddEdge(code, d2, base::OrderedJson::object());
  g.AddEdge(code, tag, base::OrderedJson::object());
  CommunityMap communities = {
      {0, {"c", "d1", "d2", "t"}},  // the code hub is no candidate; the tag has degree 3
      {1, {"d1", "d2"}},            // equal degrees: label order
      {2, {"c2"}},                  // no candidates
      {3, {"u"}},                   // an unlabelled first candidate
  };
  std::map<int, std::string> expected = {{0, "Shared tag"}, {1, "Alpha"}, {2, "지식 묶음 3"}, {3, "지식 묶음 4"}};
  EXPECT_EQ(LabelDocumentCommunities(g, communities), expected);
}

TEST(BrainCorpus, PageBytesMatchTheGoldenPage) {
  BrainPage p = Page("Agent Notes/2026", "agent", {"legacy", "agent-memory"}, "  line one\nline two  ",
                     "- 2026-03-01: created\n");
  p.title = "  Agent notes  ";
  p.confidence = 0.825;
  EXPECT_EQ(testsupport::BrainPageFileName(p), "agent-notes-2026.md");
  ExpectGolden("internal/testsupport/testdata/brain_page.golden.md", testsupport::BrainPageText(p));
  struct Case {
    const char* source;
    const char* kind;
  };
  // The kind is the text before the first colon. An empty kind, as in ":/a", or a plain path such
  // as "/a/b" gives "local-file", while "chat" without a colon stays as it is.
  for (const Case& c : {Case{"", ""}, Case{"chat", "chat"}, Case{"file:/a/b", "file"}, Case{":/a", "local-file"},
                        Case{"/a/b", "local-file"}, Case{"C:\\x", "C"}}) {
    EXPECT_EQ(testsupport::BrainSourceKind(c.source), c.kind) << c.source;
  }
  // Letters outside ASCII are lower-cased and kept, while a run of spaces and symbols becomes one
  // hyphen and is dropped at the ends.
  EXPECT_EQ(testsupport::BrainFileSafeName("  Ünïcode — 메모 ✓ "), "ünïcode-메모");
  // A slug of punctuation alone leaves no usable name, so the file name comes from the id,
  // lower-cased.
  BrainPage empty_slug = Page("!!!", "note", {}, "");
  empty_slug.id = "P-1";
  EXPECT_EQ(testsupport::BrainPageFileName(empty_slug), "p-1.md");
}

}  // namespace
}  // namespace velmar::weftmap
