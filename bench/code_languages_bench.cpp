// Per-language extraction throughput of the extractors with walks of their
// own, each over one generated file of about 1 MB, beside bare
// ts_parser_parse_string of the same bytes in the same run (Blade and Dart,
// which parse nothing, beside reading the same bytes). One ratio per
// language.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <tree_sitter/api.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "ratio_main.h"
#include "weftmap/code/code_extract.h"

extern "C" {
// Each grammar is reached through one C function, declared by hand here; C linkage keeps the names
// as the grammar libraries export them.
const TSLanguage* tree_sitter_go(void);
const TSLanguage* tree_sitter_rust(void);
const TSLanguage* tree_sitter_zig(void);
const TSLanguage* tree_sitter_powershell(void);
const TSLanguage* tree_sitter_elixir(void);
const TSLanguage* tree_sitter_julia(void);
const TSLanguage* tree_sitter_verilog(void);
const TSLanguage* tree_sitter_objc(void);
}

namespace {

namespace fs = std::filesystem;
using Extractor = velmar::base::Result<velmar::base::OrderedJson> (*)(const std::string&);

// 1,048,576 bytes. This is a lower bound for each file, not an exact size.
constexpr size_t kTargetBytes = size_t{1} << 20;

// One language's row: what to generate, which extractor to time and which grammar, if there is
// one, to time it against.
struct LanguageCase {
  const char* name;
  const char* file;
  Extractor extract;
  // A null here makes main choose the plain file read as the reference instead of a parse.
  const TSLanguage* (*language)();  // null: a pattern extractor
  const char* header;
  std::function<std::string(int)> unit;  // one generated unit, i-th
};

// Replaces every '#' in text with i, so "func F#(x int)" with i = 12 becomes "func F12(x int)". A
// unit therefore cannot contain a literal '#'. Headers do not pass through here, which is why the
// "#import" of the objc case stays intact.
std::string Numbered(const char* text, int i) {
  std::string out;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == '#') {
      out += std::to_string(i);
    } else {
      out += *p;
    }
  }
  return out;
}

// Called once by BenchFiles and once by main. Both use the position in this list as the index, so
// the order must be the same on every call.
std::vector<LanguageCase> Cases() {
  // The inner lambda keeps only the pointer, which is enough because the units are string literals
  // and live as long as the program.
  auto unit = [](const char* text) { return [text](int i) { return Numbered(text, i); }; };
  return {
      {"go", "bench.go", velmar::weftmap::ExtractGo, tree_sitter_go, "package bench\n\nimport \"fmt\"\n\n",
       unit("type T# struct{ v int }\n\nfunc F#(x int) int {\n\ty := helper(x)\n\tfmt.Println(y)\n\treturn "
            "obj.Do(y)\n}\n\nfunc (t *T#) M#() { F#(1) }\n\n")},
      {"rust", "bench.rs", velmar::weftmap::ExtractRust, tree_sitter_rust, "use std::collections::HashMap;\n\n",
       unit("struct S# { v: i32 }\n\nfn f#(x: i32) -> i32 {\n    helper(x);\n    x.len();\n    Foo::new()\n}\n\n"
            "impl S# {\n    fn m#(&self) { f#(1); }\n}\n\n")},
      {"zig", "bench.zig", velmar::weftmap::ExtractZig, tree_sitter_zig, "const std = @import(\"std\");\n\n",
       unit("const S# = struct {\n    pub fn m#(self: S#) void {\n        _ = self;\n        f#();\n    }\n};\n\n"
            "pub fn f#() void {\n    std.debug.print(\"x\", .{});\n}\n\n")},
      {"powershell", "bench.ps1", velmar::weftmap::ExtractPowershell, tree_sitter_powershell, "using module Foo\n\n",
       unit("function Get-F# {\n    param($x)\n    Write-Host $x\n    Get-Helper $x\n}\n\n")},
      {"elixir", "bench.ex", velmar::weftmap::ExtractElixir, tree_sitter_elixir, "",
       unit("defmodule M# do\n  alias Foo.Bar\n\n  def run#(x) do\n    helper(x)\n    Bar.go(x)\n  end\n\n"
            "  defp helper(x), do: x\nend\n\n")},
      {"julia", "bench.jl", velmar::weftmap::ExtractJulia, tree_sitter_julia, "using LinearAlgebra\n\n",
       unit("struct P# <: AbstractP\n    x::Int\nend\n\nfunction f#(x)\n    println(x)\n    g(x)\nend\n\n")},
      {"verilog", "bench.sv", velmar::weftmap::ExtractVerilog, tree_sitter_verilog, "",
       unit("module m#(input a, output y);\n  assign y = a;\n  sub u#(.a(a));\n  function int f#(int x);\n"
            "    return x;\n  endfunction\nendmodule\n\n")},
      {"objc", "bench.m", velmar::weftmap::ExtractObjc, tree_sitter_objc, "#import <Foundation/Foundation.h>\n\n",
       unit("@interface C# : NSObject\n- (void)save#;\n@end\n\n@implementation C#\n- (void)save# {\n"
            "    [self save#];\n    [self autosave];\n}\n@end\n\n")},
      {"blade", "bench.blade.php", velmar::weftmap::ExtractBlade, nullptr, "",
       unit("<div>\n  @include('partials.row#')\n  <livewire:card-#/>\n  <button wire:click=\"save(#)\">x</button>\n"
            "</div>\n")},
      {"dart", "bench.dart", velmar::weftmap::ExtractDart, nullptr, "import 'package:path/path.dart';\n\n",
       unit("class Foo# {\n  int value#(int x) {\n    return x;\n  }\n}\n\nvoid run#() {\n  Foo#();\n}\n\n")},
  };
}

