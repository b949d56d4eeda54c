/*
 * Runs the three instruction tools against a real agent store in a temporary workspace, and checks
 * their answers, error texts, files and backups on disk. The fixture hires agents of three
 * classes, and its call helper builds new tool rows with a chosen agent as the caller, so
 * permissions are tested by changing the caller id. A clock held by the fixture fixes the names of
 * the backups, which lets whole answers and file names be compared exactly. Several tests depend
 * on the order of their calls, because the files and backups left by one call are the input of the
 * next.
 */
#include "tools/self/instruction_tools.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agents/agent_store.h"
#include "base/files.h"
#include "base/json.h"
#include "testsupport/testsupport.h"

namespace velmar::tools {
namespace {

// GoogleTest builds a new fixture for every test, so no agents, files or clock changes pass from
// one test to another. Within a test, the calls share the store, the folder and the clock.
class InstructionToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = VELMAR_MUST(agents::NewStore(agents::AgentsDir(ws_.path()))).value();
    worker_ = Hire("dev", "developer");
    other_ = Hire("ops", "developer");
    cto_ = Hire("cto", "cto");
    ceo_ = Hire("ceo", "ceo");
  }

  // Returns the id that the store gave the agent, since the tools and the file paths below work
  // with ids and not with names.
  std::string Hire(const std::string& name, const std::string& class_id) {
    agents::CreateOptions options;
    options.name = name;
    options.class_id = class_id;
    return store_->Create(options).value().id;
  }

  // Holds either outcome of a call: text is the JSON answer when ok is true and the error message
  // otherwise. Tables can therefore compare one string for successes and refusals alike.
  struct Answer {
    bool ok = false;
    std::string text;
  };

  // Builds the rows anew for every call, so nothing is carried over except the store, the disk and
  // now_. The clock lambda captures the fixture and reads now_ when it is called, so a test moves
  // time for later calls by adding to now_.
  Answer Call(const std::string& caller, const std::string& tool, const std::string& input) {
    InstructionToolOptions options{
        .store = store_.get(), .workspace = ws_.path(), .caller_id = caller, .now_unix = [this] { return now_; }};
    std::shared_ptr<runtime::Tool> t = MakeToolNamed(InstructionToolRows(options), tool);
    base::Result<std::string> r = t->Execute(base::Context::Background(), input);
    return r.ok() ? Answer{true, *r} : Answer{false, r.error().Message()};
  }

  // Joins the parts without checking them, so it can also name a file that does not exist yet.
  std::string FilePath(const std::string& id, const std::string& name) {
    return agents::AgentsDir(ws_.path()) + "/" + id + "/" + name;
  }
  // Gives a marker for a file that can't be read, so a test can tell a file that was never made
  // from one that is empty.
  std::string Text(const std::string& id, const std::string& name) {
    base::Result<std::string> text = base::ReadFile(FilePath(id, name));
    return text.ok() ? *text : "<missing>";
  }
  // Writes to disk directly, past the tools, so the text gets no backup and the agent's mode does
  // not change. The base helpers return an error that is true on failure, hence ASSERT_FALSE. A
  // failed ASSERT leaves this helper but not the test that called it.
  void Put(const std::string& id, const std::string& name, const std::string& text) {
    ASSERT_FALSE(base::MkdirAll(agents::AgentsDir(ws_.path()) + "/" + id));
    ASSERT_FALSE(base::WriteFileAtomic(FilePath(id, name), text));
  }
  std::string History(const std::string& id) { return agents::AgentsDir(ws_.path()) + "/" + id + "/.history"; }

  testsupport::TempDir ws_;
  // Declared after ws_, so it is destroyed first, while the folder it works in still exists.
  std::unique_ptr<agents::Store> store_;
  std::string worker_, other_, cto_, ceo_;
  int64_t now_ = 1777732222;  // 2026-05-02 14:30:22 UTC
};

