// Objective-C (.m and .mm): classes from interface and implementation (one
// node when both share a file), protocols, methods by selector and the
// included headers. A message send links to every node of the file whose id
// ends in the selector's id.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "weftmap/code/code_extract.h"
#include "weftmap/code/dedicated_extractor.h"

extern "C" const TSLanguage* tree_sitter_objc(void);

namespace velmar::weftmap {
namespace {

using namespace code_names;

// Works in three steps whose order matters: Run records the nodes, IndexCandidates indexes them by
// id, and CallWalk looks message sends up in that index.
class ObjcWalk : public code_detail::FileWalk {
 public:
  using FileWalk::FileWalk;

  base::OrderedJson Run(TSNode root) {
    // The context: the class or protocol a method belongs to.
    code_detail::ContextStack<std::optional<std::string>> stack(root, std::nullopt);
    while (!stack.Empty()) {
      auto [node, context, type, line] = stack.Pop();
      if (type == "preproc_include") {
        Include(node, line);
        continue;
      }
      if (type == "class_interface") {
        TSNode name = FirstChildOfType(node, "identifier");
        // A class without a readable name still has its children walked, under the surrounding
        // context, so the methods inside are not lost.
        if (IsNull(name)) {
          stack.PushChildren(node, context);
          continue;
        }
        std::string id = rec_.AddFileMember(NodeText(name, source_), NodeText(name, source_), line);
        bool after_colon = false;
        bool have_super = false;
        std::vector<TSNode> methods;
        for (TSNode child : ChildrenOf(node)) {
          std::string_view child_type = NodeType(child);
          if (child_type == ":") {
            after_colon = true;
          } else if (child_type == "identifier" && after_colon && !have_super) {
            have_super = true;
            // The id is made from the name alone, without the file stem, since a superclass is
            // commonly declared in another file.
            rec_.AddEdge(id, MakeCodeId({NodeText(child, source_)}), "inherits", line);
          } else if (child_type == "parameterized_arguments") {
            // The names in angle brackets, as in Foo : Bar <NSCopying>, become imports edges of
            // the class.
            for (TSNode type_name : ChildrenOf(child)) {
              if (NodeType(type_name) != "type_name") continue;
              for (TSNode ident : ChildrenOf(type_name)) {
                if (NodeType(ident) != "type_identifier") continue;
                rec_.AddEdge(id, MakeCodeId({NodeText(ident, source_)}), "imports", line);
              }
            }
          } else if (child_type == "method_declaration") {
            methods.push_back(child);
          }
        }
        // The stack gives back the last push first, so pushing in reverse visits the methods in
        // source order. Other members of the interface are not pushed at all.
        for (auto it = methods.rbegin(); it != methods.rend(); ++it) stack.Push(*it, id);
        continue;
      }
      if (type == "class_implementation") {
        TSNode name = FirstChildOfType(node, "identifier");
        if (IsNull(name)) {
          stack.PushChildren(node, context);
          continue;
        }
        std::string text = NodeText(name, source_);
        std::string id = MakeCodeId({rec_.stem(), text});
        // AddNode reports whether the node is new. When the interface came first, the node and its
        // contains edge already exist, and a second edge is avoided.
        if (rec_.AddNode(id, text, line)) rec_.AddEdge(rec_.file_id(), id, "contains", line);
        std::vector<TSNode> definitions = ChildrenOf(node);
        // Reversed for the same reason as the interface methods. Only children inside
        // implementation_definition nodes are walked, with the class as their context.
        for (auto it = definitions.rbegin(); it != definitions.rend(); ++it) {
          if (NodeType(*it) == "implementation_definition") stack.PushChildren(*it, id);
        }
        continue;
      }
      if (type == "protocol_declaration") {
        TSNode name = FirstChildOfType(node, "identifier");
        if (IsNull(name)) continue;
        std::string text = NodeText(name, source_);
        std::string id = rec_.AddFileMember(text, "<" + text + ">", line);
        // The protocol becomes the context, so its method declarations are named after it.
        stack.PushChildren(node, id);
        continue;
      }
      if (type == "method_declaration" || type == "method_definition") {
        // A method found outside any class or protocol hangs from the file.
        const std::string& container = context ? *context : rec_.file_id();
        std::string selector;
        for (TSNode child : ChildrenOf(node)) {
          // Joins the identifiers directly under the method without colons, the form Selector
          // gives for a message send. If the two differed, sends would no longer meet their
          // methods.
          if (NodeType(child) == "identifier") selector += NodeText(child, source_);
        }
        std::string id = MakeCodeId({container, selector});
        rec_.AddChild(container, id, "-" + selector, "method", line);
        // A declaration has no body to search. When it shares container and selector with the
        // definition, both give the same id.
        if (type == "method_definition") bodies_.push_back({node, id});
        continue;
      }
      stack.PushChildren(node, context);
    }
    // The index stores positions in the node list, so it is built after the last node is added and
    // before the first lookup.
    IndexCandidates();
    for (const ObjcBody& body : bodies_) CallWalk(body);
    base::OrderedJson result = rec_.FinishAll(2);
    result["input_tokens"] = 0;
    result["output_tokens"] = 0;
    return result;
  }

