// Julia: modules, structs with their declared supertype, abstract types,
// functions (long and short form) and the modules of using and import.
// Calls become edges by name, unchecked: the graph drops those that meet no
// node.
#include <nlohmann/json.hpp>

#include "weftmap/code/code_extract.h"
#include "weftmap/code/dedicated_extractor.h"

// Defined by the linked grammar library. C linkage keeps the symbol name unmangled, so the linker
// can match it.
extern "C" const TSLanguage* tree_sitter_julia(void);

namespace velmar::weftmap {
namespace {

using namespace code_names;

// Works in two phases: Run first records definitions and imports and collects function bodies,
// then CallWalk turns the calls in those bodies into edges. The state belongs to one file.
class JuliaWalk : public code_detail::FileWalk {
 public:
  using FileWalk::FileWalk;

  base::OrderedJson Run(TSNode root) {
    // The context: the id that defines what is found (file or module).
    code_detail::ContextStack<std::string> stack(root, rec_.file_id());
    // A branch that handles a node ends in continue, so its children are visited only if it pushes
    // them. Types without a branch pass their children on with the same context.
    while (!stack.Empty()) {
      auto [node, context, type, line] = stack.Pop();
      if (type == "module_definition") {
        TSNode name = FirstChildOfType(node, "identifier");
        // Without a name there is no id to serve as context, so the whole module is left out,
        // contents included.
        if (IsNull(name)) continue;
        // A module is defined by the file, also inside another module.
        std::string id = AddDefinition(NodeText(name, source_), rec_.file_id(), line);
        // From here on the module is the context: a struct directly inside it hangs from the
        // module, not from the file.
        stack.PushChildren(node, id);
        continue;
      }
      if (type == "struct_definition") {
        TSNode head = FirstChildOfType(node, "type_head");
        if (IsNull(head)) continue;
        // A head with a supertype holds a binary expression, a head without one holds the bare
        // name.
        TSNode supertyped = FirstChildOfType(head, "binary_expression");
        std::string name;
        std::string super;
        if (!IsNull(supertyped)) {
          std::vector<TSNode> idents;
          for (TSNode child : ChildrenOf(supertyped)) {
            if (NodeType(child) == "identifier") idents.push_back(child);
          }
          if (!idents.empty()) name = NodeText(idents.front(), source_);
          // For Dog <: Animal the identifiers are Dog and Animal, so the first is the name and the
          // last the supertype. A single identifier leaves super empty and adds no inherits edge.
          if (idents.size() >= 2) super = NodeText(idents.back(), source_);
        } else {
          TSNode ident = FirstChildOfType(head, "identifier");
          if (!IsNull(ident)) name = NodeText(ident, source_);
        }
        if (name.empty()) continue;
        std::string id = AddDefinition(name, context, line);
        // The supertype id is built with this file's stem, the same way as in AddDefinition, so it
        // meets the node of a type defined in this file.
        if (!super.empty()) rec_.AddEdge(id, MakeCodeId({rec_.stem(), super}), "inherits", line);
        continue;
      }
      if (type == "abstract_definition") {
        TSNode head = FirstChildOfType(node, "type_head");
        // A zeroed TSNode is tree-sitter's null node, so a missing head falls through to the
        // IsNull test below instead of being searched.
        TSNode ident = IsNull(head) ? TSNode{} : FirstChildOfType(head, "identifier");
        if (!IsNull(ident)) AddDefinition(NodeText(ident, source_), context, line);
        continue;
      }
      if (type == "function_definition") {
        TSNode signature = FirstChildOfType(node, "signature");
        TSNode call = IsNull(signature) ? TSNode{} : FirstChildOfType(signature, "call_expression");
        TSNode first = IsNull(call) ? TSNode{} : ts_node_child(call, 0);
        // Only a plain identifier names a function here. With a qualified name, as in function
        // Base.show(io), neither a node nor its calls are recorded.
        if (!IsNull(first) && NodeType(first) == "identifier") {
          std::string id = AddFunction(NodeText(first, source_), context, line);
          // The whole definition is stored, signature included, hence the flag that tells CallWalk
          // to leave the signature out.
          bodies_.push_back({node, id, true});
        }
        continue;
      }
      if (type == "assignment") {
        TSNode head = ts_node_child(node, 0);
        // f(x) = x + 1 is an assignment whose left side is a call. For x = 1 the left side is no
        // call, first stays null and nothing is recorded.
        TSNode first = IsNull(head) || NodeType(head) != "call_expression" ? TSNode{} : ts_node_child(head, 0);
        if (!IsNull(first) && NodeType(first) == "identifier") {
          std::string id = AddFunction(NodeText(first, source_), context, line);
          uint32_t count = ts_node_child_count(node);
          // The children are the left side, the operator and the right side, so a complete
          // assignment has at least 3. Storing just the last one keeps the f(x) on the left from
          // being read as a call of f.
          if (count >= 3) bodies_.push_back({ts_node_child(node, count - 1), id, false});
        }
        continue;
      }
      if (type == "using_statement" || type == "import_statement") {
        for (TSNode child : ChildrenOf(node)) {
          std::string_view child_type = NodeType(child);
          TSNode ident{};
          if (child_type == "identifier") ident = child;
          // In import A: f, g the first identifier is the module A, and the names picked from it
          // are not recorded.
          if (child_type == "selected_import") ident = FirstChildOfType(child, "identifier");
          if (IsNull(ident)) continue;
          std::string name = NodeText(ident, source_);
          // The id has no file stem, so a module imported by several files has the same id in
          // each.
          std::string id = MakeCodeId({name});
          rec_.AddChild(context, id, name, "imports", line);
        }
        continue;
      }
      stack.PushChildren(node, context);
    }
    for (const JuliaBody& body : bodies_) CallWalk(body);
    return rec_.FinishAll();
  }

