// Docstrings and marked comments of a Python file as rationale nodes, each
// joined by a rationale_for edge to the module, class or function it explains.
#include <sys/stat.h>

#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "weftmap/code/code_extract.h"
#include "weftmap/code/syntax_node.h"

namespace velmar::weftmap {
namespace {

using namespace code_names;

// Turns the explanations in a Python source into graph nodes with rationale_for edges, added to a
// result that may already hold the file's code nodes. A walk over the syntax tree picks up
// docstrings, then a line scan of the raw text picks up marked comments; both end in the same step
// that writes node and edge. Ids found in the result at the start decide where a method's
// docstring is attached, so code nodes have to be in place before the pass runs.
constexpr std::string_view kRationalePrefixes[] = {
    "# NOTE:", "# IMPORTANT:", "# HACK:", "# WHY:", "# RATIONALE:", "# TODO:", "# FIXME:"};
constexpr size_t kRationaleLabelChars = 80;
// The limit itself is still too short: a trimmed docstring of 20 characters is dropped, one of 21
// is kept.
constexpr size_t kMinDocstringChars = 20;

constexpr std::string_view kRationaleSpace = " \t\n\r\f\v";

std::string RationaleLabel(std::string_view text) {
  std::string flat;
  flat.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      flat += ' ';
      // CR LF counts as one line end, so "a\r\nb" becomes "a b" with a single space.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (text[i] == '\n') {
      flat += ' ';
    } else {
      flat += text[i];
    }
  }
  std::string cut = base::TruncateRunes(flat, kRationaleLabelChars);
  return std::string(code_detail::TrimText(cut, kRationaleSpace));
}

class RationalePass {
 public:
  RationalePass(std::string_view source, const std::string& path, base::OrderedJson& result)
      : source_(source), path_(path), result_(result), stem_(FileStem(path)), file_id_(MakeCodeId({path})) {
    for (const auto& node : result_["nodes"]) {
      if (node.contains("id") && node["id"].is_string()) known_.insert(node["id"].get<std::string>());
    }
  }

  void Run(TSNode root) {
    Docstring(root, file_id_);
    // Parents by index: a copy of the parent's id per node pushed cost an
    // allocation each.
    std::vector<std::string> parents{file_id_};
    struct Item {
      TSNode node;
      size_t parent;
    };
    std::vector<Item> stack{{root, 0}};
    while (!stack.empty()) {
      Item item = stack.back();
      stack.pop_back();
      std::string_view type = NodeType(item.node);
      bool is_class = type == "class_definition";
      bool is_function = type == "function_definition";
      TSNode name = is_class || is_function ? FieldOf(item.node, "name") : TSNode{};
      TSNode body = is_class || is_function ? FieldOf(item.node, "body") : TSNode{};
      if (is_class && !IsNull(name) && !IsNull(body)) {
        // Built from the stem and the class's own name alone; an enclosing class leaves no trace
        // in the id.
        parents.push_back(MakeCodeId({stem_, NodeText(name, source_)}));
        size_t class_index = parents.size() - 1;
        Docstring(body, parents[class_index]);
        std::vector<TSNode> children = ChildrenOf(body);
        // Pushed last to first, so that the stack yields them in source order and nodes are added
        // that way.
        for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back({*it, class_index});
        continue;
      }
      if (is_function && !IsNull(name) && !IsNull(body)) {
        const std::string& parent = parents[item.parent];
        std::string fn_name = NodeText(name, source_);
        std::string function_id = parent != file_id_ ? MakeCodeId({parent, fn_name}) : MakeCodeId({stem_, fn_name});
        // A decorated method is recorded as a function of the file: explain
        // that node rather than one nobody recorded.
        if (parent != file_id_ && known_.count(function_id) == 0) {
          std::string as_function = MakeCodeId({stem_, fn_name});
          // For method run of class Job, the id under Job is tried first, then the one from the
          // stem and run. When neither is known, the id under Job stays.
          if (known_.count(as_function) != 0) function_id = as_function;
        }
        Docstring(body, function_id);
        // Nothing inside a function is pushed, so docstrings of functions and classes nested in it
        // are not collected.
        continue;
      }
      std::vector<TSNode> children = ChildrenOf(item.node);
      // Wrappers such as an if block or a decorator pass their own parent on, so a method below
      // one still belongs to its class.
      for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back({*it, item.parent});
    }
    Comments();
  }

