#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "base/files.h"
#include "testsupport/testsupport.h"
#include "weftmap/code/code_extract.h"
#include "weftmap/code/code_test_support.h"

namespace velmar::weftmap {
namespace {

using code_test::ResultText;
using code_test::TempTree;
using FileExtractor = base::Result<base::OrderedJson> (*)(const std::string&);

// Paths relative to the fixture tree, so ids stay short.
class DedicatedExtractorGolden : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = std::filesystem::current_path();
    std::filesystem::current_path(testsupport::SourcePath("internal/weftmap/code/testdata/dedicated"));
  }
  void TearDown() override { std::filesystem::current_path(saved_); }
  std::filesystem::path saved_;
};

struct FixtureCase {
  const char* path;
  FileExtractor extract;
};
constexpr FixtureCase kFixtures[] = {
    {"store/pool.go", ExtractGo},          {"geo/shapes.rs", ExtractRust},   {"app/main.zig", ExtractZig},
    {"tools/tools.ps1", ExtractPowershell}, {"lib/app.ex", ExtractElixir},    {"geo/geo.jl", ExtractJulia},
    {"hw/top.sv", ExtractVerilog},          {"hw/cnt.v", ExtractVerilog},     {"ui/Foo.m", ExtractObjc},
    {"views/page.blade.php", ExtractBlade}, {"lib/main.dart", ExtractDart},
};

TEST_F(DedicatedExtractorGolden, OneFixturePerLanguage) {
  for (const FixtureCase& c : kFixtures) {
    SCOPED_TRACE(c.path);
    auto result = c.extract(c.path);
    ASSERT_TRUE(result.ok()) << result.error().Message();
    std::string actual = ResultText(*result);
    std::string golden_path = std::string(c.path) + ".golden";
    if (std::getenv("VELMAR_UPDATE_GOLDEN") != nullptr) {
      ASSERT_FALSE(base::WriteFileAtomic(golden_path, actual, 0644));
      continue;
    }
    auto golden = base::ReadFile(golden_path);
    ASSERT_TRUE(golden.ok()) << golden_path;
    EXPECT_EQ(actual, *golden);
  }
}

}  // namespace
}  // namespace velmar::weftmap
