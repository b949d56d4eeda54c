/*
 * Drives the knowledge-aware write_file through its JSON input and checks three results together:
 * the reply text, the file on disk and the page in the store. The fixture makes a temporary folder
 * serve as both workspace and working folder and gives the tool a store over the fixture's
 * database, acting as "agent-a". One test follows pages being created and updated, one covers
 * refusals and size limits, and the last compares the tool with the base variant and with setups
 * that have nowhere to store pages. The process time zone and working folder are changed for each
 * test and put back afterwards.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "store/brain_page_store.h"
#include "store/table_store_test_fixture.h"
#include "testsupport/testsupport.h"
#include "tools/files/file_tools.h"
#include "tools/knowledge/knowledge_tools.h"
#include "tools/tool_texts.h"

namespace velmar::tools {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Works out the expected date separately from the tool. It has to be called after SetUp, once the
// time zone is switched, to agree with the timeline entries.
std::string LocalDateToday() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// Folds success and failure into one string, so a single EXPECT_EQ can check either and print the
// message on a mismatch.
std::string WriteResultText(const base::Result<std::string>& r) {
  return r.ok() ? *r : "error: " + r.error().Message();
}

// Path and content are escaped as JSON, but extra is spliced in raw after them, so it must begin
// with a comma, as in `,"remember":true`. The doubled braces in the format string come out as
// single ones.
std::string WriteInput(const std::string& path, const std::string& content, const std::string& extra = "") {
  return fmt::format(R"({{"path":{},"content":{}{}}})", base::Dump(base::Json(path)), base::Dump(base::Json(content)),
                     extra);
}

// The workspace is the working folder, so relative paths land in it and the
// pages name them relative to it. Dates are local (Seoul).
class KnowledgeWriteFileTest : public store::TableStoreTest {
 protected:
  void SetUp() override {
    TableStoreTest::SetUp();
    // Copied before setenv replaces the value. An empty optional records that TZ was unset, which
    // TearDown must tell apart from a TZ set to an empty string.
    if (const char* tz = std::getenv("TZ")) saved_tz_ = tz;
    setenv("TZ", "Asia/Seoul", 1);
    tzset();
    old_cwd_ = fs::current_path();
    // Symbolic links are resolved so that ws_ matches the path the system reports for the working
    // folder; otherwise the expected absolute paths could differ from those in the replies.
    ws_ = fs::canonical(tmp_.path()).string();
    fs::current_path(ws_);
    // The store needs the database, which is ready only after the base SetUp. That is why it sits
    // in an optional and is built here.
    pages_.emplace(*db_);
    tool_ = NewWriteFileWithKnowledge(&*pages_, ws_, "agent-a");
  }
  void TearDown() override {
    // Leaves the temporary folder before tmp_ is destroyed and removes it.
    fs::current_path(old_cwd_);
    if (saved_tz_) {
      setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  base::Result<std::string> Write(const std::string& input) { return tool_->Execute(ctx_, input); }
  // Looks among deleted pages too, so nullopt shows that nothing was stored under the slug, not
  // merely that the page was deleted.
  std::optional<store::BrainPage> Page(const std::string& slug) {
    auto page = pages_->GetIncludingDeleted(ctx_, ws_, slug);
    if (!page.ok()) return std::nullopt;
    return *page;
  }
  std::string P(const std::string& rel) const { return ws_ + "/" + rel; }

  testsupport::TempDir tmp_;
  fs::path old_cwd_;
  std::string ws_;
  base::Context ctx_;
  // Declared before tool_, which points into it: members are destroyed in reverse order, so the
  // tool goes first.
  std::optional<store::BrainPageStore> pages_;
  std::shared_ptr<runtime::Tool> tool_;
  std::optional<std::string> saved_tz_;
};

// Creates a page, updates it, then runs a table of inputs that differ in path, flags and owner.
TEST_F(KnowledgeWriteFileTest, AutomaticAndRequestedArtifacts) {
  const std::string date = LocalDateToday();
  EXPECT_EQ(WriteResultText(Write(WriteInput("docs/notes.md", "# Notes\nhello\n"))),
            "created " + P("docs/notes.md") + " (2 lines, 14 bytes); remembered created as notes (project, automatic)");
  std::optional<store::BrainPage> notes = Page("notes");
  ASSERT_TRUE(notes);
  // The two fixed tags come first, then the marker for automatic pages, then the extension and the
  // path elements.
  EXPECT_EQ(notes->tags, (Strings{"artifact", "write-file", "auto-remember", "md", "docs", "notes"}));
  EXPECT_EQ(notes->title, "notes");
  EXPECT_EQ(notes->body, "# Notes\nhello\n");
  EXPECT_EQ(notes->source, "write_file:docs/notes.md");
  EXPECT_EQ(notes->owner_agent_id, "");
  EXPECT_EQ(notes->confidence, 1);
  const std::string first_line = "- " + date + ": write_file auto-promoted artifact at `docs/notes.md`.";
  EXPECT_EQ(notes->timeline, first_line);

  // A second write updates the page: the type stays, the timeline grows.
  EXPECT_EQ(
      WriteResultText(Write(WriteInput("docs/notes.md", "v2", R"(,"knowledge_type":"lesson")"))),
      "overwrote " + P("docs/notes.md") + " (1 lines, 2 bytes); remembered updated as notes (project, automatic)");
  notes = Page("notes");
  EXPECT_EQ(notes->type, "project");
  EXPECT_EQ(notes->body, "v2");
  // The same file written twice on one day leaves two equal lines: entries are appended without
  // looking for duplicates.
  EXPECT_EQ(notes->timeline, first_line + "\n" + first_line);

  struct Case {
    std::string path, extra;
    std::string suffix;  // after the file summary; "" when nothing is stored
    std::string slug;
    Strings tags;
    std::string owner;
  };
  // Each case has a path and slug of its own, so every reply begins with "created". A requested
  // page gets no path tags: plain.txt isn't tagged "txt" or "notes". Its " artifact " merges with
  // the fixed tag and "Extra" is stored in lower case. The hidden folder ".velmar" leaves no tag,
  // and type "agent" sets the owner without an owner_scope.
  for (const Case& c : std::vector<Case>{
           {"docs/skip.md", R"(,"remember":false)", "", "skip", {}, ""},
           {"README.md", "", "", "readme", {}, ""},  // the workspace root is not promoted
           {"notes/plain.txt",
            R"(,"remember":true,"knowledge_tags":["Extra"," artifact "])",
            "; remembered created as plain (project, requested)",
            "plain",
            {"artifact", "write-file", "extra"},
            ""},
           {"docs/plans/Q3 Plan.md",
            "",
            "; remembered created as q3-plan (project, automatic)",
            "q3-plan",
            {"artifact", "write-file", "auto-remember", "md", "docs", "plans", "q3 plan"},
            ""},
           {".velmar/memory/x.md",
            R"(,"owner_scope":" Agent ","knowledge_title":" Memory X ")",
            "; remembered created as memory-x (project, automatic)",
            "memory-x",
            {"artifact", "write-file", "auto-remember", "md", "memory", "x"},
            "agent-a"},
           {"out/.gitignore",
            R"(,"remember":true,"knowledge_type":"agent","knowledge_slug":" ignore-file ")",
            "; remembered created as ignore-file (agent, requested)",
            "ignore-file",
            {"artifact", "write-file"},
            "agent-a"},
       }) {
    SCOPED_TRACE(c.path);
    base::Result<std::string> r = Write(WriteInput(c.path, "content", c.extra));
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(*r, "created " + P(c.path) + " (1 lines, 7 bytes)" + c.suffix);
    std::optional<store::BrainPage> page = Page(c.slug);
    // An empty suffix means the file was written but no page may exist.
    EXPECT_EQ(page.has_value(), !c.suffix.empty());
    if (!page) continue;
    EXPECT_EQ(page->tags, c.tags);
    EXPECT_EQ(page->owner_agent_id, c.owner);
    EXPECT_EQ(page->source, "write_file:" + c.path);
  }
  // The stem of ".gitignore" is empty, so the title falls back to the full name, while the slug is
  // the one given.
  EXPECT_EQ(Page("ignore-file")->title, ".gitignore");
  EXPECT_EQ(Page("plain")->timeline, "- " + date + ": write_file saved artifact at `notes/plain.txt`.");

  // A file outside the working folder is named by its file name.
  testsupport::TempDir outside;
  // This second temporary folder is outside the workspace, so the relative path would begin with
  // ".." and the source keeps only "far.md".
  const std::string far = fs::canonical(outside.path()).string() + "/far.md";
  ASSERT_TRUE(Write(WriteInput(far, "x", R"(,"remember":true)")).ok());
  EXPECT_EQ(Page("far")->source, "write_file:far.md");
}

// Seeds pages through the store itself, then checks for each failure whether the file was still
// written.
TEST_F(KnowledgeWriteFileTest, RefusalsAndStoreFailures) {
  // The tool acts as agent-a, so this page belongs to someone else.
  ASSERT_TRUE(
      pages_
          ->Create(
              ctx_,
              {.workspace_id = ws_, .slug = "b-secret", .title = "B", .body = "theirs", .owner_agent_id = "agent-b"})
          .ok());
  ASSERT_TRUE(pages_->Create(ctx_, {.workspace_id = ws_, .slug = "old", .title = "Old", .body = "was"}).ok());
  ASSERT_TRUE(pages_->Delete(ctx_, ws_, "old").ok());

  // Another agent's page is left alone; the file is written all the same.
  EXPECT_EQ(WriteResultText(Write(WriteInput("docs/x.md", "mine", R"(,"remember":true,"knowledge_slug":"b-secret")"))),
            "error: write_file: remember: permission denied for slug \"b-secret\"");
  EXPECT_EQ(*base::ReadFile(P("docs/x.md")), "mine");
  EXPECT_EQ(Page("b-secret")->body, "theirs");

  // A deleted page still holds its slug: the creation fails on uniqueness.
  const std::string failed = WriteResultText(Write(WriteInput("docs/old.md", "new")));
  // With position 0, rfind matches only at the start. The rest of the message comes from below the
  // store, so it is printed on failure but not compared.
  EXPECT_EQ(failed.rfind("error: write_file: remember: store: create brain page: ", 0), 0u) << failed;
  EXPECT_TRUE(fs::exists(P("docs/old.md")));

  // An unknown type is found after the write.
  EXPECT_EQ(WriteResultText(Write(WriteInput("docs/t.md", "x", R"(,"remember":true,"knowledge_type":"note")"))),
            "error: write_file: invalid knowledge_type \"note\"");
  EXPECT_TRUE(fs::exists(P("docs/t.md")));

  // The remembered size: at most 204800 bytes is kept, one more is not
  // promoted and, when asked for, refused before the write.
  const std::string most(204800, 'a');
  EXPECT_TRUE(WriteResultText(Write(WriteInput("docs/most.md", most)))
                  .ends_with("; remembered created as most (project, automatic)"));
  EXPECT_EQ(WriteResultText(Write(WriteInput("docs/big.md", most + "a"))),
            "created " + P("docs/big.md") + " (1 lines, 204801 bytes)");
  EXPECT_FALSE(Page("big"));
  EXPECT_EQ(WriteResultText(Write(WriteInput("docs/big2.md", most + "a", R"(,"remember":true)"))),
            "error: write_file: remember content too large (content_size=204801, max=204800)");
  EXPECT_FALSE(fs::exists(P("docs/big2.md")));

  // An empty file is never promoted, but may be remembered when asked.
  EXPECT_EQ(WriteResultText(Write(WriteInput("docs/empty.md", ""))),
            "created " + P("docs/empty.md") + " (0 lines, 0 bytes)");
  EXPECT_TRUE(WriteResultText(Write(WriteInput("docs/empty2.md", "", R"(,"remember":true)")))
                  .ends_with("; remembered created as empty2 (project, requested)"));
  EXPECT_EQ(Page("empty2")->body, "");
}

// Both variants go by the same tool name and differ in their description and schema, so the base
// texts must not mention remembering at all.
TEST_F(KnowledgeWriteFileTest, TheBaseVariantStaysAsItWas) {
  auto base_tool = MakeToolNamed(FileToolRows(), "write_file");
  const runtime::ToolSpec base_spec = base_tool->Spec();
  const runtime::ToolSpec knowledge_spec = tool_->Spec();
  EXPECT_EQ(base_spec.name, "write_file");
  EXPECT_EQ(knowledge_spec.name, "write_file");
  EXPECT_EQ(base_spec.description, FindToolTexts("write_file").description);
  EXPECT_EQ(base_spec.input_schema, FindToolTexts("write_file").schema);
  EXPECT_EQ(knowledge_spec.description, FindToolTexts("write_file.knowledge").description);
  EXPECT_EQ(base_spec.input_schema.find("remember"), std::string::npos);
  EXPECT_NE(knowledge_spec.input_schema.find("\"remember\""), std::string::npos);
  EXPECT_EQ(tool_->Capability(), runtime::CapWrite);
  // Pins the knowledge variant as the first row of its family, under the key that selects its own
  // texts.
  EXPECT_EQ(KnowledgeToolRows({})[0].SpecName(), "write_file.knowledge");

  // Without a store, or without a workspace, nothing is stored.
  for (const auto& tool : {base_tool, NewWriteFileWithKnowledge(nullptr, ws_, "agent-a"),
                           NewWriteFileWithKnowledge(&*pages_, "", "agent-a")}) {
    EXPECT_EQ(WriteResultText(tool->Execute(ctx_, WriteInput("docs/a.md", "x"))),
              "created " + P("docs/a.md") + " (1 lines, 1 bytes)");
    EXPECT_EQ(WriteResultText(tool->Execute(ctx_, WriteInput("docs/b.md", "x", R"(,"remember":true)"))),
              "error: write_file: remember requested but knowledge store is not configured");
    // Removed so that the next tool also reports "created" and not "overwrote".
    fs::remove(P("docs/a.md"));
  }
  EXPECT_FALSE(Page("a"));
  // Empty input is answered as a missing path, not as malformed JSON.
  EXPECT_EQ(WriteResultText(tool_->Execute(ctx_, "")), "error: file: path is required");
}

}  // namespace
}  // namespace velmar::tools
