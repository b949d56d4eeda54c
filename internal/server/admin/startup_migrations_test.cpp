/*
 * Runs both start-up passes against real stores in temporary folders and, for the memory import, a
 * migrated test database. The footer test feeds a table of prompts through one run, then repeats
 * the run to show that nothing more is written. The import tests lay files where the pass looks
 * for them, call Import and read the pages back. The order of steps inside a test matters, since
 * later runs build on what earlier ones stored.
 */
#include "server/admin/startup_migrations.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "agents/agent_store.h"
#include "agents/classes/registry.h"
#include "agents/classes/startup.h"
#include "base/files.h"
#include "store/brain_page_store.h"
#include "store/store.h"
#include "store/test_database.h"
#include "testsupport/testsupport.h"

namespace velmar::server::admin {
namespace {

// The registry belongs to the process, so it is filled by the first caller and reused afterwards.
// What registration prints goes to a temporary file, away from the test output.
const classes::Registry& MigrationRegistry() {
  if (classes::ProcessRegistryIfFilled() == nullptr) {
    std::FILE* quiet = std::tmpfile();
    EXPECT_FALSE(classes::RegisterBuiltinsAndPersonas(quiet));
    std::fclose(quiet);
  }
  return classes::ProcessRegistry();
}

// The store gives out the id, so callers take it from the returned record.
agents::Agent MigrationAgent(agents::Store& store, const std::string& name, const std::string& class_id,
                             const std::string& prompt) {
  agents::CreateOptions o;
  o.name = name;
  o.class_id = class_id;
  o.system_prompt = prompt;
  return store.Create(o).value();
}

// What the run printed on out.
std::string MigrationOutput(std::FILE* out) {
  // The stream was just written to: it must be flushed and moved back to its start before it can
  // be read.
  std::fflush(out);
  std::rewind(out);
  std::string text;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, out)) text.append(buf, n);
  return text;
}

TEST(StartupMigrations, FootersFollowTheClassTier) {
  const classes::Registry& registry = MigrationRegistry();
  // Rendered without a CEO id while the run below passes "ceo-1": a worker's footer must not
  // depend on that id.
  const std::string worker_footer = registry.ResponsibilityFooter(classes::Tier::kWorker, "");
  const std::string exec_footer = registry.ResponsibilityFooter(classes::Tier::kExec, "ceo-1");
  // Comes from the renderer itself, so this case fails if rendering and migration ever differ by a
  // single byte, line breaks included.
  const std::string rendered = registry.RenderSystemPromptWithCEO(*registry.Lookup("developer"), "", "ceo-1");
  testsupport::TempDir tmp;
  auto store = agents::NewStore(tmp.Join("agents")).value();
  struct Case {
    const char* name;
    std::string class_id;
    std::string prompt;
    std::string want;  // the prompt afterwards
  } cases[] = {
      {"worker without footer", "developer", "Build things.\n\n\n", "Build things.\n\n" + worker_footer},
      {"worker as rendered", "developer", rendered, rendered},
      {"worker with an old footer and more text", "qa_engineer",
       "Test things.\n" + std::string(kFooterMarkerCompletion) + "\nold steps\n\nmore text",
       "Test things.\n\n" + worker_footer},
      {"executive with the CEO id", "cto",
       "Lead.\n\n" + std::string(kFooterMarkerDelegation) + " old\n" + std::string(kFooterMarkerCompletion) + " old",
       "Lead.\n\n" + exec_footer},
      {"unknown class", "no-such-class", "As is.", "As is."},
      {"no class", "", "As is.", "As is."},
      {"top tier", "ceo", "Chief.", "Chief."},
  };
  // Filled in the order of the table, so ids[i] belongs to cases[i]; the lookup of ids[3] further
  // down relies on it.
  std::vector<std::string> ids;
  for (const Case& c : cases) ids.push_back(MigrationAgent(*store, c.name, c.class_id, c.prompt).id);

  std::FILE* out = std::tmpfile();
  ASSERT_FALSE(MigrateAgentFooters(store.get(), registry, "ceo-1", out));
  // The bare developer prompt is migrated; the qa_engineer and cto prompts held a marker and are
  // refreshed; the unknown and the empty class are skipped. The rendered prompt and the "ceo" tier
  // are not counted.
  EXPECT_EQ(MigrationOutput(out), "[startup] agent footer migration: 1 migrated, 2 refreshed, 2 skipped\n");
  std::fclose(out);
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(store->Load(ids[i]).value().system_prompt, cases[i].want) << cases[i].name;
  }
  EXPECT_NE(exec_footer.find("CEO 의 agent_id = `ceo-1`"), std::string::npos);

  // A second start writes nothing; the two unknown classes are counted again.
  out = std::tmpfile();
  ASSERT_FALSE(MigrateAgentFooters(store.get(), registry, "ceo-1", out));
  EXPECT_EQ(MigrationOutput(out), "[startup] agent footer migration: 0 migrated, 0 refreshed, 2 skipped\n");
  std::fclose(out);

  // Without a known CEO the executives are told how to look it up.
  ASSERT_FALSE(MigrateAgentFooters(store.get(), registry, "", nullptr));
  // ids[3] is the "cto" agent. Its footer naming ceo-1 came from the first run and must be
  // replaced whole by the lookup text.
  const std::string lookup = store->Load(ids[3]).value().system_prompt;
  EXPECT_EQ(lookup, "Lead.\n\n" + registry.ResponsibilityFooter(classes::Tier::kExec, ""));
  EXPECT_EQ(lookup.find("ceo-1"), std::string::npos);
  EXPECT_NE(lookup.find(registry.texts().footer_exec_ceo_lookup), std::string::npos);
}

