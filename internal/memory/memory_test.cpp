/*
 * Runs the memory files against real temporary folders. Append is checked by the exact bytes and
 * access modes it leaves on disk, Bullets by lines that must and must not count, and failures by
 * their message or by the bullets that come along with the error.
 */
#include "memory/memory.h"

#include <gtest/gtest.h>

#include <ctime>
#include <sys/stat.h>

#include "base/files.h"
#include "testsupport/testsupport.h"

namespace velmar::memory {
namespace {

using testsupport::TempDir;

std::string Today() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// Keeps the permission bits and drops the file type. A path that cannot be read gives 0, which
// matches none of the expected modes.
mode_t Mode(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(MemoryTest, AppendWritesHeaderOnceAndBulletsReadBack) {
  TempDir tmp;
  // The second field is the workspace and the third the home folder; the first decides the project
  // path and the second the user path.
  runtime::TenantContext tenant{"t", tmp.Join("ws"), tmp.Join("home")};
  Context ctx = NewContextFor(tenant);
  EXPECT_EQ(ctx.user.path, tmp.Join("home/.velmar/USER.md"));
  EXPECT_EQ(ctx.user.label, "user");
  EXPECT_EQ(ctx.project.path, tmp.Join("ws/.velmar/MEMORY.md"));
  EXPECT_EQ(ctx.project.label, "project");

  // Missing file: nothing, no error.
  auto none = ctx.project.Bullets();
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(*ctx.project.Load(), "");

  // Neither the folder nor the file exists yet, so this one call must create both and write the
  // heading.
  ASSERT_TRUE(ctx.project.Append("  likes tea \n").ok());
  const std::string bullet1 = "- [" + Today() + "] likes tea\n";
  EXPECT_EQ(*base::ReadFile(ctx.project.path), "# project memory\n\n" + bullet1);
  EXPECT_EQ(Mode(tmp.Join("ws/.velmar")), 0700u);
  EXPECT_EQ(Mode(ctx.project.path), 0600u);

  ASSERT_TRUE(ctx.project.Append("uses\ttabs").ok());
  EXPECT_EQ(*base::ReadFile(ctx.project.path),
            "# project memory\n\n" + bullet1 + "- [" + Today() + "] uses\ttabs\n");

  // The refused text must leave the file alone: the listing below still has exactly two bullets.
  EXPECT_EQ(ctx.project.Append(" \t\n").Message(), "memory: empty text");
  auto bullets = ctx.project.Bullets();
  ASSERT_TRUE(bullets.ok());
  EXPECT_EQ(*bullets, (std::vector<std::string>{"[" + Today() + "] likes tea", "[" + Today() + "] uses\ttabs"}));
}

TEST(MemoryTest, BulletsKeepOnlyDashLines) {
  TempDir tmp;
  File file = NewFile(tmp.Join("USER.md"), "user");
  // "-" and "-  " have no text, "* b" has the wrong mark and "  - nested" is indented, so they are
  // left out. The last line has no line break and is still listed.
  ASSERT_TRUE(file.Save("# user memory\n- a\n-\n-  \n* b\n  - nested\n-   c  \t\r\n- d").ok());
  auto bullets = file.Bullets();
  ASSERT_TRUE(bullets.ok());
  EXPECT_EQ(*bullets, (std::vector<std::string>{"a", "c", "d"}));
  EXPECT_EQ(*file.Load(), "# user memory\n- a\n-\n-  \n* b\n  - nested\n-   c  \t\r\n- d");

  // An over-long line ends the listing with an error and the bullets so far.
  ASSERT_TRUE(file.Save("- first\n" + std::string(kMaxLineBytes + 10, 'x') + "\n- never\n").ok());
  auto partial = file.Bullets();
  EXPECT_FALSE(partial.ok());
  // A Result can hold a value and an error at once: ok() is false while the bullets read before
  // the long line are there.
  ASSERT_TRUE(partial.has_value());
  EXPECT_EQ(*partial, std::vector<std::string>{"first"});
}

TEST(MemoryTest, AppendReportsFolderFailure) {
  TempDir tmp;
  // A plain file stands where a folder is needed, so "file/sub" cannot be created.
  ASSERT_TRUE(base::WriteFileAtomic(tmp.Join("file"), "x").ok());
  File file = NewFile(tmp.Join("file/sub/MEMORY.md"), "project");
  base::Error err = file.Append("x");
  // rfind with position 0 tests the start only, leaving the system's own wording open.
  EXPECT_EQ(err.Message().rfind("memory: mkdir \"" + tmp.Join("file/sub") + "\": ", 0), 0u) << err.Message();
}

}  // namespace
}  // namespace velmar::memory
