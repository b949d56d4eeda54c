// Zig: functions, methods of structs bound to constants, enums and unions,
// and the files @import and @cImport name. Calls look their target up by
// exact label (no index): "name()" or ".name()".
#include <algorithm>

#include <nlohmann/json.hpp>

#include "weftmap/code/code_extract.h"
#include "weftmap/code/dedicated_extractor.h"

extern "C" const TSLanguage* tree_sitter_zig(void);

namespace velmar::weftmap {
namespace {

using namespace code_names;

class ZigWalk : public code_detail::BodiesWalk {
 public:
  using BodiesWalk::BodiesWalk;

  base::OrderedJson Run(TSNode root) {
    // The context: the struct a function is a method of.
    code_detail::ContextStack<std::optional<std::string>> stack(root, std::nullopt);
    while (!stack.Empty()) {
      auto [node, context, type, line] = stack.Pop();
      if (type == "function_declaration") {
        AddNamedFunction(node, context);
        continue;
      }
      if (type == "variable_declaration") {
        TSNode name_node{};
        TSNode value{};
        for (TSNode child : ChildrenOf(node)) {
          std::string_view t = NodeType(child);
          if (t == "identifier") name_node = child;
          if (t == "struct_declaration" || t == "enum_declaration" || t == "union_declaration" ||
              t == "builtin_function" || t == "field_expression") {
            value = child;
          }
        }
        if (IsNull(value)) continue;
        std::string_view value_type = NodeType(value);
        if (value_type == "builtin_function" || value_type == "field_expression") {
          ImportRule(node, line);
          continue;
        }
        if (IsNull(name_node)) continue;
        std::string name = NodeText(name_node, source_);
        std::string id = rec_.AddFileMember(name, name, line);
        if (value_type == "struct_declaration") stack.PushChildren(value, id);
        continue;
      }
      stack.PushChildren(node, context);
    }
    // Exact labels, case-sensitive, the first node of each (no call adds a node).
    for (size_t i = 0; i < rec_.nodes().size(); ++i) {
      first_by_label_.emplace(rec_.nodes()[i]["label"].get<std::string>(), i);
    }
    bodies_.Walk([&](TSNode node, const std::string& caller) { return VisitCall(node, caller); });
    return rec_.FinishKeeping({"imports_from"});
  }

 private:
  // @import("x/y.zig") (or @cImport) among the node's children; a member
  // read of such an import counts as importing the file. Iterative: a long
  // chain of field expressions must not nest calls.
  void ImportRule(TSNode node, uint32_t line) {
    for (TSNode current = node; !IsNull(current);) {
      TSNode next{};
      for (TSNode child : ChildrenOf(current)) {
        std::string_view t = NodeType(child);
        if (t == "builtin_function") {
          TSNode builtin = code_detail::FirstChildOfType(child, "builtin_identifier");
          TSNode args = code_detail::FirstChildOfType(child, "arguments");
          if (IsNull(builtin) || IsNull(args)) continue;
          std::string name = NodeText(builtin, source_);
          if (name != "@import" && name != "@cImport") continue;
          for (TSNode arg : ChildrenOf(args)) {
            std::string_view arg_type = NodeType(arg);
            if (arg_type != "string_literal" && arg_type != "string") continue;
            std::string text = code_detail::WithoutDoubleQuotes(NodeText(arg, source_));
            std::string_view file = code_detail::LastSegment(text, "/");
            file = file.substr(0, file.find('.'));
            if (!file.empty()) rec_.AddEdge(rec_.file_id(), MakeCodeId({file}), "imports_from", line);
            break;
          }
          return;
        }
        if (t == "field_expression") {
          next = child;
          break;
        }
      }
      current = next;
    }
  }

  // The first node, in node order, labelled "name()" or ".name()".
  const std::string* ZigTarget(const std::string& callee) const {
    auto plain = first_by_label_.find(callee + "()");
    auto method = first_by_label_.find("." + callee + "()");
    size_t best = std::string::npos;
    if (plain != first_by_label_.end()) best = plain->second;
    if (method != first_by_label_.end()) best = std::min(best, method->second);
    if (best == std::string::npos) return nullptr;
    return &rec_.nodes()[best]["id"].get_ref<const std::string&>();
  }

  bool VisitCall(TSNode node, const std::string& caller) {
    std::string_view type = NodeType(node);
    if (type == "function_declaration") return false;
    if (type != "call_expression") return true;
    TSNode fn = FieldOf(node, "function");
    if (IsNull(fn)) return true;
    std::string text = NodeText(fn, source_);
    std::string name(code_detail::LastSegment(text, "."));
    if (name.empty()) return true;
    bool member = text.find('.') != std::string::npos;
    rec_.RecordCall(caller, ZigTarget(name), name, member, NodeLine(node));
    return true;
  }

  std::unordered_map<std::string, size_t> first_by_label_;
};

}  // namespace

base::Result<base::OrderedJson> ExtractZig(const std::string& path) {
  return code_detail::ExtractWithWalk<ZigWalk>(path, tree_sitter_zig(), "tree_sitter_zig");
}

}  // namespace velmar::weftmap
