/*
 * Runs the per-language extractors from four sides: fixture files against stored golden text,
 * paths that cannot be read, short inline sources that each pin one rule, and randomly damaged
 * fixtures. The tests are driven by tables: a row pairs an input with an extractor's function
 * pointer, and one loop extracts it and checks the result. The golden and the mutation test share
 * kFixtures and read it relative to the fixture folder. The others write their sources below a
 * temporary tree, so they leave the fixture data alone.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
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
  // The paths in kFixtures are relative, so a test that opens them has to be a TEST_F of this
  // class; a plain TEST would look for them in whatever folder the run started in.
  code_test::ScopedWorkingFolder folder_{testsupport::SourcePath("internal/weftmap/code/testdata/dedicated")};
};

struct FixtureCase {
  const char* path;
  FileExtractor extract;
};
// Both the golden and the mutation test go through this table, so a new row needs a source file
// below the fixture folder and also gets mutated. Verilog has two rows because .sv and .v files go
// to the same extractor.
constexpr FixtureCase kFixtures[] = {
    {"store/pool.go", ExtractGo},           {"geo/shapes.rs", ExtractRust}, {"app/main.zig", ExtractZig},
    {"tools/tools.ps1", ExtractPowershell}, {"lib/app.ex", ExtractElixir},  {"geo/geo.jl", ExtractJulia},
    {"hw/top.sv", ExtractVerilog},          {"hw/cnt.v", ExtractVerilog},   {"ui/Foo.m", ExtractObjc},
    {"views/page.blade.php", ExtractBlade}, {"lib/main.dart", ExtractDart},
};

TEST_F(DedicatedExtractorGolden, OneFixturePerLanguage) {
  for (const FixtureCase& c : kFixtures) {
    SCOPED_TRACE(c.path);
    auto result = c.extract(c.path);
    // An ASSERT leaves the whole test, so the fixtures after a failing one are not tried in that
    // run.
    ASSERT_TRUE(result.ok()) << result.error().Message();
    std::string actual = ResultText(*result);
    code_test::ExpectGolden(c.path, actual);
  }
}

}  // namespace
}  // namespace velmar::weftmap

namespace velmar::weftmap {
namespace {

// An unreadable file is an ok() Result whose JSON carries the error text, not a failed Result; a
// failed one would end the whole extraction instead of this one file.
TEST(DedicatedExtractors, UnreadableFilesGiveTheirErrorResult) {
  struct Case {
    const char* suffix;
    FileExtractor extract;
    bool pattern;  // the pattern extractors return the error alone
  };
  const Case cases[] = {
      {".go", ExtractGo, false},          {".rs", ExtractRust, false},   {".zig", ExtractZig, false},
      {".ps1", ExtractPowershell, false}, {".ex", ExtractElixir, false}, {".jl", ExtractJulia, false},
      {".sv", ExtractVerilog, false},     {".m", ExtractObjc, false},    {".blade.php", ExtractBlade, true},
      {".dart", ExtractDart, true},
  };
  TempTree tree;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suffix);
    // A missing file and a folder of the name: neither is read.
    for (std::string path : {tree.path() + "/missing" + c.suffix, tree.path() + "/folder" + c.suffix}) {
      // Made before the extract call, so the second path names an existing folder by the time it
      // is tried. Repeating it on both passes does no harm, since create_directories accepts a
      // folder that is already there.
      std::filesystem::create_directories(tree.path() + "/folder" + c.suffix);
      auto result = c.extract(path);
      ASSERT_TRUE(result.ok());
      base::OrderedJson want = base::OrderedJson::object();
      // The keys go in as nodes, edges, error, because the JSON keeps insertion order and the
      // comparison is on the dumped text.
      if (!c.pattern) {
        want["nodes"] = base::OrderedJson::array();
        want["edges"] = base::OrderedJson::array();
      }
      want["error"] = "cannot read " + path;
      EXPECT_EQ(base::Dump(*result), base::Dump(want));
    }
  }
}

TEST(DedicatedExtractors, RulesOfEachLanguage) {
  struct Case {
    const char* name;
    const char* path;
    const char* content;
    FileExtractor extract;
    // N lines are nodes, E lines edges and C lines unresolved calls, the last part being the
    // source line where there is one.
    std::vector<std::string> present;  // lines of the result text
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"PowerShell: a command the file does not define stays unresolved",
       "ps/a.ps1",
       "function Run {\n  Write-Host 'x'\n  Param\n}\n",
       ExtractPowershell,
       {"C ps_a_run -> Write-Host L2"},
       {"C ps_a_run -> Param L3"}},
      {"PowerShell: a command the file defines in another case is a call",
       "ps/b.ps1",
       "function Run {\n  WRITE-HOST 'x'\n}\nfunction write-host {}\n",
       ExtractPowershell,
       {"E ps_b_run -calls-> ps_b_write_host L2 EXTRACTED"},
       {"C ps_b_run -> WRITE-HOST L2"}},
      {"Go: a file of no folder takes its stem as package scope",
       "solo.go",
       "package main\nfunc (s *Server) Start() {}\n",
       ExtractGo,
       {"N solo_server | Server | code | solo.go | L2", "E solo_server -method-> solo_server_start L2 EXTRACTED"},
       {}},
      {"Rust: trait methods are not recorded",
       "r/t.rs",
       "trait Shape {\n    fn area(&self) -> f64 { 1.0 }\n}\n",
       ExtractRust,
       {"N r_t_shape | Shape | code | r/t.rs | L1"},
       {"N r_t_area | area() | code | r/t.rs | L2"}},
      {"Zig: a member read of an import counts as the import",
       "z/a.zig",
       "const mem = @import(\"std\").mem;\nconst Dir = @import(\"fs/dir.zig\").Dir;\n",
       ExtractZig,
       {"E z_a_zig -imports_from-> std L1 EXTRACTED", "E z_a_zig -imports_from-> dir L2 EXTRACTED"},
       {}},
      {"Elixir: a def without a name is skipped; calls in anonymous functions count",
       "ex/a.ex",
       "defmodule A do\n  def run do\n    Enum.map([1], fn x -> helper(x) end)\n  end\n  def helper(x), do: x\nend\n",
       ExtractElixir,
       {"C ex_a_a_run -> map member L3", "E ex_a_a_run -calls-> ex_a_a_helper L3 EXTRACTED"},
       {}},
      {"Julia: an unchecked call and an import inside a function's module",
       "jl/a.jl",
       "module N\nimport Foo\nf(x) = g(x)\nend\n",
       ExtractJulia,
       {"E jl_a_n -imports-> foo L2 EXTRACTED", "E jl_a_f -calls-> jl_a_g L3 EXTRACTED"},
       {}},
      {"Objective-C: a category implementation of a known class adds no second node",
       "oc/a.m",
       "@interface Foo : NSObject\n@end\n@implementation Foo\n- (void)run {}\n@end\n",
       ExtractObjc,
       {"E oc_a_foo -method-> oc_a_foo_run L4 EXTRACTED"},
       {"E oc_a_m -contains-> oc_a_foo L3 EXTRACTED"}},
      {"Dart: a function named like a class adds nothing; indented imports are not imports",
       "d/a.dart",
       "class Foo {}\nFoo Foo() {}\n  import 'x.dart';\n",
       ExtractDart,
       {"E d_a_dart -defines-> d_a_dart_foo null EXTRACTED 1.0"},
       {"N x_dart | x.dart | code | d/a.dart | null"}},
      {"Blade: an include with spaces inside the parenthesis is no include",
       "v/a.blade.php",
       "@include( 'a.b')\n<livewire:nav-bar/>\n",
       ExtractBlade,
       {"E v_a_blade_php -uses_component-> nav_bar null EXTRACTED 1.0"},
       {"N a_b | a.b | code | v/a.blade.php | null"}},
  };
  TempTree tree;
  // Ids and source paths come from the path passed in, so the rows need short relative ones. Being
  // declared after tree, it is destroyed first, while that folder still exists.
  code_test::ScopedWorkingFolder cwd(tree.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tree.Write(c.path, c.content);
    auto result = c.extract(c.path);
    ASSERT_TRUE(result.ok()) << result.error().Message();
    std::string text = ResultText(*result);
    // The added newline ties the match to the end of a line: an expected "L2" is not satisfied by
    // "L25".
    for (const std::string& line : c.present)
      EXPECT_NE(text.find(line + "\n"), std::string::npos) << line << "\n" << text;
    for (const std::string& line : c.absent)
      EXPECT_EQ(text.find(line + "\n"), std::string::npos) << line << "\n" << text;
  }
}

TEST(DedicatedExtractors, TokenCountsOfElixirAndObjectiveC) {
  TempTree tree;
  struct Case {
    const char* name;
    FileExtractor extract;
    bool counted;
    bool raw_calls;
  };
  const Case cases[] = {
      {"a.ex", ExtractElixir, true, true}, {"a.m", ExtractObjc, true, false}, {"a.go", ExtractGo, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A file of one newline defines nothing, so the keys checked here are those an extractor
    // writes whatever it finds.
    auto result = c.extract(tree.Write(c.name, "\n"));
    ASSERT_TRUE(result.ok());
    // contains has to come first, since operator[] on this non-const object would add a missing
    // key as null.
    EXPECT_EQ(result->contains("input_tokens") && (*result)["input_tokens"] == 0 && (*result)["output_tokens"] == 0,
              c.counted);
    EXPECT_EQ(result->contains("raw_calls"), c.raw_calls);
  }
}

// Mutated copies of every fixture (flipped, dropped, doubled and inserted
// bytes, cut ends): any result but a crash passes.
TEST_F(DedicatedExtractorGolden, MutatedFixturesNeverCrash) {
  // With 11 fixtures this makes 3300 extractions, which is what the running time grows with.
  constexpr int kMutationsPerFixture = 300;
  // The seed is fixed, so a rerun of the same build repeats its mutations. One generator serves
  // all rows, so adding or editing a fixture changes the mutations of those after it.
  std::mt19937 random(47);
  TempTree tree;
  for (const FixtureCase& c : kFixtures) {
    SCOPED_TRACE(c.path);
    auto original = base::ReadFile(c.path);
    ASSERT_TRUE(original.ok());
    std::string name = std::filesystem::path(c.path).filename().string();
    std::string target = tree.path() + "/" + name;
    for (int i = 0; i < kMutationsPerFixture; ++i) {
      std::string text = *original;
      int edits = 1 + static_cast<int>(random() % 8);
      // An edit can empty the text, and the modulo by its size below would then divide by zero.
      for (int e = 0; e < edits && !text.empty(); ++e) {
        size_t at = random() % text.size();
        switch (random() % 5) {
          case 0:
            text[at] = static_cast<char>(random() % 256);
            break;
          case 1:
            // erase and substr cut a count that runs past the end down to what is left, so the
            // lengths need no check.
            text.erase(at, 1 + random() % 16);
            break;
          case 2:
            // substr makes a copy first, so inserting a piece of the text into itself is well
            // defined.
            text.insert(at, text.substr(random() % text.size(), 1 + random() % 32));
            break;
          case 3:
            // The literal has 16 characters, and the modulo keeps its terminating zero out.
            text.insert(at, 1, "{}()[]<>\"'@:.;\n\\"[random() % 16]);
            break;
          default:
            text.resize(at);
            break;
        }
      }
      // A fresh file each time: truncating one in place makes the file system flush it.
      std::filesystem::remove(target);
      // The unnamed stream is closed at the end of this statement, so all bytes are written before
      // the extractor opens the file.
      std::ofstream(target, std::ios::binary) << text;
      auto result = c.extract(target);
      // A failed Result is an accepted outcome here, such as for a tree too deep to walk.
      if (result.ok()) {
        EXPECT_TRUE(result->is_object());
      }
    }
  }
}

}  // namespace
}  // namespace velmar::weftmap
