// Dart: classes, mixins, functions and imported packages, read line by line
// with text patterns (no syntax tree, no lines). Definition ids keep the
// whole path as given, not the stem.
#include <re2/re2.h>

#include <set>

#include <nlohmann/json.hpp>

#include "weftmap/code/code_extract.h"
#include "weftmap/code/dedicated_extractor.h"

namespace velmar::weftmap {
namespace {

// Words are letters and digits of any script and "_".
const RE2& DartClassPattern() {
  static const RE2 kPattern(R"((?m)^\s*(?:abstract\s+)?(?:class|mixin)\s+([\p{L}\p{N}_]+))");
  return kPattern;
}
// The words before the name may run across line ends (a return type on a
// line of its own).
const RE2& DartFunctionPattern() {
  static const RE2 kPattern(R"((?m)^\s*(?:(?:static|async)\s+)?(?:[\p{L}\p{N}_]+\s+)+([\p{L}\p{N}_]+)\s*\()");
  return kPattern;
}
const RE2& DartImportPattern() {
  static const RE2 kPattern(R"((?m)^import\s+['"]([^'"]+)['"])");
  return kPattern;
}

constexpr std::string_view kDartNotFunctions[] = {"if", "for", "catch", "while", "return", "switch"};

}  // namespace

base::Result<base::OrderedJson> ExtractDart(const std::string& path) {
  std::optional<std::string> text = code_detail::ReadPatternText(path);
  if (!text) return code_detail::PatternReadError(path);
  code_detail::PatternRecorder rec(path);
  std::set<std::string> defined;  // the file node is not among them
  auto define = [&](const std::string& name) {
    std::string id = MakeCodeId({path, name});
    if (!defined.insert(id).second) return;
    rec.AddNode(id, name);
    rec.AddEdge(id, "defines");
  };
  for (const std::string& name : code_detail::PatternMatches(DartClassPattern(), *text)) define(name);
  for (const std::string& name : code_detail::PatternMatches(DartFunctionPattern(), *text)) {
    if (!code_detail::WordIn(name, kDartNotFunctions)) define(name);
  }
  for (const std::string& uri : code_detail::PatternMatches(DartImportPattern(), *text)) {
    std::string id = MakeCodeId({uri});
    if (defined.insert(id).second) rec.AddNode(id, uri);
    rec.AddEdge(id, "imports");
  }
  return rec.Finish();
}

}  // namespace velmar::weftmap