// Generates one file per case. paths[i] and contents[i] belong to entry i of Cases(), and
// contents[i] holds the same bytes as the file, for the benchmark that parses from memory and for
// the byte counts.
struct BenchFiles {
  std::string folder;
  std::vector<std::string> paths;
  std::vector<std::string> contents;

  BenchFiles() {
    std::string pattern = (fs::temp_directory_path() / "weftmap-languages-bench-XXXXXX").string();
    folder = mkdtemp(pattern.data());
    for (const LanguageCase& c : Cases()) {
      std::string text = c.header;
      // Adds whole units until the target is reached, so no file ends in the middle of a
      // declaration and each may run over by less than one unit. The growing i gives the numbered
      // names of each unit new values.
      for (int i = 0; text.size() < kTargetBytes; ++i) text += c.unit(i);
      paths.push_back(folder + "/" + c.file);
      // The temporary stream is closed at the end of this statement, so the file is complete
      // before anything reads it.
      std::ofstream(paths.back(), std::ios::binary) << text;
      contents.push_back(std::move(text));
    }
  }
  ~BenchFiles() {
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
};

// The files are written on the first call. The benchmarks make that call before their loops, so
// generating the text is not timed.
BenchFiles& Files() {
  static BenchFiles files;
  return files;
}

// The extractor gets only the path, not the text in memory, so the time covers its whole call on
// the file.
void BM_Extract(benchmark::State& state, size_t index, Extractor extract) {
  const std::string& path = Files().paths[index];
  for (auto _ : state) {
    auto result = extract(path);
    // An extractor can succeed as a call and still return a record with an "error" key; both count
    // as failure, since a cut-short extraction would look fast. The key is looked up only when the
    // result holds a value.
    if (!result.ok() || result->contains("error")) {
      state.SkipWithError("extraction failed");
      return;
    }
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Files().contents[index].size()));
}

// Parses text already in memory, so unlike the extraction it is timed without opening a file. The
// language is set once, before the loop.
void BM_BareParse(benchmark::State& state, size_t index, const TSLanguage* language) {
  const std::string& text = Files().contents[index];
  TSParser* parser = ts_parser_new();
  ts_parser_set_language(parser, language);
  for (auto _ : state) {
    // The null old tree asks for a full parse; passing the previous tree would make it an
    // incremental one.
    TSTree* tree = ts_parser_parse_string(parser, nullptr, text.data(), static_cast<uint32_t>(text.size()));
    benchmark::DoNotOptimize(tree);
    // Each tree is freed inside the loop, or memory would grow with the number of iterations.
    ts_tree_delete(tree);
  }
  ts_parser_delete(parser);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ReadBytes(benchmark::State& state, size_t index) {
  const std::string& path = Files().paths[index];
  for (auto _ : state) {
    // Opened anew in each iteration, so opening the file is part of the measured time.
    std::ifstream in(path, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    benchmark::DoNotOptimize(data);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Files().contents[index].size()));
}

}  // namespace

// Registers two benchmarks per case and notes their names as a pair, ours first and the reference
// second: "Extract/go/real_time" with "BareParse/go/real_time", or "Extract/dart/real_time" with
// "ReadBytes/dart/real_time". Registration has to be finished before RunWithRatios is called.
int main(int argc, char** argv) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::vector<LanguageCase> cases = Cases();
  for (size_t i = 0; i < cases.size(); ++i) {
    const LanguageCase& c = cases[i];
    std::string ours = std::string("Extract/") + c.name;
    std::string reference;
    if (c.language != nullptr) {
      reference = std::string("BareParse/") + c.name;
      // The arguments after the function are stored and passed on after state at each run, so
      // c.language() is called here, once, and not while timing.
      benchmark::RegisterBenchmark(reference.c_str(), BM_BareParse, i, c.language())
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    } else {
      reference = std::string("ReadBytes/") + c.name;
      benchmark::RegisterBenchmark(reference.c_str(), BM_ReadBytes, i)->Unit(benchmark::kMillisecond)->UseRealTime();
    }
    benchmark::RegisterBenchmark(ours.c_str(), BM_Extract, i, c.extract)->Unit(benchmark::kMillisecond)->UseRealTime();
    // The "/real_time" ending is what UseRealTime adds to the registered name; dropping
    // UseRealTime above would leave these names without a match.
    pairs.emplace_back(ours + "/real_time", reference + "/real_time");
  }
  return velmar::bench::RunWithRatios(argc, argv, pairs);
}
