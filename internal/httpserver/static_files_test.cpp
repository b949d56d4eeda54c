/*
 * Checks path lookup and content types against a real folder tree on disk. The fixture builds the
 * tree and opens one FileServer on it, then the lookup test sends a table of raw request paths
 * through that server. A refused path and an absent one must give the same error kind, so the
 * table marks both with an empty name.
 */
#include "httpserver/static_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "testsupport/testsupport.h"

namespace velmar::httpserver {
namespace {

void WriteTestFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

class FileServerTest : public ::testing::Test {
 protected:
  // The secret lies beside the web folder, so only a link or a ".." can reach it. A failed ASSERT
  // here keeps the test body from running with a null fs_.
  void SetUp() override {
    root_ = tmp_.Join("web");
    ASSERT_EQ(::mkdir(root_.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((root_ + "/assets").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((root_ + "/empty").c_str(), 0700), 0);
    WriteTestFile(root_ + "/index.html", "<html>index</html>");
    WriteTestFile(root_ + "/assets/app.js", "console.log(1)");
    WriteTestFile(tmp_.Join("secret.txt"), "secret");
    ASSERT_EQ(::symlink(tmp_.Join("secret.txt").c_str(), (root_ + "/escape.txt").c_str()), 0);
    ASSERT_EQ(::symlink("assets/app.js", (root_ + "/inside.js").c_str()), 0);
    // Lets "/up/secret.txt" leave the folder without any ".." in the path, so checking segment
    // names alone would not catch it.
    ASSERT_EQ(::symlink(tmp_.path().c_str(), (root_ + "/up").c_str()), 0);
    // A blocking open of a FIFO that has no writer would hang the test, not merely fail it.
    ASSERT_EQ(::mkfifo((root_ + "/pipe").c_str(), 0600), 0);
    auto fs = FileServer::Open(root_);
    ASSERT_TRUE(fs.ok()) << fs.error().Message();
    fs_ = std::move(*fs);
  }
  testsupport::TempDir tmp_;
  std::string root_;
  std::unique_ptr<FileServer> fs_;
};

TEST_F(FileServerTest, LookupStaysInsideTheFolder) {
  struct Case {
    std::string raw_path;
    std::string want;  // the served file's name inside the folder, "" for not found
  };
  const std::vector<Case> cases = {
      {"/", "index.html"},
      {"/index.html", "index.html"},
      {"/assets/app.js", "assets/app.js"},
      {"/assets", ""},  // no index.html there, and no listing
      {"/empty", ""},
      {"/inside.js", "assets/app.js"},  // a link that stays inside
      {"/escape.txt", ""},              // a link that leaves
      {"/up/secret.txt", ""},
      {"/../secret.txt", ""},
      {"/assets/../index.html", ""},
      {"/%2e%2e/secret.txt", ""},
      {"/assets%2Fapp.js", ""},  // an escaped slash
      {"/assets%5capp.js", ""},
      {"/assets\\app.js", ""},
      {"/index.html%00.js", ""},
      {"/./index.html", ""},
      {"/assets//app.js", ""},
      {"/assets/", ""},
      {"/pipe", ""},  // special files are never opened for reading
      {"/missing.js", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw_path);
    base::Result<ResolvedFile> f = fs_->Lookup(c.raw_path);
    if (c.want.empty()) {
      EXPECT_FALSE(f.ok());
      if (!f.ok()) {
        EXPECT_TRUE(f.error().Is(kErrFileNotFound));
      }
      continue;
    }
    ASSERT_TRUE(f.ok()) << f.error().Message();
    // Root() is the resolved path, which may differ from root_ when the temporary folder itself
    // lies behind a link. For "/inside.js" the result names the link's target.
    EXPECT_EQ(f->real_path, fs_->Root() + "/" + c.want);
  }
}

TEST(ContentTypeForName, KnownAndUnknownExtensions) {
  EXPECT_EQ(ContentTypeForName("index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(ContentTypeForName("a/b/APP.JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(ContentTypeForName("graph.json"), "application/json");
  EXPECT_EQ(ContentTypeForName("x.woff2"), "font/woff2");
  EXPECT_EQ(ContentTypeForName("Makefile"), "application/octet-stream");
  // The dot belongs to the folder name, so it must not count as an extension.
  EXPECT_EQ(ContentTypeForName("dir.d/file"), "application/octet-stream");
}

}  // namespace
}  // namespace velmar::httpserver
