/*
 * Checks the menu as plain strings and ids, then the icon on disk. The icon test writes into a
 * temporary home, compares the file with TrayIconPng, and repeats the write over a folder with
 * loosened permissions and over a link.
 */
#include "desktop/tray.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "desktop/daemon_files.h"
#include "testsupport/testsupport.h"

namespace velmar::desktop {
namespace {

TEST(TrayMenu, RowsAndActions) {
  std::vector<std::string> shown;
  // Joins each row into one string, with "-" for a separator, so a single comparison covers order,
  // text and accelerators.
  for (const TrayMenuRow& row : TrayMenuRows()) {
    shown.push_back(
        row.id.empty() ? "-" : std::string(row.id) + " " + std::string(row.text) + " " + std::string(row.accelerator));
  }
  EXPECT_EQ(shown, (std::vector<std::string>{"start 시작 <Control>s", "-", "show 메인화면 열기 <Control>o",
                                             "settings 설정 <Control>p", "-", "full-quit 종료 <Control>q"}));
  // Ids must match exactly: a capital letter or a trailing space gives no action, and neither does
  // a separator's empty id.
  const std::pair<const char*, MenuAction> cases[] = {
      {"start", MenuAction::kNavigateAgents},
      {"show", MenuAction::kNavigateAgents},
      {"settings", MenuAction::kNavigateSettings},
      {"full-quit", MenuAction::kQuitFlow},
      {"", MenuAction::kNothing},
      {"Show", MenuAction::kNothing},
      {"full-quit ", MenuAction::kNothing},
      {"quit", MenuAction::kNothing},
  };
  for (const auto& [id, action] : cases) EXPECT_EQ(HandleMenuEvent(id), action) << id;
  EXPECT_FALSE(CloseQuits(true, false));
  EXPECT_FALSE(CloseQuits(false, true));
  EXPECT_TRUE(CloseQuits(false, false));
}

TEST(TrayIcon, PrivateFolderAndPng) {
  testsupport::TempDir dir;
  const std::string home = dir.Join("home");
  ASSERT_TRUE(base::MkdirAll(home).ok());
  base::Result<std::string> folder = WriteTrayIcon(home);
  ASSERT_TRUE(folder.ok()) << folder.error().Message();
  EXPECT_EQ(*folder, DaemonRuntimeDir(home) + "/tray");
  struct stat st {};
  ASSERT_EQ(::stat(folder->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  base::Result<std::string> png = base::ReadFile(*folder + "/velmar-tray.png");
  ASSERT_TRUE(png.ok());
  EXPECT_EQ(*png, TrayIconPng());
  EXPECT_EQ(png->substr(0, 8), "\x89PNG\r\n\x1A\n");
  // The file ends with the IEND type and its checksum; the chunk has no data between them. The
  // explicit length takes exactly these eight bytes.
  EXPECT_EQ(png->substr(png->size() - 8), std::string("IEND\xAE\x42\x60\x82", 8));
  // Written again (a later launch), and over a folder left too open.
  ASSERT_EQ(::chmod(folder->c_str(), 0755), 0);
  ASSERT_TRUE(WriteTrayIcon(home).ok());
  ASSERT_EQ(::stat(folder->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A link in the folder's place is refused, and what it points to untouched.
  const std::string other = dir.Join("home2");
  ASSERT_TRUE(base::MkdirAll(DaemonRuntimeDir(other)).ok());
  // A real folder owned by the same user, so the link itself is the only thing left to refuse.
  // mkdir reports that the name exists, and lstat then sees a link instead of a directory.
  ASSERT_TRUE(base::MkdirAll(dir.Join("elsewhere"), 0755).ok());
  ASSERT_EQ(::symlink(dir.Join("elsewhere").c_str(), (DaemonRuntimeDir(other) + "/tray").c_str()), 0);
  EXPECT_FALSE(WriteTrayIcon(other).ok());
  // The refusal has to come before the write, or the icon would land in the folder behind the
  // link.
  EXPECT_FALSE(base::FileExists(dir.Join("elsewhere/velmar-tray.png")));
}

}  // namespace
}  // namespace velmar::desktop
