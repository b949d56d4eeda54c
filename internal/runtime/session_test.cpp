/*
 * Exercises the session store against real files in temporary directories, checking both the
 * messages a session returns and the bytes, sizes and modes on disk. Most tests append through one
 * session, open the same ID again, and compare what replay rebuilds with what the first session
 * held. Stderr is captured around a reopen where replay warnings, or their absence, are part of
 * what is checked. One test writes its JSONL by hand to reach damaged lines, and another makes a
 * single write or sync fail through a hook that stays installed only while its owner lives.
 */
#include "runtime/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <sys/stat.h>
#include <thread>

#include "base/files.h"
#include "runtime/json_forms.h"
#include "testsupport/testsupport.h"

namespace velmar::runtime {
namespace {

using testsupport::TempDir;

// Flattens a history into one comparable string: messages are joined by commas, each as its role,
// a colon and its blocks run together. A message without blocks reads "assistant:". The content of
// a tool result, IDs and times are not in it, so tests that depend on those compare fields or JSON
// instead.
std::string Texts(const std::vector<Message>& msgs) {
  std::string out;
  for (const Message& m : msgs) {
    // Each message adds at least its colon, so out is empty only before the first one.
    if (!out.empty()) out += ",";
    out += m.role + ":";
    for (const ContentBlock& b : m.content) out += b.type == kBlockText ? b.text : b.type + "=" + b.input;
  }
  return out;
}

// Gives 0 both for an empty file and for a failed stat, so a result of 0 does not prove that the
// file exists.
size_t FileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
}

// Keeps the permission, setuid, setgid and sticky bits and drops the file type. A failed stat
// gives 0, which matches none of the modes expected below.
mode_t Mode(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Replays nine hand-written lines, good and bad, and checks that reading goes on past each bad
// one. Warnings count physical lines, so the silent blank line still moves the numbers on.
TEST(SessionReplayTest, FixtureReplaysWithWarnings) {
  TempDir dir;
  const std::string id = "0123456789abcdef";
  const std::string path = dir.Join(id + ".jsonl");
  std::string data;
  data += R"({"ts":"2024-05-01T10:00:00Z","turn":{"messages":[{"role":"user","content":[{"type":"text","text":"old"}]}]}})"
          "\n";  // 1: replaced by the compaction below
  data += R"({"ts":"2024-05-01T10:00:01.5Z","compact":{"messages":[{"role":"system","content":[{"type":"text","text":"summary"}]}],"summary":"<summary>s</summary>","removed":1}})"
          "\n";  // 2
  data += "\n";  // 3: blank, silent
  data += R"({"ts":"2024-05-01T10:00:02Z","turn":{"messages":[{"role":"user","content":[{"type":"text","text":"crlf"}]}]}})"
          "\r\n";  // 4
  data += "{\"ts\":\"2024\",\"turn\":{\"messages\":[\n";  // 5: corrupt (a torn write)
  data += R"({"ts":"2024-05-01T10:00:03Z"})" "\n";  // 6: no record
  std::ofstream file(path, std::ios::binary);
  file << data;
  // Emptied so that the second write below adds just the last two lines and does not repeat the
  // first six.
  data.clear();
  // 7: too long, written in pieces rather than held
  file << R"({"ts":"x","turn":{"messages":")";
  const std::string mib(1024 * 1024, 'x');
  // With the limit at 268435456 bytes, the number in the warning expected below, this writes 256
  // pieces; the JSON around them takes the line past the limit.
  for (size_t i = 0; i < kMaxSessionLineBytes / mib.size(); ++i) file << mib;
  file << "\"]}}\n";
  data += R"({"ts":"2024-05-01T10:00:04Z","message":{"role":"user","content":[{"type":"text","text":"single"}]}})"
          "\n";  // 8
  // The keys are out of order and one number is written 1.0, so the check below also shows that
  // tool input comes back byte for byte, not parsed and written anew.
  data += R"({"ts":"2024-05-01T10:00:05Z","turn":{"messages":[{"role":"assistant","content":[{"type":"tool_use","id":"t","name":"bash","input":{"b":2,"a":1.0}}]}]}})";  // 9: no final line feed
  file << data;
  // Closing flushes the stream; without it OpenSession could read a file that lacks its tail.
  file.close();

  testing::internal::CaptureStderr();
  auto s = OpenSession(dir.path(), id);
  std::string warnings = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(Texts((*s)->Messages()), R"(system:summary,user:crlf,user:single,assistant:tool_use={"b":2,"a":1.0})");

  // Only the start of this warning is pinned, since the parser's own wording follows it.
  std::string corrupt5 = "session: skipping corrupt line 5 in " + path + ": ";
  ASSERT_EQ(warnings.rfind(corrupt5, 0), 0u) << warnings;
  // Cutting at the first line feed drops that wording, so what is left must be exactly the other
  // two warnings.
  std::string rest = warnings.substr(warnings.find('\n') + 1);
  EXPECT_EQ(rest, "session: skipping empty line 6 in " + path + "\n" + "session: skipping corrupt line 7 in " + path +
                      ": line longer than 268435456 bytes\n");

  // Appending after replay continues the same file on a line of its own.
  ASSERT_TRUE((*s)->AppendTurn({Message::UserText("next")}).ok());
  ASSERT_TRUE((*s)->Close().ok());
  // The damaged lines are still in the file, so this capture only keeps their warnings out of the
  // test output.
  testing::internal::CaptureStderr();
  auto again = OpenSession(dir.path(), id);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(Texts((*again)->Messages()), Texts((*s)->Messages()));
  // The replayed file ended without a line feed. Had the new record been joined to that last line,
  // neither could be parsed, and "next" would not come back as the last message.
  EXPECT_EQ(Texts((*again)->Messages()).substr(Texts((*again)->Messages()).rfind(',') + 1), "user:next");
}

TEST(SessionTest, ATurnWithLargeToolOutputsResumesWhole) {
  // A 10 MiB shell output, and nine 1 MB reads, each make a record line over
  // 8 MiB; escaping makes one bigger than its text.
  std::string shell_output(10 * 1024 * 1024, 'o');
  // Offsets 0, 8192 and so on become line feeds, 4096, 12288 and so on quotes. JSON writes each of
  // them as two bytes.
  for (size_t i = 0; i < shell_output.size(); i += 4096) shell_output[i] = i % 8192 == 0 ? '\n' : '"';
  std::vector<Message> big = {Message::UserText("run it"),
                              Message{"assistant", {ContentBlock::ToolUse("t1", "bash", R"({"command":"cat big"})")}},
                              Message{"user", {ContentBlock::ToolResult("t1", shell_output, false)}},
                              Message{"assistant", {ContentBlock::TextBlock("done")}}};
  std::vector<Message> reads = {Message::UserText("read them")};
  for (int i = 0; i < 9; ++i) {
    std::string id = "r" + std::to_string(i);
    reads.push_back(Message{"assistant", {ContentBlock::ToolUse(id, "read_file", R"({"path":"f"})")}});
    // Each result is filled with its own letter, from 'a' to 'i', so results that changed places
    // would not compare equal.
    reads.push_back(Message{"user", {ContentBlock::ToolResult(id, std::string(1000 * 1000, 'a' + i), false)}});
  }
  TempDir tmp;
  auto created = NewSession(tmp.path());
  ASSERT_TRUE(created.ok()) << created.error().Message();
  ASSERT_TRUE((*created)->AppendTurn(big).ok());
  ASSERT_TRUE((*created)->AppendTurn(reads).ok());
  ASSERT_TRUE((*created)->AppendTurn({Message::UserText("after")}).ok());
  const std::vector<Message> want = (*created)->Messages();
  ASSERT_TRUE((*created)->Close().ok());
  // The tool outputs alone come to 10485760 + 9000000 bytes, more than the 16777216 asked for
  // here.
  EXPECT_GT(FileSize((*created)->Path()), 2 * 8u * 1024 * 1024);

  testing::internal::CaptureStderr();
  auto reopened = OpenSession(tmp.path(), (*created)->ID());
  // Silence shows that no record was skipped as too long or corrupt.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(reopened.ok()) << reopened.error().Message();
  const std::vector<Message> got = (*reopened)->Messages();
  ASSERT_EQ(got.size(), want.size());
  // 4 + 19 + 1 = 24 messages. The sizes are asserted because the loop indexes both lists.
  ASSERT_EQ(got.size(), big.size() + reads.size() + 1);
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].role, want[i].role);
    EXPECT_EQ(got[i].created_at, want[i].created_at);
    ASSERT_EQ(got[i].content.size(), want[i].content.size());
    for (size_t k = 0; k < got[i].content.size(); ++k) {
      const ContentBlock& a = got[i].content[k];
      const ContentBlock& b = want[i].content[k];
      // A mismatch prints just this expression, where EXPECT_EQ would print strings of many
      // megabytes.
      EXPECT_TRUE(a.type == b.type && a.text == b.text && a.id == b.id && a.name == b.name && a.input == b.input &&
                  a.tool_use_id == b.tool_use_id && a.content == b.content && a.is_error == b.is_error);
    }
  }
  EXPECT_TRUE(got[2].content[0].content == shell_output);
}

