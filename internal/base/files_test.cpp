/*
 * Checks the file primitives, mainly against real files in temporary folders, by reading back
 * content, folder listings, modes and exact error messages. Failures come from a process-wide
 * fault hook: a test writes a good record, installs a hook that fails one kind of operation,
 * writes again and looks at what is left on disk. The hook and the umask belong to the whole
 * process, so guard objects restore them when a test ends, also after a failed ASSERT.
 */
#include "base/files.h"

#include <cerrno>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testsupport/testsupport.h"

namespace velmar::base {
namespace {

using detail::FileFault;
using detail::FileOp;
using testsupport::TempDir;

// Removes any fault hook a test installed, even when the test fails early.
struct HookGuard {
  // A hook left behind would fail file operations in later tests, and some hooks capture test
  // locals by reference, which are gone by then.
  ~HookGuard() { detail::SetFileFaultHook(nullptr); }
};

// Sets the process umask for the test's duration so modes can be checked as given.
struct UmaskGuard {
  explicit UmaskGuard(mode_t m) : old(::umask(m)) {}
  ~UmaskGuard() { ::umask(old); }
  mode_t old;
};

// The mask 07777 drops the file type bits of st_mode and keeps the permission, set-id and sticky
// bits.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Leaves out only "." and "..", so a leftover temp file shows up as an extra name. A folder that
// cannot be opened gives an empty list. Sorting is needed because readdir promises no order.
std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WriteFileAtomic, ReplacesContent) {
  TempDir dir;
  std::string p = dir.Join("state.json");
  ASSERT_TRUE(WriteFileAtomic(p, "old").ok());
  ASSERT_TRUE(WriteFileAtomic(p, "new content").ok());
  EXPECT_EQ(*ReadFile(p), "new content");
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"state.json"});
}

TEST(WriteFileAtomic, FaultKeepsOldContentAndRemovesTemp) {
  struct Case {
    const char* name;
    FileOp op;
    FileFault fault;
    const char* message_prefix;
    const char* message_suffix;
  };
  // Each row fails one stage of the replace. {ENOSPC, 3} lets three bytes reach the temp sibling
  // before the error, {EIO, 0} none.
  const Case cases[] = {
      {"torn write", FileOp::kWrite, {ENOSPC, 3}, "write ", ": no space left on device"},
      {"write before any byte", FileOp::kWrite, {EIO, 0}, "write ", ": input/output error"},
      {"fsync", FileOp::kSync, {EIO, 0}, "sync ", ": input/output error"},
      {"rename", FileOp::kRename, {EXDEV, 0}, "rename ", ": invalid cross-device link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string p = dir.Join("session.json");
    ASSERT_TRUE(WriteFileAtomic(p, "old content").ok());
    // Declared after dir, so it is destroyed first and the hook is gone before dir's destructor
    // runs.
    HookGuard guard;
    std::vector<std::string> seen;
    // Only the chosen operation fails, as a default FileFault has err 0. In the rename row the
    // write and the sync succeed first, so the failure meets a complete temp file.
    detail::SetFileFaultHook([&](FileOp op, const std::string& path) {
      seen.push_back(path);
      return op == c.op ? c.fault : FileFault{};
    });
    Error err = WriteFileAtomic(p, "replacement that must not land");
    detail::SetFileFaultHook(nullptr);
    ASSERT_FALSE(err.ok());
    // rfind at position 0 is a starts-with test. The unique end of the temp name is unknown here,
    // so only the text around it is compared.
    EXPECT_EQ(err.Message().rfind(c.message_prefix + p + ".tmp-", 0), 0u) << err.Message();
    EXPECT_TRUE(err.Message().ends_with(c.message_suffix)) << err.Message();
    EXPECT_EQ(*ReadFile(p), "old content");
    EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"session.json"});
    for (const std::string& s : seen) EXPECT_EQ(s, p);  // the hook sees the target path
  }
}

