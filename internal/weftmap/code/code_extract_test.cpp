/*
 * Checks the parts of code extraction that need no source files: the test of the parsing library,
 * the record for an empty file list, and the id and stem functions. The expected texts and ids are
 * spelled out in full or as prefixes, so a change of wording or of id rules shows up here.
 */
#include "weftmap/code/code_extract.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/json.h"

namespace velmar::weftmap {
namespace {

namespace fs = std::filesystem;

TEST(ParsingLibraryCheck, TextsForMissingAndOldLibraries) {
  struct Case {
    ParsingLibrary library;
    std::string want_prefix;  // empty: passes
  };
  auto library = [](bool installed, std::string version, uint32_t min_abi, uint32_t max_abi) {
    ParsingLibrary out;
    out.installed = installed;
    out.version = std::move(version);
    out.min_abi = min_abi;
    out.max_abi = max_abi;
    return out;
  };
  // The newest loadable ABI decides: a range of 13 to 13 is refused, while 13 to 14 passes because
  // it reaches 14. An empty version is reported as unknown.
  const Case cases[] = {
      {library(false, "", 0, 0), "tree-sitter is not installed. "},
      {library(true, "0.20.7", 13, 13),
       "tree-sitter 0.20.7 is too old. weftmap requires tree-sitter >= 0.23.0 (Language API v2)."},
      {library(true, "", 13, 13), "tree-sitter unknown is too old."},
      {library(true, "0.23.0", 13, 14), ""},
      {LinkedParsingLibrary(), ""},
  };
  for (const Case& c : cases) {
    base::Error err = CheckParsingLibrary(c.library);
    if (c.want_prefix.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err) << c.want_prefix;
      EXPECT_EQ(err.Message().substr(0, c.want_prefix.size()), c.want_prefix);
    }
  }
  // Pins the linked version, so moving to another library release means changing this line too.
  EXPECT_EQ(LinkedParsingLibrary().version, "0.25.1");
}

TEST(ParsingLibraryCheck, RealLibraryPassesForAnEmptyList) {
  auto record = Extract({});
  ASSERT_TRUE(record.ok()) << record.error().Message();
  // Compares the dumped text, so key order counts as well as content.
  EXPECT_EQ(base::Dump(*record), R"({"nodes":[],"edges":[],"input_tokens":0,"output_tokens":0})");
}

TEST(MakeCodeIdAndFileStem, Examples) {
  EXPECT_EQ(MakeCodeId({"src/auth/models.py"}), "src_auth_models_py");
  EXPECT_EQ(MakeCodeId({"auth.models", "DigestAuth"}), "auth_models_digestauth");
  EXPECT_EQ(MakeCodeId({"auth_models_digestauth", "_refresh"}), "auth_models_digestauth_refresh");
  // A part with no ASCII letter or digit leaves neither text nor a trailing underscore.
  EXPECT_EQ(MakeCodeId({"auth.models", "한글"}), "auth_models");
  EXPECT_EQ(MakeCodeId({"", "__x__", ""}), "x");
  EXPECT_EQ(FileStem("src/auth/models.py"), "auth.models");
  EXPECT_EQ(FileStem("models.py"), "models");
  EXPECT_EQ(FileStem("./models.py"), "models");
  // Only the nearest folder is kept and only the last suffix removed.
  EXPECT_EQ(FileStem("/abs/pkg/a.tar.gz"), "pkg.a.tar");
}

}  // namespace
}  // namespace velmar::weftmap