// Takes one session through its whole life: creation below directories that do not exist yet, an
// empty turn, a stamped turn, compaction, two closes, refused writes and a reopen.
TEST(SessionTest, AppendCompactCloseAndReopen) {
  TempDir tmp;
  const std::string dir = tmp.Join("home/.velmar/sessions");
  auto created = NewSession(dir);
  ASSERT_TRUE(created.ok()) << created.error().Message();
  std::shared_ptr<Session> s = *created;
  EXPECT_TRUE(IsNativeSessionID(s->ID()));
  EXPECT_EQ(s->Path(), dir + "/" + s->ID() + ".jsonl");
  // The directory and the file must both be open to their owner alone.
  EXPECT_EQ(Mode(dir), 0700u);
  EXPECT_EQ(Mode(s->Path()), 0600u);

  // An empty turn succeeds without writing a record. The size of 0 also shows that a new session
  // starts without any header.
  ASSERT_TRUE(s->AppendTurn({}).ok());
  EXPECT_EQ(FileSize(s->Path()), 0u);
  EXPECT_TRUE(s->Messages().empty());

  std::vector<Message> turn = {Message::UserText("q"), Message{"assistant", {ContentBlock::TextBlock("a")}},
                               Message{"assistant", {}}};
  // One message brings its own time and the other two are left at 0, which the append takes as not
  // yet stamped.
  turn[1].created_at = 42;
  ASSERT_TRUE(s->AppendTurn(turn).ok());
  EXPECT_EQ(turn[0].created_at, 0);  // the caller's messages are not stamped
  std::vector<Message> got = s->Messages();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_GT(got[0].created_at, 0);
  EXPECT_EQ(got[1].created_at, 42);
  // The messages stamped by one append share a single time.
  EXPECT_EQ(got[2].created_at, got[0].created_at);
  // Messages hands out a copy, so changing it must not reach the session.
  got[0].role = "changed";
  EXPECT_EQ(s->Messages()[0].role, "user");

  auto line = base::ReadFile(s->Path());
  ASSERT_TRUE(line.ok());
  ASSERT_EQ(line->rfind("{\"ts\":\"", 0), 0u);
  // The opening {"ts":" is 7 characters long, so the time runs from index 7 to the next quote. Its
  // value cannot be predicted, so only the final Z is checked, while the rest of the line must
  // match byte for byte.
  std::string ts = line->substr(7, line->find('"', 7) - 7);
  EXPECT_EQ(ts.back(), 'Z');
  EXPECT_EQ(line->substr(7 + ts.size()),
            "\",\"turn\":{\"messages\":[{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"q\"}],\"created_at\":" +
                std::to_string(s->Messages()[0].created_at) +
                "},{\"role\":\"assistant\",\"content\":[{\"type\":\"text\",\"text\":\"a\"}],\"created_at\":42},"
                "{\"role\":\"assistant\",\"content\":[],\"created_at\":" +
                std::to_string(s->Messages()[0].created_at) + "}]}}\n");

  CompactionResult compacted;
  // Keeps the empty assistant message behind a new summary, so "q" and "a" are the two removed.
  compacted.messages = {Message{"system", {ContentBlock::TextBlock("sum")}}, s->Messages()[2]};
  compacted.summary = "<summary>sum</summary>";
  compacted.removed_count = 2;
  ASSERT_TRUE(s->ApplyCompaction(compacted).ok());
  EXPECT_EQ(s->Messages()[0].created_at, 0);  // compaction does not stamp
  ASSERT_TRUE(s->AppendTurn({Message::UserText("after")}).ok());
  std::string file = *base::ReadFile(s->Path());
  // Starting at the bracket that closes the message list pins the field order, and the plain angle
  // brackets show that they are not escaped.
  EXPECT_NE(file.find(R"(],"summary":"<summary>sum</summary>","removed":2}})"), std::string::npos)
      << file;
  const std::string want = "system:sum,assistant:,user:after";
  EXPECT_EQ(Texts(s->Messages()), want);

  ASSERT_TRUE(s->Close().ok());
  EXPECT_TRUE(s->Close().ok());
  // After Close both kinds of write are refused and leave the history as it was, which can still
  // be read.
  EXPECT_EQ(s->AppendTurn({Message::UserText("late")}).Message(), "session: closed");
  EXPECT_EQ(s->ApplyCompaction(compacted).Message(), "session: closed");
  EXPECT_EQ(Texts(s->Messages()), want);

  auto reopened = OpenSession(dir, s->ID());
  ASSERT_TRUE(reopened.ok()) << reopened.error().Message();
  EXPECT_EQ(Texts((*reopened)->Messages()), want);
}