TEST(ReplaceViaTempSibling, FailuresKeepTheOldRecord) {
  struct Case {
    const char* name;
    FileOp op;
    ReplaceStep step;
  };
  // A failed fsync is expected as kWriteTemp: it belongs to preparing the sibling, and only the
  // rename itself reports kRename.
  for (const Case& c : {Case{"torn write", FileOp::kWrite, ReplaceStep::kWriteTemp},
                        Case{"fsync", FileOp::kSync, ReplaceStep::kWriteTemp},
                        Case{"rename", FileOp::kRename, ReplaceStep::kRename}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string p = dir.Join("a.json");
    ASSERT_TRUE(ReplaceViaTempSibling(p, "old").ok());
    HookGuard guard;
    detail::SetFileFaultHook([&](FileOp op, const std::string&) { return op == c.op ? FileFault{EIO, 1} : FileFault{}; });
    // Starts as the opposite of the expected step, so the check below passes only if the call
    // really stores its answer.
    ReplaceStep step = ReplaceStep::kRename == c.step ? ReplaceStep::kWriteTemp : ReplaceStep::kRename;
    EXPECT_FALSE(ReplaceViaTempSibling(p, "new", &step).ok());
    detail::SetFileFaultHook(nullptr);
    EXPECT_EQ(step, c.step);
    EXPECT_EQ(*ReadFile(p), "old");
    EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"a.json"});
  }
  // A link planted as the sibling is neither followed nor removed.
  TempDir dir;
  const std::string p = dir.Join("a.json");
  const std::string outside = dir.Join("outside");
  ASSERT_TRUE(WriteFileAtomic(outside, "keep").ok());
  // The link sits at the fixed sibling name and leads to a real file; following it would overwrite
  // "keep".
  ASSERT_EQ(::symlink(outside.c_str(), (p + ".tmp").c_str()), 0);
  ReplaceStep step = ReplaceStep::kRename;
  EXPECT_FALSE(ReplaceViaTempSibling(p, "new", &step).ok());
  EXPECT_EQ(step, ReplaceStep::kWriteTemp);
  EXPECT_EQ(*ReadFile(outside), "keep");
  EXPECT_FALSE(FileExists(p));
}

TEST(WriteFileAtomic, MissingFolderFails) {
  TempDir dir;
  std::string p = dir.Join("absent/x.json");
  Error err = WriteFileAtomic(p, "x");
  EXPECT_TRUE(Is(err, kErrNotExist));
  // With the folder missing no unique name was made, so the message shows the bare XXXXXX pattern.
  EXPECT_EQ(err.Message(), "open " + p + ".tmp-XXXXXX: no such file or directory");
}

TEST(Files, ModesAreApplied) {
  // A strict umask would hide mistakes: under 077 a file created with 0644 also reads back as
  // 0600. The mask must therefore be 0 before anything is created.
  UmaskGuard umask_zero(0);
  TempDir dir;
  std::string nested = dir.Join("a/b/c");
  ASSERT_TRUE(MkdirAll(nested).ok());
  for (const char* d : {"a", "a/b", "a/b/c"}) EXPECT_EQ(ModeOf(dir.Join(d)), 0700u) << d;
  ASSERT_TRUE(MkdirAll(nested).ok());  // existing folder is fine

  ASSERT_TRUE(MkdirAll(dir.Join("pub/x"), 0755).ok());
  EXPECT_EQ(ModeOf(dir.Join("pub")), 0755u);

  ASSERT_TRUE(WriteFileAtomic(nested + "/f", "x").ok());
  EXPECT_EQ(ModeOf(nested + "/f"), 0600u);
  ASSERT_TRUE(WriteFileAtomic(nested + "/g", "x", 0644).ok());
  EXPECT_EQ(ModeOf(nested + "/g"), 0644u);
  ASSERT_TRUE(WriteFileAtomic(nested + "/g", "y").ok());  // replacing takes the new mode
  EXPECT_EQ(ModeOf(nested + "/g"), 0600u);

  ASSERT_TRUE(AppendFileSync(nested + "/log", "x").ok());
  EXPECT_EQ(ModeOf(nested + "/log"), 0600u);
  auto f = AppendFile::Open(nested + "/log2");
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(ModeOf(nested + "/log2"), 0600u);
}

TEST(Files, MkdirAllOverFileFails) {
  TempDir dir;
  std::string file = dir.Join("file");
  ASSERT_TRUE(WriteFileAtomic(file, "x").ok());
  EXPECT_EQ(MkdirAll(file).Message(), "mkdir " + file + ": not a directory");
  // The error names the component that stands in the way, not the longer path asked for.
  EXPECT_EQ(MkdirAll(file + "/sub").Message(), "mkdir " + file + ": not a directory");
}