// Sets up a workspace, a home folder and both stores for the import. ws_ is at once the folder
// that holds the files and the workspace id the pages are stored under.
class LegacyMemoryImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::Store::Open(base::Context::Background(), store::MigratedTestDatabaseURL());
    ASSERT_TRUE(opened.ok()) << opened.error().Message();
    db_ = std::move(*opened);
    pages_ = std::make_unique<store::BrainPageStore>(*db_);
    home_ = tmp_.Join("home");
    ws_ = tmp_.Join("ws");
    // The agent store sits in the very folder the import reads, so an agent's MEMORY.md is written
    // beneath agents/ there.
    agents_ = agents::NewStore(ws_ + "/.velmar/agents").value();
  }
  void TearDown() override {
    // TearDown also runs after a failed assertion in SetUp, when db_ may still be null.
    if (db_) (void)db_->Close();
  }
  void Write(const std::string& path, const std::string& text) {
    // Makes the parent folder first, since ofstream does not create folders; path must therefore
    // contain a "/".
    base::MkdirAll(path.substr(0, path.rfind('/')));
    std::ofstream(path, std::ios::binary) << text;
  }
  base::Result<int> Import() {
    return ImportLegacyMemoryFiles(ctx_, pages_.get(), agents_.get(), "default", ws_, home_);
  }
  size_t TimelineLines(const std::string& slug) {
    std::string t = pages_->Get(ctx_, ws_, slug).value().timeline;
    size_t n = 0;
    // Counts line breaks, plus a last line without one. "a\nb" and "a\nb\n" both give 2, because a
    // break at the very end meets both conditions but adds once; an empty text gives 0.
    for (size_t i = 0; i < t.size(); ++i) n += t[i] == '\n' || i + 1 == t.size();
    return n;
  }

  base::Context ctx_ = base::Context::Background();
  testsupport::TempDir tmp_;
  std::string home_, ws_;
  // pages_ is built from *db_ and declared after it, so it is destroyed first.
  std::unique_ptr<store::Store> db_;
  std::unique_ptr<store::BrainPageStore> pages_;
  std::unique_ptr<agents::Store> agents_;
};