TEST(SessionTest, AnUnloadedHistoryComesBackFromTheFile) {
  TempDir tmp;
  std::shared_ptr<Session> s = *NewSession(tmp.Join("sessions"));
  std::vector<Message> turn = {Message::UserText("q"), Message{"assistant", {ContentBlock::TextBlock("a")}}};
  turn[1].content.push_back(ContentBlock::ToolUse("t1", "bash", R"({"command":"ls"})"));
  ASSERT_TRUE(s->AppendTurn(turn).ok());
  CompactionResult compacted;
  compacted.messages = {Message{"system", {ContentBlock::TextBlock("sum")}}, s->Messages()[1]};
  compacted.summary = "<summary>sum</summary>";
  ASSERT_TRUE(s->ApplyCompaction(compacted).ok());
  ASSERT_TRUE(s->AppendTurn({Message::UserText("after")}).ok());
  const std::vector<Message> held = s->Messages();
  const uint64_t revision = s->Revision();
  // Compares whole messages as JSON, so times and tool IDs count too, which Texts would not show.
  auto json = [](const std::vector<Message>& list) {
    std::string out;
    for (const Message& m : list) out += ToJson(m) + "\n";
    return out;
  };

  // Each reader brings it back, whole and unchanged.
  using Read = std::vector<Message> (*)(const Session&);
  // Lambdas without captures convert to the plain function pointer type. The tail of 100 covers
  // all three messages held, so each reader must give the same list.
  const Read readers[] = {
      [](const Session& x) { return x.Messages(); },
      [](const Session& x) { return x.SharedMessages().ToVector(); },
      [](const Session& x) { return x.SharedTail(100).ToVector(); },
  };
  for (Read read : readers) {
    // Needed in every round, because the reader before it has loaded the history again.
    s->Unload();
    EXPECT_FALSE(s->Loaded());
    EXPECT_EQ(s->Revision(), revision);
    EXPECT_EQ(json(read(*s)), json(held));
    EXPECT_TRUE(s->Loaded());
  }
  // A turn appended to an unloaded history lands after the whole of it.
  s->Unload();
  ASSERT_TRUE(s->AppendTurn({Message::UserText("next")}).ok());
  EXPECT_EQ(Texts(s->Messages()), Texts(held) + ",user:next");
  // A closed session keeps what it holds (the file is no longer its own).
  ASSERT_TRUE(s->Close().ok());
  s->Unload();
  EXPECT_TRUE(s->Loaded());
}