 private:
  struct ObjcBody {
    TSNode node;
    std::string caller;
  };

  // <Foundation/Foundation.h> gives Foundation; "Foo.hpp" gives Foopp
  // (every ".h" removed).
  void Include(TSNode node, uint32_t line) {
    std::vector<std::string> paths;
    for (TSNode child : ChildrenOf(node)) {
      std::string_view type = NodeType(child);
      if (type == "system_lib_string") {
        std::string text = NodeText(child, source_);
        std::string_view view = text;
        // The text of a system include still carries its angle brackets, while string_content
        // further down comes without quotes.
        if (!view.empty() && view.front() == '<') view.remove_prefix(1);
        if (!view.empty() && view.back() == '>') view.remove_suffix(1);
        paths.emplace_back(view);
      } else if (type == "string_literal") {
        for (TSNode content : ChildrenOf(child)) {
          if (NodeType(content) == "string_content") paths.push_back(NodeText(content, source_));
        }
      }
    }
    for (const std::string& path : paths) {
      std::string name(code_detail::LastSegment(path, "/"));
      // Each pass removes two characters, so the loop ends. A name that is nothing but ".h"
      // becomes empty and adds no edge.
      for (size_t at; (at = name.find(".h")) != std::string::npos;) name.erase(at, 2);
      if (!name.empty()) rec_.AddEdge(rec_.file_id(), MakeCodeId({name}), "imports", line);
    }
  }

  // The selector of a message send: the keywords of its method field
  // ([a save] gives save, [a makeWith:x and:y] gives makeWithand).
  std::string Selector(TSNode message) const {
    std::string selector;
    uint32_t count = ts_node_child_count(message);
    for (uint32_t i = 0; i < count; ++i) {
      // Checks the field child by child because a send with several keywords has several children
      // under the one field name, and a lookup by field name returns just the first. Children
      // without a field give null.
      const char* field = ts_node_field_name_for_child(message, i);
      if (field != nullptr && std::string_view(field) == "method")
        selector += NodeText(ts_node_child(message, i), source_);
    }
    return selector;
  }

  // Candidates (every node but the file node) by reversed id, so the ids
  // ending in a selector's id are one sorted range: no scan of every node
  // per message send.
  void IndexCandidates() {
    const base::OrderedJson& nodes = rec_.nodes();
    for (size_t i = 1; i < nodes.size(); ++i) {
      const std::string& id = nodes[i]["id"].get_ref<const std::string&>();
      // Reversing turns a suffix search into a prefix search: foo_save is stored as evas_oof, and
      // the suffix save is looked up as evas.
      reversed_ids_.push_back({std::string(id.rbegin(), id.rend()), i});
    }
    std::sort(reversed_ids_.begin(), reversed_ids_.end());
  }

  // Node indexes of the candidates whose id ends in suffix, in node order.
  std::vector<size_t> EndingIn(const std::string& suffix) const {
    std::string reversed(suffix.rbegin(), suffix.rend());
    // Index 0 is the lowest possible second value, so the search lands on the first entry with
    // this text, not behind it. This relies on the sort at the end of IndexCandidates.
    auto it = std::lower_bound(reversed_ids_.begin(), reversed_ids_.end(), std::make_pair(reversed, size_t{0}));
    std::vector<size_t> found;
    // Entries sharing a prefix lie next to each other in sorted order, so the first mismatch ends
    // the range.
    for (; it != reversed_ids_.end() && it->first.compare(0, reversed.size(), reversed) == 0; ++it) {
      found.push_back(it->second);
    }
    // The range is ordered by reversed id. Sorting by index brings back node order, which in turn
    // sets the order of the call edges.
    std::sort(found.begin(), found.end());
    return found;
  }

  void CallWalk(const ObjcBody& body) {
    // The line where the method starts, used for the edges of all sends in its body.
    uint32_t line = NodeLine(body.node);
    code_detail::WalkPreOrder(body.node, [&](TSNode node) {
      if (NodeType(node) != "message_expression") return true;
      std::string selector_id = MakeCodeId({Selector(node)});
      // An empty suffix would match every candidate and link the caller to the whole file.
      if (selector_id.empty()) return true;
      std::vector<std::string> targets;
      // The match is on plain text, so [doc save] links to foo_save and to foo_autosave alike.
      for (size_t index : EndingIn(selector_id)) {
        const std::string& id = rec_.nodes()[index]["id"].get_ref<const std::string&>();
        // Leaves the caller out, so a method that sends its own selector gets no edge to itself.
        if (id != body.caller) targets.push_back(id);
      }
      for (const std::string& target : targets) rec_.AddCallEdge(body.caller, target, line);
      // Continues into the message, so that both sends in [[a load] save] are seen.
      return true;
    });
  }

  std::vector<ObjcBody> bodies_;
  // Pairs of reversed id and index in the node list. Empty until IndexCandidates fills and sorts
  // it.
  std::vector<std::pair<std::string, size_t>> reversed_ids_;
};

}  // namespace

base::Result<base::OrderedJson> ExtractObjc(const std::string& path) {
  return code_detail::ExtractWithWalk<ObjcWalk>(path, tree_sitter_objc(), "tree_sitter_objc");
}

}  // namespace velmar::weftmap