TEST_F(InstructionToolsTest, ReadsOneOrAllFiles) {
  // Empty input is accepted here and means the caller's own files, all five of them. Files that do
  // not exist yet are answered as empty strings, with the keys in sorted order.
  EXPECT_EQ(Call(worker_, "read_instructions", "").text,
            R"({"agent_id":")" + worker_ +
                R"(","files":{"agents":"","heartbeat":"","soul":"","tools":"","workflow":""}})");
  Put(worker_, "SOUL.md", "I am <dev> & more");
  EXPECT_EQ(Call(cto_, "read_instructions", R"({"agent_id":")" + worker_ + R"(","file":"soul"})").text,
            R"({"agent_id":")" + worker_ + R"(","body":"I am \u003cdev\u003e \u0026 more","file":"soul"})");
  struct Case {
    std::string input;
    std::string want;
  };
  // File keys are case-sensitive, so "SOUL" is refused although "soul" is valid. An id with a path
  // in it gets the same "agent not found" as an unknown one.
  const std::vector<Case> cases = {
      {R"({"file":"SOUL"})", "read_instructions: invalid file \"SOUL\""},
      {R"({"agent_id":"../x"})", "read_instructions: load \"../x\": agents: agent not found"},
      {R"({"agent_id":"nobody"})", "read_instructions: load \"nobody\": agents: agent not found"},
      {"[1]", "read_instructions: invalid input: json: cannot unmarshal array into an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(Call(worker_, "read_instructions", c.input).text, c.want);
  }
  // Missing options are reported before the input is looked at: "{}" names no file, and
  // update_instructions would otherwise answer that file is required.
  InstructionToolOptions none{.store = nullptr, .workspace = ws_.path()};
  EXPECT_EQ(MakeToolNamed(InstructionToolRows(none), "update_instructions")
                ->Execute(base::Context::Background(), "{}")
                .error()
                .Message(),
            "update_instructions: store not initialised");
  InstructionToolOptions no_workspace{.store = store_.get()};
  EXPECT_EQ(MakeToolNamed(InstructionToolRows(no_workspace), "revert_instructions")
                ->Execute(base::Context::Background(), "{}")
                .error()
                .Message(),
            "revert_instructions: workspace not configured");
}

TEST_F(InstructionToolsTest, UpdateChecksInOrder) {
  struct Case {
    std::string caller_is;  // "worker", "cto"
    std::string input;
    std::string want;
  };
  // A fragment with its own trailing comma, to be placed right after an opening brace, so that the
  // input becomes {"agent_id":"<id>","file":"soul",...}.
  const std::string other = R"("agent_id":")" + other_ + R"(",)";
  // Where an input has more than one fault, the expected text shows which check comes first. The
  // file is checked before the mode, and the mode before the fields it needs. The mode is trimmed,
  // so " delete " is reported as "delete", and a missing mode counts as append, which is why
  // {"file":"soul"} asks for a body. The permission case differs from a valid call just in its
  // target, and the last case gets as far as searching the text.
  const std::vector<Case> cases = {
      {"worker", "", "update_instructions: invalid input: json: invalid JSON: empty input"},
      {"worker", R"({"mode":"append","body":"x"})", "update_instructions: file is required"},
      {"worker", R"({"file":"readme","body":"x"})", "update_instructions: invalid file \"readme\""},
      {"worker", R"({"file":"soul","mode":" delete "})",
       "update_instructions: invalid mode \"delete\" (allowed: append/overwrite/patch/remove_lines)"},
      // Refused before anything is read: the target does not even exist.
      {"worker", R"({"agent_id":"ghost","file":"soul","mode":"overwrite","body":"x"})",
       "update_instructions: mode='overwrite' 는 위험합니다 — confirm_overwrite=true 도 같이 박으세요. 또는 "
       "mode='append' / 'patch' / 'remove_lines' 사용"},
      {"worker", R"({"file":"soul","mode":"overwrite","confirm_overwrite":true})",
       "update_instructions: append/overwrite 모드는 body 가 필요합니다"},
      {"worker", R"({"file":"soul"})", "update_instructions: append/overwrite 모드는 body 가 필요합니다"},
      {"worker", R"({"file":"soul","mode":"patch"})", "update_instructions: patch 모드는 find 가 필요합니다"},
      {"worker", R"({"file":"soul","mode":"remove_lines"})",
       "update_instructions: remove_lines 모드는 lines 가 필요합니다 (예: '3-5' 또는 '3,5,8')"},
      {"worker", "{" + other + R"("file":"soul","body":"x"})",
       "update_instructions: permission denied — only CEO or C-level executives can edit other agents' "
       "instructions (caller role: \"developer\")"},
      {"cto", R"({"agent_id":"../../etc","file":"soul","body":"x"})",
       "update_instructions: load target \"../../etc\": agents: agent not found"},
      {"worker", R"({"file":"soul","mode":"patch","find":"absent"})",
       "update_instructions: patch — find 문자열 \"absent\" 가 soul 안에 없습니다"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Answer got = Call(c.caller_is == "cto" ? cto_ : worker_, "update_instructions", c.input);
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.text, c.want);
  }
  // A refusal must leave no trace: the other agent has no file, and the worker's record has not
  // been switched to managed mode, even by the patch that failed late.
  EXPECT_EQ(Text(other_, "SOUL.md"), "<missing>");
  EXPECT_EQ(store_->Load(worker_).value().instructions_mode, "");
  // The same call as the refused worker's, by an executive and by the CEO.
  EXPECT_TRUE(Call(cto_, "update_instructions", "{" + other + R"("file":"soul","body":"x"})").ok);
  EXPECT_TRUE(Call(ceo_, "update_instructions", "{" + other + R"("file":"soul","body":"y"})").ok);
  // Shows that both edits were applied in order: the first append to an absent file writes "x"
  // alone, the second adds a blank line and "y".
  EXPECT_EQ(Text(other_, "SOUL.md"), "x\n\ny");
}

