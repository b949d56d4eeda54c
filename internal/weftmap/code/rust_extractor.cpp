// Rust: functions, methods under their impl, structs, enums, traits and the
// modules of use declarations. An impl of a struct of the same file takes
// the struct's id, so its methods hang under the struct.
#include <nlohmann/json.hpp>

#include "weftmap/code/code_extract.h"
#include "weftmap/code/dedicated_extractor.h"

// Builds the graph of one Rust file in two stages. The first walks declarations with an explicit
// stack whose context is the id of the enclosing impl, and records functions, types and imports.
// The second goes through the function bodies and records calls by name under their caller; it
// runs last, so a call can refer to a function declared further down.
extern "C" const TSLanguage* tree_sitter_rust(void);

namespace velmar::weftmap {
namespace {

using namespace code_names;

// The module a use declaration names: cut at "{", trailing ":" then "*"
// then ":" removed, the last "::" segment (crate::net::{a, b} gives net).
std::string RustUseTarget(std::string_view text) {
  // "std::io::*" has no brace and loses "*" and then "::", leaving "std::io" and so "io". A bare
  // "{a, b}" is cut to nothing, and the caller adds no edge for it.
  size_t brace = text.find('{');
  if (brace != std::string_view::npos) text = text.substr(0, brace);
  auto strip_back = [&text](char c) {
    while (!text.empty() && text.back() == c) text.remove_suffix(1);
  };
  strip_back(':');
  strip_back('*');
  strip_back(':');
  return std::string(code_detail::TrimText(code_detail::LastSegment(text, "::")));
}

class RustWalk : public code_detail::BodiesWalk {
 public:
  using BodiesWalk::BodiesWalk;

  base::OrderedJson Run(TSNode root) {
    // The context: the impl a function is a method of.
    code_detail::ContextStack<std::optional<std::string>> stack(root, std::nullopt);
    while (!stack.Empty()) {
      auto [node, context, type, line] = stack.Pop();
      if (type == "function_item") {
        AddNamedFunction(node, context);
        continue;
      }
      if (type == "struct_item" || type == "enum_item" || type == "trait_item") {
        TSNode name_node = FieldOf(node, "name");
        if (IsNull(name_node)) continue;
        std::string name = NodeText(name_node, source_);
        std::string id = rec_.AddFileMember(name, name, line);
        continue;
      }
      if (type == "impl_item") {
        // This field is the type being implemented, not the trait: in impl Display for Foo it is
        // Foo, so trait methods hang under Foo too.
        TSNode type_node = FieldOf(node, "type");
        std::optional<std::string> impl;
        if (!IsNull(type_node)) {
          std::string text(code_detail::TrimText(NodeText(type_node, source_)));
          impl = MakeCodeId({rec_.stem(), text});
          rec_.AddNode(*impl, text, line);
        }
        TSNode body = FieldOf(node, "body");
        if (IsNull(body)) continue;
        // The impl id reaches only the direct children of the body; the general push at the end of
        // the loop resets the context to none.
        stack.PushChildren(body, impl);
        continue;
      }
      if (type == "use_declaration") {
        TSNode argument = FieldOf(node, "argument");
        if (IsNull(argument)) continue;
        std::string target = RustUseTarget(NodeText(argument, source_));
        // The target id is built without this file's stem, since the module usually lives
        // elsewhere. Its relation therefore has to be among those kept at the end, or the edge
        // would be dropped for its unknown target.
        if (!target.empty()) rec_.AddEdge(rec_.file_id(), MakeCodeId({target}), "imports_from", line);
        continue;
      }
      stack.PushChildren(node, std::nullopt);
    }
    rec_.IndexLabels();
    bodies_.Walk([&](TSNode node, const std::string& caller) { return VisitCall(node, caller); });
    return rec_.FinishKeeping({"imports", "imports_from"});
  }

 private:
  bool VisitCall(TSNode node, const std::string& caller) {
    std::string_view type = NodeType(node);
    if (type == "function_item") return false;
    if (type != "call_expression") return true;
    TSNode fn = FieldOf(node, "function");
    if (IsNull(fn)) return true;
    std::string name;
    // v.len() gives "len" with member true; Foo::new() gives "new" with member false. A callee of
    // another form leaves the name empty and is not recorded.
    bool member = false;
    std::string_view fn_type = NodeType(fn);
    if (fn_type == "identifier") {
      name = NodeText(fn, source_);
    } else if (fn_type == "field_expression") {
      TSNode field = FieldOf(fn, "field");
      if (!IsNull(field)) name = NodeText(field, source_);
      member = true;
    } else if (fn_type == "scoped_identifier") {
      TSNode field = FieldOf(fn, "name");
      if (!IsNull(field)) name = NodeText(field, source_);
    }
    if (name.empty()) return true;
    rec_.RecordCallByName(caller, name, member, NodeLine(node));
    // True even after a recorded call, because its arguments can hold more calls, as in f(g()).
    return true;
  }
};

}  // namespace

base::Result<base::OrderedJson> ExtractRust(const std::string& path) {
  return code_detail::ExtractWithWalk<RustWalk>(path, tree_sitter_rust(), "tree-sitter-rust");
}

}  // namespace velmar::weftmap