 private:
  void Docstring(TSNode body, const std::string& parent) {
    if (ts_node_child_count(body) == 0) return;
    TSNode first = ts_node_child(body, 0);
    if (NodeType(first) != "expression_statement") return;
    TSNode string_node{};
    for (TSNode child : ChildrenOf(first)) {
      std::string_view type = NodeType(child);
      if (type == "string" || type == "concatenated_string") {
        string_node = child;
        break;
      }
    }
    if (IsNull(string_node)) return;
    std::string raw = NodeText(string_node, source_);
    // Quotes go first, then the white space they enclosed; in the other order the padding inside
    // the quotes would stay.
    std::string_view text = code_detail::TrimText(code_detail::TrimText(raw, "\"'"), kRationaleSpace);
    if (base::RuneCount(text) <= kMinDocstringChars) return;
    Add(text, NodeLine(first), parent);
  }

  void Comments() {
    std::string text = base::ToValidUTF8(source_);
    uint32_t line = 0;
    size_t start = 0;
    // Lines as Python's splitlines() cuts them (CR, LF or CR LF).
    while (start <= text.size()) {
      size_t end = text.find_first_of("\r\n", start);
      std::string_view current =
          std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end - start);
      ++line;
      std::string_view trimmed = code_detail::TrimText(current, kRationaleSpace);
      for (std::string_view prefix : kRationalePrefixes) {
        // substr clamps to the text's length, so a line shorter than the prefix simply fails to
        // match. A marker that follows code on its line does not match either.
        if (trimmed.substr(0, prefix.size()) == prefix) {
          Add(trimmed, line, file_id_);
          break;
        }
      }
      if (end == std::string::npos) break;
      // In "a\r\nb" the break is at 1 and the next line starts at 3; a lone CR or LF moves on by
      // one.
      start = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
      if (start >= text.size()) break;
    }
  }

  void Add(std::string_view text, uint32_t line, const std::string& parent) {
    std::string id = MakeCodeId({stem_, "rationale", std::to_string(line)});
    // The id holds only the stem and the line, so a second text on the same line reuses the first
    // node and its label, while its edge is still added.
    if (known_.insert(id).second) {
      base::OrderedJson node = code_detail::ObjectWithRoom(5);
      node["id"] = id;
      node["label"] = RationaleLabel(text);
      node["file_type"] = "rationale";
      node["source_file"] = path_;
      node["source_location"] = code_detail::LineText(line);
      result_["nodes"].push_back(std::move(node));
    }
    result_["edges"].push_back(code_detail::MakeEdge(id, parent, "rationale_for", path_, line));
  }

  std::string_view source_;
  const std::string& path_;
  base::OrderedJson& result_;
  std::string stem_;
  std::string file_id_;
  std::set<std::string> known_;
};

}  // namespace

namespace code_detail {

void AppendPythonRationale(TSNode root, std::string_view source, const std::string& path, base::OrderedJson& result) {
  // Created up front, so both lists exist even when the file explains nothing.
  if (!result.contains("nodes")) result["nodes"] = base::OrderedJson::array();
  if (!result.contains("edges")) result["edges"] = base::OrderedJson::array();
  RationalePass(source, path, result).Run(root);
}

}  // namespace code_detail

// A path that is missing, not a regular file, over the size limit, impossible to open or not
// parsed returns the same empty value as success and leaves result alone. A tree that is too deep
// is reported as an error.
base::Error ExtractPythonRationale(const std::string& path, base::OrderedJson& result) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxCodeFileBytes) return {};
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto tree = code_detail::ParseSource(code_detail::PythonLanguage(), "tree-sitter-python", source);
  if (!tree.ok()) return {};
  TSNode root = ts_tree_root_node(tree->get());
  VELMAR_RETURN_IF_ERROR(code_detail::CheckTreeDepth(root, path));
  code_detail::AppendPythonRationale(root, source, path, result);
  return {};
}

}  // namespace velmar::weftmap