TEST_F(InstructionToolsTest, UpdateModesBackupsAndDiff) {
  struct Case {
    std::string name;
    std::string before;  // "" = no file
    std::string input;
    std::string want_text;
    std::string want_diff;  // "" = the call fails with want_error
    std::string want_error = "";
  };
  // The diff counts an empty text as one line, so the first append goes from 1 line to 1 while the
  // characters go from 0 to 3. Removing "2-3, 5" from five lines leaves "1\n4": 5 lines become 2,
  // and 9 characters become 3. Lines beyond the end are no error, but line zero, a reversed range
  // and a list without numbers are. On an empty file the line list is not even parsed, so "zzz"
  // succeeds and no file is made.
  const std::vector<Case> cases = {
      {"first append writes the body alone", "", R"({"file":"agents","body":"one"})", "one",
       "라인: 1 → 1 (+0), 글자: 0 → 3"},
      {"append adds a blank line and the body", "a\nb", R"({"file":"agents","mode":"append","body":"c"})",
       "a\nb\n\nc", "라인: 2 → 4 (+2), 글자: 3 → 6"},
      {"overwrite", "old", R"({"file":"agents","mode":"overwrite","confirm_overwrite":true,"body":"new\ntext"})",
       "new\ntext", "라인: 1 → 2 (+1), 글자: 3 → 8"},
      {"patch replaces the first occurrence only", "x-x-x", R"({"file":"agents","mode":"patch","find":"x","replace":"yy"})",
       "yy-x-x", "라인: 1 → 1 (+0), 글자: 5 → 6"},
      {"patch with empty replace deletes", "keep DROP keep", R"({"file":"agents","mode":"patch","find":" DROP"})",
       "keep keep", "라인: 1 → 1 (+0), 글자: 14 → 9"},
      {"remove a list and a range", "1\n2\n3\n4\n5", R"({"file":"agents","mode":"remove_lines","lines":"2-3, 5"})",
       "1\n4", "라인: 5 → 2 (-3), 글자: 9 → 3"},
      {"lines past the end are ignored", "1\n2", R"({"file":"agents","mode":"remove_lines","lines":"9,3-999999999999"})",
       "1\n2", "(변경 없음)"},
      {"a reversed range", "1\n2\n3", R"({"file":"agents","mode":"remove_lines","lines":"3-1"})", "1\n2\n3", "",
       "update_instructions: remove_lines: invalid range \"3-1\""},
      {"line zero", "1\n2\n3", R"({"file":"agents","mode":"remove_lines","lines":"0"})", "1\n2\n3", "",
       "update_instructions: remove_lines: invalid line \"0\""},
      {"only commas", "1\n2\n3", R"({"file":"agents","mode":"remove_lines","lines":" , ,"})", "1\n2\n3", "",
       "update_instructions: remove_lines: empty line spec"},
      {"remove_lines on an empty file", "", R"({"file":"agents","mode":"remove_lines","lines":"zzz"})", "<missing>",
       "(변경 없음)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Also removes .history. The clock stands still during this loop, so the cases share one
    // backup name, and a backup left by an earlier case would spoil the existence check below.
    std::filesystem::remove_all(agents::AgentsDir(ws_.path()) + "/" + worker_);
    if (!c.before.empty()) Put(worker_, "AGENTS.md", c.before);
    Answer got = Call(worker_, "update_instructions", c.input);
    // Checked before the branch on failure, so that refused edits are also shown to leave the old
    // text in place.
    EXPECT_EQ(Text(worker_, "AGENTS.md"), c.want_text);
    if (c.want_diff.empty()) {
      EXPECT_EQ(got.text, c.want_error);
      continue;
    }
    ASSERT_TRUE(got.ok) << got.text;
    base::Json answer = base::ParseJson(got.text).value();
    EXPECT_EQ(answer["diff"], c.want_diff);
    EXPECT_EQ(answer["status"], "ok");
    EXPECT_EQ(answer["prev_size"], c.before.size());
    // A previous text is backed up, with the UTC time in its name; none is made from nothing.
    const std::string backup = History(worker_) + "/AGENTS-20260502-143022.md";
    // The case that removes lines past the end comes through here too: a backup is made even when
    // the edit turns out to change nothing.
    EXPECT_EQ(base::FileExists(backup), !c.before.empty());
    if (!c.before.empty()) {
      EXPECT_EQ(base::ReadFile(backup).value(), c.before);
      struct stat st {};
      ASSERT_EQ(::stat(backup.c_str(), &st), 0);
      // The mask drops the file type bits of st_mode, so that just the permissions are compared.
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      ASSERT_EQ(::stat(History(worker_).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
  }
  EXPECT_EQ(Call(worker_, "update_instructions", R"({"file":"tools","body":"t"})").text,
            R"({"agent_id":")" + worker_ +
                R"(","diff":"라인: 1 → 1 (+0), 글자: 0 → 1","file":"tools","mode":"append","new_size":1,"prev_size":0,"status":"ok"})");
}

TEST_F(InstructionToolsTest, FirstUpdateSwitchesToManagedMode) {
  // The worker was hired without a system prompt, so its first edit has no older text to keep,
  // unlike the agent in the next test.
  ASSERT_EQ(store_->Load(worker_).value().instructions_mode, "");
  ASSERT_TRUE(Call(worker_, "update_instructions", R"({"file":"soul","body":"I build things."})").ok);
  EXPECT_EQ(store_->Load(worker_).value().instructions_mode, "managed");
  EXPECT_EQ(Text(worker_, "SOUL.md"), "I build things.");
}

// A record without a mode runs with its stored prompt; its first edit makes
// the files from that prompt, keeps the prompt as the first AGENTS backup and
// changes only the file it names.
TEST_F(InstructionToolsTest, FirstUpdateOfARecordWithAPromptKeepsThePrompt) {
  agents::CreateOptions options;
  options.name = "old ceo";
  options.class_id = "ceo";
  options.system_prompt = "the CEO of an older workspace";
  const std::string old = store_->Create(options).value().id;
  ASSERT_TRUE(Call(old, "update_instructions", R"({"file":"soul","body":"calm"})").ok);
  const agents::Agent after = store_->Load(old).value();
  EXPECT_EQ(after.instructions_mode, "managed");
  // The edit named soul, yet AGENTS.md now exists with the stored prompt as its text. Without that
  // step the change to managed mode would lose the prompt.
  EXPECT_EQ(Text(old, "AGENTS.md"), "the CEO of an older workspace");
  // Looks for the new text inside SOUL.md and leaves open what else the file holds after the
  // switch.
  EXPECT_NE(Text(old, "SOUL.md").find("calm"), std::string::npos);
  EXPECT_EQ(base::ReadFile(History(old) + "/AGENTS-20260502-143022.md").value_or("<missing>"),
            "the CEO of an older workspace");
  // Later edits find the files; a revert of AGENTS brings the prompt back.
  now_ += 60;
  // Sixty seconds later this overwrite makes its own backup, named 20260502-143122, which again
  // holds the prompt. The revert below names no version and takes the newest backup, so it brings
  // the prompt back.
  ASSERT_TRUE(Call(old, "update_instructions",
                   R"({"file":"agents","mode":"overwrite","confirm_overwrite":true,"body":"new"})")
                  .ok);
  EXPECT_EQ(Text(old, "AGENTS.md"), "new");
  ASSERT_TRUE(Call(old, "revert_instructions", R"({"file":"agents"})").ok);
  EXPECT_EQ(Text(old, "AGENTS.md"), "the CEO of an older workspace");
}

TEST_F(InstructionToolsTest, HistoryIsNeverWrittenThroughALink) {
  testsupport::TempDir outside;
  Put(worker_, "SOUL.md", "secret soul");
  // The link is in place before the first edit, so the tool finds .history already there, pointing
  // to a folder outside the workspace.
  ASSERT_EQ(::symlink(outside.path().c_str(), History(worker_).c_str()), 0);
  testsupport::StderrCapture err;
  Answer got = Call(worker_, "update_instructions", R"({"file":"soul","body":"more"})");
  const std::string err_text = err.Take();
  EXPECT_TRUE(got.ok) << got.text;  // a failed backup does not stop the edit
  EXPECT_NE(err_text.find("update_instructions: history backup failed: "), std::string::npos) << err_text;
  // The name the backup would have had in the linked folder: its absence shows that the link was
  // not followed.
  EXPECT_FALSE(base::FileExists(outside.Join("SOUL-20260502-143022.md")));
  // rfind with position 0 can match just at the start, so this compares the prefix and leaves the
  // rest of the message open. Reading the history through the link is refused as well.
  EXPECT_EQ(Call(worker_, "revert_instructions", R"({"file":"soul","list":true})").text.rfind(
                "revert_instructions: read history: ", 0),
            0u);
}

TEST_F(InstructionToolsTest, RevertListsAndRestoresExactly) {
  const std::string no_history = "revert_instructions: 백업 없음 — " + worker_ +
                                 " 에 .history/ 디렉토리 X (한 번도 update_instructions 안 했음)";
  EXPECT_EQ(Call(worker_, "revert_instructions", R"({"file":"soul","list":true})").text, no_history);

  // The steps below leave two backups. The append at 14:30:22 saves "v1 <&>", 6 bytes, and the
  // overwrite 61 seconds later, at 14:31:23, saves "v1 <&>\n\nv2", 10 bytes. The file itself then
  // holds "v3", which is in neither backup.
  Put(worker_, "SOUL.md", "v1 <&>");
  ASSERT_TRUE(Call(worker_, "update_instructions", R"({"file":"soul","body":"v2"})").ok);
  now_ += 61;
  ASSERT_TRUE(Call(worker_, "update_instructions",
                   R"({"file":"soul","mode":"overwrite","confirm_overwrite":true,"body":"v3"})")
                  .ok);
  ASSERT_EQ(Text(worker_, "SOUL.md"), "v3");
  // The name fits the pattern of a SOUL backup, so the listing has to look at the type of the
  // entry as well to leave it out.
  ASSERT_EQ(::mkdir((History(worker_) + "/SOUL-folder.md").c_str(), 0700), 0);  // folders are not backups

  const std::string h = History(worker_);
  // Backups are listed newest first. The version is the part of the name between "SOUL-" and
  // ".md", and it is the value that the version field accepts.
  EXPECT_EQ(Call(worker_, "revert_instructions", R"({"file":"soul","list":true})").text,
            R"({"agent_id":")" + worker_ + R"(","backups":[)" +
                R"({"file":"SOUL-20260502-143123.md","path":")" + h + R"(/SOUL-20260502-143123.md","version":"20260502-143123"},)" +
                R"({"file":"SOUL-20260502-143022.md","path":")" + h + R"(/SOUL-20260502-143022.md","version":"20260502-143022"}],"file":"soul"})");

  struct Case {
    std::string caller;
    std::string input;
    std::string want;
    std::string want_text;
  };
  // The cases run in order on the same file. The refused ones come first and must leave "v3", and
  // a plain developer may not even list another agent's backups. The explicit version then
  // restores the 6 bytes saved first, and the calls without a version restore the 10 bytes saved
  // last.
  const std::vector<Case> cases = {
      {worker_, R"({"file":"agents"})", "revert_instructions: agents 에 대한 백업 없음 (.history/ 안 AGENTS-* 파일 X)",
       "v3"},
      {worker_, R"({"file":"soul","version":"20990101-000000"})",
       "revert_instructions: version \"20990101-000000\" not found (use list:true to see available)", "v3"},
      {worker_, R"({"file":""})", "revert_instructions: file is required", "v3"},
      {worker_, R"({"file":"x"})", "revert_instructions: invalid file \"x\"", "v3"},
      {other_, R"({"agent_id":")" + worker_ + R"(","file":"soul","list":true})",
       "revert_instructions: permission denied — only CEO or executives can revert other agents", "v3"},
      {worker_, R"({"file":"soul","version":"20260502-143022"})",
       R"({"agent_id":")" + worker_ + R"(","file":"soul","size":6,"status":"reverted","version":"20260502-143022"})",
       "v1 <&>"},
      // Without a version: the newest, again and again (reverting backs nothing up).
      {cto_, R"({"agent_id":")" + worker_ + R"(","file":"soul"})",
       R"({"agent_id":")" + worker_ + R"(","file":"soul","size":10,"status":"reverted","version":"20260502-143123"})",
       "v1 <&>\n\nv2"},
      {worker_, R"({"file":"soul"})",
       R"({"agent_id":")" + worker_ + R"(","file":"soul","size":10,"status":"reverted","version":"20260502-143123"})",
       "v1 <&>\n\nv2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(Call(c.caller, "revert_instructions", c.input).text, c.want);
    // Read after every case, so an error text that is right does not hide a file that was changed
    // anyway.
    EXPECT_EQ(Text(worker_, "SOUL.md"), c.want_text);
  }
}

}  // namespace
}  // namespace velmar::tools
