// Blade templates: included views, Livewire components and click-bound
// methods, read with text patterns (no syntax tree, no lines).
#include <re2/re2.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "weftmap/code/code_extract.h"
#include "weftmap/code/dedicated_extractor.h"

namespace velmar::weftmap {
namespace {

struct BladePattern {
  const RE2* pattern;
  bool dots_are_folders;  // layouts.app names layouts/app
  std::string_view relation;
};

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
  const re2::StringPiece whole(*text);
  for (const BladePattern& row : BladePatterns()) {
    re2::StringPiece groups[2];
    for (size_t pos = 0;
         pos < whole.size() && row.pattern->Match(whole, pos, whole.size(), RE2::UNANCHORED, groups, 2);) {
      std::string name(groups[1].data(), groups[1].size());
      std::string id_source = name;
      if (row.dots_are_folders) std::replace(id_source.begin(), id_source.end(), '.', '/');
      std::string id = MakeCodeId({id_source});
      if (!rec.HasNode(id)) rec.AddNode(id, name);
      rec.AddEdge(id, row.relation);
      size_t end = static_cast<size_t>(groups[0].data() + groups[0].size() - whole.data());
      pos = end > pos ? end : pos + 1;
    }
  }
  return rec.Finish();
}

}  // namespace velmar::weftmap
