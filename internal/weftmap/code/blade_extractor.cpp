// Blade templates: included views, Livewire components and click-bound
// methods, read with text patterns (no syntax tree, no lines).
#include <re2/re2.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "weftmap/code/code_extract.h"
#include "weftmap/code/dedicated_extractor.h"

namespace velmar::weftmap {
namespace {

// One row of the pattern table. The pattern is a borrowed pointer, so its expression must outlive
// the row.
struct BladePattern {
  const RE2* pattern;
  bool dots_are_folders;  // layouts.app names layouts/app
  std::string_view relation;
};

// The expressions are function statics, compiled on the first call and kept afterwards, so the
// pointers in the rows stay valid. Row order is also the order in which ExtractBlade adds nodes
// and edges.
const std::vector<BladePattern>& BladePatterns() {
  static const RE2 kInclude(R"(@include\(['"]([^'"]+)['"])");
  static const RE2 kLivewire(R"(<livewire:([\p{L}\p{N}_.\-]+))");
  static const RE2 kClick(R"(wire:click=['"]([^'"]+)['"])");
  static const std::vector<BladePattern> kPatterns{
      {&kInclude, true, "includes"}, {&kLivewire, false, "uses_component"}, {&kClick, false, "binds_method"}};
  return kPatterns;
}

}  // namespace

base::Result<base::OrderedJson> ExtractBlade(const std::string& path) {
  std::optional<std::string> text = code_detail::ReadPatternText(path);
  if (!text) return code_detail::PatternReadError(path);
  code_detail::PatternRecorder rec(path);
  for (const BladePattern& row : BladePatterns()) {
    for (const std::string& name : code_detail::PatternMatches(*row.pattern, *text)) {
      std::string id_source = name;
      // For layouts.app the id source becomes layouts/app and the id layouts_app, while the label
      // keeps the dotted name.
      if (row.dots_are_folders) std::replace(id_source.begin(), id_source.end(), '.', '/');
      std::string id = MakeCodeId({id_source});
      // Names that reduce to one id share a node, labelled by the first; the edge is added either
      // way.
      if (!rec.HasNode(id)) rec.AddNode(id, name);
      rec.AddEdge(id, row.relation);
    }
  }
  return rec.Finish();
}

}  // namespace velmar::weftmap