// Covers empty arguments, a path in place of an ID, upper-case digits, and IDs one digit short and
// one too long. The last case has a valid ID and gets as far as the stat.
TEST(SessionTest, OpenRefusesBadArgumentsWithoutTouchingFiles) {
  TempDir tmp;
  const std::string dir = tmp.Join("sessions");
  struct Case {
    std::string dir, id, error;
  } cases[] = {
      {"", "0123456789abcdef", "session: dir is empty"},
      {dir, "", "session: id is empty"},
      {dir, "../x", R"(session: invalid id "../x" (want 16 lower-case hexadecimal digits))"},
      {dir, "0123456789ABCDEF", R"(session: invalid id "0123456789ABCDEF" (want 16 lower-case hexadecimal digits))"},
      {dir, "0123456789abcde", R"(session: invalid id "0123456789abcde" (want 16 lower-case hexadecimal digits))"},
      {dir, "0123456789abcdef0", R"(session: invalid id "0123456789abcdef0" (want 16 lower-case hexadecimal digits))"},
      {dir, "0123456789abcdef",
       "session: stat \"" + dir + "/0123456789abcdef.jsonl\": stat " + dir +
           "/0123456789abcdef.jsonl: no such file or directory"},
  };
  for (const auto& c : cases) {
    auto s = OpenSession(c.dir, c.id);
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(s.error().Message(), c.error);
  }
  // Neither a refused ID nor a failed stat may create the directory.
  EXPECT_FALSE(base::FileExists(dir));
  EXPECT_EQ(NewSession("").error().Message(), "session: dir is empty");
}

