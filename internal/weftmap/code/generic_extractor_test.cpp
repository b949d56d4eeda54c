/*
 * Runs one extractor per table row over a small source file and compares the text form of its
 * result with the golden for the same path. The rows pair a relative path with a function pointer,
 * so a single loop serves them all. The paths are found because the fixture has moved into the
 * fixture tree before the test body runs.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/files.h"
#include "testsupport/testsupport.h"
#include "weftmap/code/code_extract.h"
#include "weftmap/code/code_test_support.h"

namespace velmar::weftmap {
namespace {

// Runs with the working folder at the fixture tree, so paths (and ids) stay
// short and relative, as a command line gives them.
class GenericExtractorGolden : public ::testing::Test {
 protected:
  code_test::ScopedWorkingFolder folder_{testsupport::SourcePath("internal/weftmap/code/testdata/generic")};
};

TEST_F(GenericExtractorGolden, OneFixturePerLanguage) {
  struct Case {
    const char* path;
    base::Result<base::OrderedJson> (*extract)(const std::string&);
  };
  const Case cases[] = {
      {"pkg/models.py", ExtractPython}, {"web/app.js", ExtractJs},         {"web/types.ts", ExtractJs},
      {"app/Main.java", ExtractJava},   {"lib/util.c", ExtractC},          {"src/widget.cpp", ExtractCpp},
      {"lib/shop.rb", ExtractRuby},     {"App/Service.cs", ExtractCSharp}, {"app/Main.kt", ExtractKotlin},
      {"app/Main.scala", ExtractScala}, {"app/Provider.php", ExtractPhp},  {"game/main.lua", ExtractLua},
      {"App/View.swift", ExtractSwift},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto result = c.extract(c.path);
    // A failed extraction ends the whole test at this row, because there is no value to read from
    // the result; later rows do not run.
    ASSERT_TRUE(result.ok()) << result.error().Message();
    std::string actual = code_test::ResultText(*result);
    code_test::ExpectGolden(c.path, actual);
  }
}

}  // namespace
}  // namespace velmar::weftmap