TEST(Files, AppendCreatesAndAppends) {
  TempDir dir;
  std::string p = dir.Join("events.jsonl");
  ASSERT_TRUE(AppendFileSync(p, "one\n").ok());
  ASSERT_TRUE(AppendFileSync(p, "two\n").ok());
  EXPECT_EQ(*ReadFile(p), "one\ntwo\n");

  auto f = AppendFile::Open(p);
  ASSERT_TRUE(f.ok()) << f.error().Message();
  ASSERT_TRUE((*f)->Append("three\n").ok());
  ASSERT_TRUE((*f)->Append("").ok());
  EXPECT_EQ(*ReadFile(p), "one\ntwo\nthree\n");

  // A torn record: part of the bytes land, the error is reported.
  HookGuard guard;
  // Each write stops after two bytes, so "four\n" leaves "fo" and "five\n" leaves "fi". An append
  // has no sibling to discard, so the partial bytes stay in the file.
  detail::SetFileFaultHook([](FileOp op, const std::string&) {
    return op == FileOp::kWrite ? FileFault{ENOSPC, 2} : FileFault{};
  });
  Error err = (*f)->Append("four\n");
  EXPECT_EQ(err.Message(), "write " + p + ": no space left on device");
  err = AppendFileSync(p, "five\n");
  EXPECT_EQ(err.Message(), "write " + p + ": no space left on device");
  detail::SetFileFaultHook([](FileOp op, const std::string&) {
    return op == FileOp::kSync ? FileFault{EIO, 0} : FileFault{};
  });
  EXPECT_EQ((*f)->Sync().Message(), "sync " + p + ": input/output error");
  EXPECT_TRUE((*f)->Sync().Is(kErrSyncFailed));  // callers test the kind, not the words
  // err still holds the failed write of "five\n", so this shows that a write error does not carry
  // the sync kind.
  EXPECT_FALSE(err.Is(kErrSyncFailed));
  detail::SetFileFaultHook(nullptr);
  EXPECT_EQ(*ReadFile(p), "one\ntwo\nthree\nfofi");
}

TEST(Files, ReadMissingFile) {
  TempDir dir;
  std::string p = dir.Join("nope");
  auto r = ReadFile(p);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), kErrNotExist));
  EXPECT_EQ(r.error().Message(), "open " + p + ": no such file or directory");
  EXPECT_FALSE(FileExists(p));
  // Opening a folder for reading works and only the read fails, so the kind differs from a missing
  // path and the message starts with "read".
  EXPECT_FALSE(Is(ReadFile(dir.path()).error(), kErrNotExist));  // a folder: read fails otherwise
  EXPECT_EQ(ReadFile(dir.path()).error().Message(), "read " + dir.path() + ": is a directory");
}

// A record path can be replaced by a FIFO or a folder; the read must refuse
// it at once instead of waiting for a writer.
TEST(Files, ReadRegularFileRefusesOtherKinds) {
  TempDir dir;
  const std::string file = dir.Join("rec.json");
  ASSERT_TRUE(WriteFileAtomic(file, "{\"a\":1}").ok());
  EXPECT_EQ(*ReadRegularFile(file), "{\"a\":1}");
  const std::string fifo = dir.Join("fifo.json");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Nothing opens this FIFO for writing, so a blocking open would hang the test here.
  EXPECT_EQ(ReadRegularFile(fifo).error().Message(), "read " + fifo + ": not a regular file");
  EXPECT_EQ(ReadRegularFile(dir.path()).error().Message(), "read " + dir.path() + ": is a directory");
  EXPECT_TRUE(Is(ReadRegularFile(dir.Join("nope")).error(), kErrNotExist));
}

TEST(Files, ErrnoErrorWording) {
  struct Case {
    int err;
    const char* want;
  } cases[] = {
      {ENOENT, "open /x/y: no such file or directory"},
      {EACCES, "open /x/y: permission denied"},
      {EEXIST, "open /x/y: file exists"},
      {EROFS, "open /x/y: read-only file system"},
      {99999, "open /x/y: errno 99999"},
  };
  for (const Case& c : cases) {
    Error e = ErrnoError("open", "/x/y", c.err);
    EXPECT_EQ(e.Message(), c.want);
    // Compares two booleans: the kind must be present for ENOENT and absent in the other rows.
    EXPECT_EQ(Is(e, kErrNotExist), c.err == ENOENT) << c.want;
  }
}

}  // namespace
}  // namespace velmar::base