 private:
  // The nodes point into the syntax tree without owning it, so the bodies have to be walked while
  // that tree is alive.
  struct JuliaBody {
    TSNode node;
    std::string caller;
    bool whole_definition;  // walk every child but the signature
  };

  // The id comes from the file stem and the name, not from scope, which only decides where the
  // defines edge starts. The returned id can serve as context or as the source of further edges.
  std::string AddDefinition(const std::string& name, const std::string& scope, uint32_t line) {
    std::string id = MakeCodeId({rec_.stem(), name});
    rec_.AddChild(scope, id, name, "defines", line);
    return id;
  }
  // Functions take the stem whatever module holds them.
  std::string AddFunction(const std::string& name, const std::string& scope, uint32_t line) {
    std::string id = MakeCodeId({rec_.stem(), name});
    // The parentheses go into the label only. The id stays free of them, so CallWalk can rebuild
    // it from the name at a call.
    rec_.AddChild(scope, id, name + "()", "defines", line);
    return id;
  }

  void CallWalk(const JuliaBody& body) {
    auto visit = [&](TSNode node) {
      std::string_view type = NodeType(node);
      // Stops at a nested long-form function, so its calls are not credited to the function around
      // it.
      if (type == "function_definition" || type == "short_function_definition") return false;
      if (type != "call_expression") return true;
      TSNode first = ts_node_child(node, 0);
      if (IsNull(first)) return true;
      std::string_view first_type = NodeType(first);
      if (first_type == "identifier") {
        rec_.AddEdge(body.caller, MakeCodeId({rec_.stem(), NodeText(first, source_)}), "calls", NodeLine(node));
      } else if (first_type == "field_expression" && ts_node_child_count(first) >= 3) {
        // For A.b(x) the last child of the field expression is b, so the qualifier is ignored and
        // the target is b under this file's stem.
        TSNode last = ts_node_child(first, ts_node_child_count(first) - 1);
        rec_.AddEdge(body.caller, MakeCodeId({rec_.stem(), NodeText(last, source_)}), "calls", NodeLine(node));
      }
      // Goes on into the arguments: f(g(x)) gives an edge to f and one to g.
      return true;
    };
    if (!body.whole_definition) {
      code_detail::WalkPreOrder(body.node, visit);
      return;
    }
    // Starting at the children is necessary: the visitor refuses a function_definition, so a walk
    // from the definition itself would end at once. Skipping the signature keeps its
    // call_expression from looking like the function calling itself.
    for (TSNode child : ChildrenOf(body.node)) {
      if (NodeType(child) != "signature") code_detail::WalkPreOrder(child, visit);
    }
  }

  std::vector<JuliaBody> bodies_;
};

}  // namespace

base::Result<base::OrderedJson> ExtractJulia(const std::string& path) {
  return code_detail::ExtractWithWalk<JuliaWalk>(path, tree_sitter_julia(), "tree-sitter-julia");
}

}  // namespace velmar::weftmap
