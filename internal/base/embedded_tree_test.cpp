#include "base/embedded_tree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "embedded/velmar_base_embed_fixture.h"
#include "embedded/velmar_base_embed_missing.h"
#include "testsupport/testsupport.h"

namespace velmar::base {
namespace {

std::vector<std::string> EmbeddedWalkPaths(const EmbeddedTree& tree, std::string_view root, Error* err = nullptr) {
  std::vector<std::string> paths;
  Error e = tree.Walk(root, [&](const EmbeddedFile& f) {
    paths.emplace_back(f.path);
    return Error();
  });
  if (err != nullptr) *err = e;
  return paths;
}

// The generated table holds every file of the folder byte for byte (NUL,
// quotes, backslashes, trigraph-like "??=", CR, invalid UTF-8, an empty
// file, a non-ASCII name), and walks in lexical order.
TEST(EmbeddedFolder, TableHoldsTheFolderByteForByte) {
  EmbeddedTree tree(embed_fixture::kFiles);
  const std::vector<std::string> want = {"embed/a/b.md",    "embed/a-c.md",    "embed/b.md",
                                         "embed/bytes.bin", "embed/empty.txt", "embed/한.md"};
  EXPECT_EQ(EmbeddedWalkPaths(tree, ""), want);
  for (const std::string& path : want) {
    Result<std::string> disk = ReadFile(testsupport::SourcePath("internal/base/testdata/" + path));
    ASSERT_TRUE(disk.ok()) << disk.error().Message();
    Result<std::string_view> embedded = tree.ReadFile(path);
    ASSERT_TRUE(embedded.ok()) << path;
    EXPECT_EQ(std::string(*embedded), *disk) << path;
  }
  EXPECT_EQ(tree.ReadFile("embed/bytes.bin")->size(), 18u);
}

TEST(EmbeddedFolder, MissingFolderGivesAnEmptyTable) {
  EXPECT_TRUE(embed_fixture::kNoFiles.empty());
  EmbeddedTree tree(embed_fixture::kNoFiles);
  Error err;
  EXPECT_TRUE(EmbeddedWalkPaths(tree, "embed_missing", &err).empty());
  EXPECT_TRUE(err.Is(kErrNotExist)) << err.Message();
}

TEST(EmbeddedTree, ReadAndWalk) {
  const std::vector<EmbeddedFile> files = {
      {"root/z.md", "z"}, {"root/sub/x.md", "x"}, {"root/a.md", "a"}, {"root-other/y.md", "y"}, {"top.md", "t"}};
  EmbeddedTree tree(files);

  struct ReadCase {
    const char* path;
    const char* want;  // nullptr: not found
  };
  const ReadCase reads[] = {
      {"root/sub/x.md", "x"},
      {"top.md", "t"},
      {"root", nullptr},
      {"root/sub", nullptr},
      {"root/../top.md", nullptr},
      {"./top.md", nullptr},
      {"root/missing.md", nullptr},
      {"", nullptr},
  };
  for (const ReadCase& c : reads) {
    Result<std::string_view> got = tree.ReadFile(c.path);
    if (c.want != nullptr) {
      ASSERT_TRUE(got.ok()) << c.path;
      EXPECT_EQ(*got, c.want) << c.path;
    } else {
      ASSERT_FALSE(got.ok()) << c.path;
      EXPECT_TRUE(got.error().Is(kErrNotExist)) << c.path;
      EXPECT_EQ(got.error().Message(), "open " + std::string(c.path) + ": file does not exist");
    }
  }

  struct WalkCase {
    const char* root;
    std::vector<std::string> want;
    bool ok;
  };
  const WalkCase walks[] = {
      {"root", {"root/a.md", "root/sub/x.md", "root/z.md"}, true},
      {"root/", {"root/a.md", "root/sub/x.md", "root/z.md"}, true},
      {"root/sub", {"root/sub/x.md"}, true},
      {"top.md", {"top.md"}, true},
      {"", {"root/a.md", "root/sub/x.md", "root/z.md", "root-other/y.md", "top.md"}, true},
      {"ro", {}, false},
      {"nowhere", {}, false},
  };
  for (const WalkCase& c : walks) {
    Error err;
    EXPECT_EQ(EmbeddedWalkPaths(tree, c.root, &err), c.want) << c.root;
    EXPECT_EQ(err.ok(), c.ok) << c.root << ": " << err.Message();
  }
}

TEST(EmbeddedTree, ErrorFromTheVisitorEndsTheWalk) {
  const std::vector<EmbeddedFile> files = {{"d/a", ""}, {"d/b", ""}, {"d/c", ""}};
  EmbeddedTree tree(files);
  std::vector<std::string> seen;
  Error err = tree.Walk("d", [&](const EmbeddedFile& f) {
    seen.emplace_back(f.path);
    return f.path == "d/b" ? Error::New("stop") : Error();
  });
  EXPECT_EQ(err.Message(), "stop");
  EXPECT_EQ(seen, (std::vector<std::string>{"d/a", "d/b"}));
}

}  // namespace
}  // namespace velmar::base
