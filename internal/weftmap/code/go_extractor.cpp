// Go: functions, methods under their receiver type, types and imports. Types
// take the package folder's name instead of the file stem, so the methods of
// one type spread over several files of a package meet at one node.
#include <nlohmann/json.hpp>

#include "weftmap/code/code_extract.h"
#include "weftmap/code/dedicated_extractor.h"

extern "C" const TSLanguage* tree_sitter_go(void);

namespace velmar::weftmap {
namespace {

using namespace code_names;

// The folder's name, or the stem for a bare file name.
std::string GoPackageScope(const std::string& path, const std::string& stem) {
  // For "pkg/store/db.go" the parent is "pkg/store" and the scope "store". "main.go", "./main.go"
  // and "/main.go" name no usable folder and fall back to the stem.
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return stem;
  std::string_view parent = std::string_view(path).substr(0, slash);
  while (!parent.empty() && parent.back() == '/') parent.remove_suffix(1);
  std::string_view name = code_detail::LastSegment(parent, "/");
  if (name.empty() || name == ".") return stem;
  return std::string(name);
}

class GoWalk : public code_detail::BodiesWalk {
 public:
  // The base class is built before scope_, so rec_ already exists when its stem is passed on here.
  GoWalk(const std::string& path, std::string_view source)
      : BodiesWalk(path, source), scope_(GoPackageScope(path, rec_.stem())) {}

  base::OrderedJson Run(TSNode root) {
    // An explicit stack replaces recursion, so deep trees do not use up the call stack. Children
    // are pushed last to first and therefore popped in source order.
    std::vector<TSNode> stack{root};
    while (!stack.empty()) {
      TSNode node = stack.back();
      stack.pop_back();
      if (!Structure(node)) {
        std::vector<TSNode> children = ChildrenOf(node);
        for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
      }
    }
    rec_.IndexLabels();
    // Calls are visited only after the structure pass has ended: VisitCall reads packages_, which
    // is complete only once the last import has been seen.
    bodies_.Walk([&](TSNode node, const std::string& caller) { return VisitCall(node, caller); });
    return rec_.FinishKeeping({"imports", "imports_from"});
  }

 private:
  // Reads the bare type name out of a receiver: for "(s *Server)" the type text is "*Server" and
  // the result "Server". A missing part gives an empty string, which Structure takes as "no
  // receiver".
  std::string ReceiverType(TSNode method) const {
    TSNode receiver = FieldOf(method, "receiver");
    if (IsNull(receiver)) return {};
    TSNode param = code_detail::FirstChildOfType(receiver, "parameter_declaration");
    if (IsNull(param)) return {};
    TSNode type = FieldOf(param, "type");
    if (IsNull(type)) return {};
    std::string text = NodeText(type, source_);
    std::string_view view = text;
    size_t stars = view.find_first_not_of('*');
    view = stars == std::string_view::npos ? std::string_view() : view.substr(stars);
    return std::string(code_detail::TrimText(view));
  }

  void ImportSpec(TSNode spec) {
    TSNode path_node = FieldOf(spec, "path");
    if (IsNull(path_node)) return;
    std::string path = code_detail::WithoutDoubleQuotes(NodeText(path_node, source_));
    // The full path goes into the id, so two packages that share a last segment, such as
    // "text/template" and "html/template", are told apart.
    rec_.AddEdge(rec_.file_id(), MakeCodeId({"go", "pkg", path}), "imports_from", NodeLine(spec));
    TSNode name_node = FieldOf(spec, "name");
    std::string local =
        IsNull(name_node) ? std::string(code_detail::LastSegment(path, "/")) : NodeText(name_node, source_);
    // Records the name that qualifies calls in this file: "http" for "net/http", or the alias if
    // one is written. "_" and "." bring in no qualifier, so they add an edge but no package name.
    if (!local.empty() && local != "_" && local != ".") packages_.insert(local);
  }

  // True when the node was handled (not descended into).
  bool Structure(TSNode node) {
    std::string_view type = NodeType(node);
    if (type == "function_declaration") {
      AddNamedFunction(node, std::nullopt);
      return true;
    }
    if (type == "method_declaration") {
      std::string receiver = ReceiverType(node);
      if (!IsNull(FieldOf(node, "name")) && !receiver.empty()) {
        // Built from the same two parts as the id in the type_declaration branch, so a method
        // lands on its type even when that type is declared later or in another file of the
        // folder.
        std::string type_id = MakeCodeId({scope_, receiver});
        rec_.AddNode(type_id, receiver, NodeLine(node));
        AddNamedFunction(node, type_id);
      } else {
        // Without a readable receiver or name there is no type to attach to, and the node is
        // treated like a plain function.
        AddNamedFunction(node, std::nullopt);
      }
      return true;
    }
    if (type == "type_declaration") {
      // A grouped "type ( ... )" holds several specs, and each type_spec with a name becomes its
      // own child of the file.
      for (TSNode spec : ChildrenOf(node)) {
        if (NodeType(spec) != "type_spec") continue;
        TSNode name = FieldOf(spec, "name");
        if (IsNull(name)) continue;
        std::string text = NodeText(name, source_);
        std::string id = MakeCodeId({scope_, text});
        uint32_t line = NodeLine(spec);
        rec_.AddChild(rec_.file_id(), id, text, "contains", line);
      }
      return true;
    }
    if (type == "import_declaration") {
      for (TSNode child : ChildrenOf(node)) {
        std::string_view child_type = NodeType(child);
        // A single import has its spec directly below the declaration; the parenthesised form puts
        // the specs one level deeper, in a list.
        if (child_type == "import_spec") {
          ImportSpec(child);
        } else if (child_type == "import_spec_list") {
          for (TSNode spec : ChildrenOf(child)) {
            if (NodeType(spec) == "import_spec") ImportSpec(spec);
          }
        }
      }
      return true;
    }
    return false;
  }

  // The result has a different sense from that of Structure: false is returned only for function
  // and method declarations, while a recorded call still gives true.
  bool VisitCall(TSNode node, const std::string& caller) {
    std::string_view type = NodeType(node);
    if (type == "function_declaration" || type == "method_declaration") return false;
    if (type != "call_expression") return true;
    TSNode fn = FieldOf(node, "function");
    if (IsNull(fn)) return true;
    std::string name;
    bool member = false;
    std::string_view fn_type = NodeType(fn);
    if (fn_type == "identifier") {
      name = NodeText(fn, source_);
    } else if (fn_type == "selector_expression") {
      TSNode field = FieldOf(fn, "field");
      TSNode operand = FieldOf(fn, "operand");
      if (!IsNull(field)) name = NodeText(field, source_);
      // Tells a package call from a method call. With "net/http" imported, "http.Get()" has a
      // known operand and is no member call; "s.Close()" and "a.b.Close()" are, as neither "s" nor
      // "a.b" is in packages_.
      member = IsNull(operand) || packages_.count(NodeText(operand, source_)) == 0;
    }
    // Callees of other shapes, such as a function literal called on the spot, leave the name empty
    // and are not recorded.
    if (name.empty()) return true;
    rec_.RecordCallByName(caller, name, member, NodeLine(node));
    return true;
  }

  std::string scope_;
  // Filled by ImportSpec and read by VisitCall; holds local names, not import paths.
  std::set<std::string> packages_;
};

}  // namespace

base::Result<base::OrderedJson> ExtractGo(const std::string& path) {
  return code_detail::ExtractWithWalk<GoWalk>(path, tree_sitter_go(), "tree-sitter-go");
}

}  // namespace velmar::weftmap
