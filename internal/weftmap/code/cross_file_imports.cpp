// The cross-file passes: the import facts of the project's Python and Java
// files linked to the classes other files of the project define.
#include <map>
#include <set>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "weftmap/code/code_extract.h"
#include "weftmap/code/syntax_node.h"

namespace velmar::weftmap {
namespace {

// Null for a missing or non-string field, which lets callers skip malformed nodes instead of
// throwing. The pointer leads into the record and holds only while that record stays unchanged.
const std::string* CrossFileString(const base::OrderedJson& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// The size test has to come first: with a suffix longer than the text the unsigned subtraction
// would wrap and substr would throw.
bool CrossFileEndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The nodes of a per-file result (none when it holds no list).
const base::OrderedJson& CrossFileNodes(const CrossFileInput& file) {
  // Static because a reference to it is returned and must outlive the call.
  static const base::OrderedJson kNone = base::OrderedJson::array();
  if (file.result == nullptr) return kNone;
  auto it = file.result->find("nodes");
  return it != file.result->end() && it->is_array() ? *it : kNone;
}

// Python's Path(p).stem.
std::string PlainStem(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  // A leading dot is part of the name, not the start of an extension: "pkg/models.py" gives
  // "models", "a.b.py" gives "a.b", and ".env" stays whole.
  if (dot == std::string_view::npos || dot == 0) return std::string(name);
  return std::string(name.substr(0, dot));
}

}  // namespace

// Works in two passes, since a file may import from one that comes later in the list: the first
// indexes the entities of all files, the second joins each file's local classes with the names it
// imports. Two local classes importing two known names give four edges.
base::Result<base::OrderedJson> ResolveCrossFileImports(const std::vector<CrossFileInput>& files) {
  // Plain stem -> label -> id: classes (and rationale nodes) of every file.
  std::unordered_map<std::string, std::unordered_map<std::string, std::string>> entities;
  for (const CrossFileInput& file : files) {
    for (const auto& node : CrossFileNodes(file)) {
      const std::string* source = CrossFileString(node, "source_file");
      const std::string* label = CrossFileString(node, "label");
      const std::string* id = CrossFileString(node, "id");
      if (source == nullptr || source->empty() || label == nullptr || id == nullptr) continue;
      // Leaves out functions and methods, whose labels end in "()", file nodes, and names with a
      // leading underscore.
      if (label->empty() || CrossFileEndsWith(*label, ")") || CrossFileEndsWith(*label, ".py") || (*label)[0] == '_') {
        continue;
      }
      // Only the bare file name is the key, so a/models.py and b/models.py share one entry, and
      // for a label both define the later file's id overwrites the earlier one.
      entities[PlainStem(*source)][*label] = *id;
    }
  }
  base::OrderedJson edges = base::OrderedJson::array();
  if (entities.empty()) return edges;
  for (const CrossFileInput& file : files) {
    if (file.path == nullptr || !file.facts) continue;
    const std::string& path = *file.path;
    std::string module_id = MakeCodeId({FileStem(path)});
    std::vector<std::string> local_classes;
    for (const auto& node : CrossFileNodes(file)) {
      const std::string* source = CrossFileString(node, "source_file");
      const std::string* label = CrossFileString(node, "label");
      const std::string* id = CrossFileString(node, "id");
      if (source == nullptr || *source != path || label == nullptr || id == nullptr) continue;
      // Unlike the index above, this keeps labels with a leading underscore: a private class can
      // be the source of a uses edge but not its target.
      if (CrossFileEndsWith(*label, ")") || CrossFileEndsWith(*label, ".py") || *id == module_id) continue;
      local_classes.push_back(*id);
    }
    // Comes before facts() so that a file which cannot yield an edge does not cost the gathering
    // of its imports.
    if (local_classes.empty()) continue;
    const ImportFacts* facts = file.facts();
    if (facts == nullptr) continue;
    for (const PythonImportFact& fact : facts->python) {
      auto module = entities.find(fact.stem);
      if (module == entities.end()) continue;
      for (const std::string& name : fact.names) {
        auto entity = module->second.find(name);
        if (entity == module->second.end()) continue;
        // Names outside, local classes inside: this nesting fixes the edge order the tests
        // compare. Nothing removes repeats, so importing a name twice gives its edges twice, each
        // with its own line.
        for (const std::string& local : local_classes) {
          base::OrderedJson edge = code_detail::MakeEdge(local, entity->second, "uses", path, fact.line);
          // That the file imports the name is read from the source, but that each of its classes
          // uses it is assumed, hence the lower confidence and weight.
          edge["confidence"] = "INFERRED";
          edge["weight"] = 0.8;
          edges.push_back(std::move(edge));
        }
      }
    }
  }
  return edges;
}

// Matches by bare class name and ignores the package, so an import of app.model.Foo links to every
// Foo in the project. Edges start at the importing file, not at its classes, so a file without
// classes can have them too.
base::Result<base::OrderedJson> ResolveCrossFileJavaImports(const std::vector<CrossFileInput>& files) {
  // Class and interface name -> every id bearing it, in order.
  std::unordered_map<std::string, std::vector<std::string>> by_name;
  for (const CrossFileInput& file : files) {
    for (const auto& node : CrossFileNodes(file)) {
      const std::string* source = CrossFileString(node, "source_file");
      const std::string* label = CrossFileString(node, "label");
      const std::string* id = CrossFileString(node, "id");
      if (source == nullptr || source->empty() || label == nullptr || label->empty() || id == nullptr || id->empty()) {
        continue;
      }
      if (CrossFileEndsWith(*label, ")") || CrossFileEndsWith(*label, ".java")) continue;
      // Only names starting with an ASCII capital count as classes; others are never indexed and
      // imports of them link nothing.
      if ((*label)[0] < 'A' || (*label)[0] > 'Z') continue;
      by_name[*label].push_back(*id);
    }
  }
  base::OrderedJson edges = base::OrderedJson::array();
  if (by_name.empty()) return edges;
  // Pairs of importing file and target already linked. With two classes Foo, the first import of
  // either links both at its line, and a later import of the other adds nothing.
  std::set<std::pair<std::string, std::string>> seen;
  for (const CrossFileInput& file : files) {
    if (file.path == nullptr || !file.facts) continue;
    const ImportFacts* facts = file.facts();
    if (facts == nullptr) continue;
    for (const JavaImportFact& fact : facts->java) {
      auto found = by_name.find(fact.name);
      if (found == by_name.end()) continue;
      for (const std::string& target : found->second) {
        // file_id comes from the caller and is not rebuilt from the path, which may be absolute
        // while ids are relative to the root.
        if (target == file.file_id || !seen.emplace(file.file_id, target).second) continue;
        base::OrderedJson edge = code_detail::MakeEdge(file.file_id, target, "imports", *file.path, fact.line);
        edge["confidence_score"] = 1.0;
        edges.push_back(std::move(edge));
      }
    }
  }
  return edges;
}

}  // namespace velmar::weftmap
