// Dart: classes, mixins, functions and imported packages, read line by line
// with text patterns (no syntax tree, no lines). Definition ids keep the
// whole path as given, not the stem.
#include <re2/re2.h>

#include <algorithm>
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

// Every match's first group, in order.
std::vector<std::string> DartMatches(const RE2& pattern, const std::string& text) {
  std::vector<std::string> out;
  const re2::StringPiece whole(text);
  re2::StringPiece groups[2];
  for (size_t pos = 0; pos < whole.size() && pattern.Match(whole, pos, whole.size(), RE2::UNANCHORED, groups, 2);) {
    out.emplace_back(groups[1].data(), groups[1].size());
    size_t end = static_cast<size_t>(groups[0].data() + groups[0].size() - whole.data());
    pos = end > pos ? end : pos + 1;
  }
  return out;
}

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
  for (const std::string& name : DartMatches(DartClassPattern(), *text)) define(name);
  for (const std::string& name : DartMatches(DartFunctionPattern(), *text)) {
    if (std::find(std::begin(kDartNotFunctions), std::end(kDartNotFunctions), name) == std::end(kDartNotFunctions)) {
      define(name);
    }
  }
  for (const std::string& uri : DartMatches(DartImportPattern(), *text)) {
    std::string id = MakeCodeId({uri});
    if (defined.insert(id).second) rec.AddNode(id, uri);
    rec.AddEdge(id, "imports");
  }
  return rec.Finish();
}

}  // namespace velmar::weftmap
