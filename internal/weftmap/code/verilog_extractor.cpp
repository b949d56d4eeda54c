// Verilog and SystemVerilog: modules, their functions and tasks, package
// imports and module instantiations. No calls. The grammar names module,
// function and task identifiers by child type, not by field.
#include <nlohmann/json.hpp>

#include "weftmap/code/code_extract.h"
#include "weftmap/code/dedicated_extractor.h"

extern "C" const TSLanguage* tree_sitter_verilog(void);

namespace velmar::weftmap {
namespace {

using namespace code_names;

// Plain and backslash-escaped names are separate node types, so a lookup of a module name has to
// accept both.
constexpr std::string_view kVerilogIdentifierTypes[] = {"simple_identifier", "escaped_identifier"};

class VerilogWalk : public code_detail::FileWalk {
 public:
  VerilogWalk(const std::string& path, std::string_view source) : FileWalk(path, source, true) {}

  // Takes nodes off an explicit stack and passes the enclosing module down to the children, so
  // nesting in the source does not nest calls here. Outside a module the context is empty and the
  // file node stands in as parent.
  base::OrderedJson Run(TSNode root) {
    // The context: the module a function, task or instance belongs to.
    code_detail::ContextStack<std::optional<std::string>> stack(root, std::nullopt);
    while (!stack.Empty()) {
      auto [node, context, type, line] = stack.Pop();
      const std::string& parent = context ? *context : rec_.file_id();
      // Replaced only by a module with a name; the contents of an unnamed one stay with the module
      // or file around it.
      std::optional<std::string> children_module = context;
      if (type == "module_declaration") {
        std::string name = ModuleName(node);
        if (!name.empty()) {
          std::string id = MakeCodeId({rec_.stem(), name});
          // The parent is the file even for a module nested in another, while the members below it
          // get the new id as parent.
          rec_.AddChild(rec_.file_id(), id, name, "defines", line);
          children_module = id;
        }
      } else if (type == "function_declaration" || type == "function_prototype") {
        std::string name = SubroutineName(node, "function_body_declaration", "function_identifier");
        if (!name.empty()) AddMember(parent, name, name + "()", line);
      } else if (type == "task_declaration") {
        std::string name = SubroutineName(node, "task_body_declaration", "task_identifier");
        if (!name.empty()) AddMember(parent, name, name, line);
      } else if (type == "package_import_declaration") {
        for (TSNode child : ChildrenOf(node)) {
          if (NodeType(child) != "package_import_item") continue;
          std::string text = NodeText(child, source_);
          // "util_pkg::*" gives "util_pkg"; without "::" find returns npos and the whole item is
          // taken.
          std::string name(code_detail::TrimText(std::string_view(text).substr(0, text.find("::"))));
          if (name.empty()) continue;
          // Built from the package name alone, without the file's stem, so imports of one package
          // from several files share an id.
          std::string id = MakeCodeId({name});
          rec_.AddChild(parent, id, name, "imports_from", line);
        }
      } else if (type == "module_instantiation" && context) {
        // The first identifier directly under the node is the module's type, not the instance:
        // "fifo u0 (...);" records "fifo".
        TSNode module_type = FirstChildOfType(node, kVerilogIdentifierTypes);
        std::string name =
            IsNull(module_type) ? std::string() : std::string(code_detail::TrimText(NodeText(module_type, source_)));
        if (!name.empty()) {
          std::string id = MakeCodeId({name});
          rec_.AddChild(*context, id, name, "instantiates", line);
        }
      }
      stack.PushChildren(node, children_module);
    }
    return rec_.FinishAll();
  }

 private:
  // The parent's id is part of the member's id, so an "init" in two modules gives two nodes.
  void AddMember(const std::string& parent, const std::string& name, const std::string& label, uint32_t line) {
    std::string id = MakeCodeId({parent, name});
    rec_.AddChild(parent, id, label, "contains", line);
  }

  // The identifier of the module header (module_header, or a non-ANSI or
  // ANSI header), else a direct identifier child.
  std::string ModuleName(TSNode module) const {
    for (TSNode child : ChildrenOf(module)) {
      std::string_view type = NodeType(child);
      if (type == "module_header" || type == "module_nonansi_header" || type == "module_ansi_header") {
        TSNode ident = FirstChildOfType(child, kVerilogIdentifierTypes);
        if (!IsNull(ident)) return NodeText(ident, source_);
      }
    }
    // Reached when there is no header, or when a header holds no identifier of its own.
    TSNode ident = FirstChildOfType(module, kVerilogIdentifierTypes);
    return IsNull(ident) ? std::string() : NodeText(ident, source_);
  }

  // function_identifier / task_identifier, directly or in the body
  // declaration; its text, trimmed.
  std::string SubroutineName(TSNode node, std::string_view body_type, std::string_view identifier_type) const {
    // The direct child wins; the body declaration is searched only when there is none.
    TSNode ident = FirstChildOfType(node, identifier_type);
    if (IsNull(ident)) {
      TSNode body = FirstChildOfType(node, body_type);
      if (!IsNull(body)) ident = FirstChildOfType(body, identifier_type);
    }
    if (IsNull(ident)) return {};
    return std::string(code_detail::TrimText(NodeText(ident, source_)));
  }
};

}  // namespace

base::Result<base::OrderedJson> ExtractVerilog(const std::string& path) {
  return code_detail::ExtractWithWalk<VerilogWalk>(path, tree_sitter_verilog(), "tree_sitter_verilog");
}

}  // namespace velmar::weftmap