// Follows the same files through three imports: the first creates pages, the second finds equal
// text, the third meets a changed USER.md.
TEST_F(LegacyMemoryImportTest, FilesBecomePagesOnceAndChangesUpdateThem) {
  agents::Agent dev = MigrationAgent(*agents_, "Dev", "developer", "");
  agents::Agent gone = MigrationAgent(*agents_, "Gone", "developer", "");
  // Archived on purpose: its notes must be imported all the same.
  ASSERT_TRUE(agents_->Archive(gone.id).ok());
  MigrationAgent(*agents_, "Silent", "developer", "");  // no file
  Write(home_ + "/.velmar/USER.md", "\n  I prefer short answers.  \n");
  Write(ws_ + "/.velmar/MEMORY.md", "\n \n\t\n");  // blank: nothing
  Write(ws_ + "/.velmar/agents/" + dev.id + "/MEMORY.md", "Dev notes");
  Write(ws_ + "/.velmar/agents/" + gone.id + "/MEMORY.md", "Archived notes");

  base::Result<int> first = Import();
  ASSERT_TRUE(first.ok()) << first.error().Message();
  // USER.md, Dev and Gone make three; the blank project file and the agent without a file add
  // nothing.
  EXPECT_EQ(*first, 3);
  struct Want {
    std::string slug, type, title, body, owner;
    std::vector<std::string> tags;
  } want[] = {
      {"legacy-user-memory",
       "person",
       "Legacy USER.md memory",
       "I prefer short answers.",
       "",
       {"legacy", "user-memory"}},
      {"legacy-agent-memory-" + store::SlugifyBrainTitle(dev.id),
       "agent",
       "Legacy agent MEMORY.md: Dev",
       "Dev notes",
       dev.id,
       {"legacy", "agent-memory"}},
      {"legacy-agent-memory-" + store::SlugifyBrainTitle(gone.id),
       "agent",
       "Legacy agent MEMORY.md: Gone",
       "Archived notes",
       gone.id,
       {"legacy", "agent-memory"}},
  };
  for (const Want& w : want) {
    base::Result<store::BrainPage> p = pages_->Get(ctx_, ws_, w.slug);
    ASSERT_TRUE(p.ok()) << w.slug;
    EXPECT_EQ(p->type, w.type);
    EXPECT_EQ(p->title, w.title);
    EXPECT_EQ(p->body, w.body);
    EXPECT_EQ(p->owner_agent_id, w.owner);
    EXPECT_EQ(p->tags, w.tags);
    EXPECT_EQ(
        p->source.rfind("legacy-memory-md:" + ws_, 0) == 0 || p->source.rfind("legacy-memory-md:" + home_, 0) == 0,
        true)
        << p->source;
    EXPECT_NE(p->timeline.find(": Imported from legacy markdown file `"), std::string::npos) << p->timeline;
    EXPECT_DOUBLE_EQ(p->confidence, 1.0);
  }
  // The blank project file must not leave an empty page behind.
  EXPECT_FALSE(pages_->Get(ctx_, ws_, "legacy-project-memory").ok());

  // A second start changes nothing.
  base::Result<int> second = Import();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, 0);
  // One line from the create; the second run must not add another.
  EXPECT_EQ(TimelineLines("legacy-user-memory"), 1u);

  // A changed USER.md replaces the body and adds one timeline line; tags the
  // page gained since are kept.
  ASSERT_TRUE(pages_->Update(ctx_, ws_, "legacy-user-memory", {.tags = std::vector<std::string>{"Mine"}}).ok());
  Write(home_ + "/.velmar/USER.md", "I prefer long answers.");
  base::Result<int> third = Import();
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(*third, 1);
  store::BrainPage user = pages_->Get(ctx_, ws_, "legacy-user-memory").value();
  EXPECT_EQ(user.body, "I prefer long answers.");
  // The page's own tag stays in front, in lower case, and the import's tags follow.
  EXPECT_EQ(user.tags, (std::vector<std::string>{"mine", "legacy", "user-memory"}));
  EXPECT_EQ(TimelineLines("legacy-user-memory"), 2u);
}

// USER.md comes first and is imported; the project file then fails, so the agents are not reached.
TEST_F(LegacyMemoryImportTest, ASpecialFileEndsTheImportWithTheCountSoFar) {
  Write(home_ + "/.velmar/USER.md", "user notes");
  base::MkdirAll(ws_ + "/.velmar");
  // A named pipe exists but is no regular file, so the read fails with something other than "not
  // found", which would have been passed over.
  ASSERT_EQ(::mkfifo((ws_ + "/.velmar/MEMORY.md").c_str(), 0600), 0);
  base::Result<int> r = Import();
  ASSERT_FALSE(r.ok());
  // rfind with position 0 tests for a prefix; the system's own wording after it is left open.
  EXPECT_EQ(r.error().Message().rfind("legacy memory import: read " + ws_ + "/.velmar/MEMORY.md: ", 0), 0u)
      << r.error().Message();
  ASSERT_TRUE(r.has_value());
  // The result holds an error and a value together, here the one page written before the failure.
  EXPECT_EQ(*r, 1);
  // Without a brain store or a workspace nothing is read.
  EXPECT_EQ(ImportLegacyMemoryFiles(ctx_, nullptr, agents_.get(), "default", ws_, home_).value(), 0);
  EXPECT_EQ(ImportLegacyMemoryFiles(ctx_, pages_.get(), agents_.get(), "default", "", home_).value(), 0);
}

}  // namespace
}  // namespace velmar::server::admin