TEST(SessionTest, IsNativeSessionID) {
  EXPECT_TRUE(IsNativeSessionID("0123456789abcdef"));
  // The path and the value ending in g are both 16 characters long, so a check of the length alone
  // would let them through.
  for (const char* bad : {"", "0123456789abcde", "0123456789abcdef0", "0123456789ABCDEF", "0123456789abcdeg",
                          "../../../../etc/"}) {
    EXPECT_FALSE(IsNativeSessionID(bad)) << bad;
  }
}

// Fails the first write or sync of the given path, then lets everything run.
class FaultOnce {
 public:
  // The exchange stands last in the condition, so calls for another path or operation do not use
  // up the fault, and of two matching calls racing each other just one gets it. The hook keeps
  // this object's address.
  FaultOnce(std::string path, base::detail::FileOp op, int err, size_t written) {
    base::detail::SetFileFaultHook([this, path, op, err, written](base::detail::FileOp o, const std::string& p) {
      if (p != path || o != op || fired_.exchange(true)) return base::detail::FileFault{};
      return base::detail::FileFault{err, written};
    });
  }
  // Clears the hook before fired_ goes, since the hook reads it.
  ~FaultOnce() { base::detail::SetFileFaultHook(nullptr); }

 private:
  std::atomic<bool> fired_{false};
};

