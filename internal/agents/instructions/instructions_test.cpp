/*
 * Runs a Manager against real temporary folders and checks it through exact error texts, file
 * contents, folder listings and permission bits. The cases start with path resolution, which Init,
 * Write and Read depend on for their refusals, then cover creating, editing and reading the five
 * texts, and end with how Compose joins them. Later tests put a FIFO, a directory or a symbolic
 * link where a text file belongs and check that managed mode reports it. The small helpers bypass
 * the Manager, so its results are checked against the disk itself.
 */
#include "agents/instructions/instructions.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/files.h"
#include "testsupport/testsupport.h"

namespace velmar::instructions {
namespace {

using testsupport::TempDir;

const Mode kNoMode{""};

// Uses lstat, so a symbolic link would be judged by itself and not by its target. The mask drops
// the file type and keeps the permission bits, so a result compares directly with 0600 or 0700.
mode_t PermissionsOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Names come back sorted because readdir promises no order. A folder that cannot be opened gives
// an empty list, just like an empty folder.
std::vector<std::string> EntriesOf(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// An Error is true when something failed, so ASSERT_FALSE here means that the write succeeded.
void Put(const std::string& path, const std::string& text) { ASSERT_FALSE(base::WriteFileAtomic(path, text)); }
// The marker keeps a file that cannot be read apart from an empty one; the checks for an empty
// HEARTBEAT.md rely on this.
std::string Get(const std::string& path) { return base::ReadFile(path).value_or("<missing>"); }

// Five different texts, in the order agents, workflow, soul, heartbeat, tools, so a text that
// lands in the wrong file shows up.
InstructionSet FullSet() { return {"agents text", "workflow text", "soul text", "heartbeat text", "tools text"}; }

TEST(InstructionsTest, PathResolvesModesAndRefusesIdsThatAreNotPlainNames) {
  TempDir tmp;
  const Manager m(tmp.path());
  struct Case {
    std::string id;
    Mode mode;
    std::string root;
    std::string want;  // the folder, or the error text
  };
  // An external root is returned exactly as given, trailing slash included, and the id is checked
  // even in external mode, where it is no part of the result. The last id needs its explicit
  // length of 3, since a plain literal would end at the zero byte and become the valid id "a".
  const std::vector<Case> cases = {
      {"a1", kModeManaged, "", tmp.path() + "/.velmar/agents/a1"},
      {"a1", kModeManaged, "/ignored", tmp.path() + "/.velmar/agents/a1"},
      {"a1", kModeExternal, "/x/y/", "/x/y/"},
      {"a1", kModeExternal, "rel/dir", "instructions: externalRoot must be absolute, got \"rel/dir\""},
      {"a1", kModeExternal, "", "instructions: externalRoot must be absolute, got \"\""},
      {"a1", kNoMode, "", "instructions: invalid mode \"\""},
      {"a1", Mode{"Managed"}, "", "instructions: invalid mode \"Managed\""},
      {"", kModeManaged, "", "instructions: agentID is required"},
      {".", kModeManaged, "", "instructions: invalid agentID \".\""},
      {"..", kModeManaged, "", "instructions: invalid agentID \"..\""},
      {"../x", kModeManaged, "", "instructions: invalid agentID \"../x\""},
      {"a/b", kModeManaged, "", "instructions: invalid agentID \"a/b\""},
      {"/abs", kModeExternal, "/x", "instructions: invalid agentID \"/abs\""},
      {"a\\b", kModeManaged, "", "instructions: invalid agentID \"a\\\\b\""},
      {std::string("a\0b", 3), kModeManaged, "", "instructions: invalid agentID \"a\\x00b\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + " " + c.mode.text + " " + c.root);
    auto got = m.Path(c.id, c.mode, c.root);
    EXPECT_EQ(got.ok() ? *got : got.error().Message(), c.want);
    // Accepted cases stop here, because going on would create folders such as /x/y outside the
    // temporary folder.
    if (got.ok()) continue;
    // Refused before anything is made.
    EXPECT_EQ(m.Init(c.id, c.mode, c.root, FullSet()).Message(), c.want);
    EXPECT_EQ(m.Write(c.id, c.mode, c.root, FullSet()).Message(), c.want);
    EXPECT_EQ(m.Read(c.id, c.mode, c.root).error().Message(), c.want);
  }
  // Not even .velmar may exist after all the refused calls.
  EXPECT_TRUE(EntriesOf(tmp.path()).empty());
  EXPECT_EQ(Manager("").Path("a1", kModeManaged, "").error().Message(), "instructions: workspace is empty");
  EXPECT_TRUE(kModeManaged.IsValid());
  EXPECT_TRUE(kModeExternal.IsValid());
  EXPECT_FALSE(kNoMode.IsValid());
  EXPECT_FALSE(Mode{"External"}.IsValid());
}

TEST(InstructionsTest, InitCreatesOnlyMissingFilesAndNeverOverwrites) {
  TempDir tmp;
  const Manager m(tmp.path());
  const std::string dir = tmp.path() + "/.velmar/agents/a1";
  ASSERT_FALSE(base::MkdirAll(dir));
  // Only SOUL.md exists before Init, so one call meets both a present file and four missing ones.
  Put(dir + "/SOUL.md", "my own soul");

  InstructionSet defaults = FullSet();
  defaults.heartbeat = "";  // an empty default still makes the file
  ASSERT_FALSE(m.Init("a1", kModeManaged, "", defaults));
  EXPECT_EQ(EntriesOf(dir),
            (std::vector<std::string>{"AGENTS.md", "HEARTBEAT.md", "SOUL.md", "TOOLS.md", "WORKFLOW.md"}));
  EXPECT_EQ(Get(dir + "/AGENTS.md"), "agents text");
  EXPECT_EQ(Get(dir + "/WORKFLOW.md"), "workflow text");
  EXPECT_EQ(Get(dir + "/SOUL.md"), "my own soul");
  // An empty string, not "<missing>", shows that the file was made.
  EXPECT_EQ(Get(dir + "/HEARTBEAT.md"), "");
  EXPECT_EQ(Get(dir + "/TOOLS.md"), "tools text");
  EXPECT_EQ(PermissionsOf(dir + "/AGENTS.md"), 0600u);

  // A second Init keeps edits.
  Put(dir + "/TOOLS.md", "edited");
  ASSERT_FALSE(m.Init("a1", kModeManaged, "", FullSet()));
  EXPECT_EQ(Get(dir + "/TOOLS.md"), "edited");
  // An empty file counts as present: this Init offered "heartbeat text" and still left it alone.
  EXPECT_EQ(Get(dir + "/HEARTBEAT.md"), "");

  // Folders are made private, parents included.
  ASSERT_FALSE(m.Init("b2", kModeManaged, "", FullSet()));
  EXPECT_EQ(PermissionsOf(tmp.path() + "/.velmar/agents/b2"), 0700u);
  ASSERT_FALSE(m.Init("x", kModeExternal, tmp.path() + "/ext/deep", FullSet()));
  // Neither ext nor deep existed, so this checks the mode of a parent that Init had to create on
  // the way.
  EXPECT_EQ(PermissionsOf(tmp.path() + "/ext"), 0700u);
  EXPECT_EQ(Get(tmp.path() + "/ext/deep/AGENTS.md"), "agents text");
}

TEST(InstructionsTest, WriteSkipsBlankTextsAndReadGivesMissingFilesEmpty) {
  TempDir tmp;
  const Manager m(tmp.path());
  const std::string dir = tmp.path() + "/.velmar/agents/a1";
  ASSERT_FALSE(m.Init("a1", kModeManaged, "", FullSet()));

  InstructionSet edit;
  // Only whitespace, so soul counts as blank. Together with the three texts left empty, this
  // leaves tools as the only file that may change.
  edit.soul = "\n\n  \n";
  edit.tools = "word";
  ASSERT_FALSE(m.Write("a1", kModeManaged, "", edit));
  auto read = m.Read("a1", kModeManaged, "");
  ASSERT_TRUE(read.ok()) << read.error().Message();
  InstructionSet want = FullSet();
  want.tools = "word";
  EXPECT_EQ(*read, want);

  // Texts are written as given, untrimmed, over longer old contents.
  edit = {};
  // At 9 characters this is shorter than the 11 of "agents text", so an old tail left behind would
  // be seen.
  edit.agents = "  short \n";
  ASSERT_FALSE(m.Write("a1", kModeManaged, "", edit));
  EXPECT_EQ(Get(dir + "/AGENTS.md"), "  short \n");

  // Missing files and a missing folder read as empty texts.
  ASSERT_EQ(::unlink((dir + "/WORKFLOW.md").c_str()), 0);
  EXPECT_EQ(m.Read("a1", kModeManaged, "")->workflow, "");
  auto none = m.Read("nobody", kModeManaged, "");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, InstructionSet{});
  // Reading an agent without a folder must not create one.
  EXPECT_FALSE(base::FileExists(tmp.path() + "/.velmar/agents/nobody"));
}

TEST(InstructionsTest, ReadAndWriteRefuseFilesThatAreNotRegularWithoutBlocking) {
  TempDir tmp;
  const Manager m(tmp.path());
  const std::string dir = tmp.path() + "/.velmar/agents/a1";
  ASSERT_FALSE(m.Init("a1", kModeManaged, "", FullSet()));
  ASSERT_EQ(::unlink((dir + "/SOUL.md").c_str()), 0);
  // A plain open of a FIFO waits for the other end, and nobody opens it here, so a blocking Read
  // or Write would hang the test.
  ASSERT_EQ(::mkfifo((dir + "/SOUL.md").c_str(), 0600), 0);
  EXPECT_EQ(m.Read("a1", kModeManaged, "").error().Message(),
            "instructions: read \"SOUL.md\": read " + dir + "/SOUL.md: not a regular file");
  InstructionSet edit;
  edit.soul = "new";
  // This is the system's text for ENXIO, which a non-blocking open for writing gives on a FIFO
  // that has no reader.
  EXPECT_EQ(m.Write("a1", kModeManaged, "", edit).Message(),
            "instructions: write \"" + dir + "/SOUL.md\": open " + dir + "/SOUL.md: no such device or address");

  ASSERT_EQ(::unlink((dir + "/AGENTS.md").c_str()), 0);
  ASSERT_EQ(::mkdir((dir + "/AGENTS.md").c_str(), 0700), 0);
  // SOUL.md is still a FIFO, but AGENTS.md is read first and its error ends the read.
  EXPECT_EQ(m.Read("a1", kModeManaged, "").error().Message(),
            "instructions: read \"AGENTS.md\": read " + dir + "/AGENTS.md: not a regular file");
}

TEST(InstructionsTest, ManagedModeNeverFollowsASymbolicLink) {
  TempDir tmp;
  // The workspace is a subfolder, so that "outside" lies in the same temporary folder but beyond
  // the workspace.
  const Manager m(tmp.path() + "/ws");
  const std::string dir = tmp.path() + "/ws/.velmar/agents/a1";
  const std::string outside = tmp.path() + "/outside";
  ASSERT_FALSE(base::MkdirAll(outside));
  Put(outside + "/target.md", "precious");
  ASSERT_FALSE(m.Init("a1", kModeManaged, "", FullSet()));
  ASSERT_EQ(::unlink((dir + "/SOUL.md").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/target.md").c_str(), (dir + "/SOUL.md").c_str()), 0);

  InstructionSet edit;
  // Agents comes before soul in file order, so this text reaches the disk before the link stops
  // the write.
  edit.agents = "new agents";
  edit.soul = "overwrite through the link";
  EXPECT_EQ(m.Write("a1", kModeManaged, "", edit).Message(), "instructions: write \"" + dir + "/SOUL.md\": open " +
                                                                 dir + "/SOUL.md: refusing to follow a symbolic link");
  EXPECT_EQ(Get(outside + "/target.md"), "precious");
  EXPECT_EQ(Get(dir + "/AGENTS.md"), "new agents");  // written before the refusal
  EXPECT_EQ(m.Read("a1", kModeManaged, "").error().Message(),
            "instructions: read \"SOUL.md\": open " + dir + "/SOUL.md: refusing to follow a symbolic link");
  ASSERT_FALSE(m.Init("a1", kModeManaged, "", FullSet()));  // the link counts as present and stays
  EXPECT_EQ(Get(outside + "/target.md"), "precious");

  // A link in place of the agent folder itself.
  const std::string linked = tmp.path() + "/ws/.velmar/agents/b2";
  ASSERT_EQ(::symlink(outside.c_str(), linked.c_str()), 0);
  const std::string refused = "open " + linked + ": refusing to follow a symbolic link";
  EXPECT_EQ(m.Init("b2", kModeManaged, "", FullSet()).Message(), "instructions: mkdir \"" + linked + "\": " + refused);
  EXPECT_EQ(m.Write("b2", kModeManaged, "", FullSet()).Message(), "instructions: mkdir \"" + linked + "\": " + refused);
  // Init and Write fail while preparing the folder. Read prepares none, so its error names the
  // first file it wanted, with the linked folder as the cause.
  EXPECT_EQ(m.Read("b2", kModeManaged, "").error().Message(), "instructions: read \"AGENTS.md\": " + refused);
  // None of the three refused calls may have left a file behind the link.
  EXPECT_EQ(EntriesOf(outside), std::vector<std::string>{"target.md"});

  // External roots are the user's folders: links there are followed.
  ASSERT_FALSE(m.Write("b2", kModeExternal, linked, FullSet()));
  // The same link that managed mode refused now leads the write into its target folder.
  EXPECT_EQ(Get(outside + "/TOOLS.md"), "tools text");
}

TEST(InstructionsTest, ComposeWrapsNonBlankTextsInFileOrder) {
  InstructionSet only_heartbeat;
  only_heartbeat.agents = " \n";
  only_heartbeat.heartbeat = "  pulse  ";
  // The blank agents text gives no block at all, and the spaces around "pulse" are trimmed.
  EXPECT_EQ(Manager::Compose(only_heartbeat), "<heartbeat>\npulse\n</heartbeat>");
  EXPECT_EQ(Manager::Compose(InstructionSet{}), "");
  // The empty soul and heartbeat leave no gap: one blank line separates the blocks that remain.
  // The line break inside "t\nt" is kept, since only the ends are trimmed.
  EXPECT_EQ(Manager::Compose({"a\n\n", "w", "", "", "t\nt"}),
            "<agents>\na\n</agents>\n\n<workflow>\nw\n</workflow>\n\n<tools>\nt\nt\n</tools>");
}

}  // namespace
}  // namespace velmar::instructions