// Runs the same sequence for a write that stops after 25 bytes, less than a whole record, and for
// a sync that fails.
TEST(SessionTest, FailedWriteLeavesNoFragmentBehind) {
  struct Case {
    base::detail::FileOp op;
    int err;
    size_t written;
    std::string prefix;
  } cases[] = {
      {base::detail::FileOp::kWrite, ENOSPC, 25, "session: write: write "},
      {base::detail::FileOp::kSync, EIO, 0, "session: fsync: sync "},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    auto s = NewSession(tmp.path());
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE((*s)->AppendTurn({Message::UserText("one")}).ok());
    size_t before = FileSize((*s)->Path());
    {
      // The fault is confined to this block, so the hook is gone before the next append.
      FaultOnce fault((*s)->Path(), c.op, c.err, c.written);
      base::Error err = (*s)->AppendTurn({Message::UserText("lost")});
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message().rfind(c.prefix + (*s)->Path() + ": ", 0), 0u) << err.Message();
    }
    EXPECT_EQ(FileSize((*s)->Path()), before);
    EXPECT_EQ(Texts((*s)->Messages()), "user:one");
    // A leftover fragment would share a line with this record, and the reopen would then warn and
    // lose "two".
    ASSERT_TRUE((*s)->AppendTurn({Message::UserText("two")}).ok());

    testing::internal::CaptureStderr();
    auto reopened = OpenSession(tmp.path(), (*s)->ID());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(reopened.ok());
    EXPECT_EQ(Texts((*reopened)->Messages()), "user:one,user:two");
  }
}

// Tool input goes into the record as raw JSON, so text that is not JSON would spoil the whole
// line. It has to be refused while the file and the history are still untouched.
TEST(SessionTest, InvalidRawInputIsRefusedBeforeWriting) {
  TempDir tmp;
  auto s = NewSession(tmp.path());
  ASSERT_TRUE(s.ok());
  base::Error err = (*s)->AppendTurn({Message{"assistant", {ContentBlock::ToolUse("t1", "bash", "{not json")}}});
  EXPECT_EQ(err.Message().rfind("session: marshal: ", 0), 0u) << err.Message();
  EXPECT_EQ(FileSize((*s)->Path()), 0u);
  EXPECT_TRUE((*s)->Messages().empty());
}

// Four threads append turns of two messages that carry the same tag, such as "2.7" for thread 2
// and turn 7. A pair that is split or mixed would show as two different neighbours.
TEST(SessionTest, ConcurrentAppendsNeverInterleave) {
  TempDir tmp;
  auto s = NewSession(tmp.path());
  ASSERT_TRUE(s.ok());
  constexpr int kThreads = 4, kTurns = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kTurns; ++i) {
        std::string tag = std::to_string(t) + "." + std::to_string(i);
        ASSERT_TRUE((*s)->AppendTurn({Message::UserText(tag), Message{"assistant", {ContentBlock::TextBlock(tag)}}}).ok());
        std::vector<Message> seen = (*s)->Messages();
        // A failed assertion returns from this lambda only; the other threads carry on and are
        // still joined.
        ASSERT_EQ(seen.size() % 2, 0u);  // never half a turn
      }
    });
  }
  for (auto& th : threads) th.join();
  // Opens the file while the first session is still open, so each record must be readable once its
  // append has returned.
  auto reopened = OpenSession(tmp.path(), (*s)->ID());
  ASSERT_TRUE(reopened.ok());
  std::vector<Message> replayed = (*reopened)->Messages();
  // 2 messages * 4 threads * 25 turns = 200.
  ASSERT_EQ(replayed.size(), size_t{2 * kThreads * kTurns});
  for (size_t i = 0; i < replayed.size(); i += 2) {
    EXPECT_EQ(replayed[i].content[0].text, replayed[i + 1].content[0].text);
  }
  // The order among threads is not fixed, but the file and memory must agree on it.
  EXPECT_EQ(Texts(replayed), Texts((*s)->Messages()));
}

}  // namespace
}  // namespace velmar::runtime
