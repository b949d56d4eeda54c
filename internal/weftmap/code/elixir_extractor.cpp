// Elixir: modules (nested ones too), def and defp under their module, and
// the modules of use, alias, import and require. Everything in Elixir is a
// call; the keywords that define or import are not calls.
#include <nlohmann/json.hpp>

#include "weftmap/code/code_extract.h"
#include "weftmap/code/dedicated_extractor.h"

// Turns the syntax tree of one Elixir file into nodes, edges and unresolved calls in two passes.
// The first goes down the tree with a stack whose context is the enclosing module's id, picks out
// definitions and imports by the word that heads a call node, and sets the do blocks of functions
// aside. The second walks those blocks for calls and looks their names up among the nodes, so it
// can start only once the first has finished and the labels are indexed.
extern "C" const TSLanguage* tree_sitter_elixir(void);

namespace velmar::weftmap {
namespace {

using namespace code_names;

constexpr std::string_view kElixirImportKeywords[] = {"use", "alias", "import", "require"};
// These words parse as calls, so VisitCall has to leave them out or an if would be recorded as a
// callee. Their children are still visited, so a call inside the if counts.
constexpr std::string_view kElixirSkipKeywords[] = {"if",        "def",       "for",       "use",        "case",
                                                    "cond",      "defp",      "with",      "alias",      "import",
                                                    "unless",    "defimpl",   "require",   "defguard",   "defmacro",
                                                    "defmacrop", "defmodule", "defstruct", "defprotocol"};

TSNode ElixirLastChildOfType(TSNode node, std::string_view type) {
  // A zeroed TSNode is the null node, which callers test with IsNull when no child matches.
  TSNode found{};
  for (TSNode child : ChildrenOf(node)) {
    if (NodeType(child) == type) found = child;
  }
  return found;
}

class ElixirWalk : public code_detail::BodiesWalk {
 public:
  using BodiesWalk::BodiesWalk;

  base::OrderedJson Run(TSNode root) {
    // The context: the module a def belongs to.
    code_detail::ContextStack<std::optional<std::string>> stack(root, std::nullopt);
    while (!stack.Empty()) {
      auto [node, context, type, line] = stack.Pop();
      // A call headed by a dot, such as Enum.map(...), has no identifier child and is only
      // searched for definitions further down.
      TSNode keyword_node = type == "call" ? ElixirLastChildOfType(node, "identifier") : TSNode{};
      if (IsNull(keyword_node)) {
        stack.PushChildren(node, context);
        continue;
      }
      std::string keyword = NodeText(keyword_node, source_);
      TSNode args = ElixirLastChildOfType(node, "arguments");
      TSNode block = ElixirLastChildOfType(node, "do_block");
      if (keyword == "defmodule") {
        std::string name = AliasText(args);
        // Nothing is pushed here, so a module without a readable name drops out with all it
        // contains.
        if (name.empty()) continue;
        // The enclosing module is not used: a nested module also hangs from the file node, under
        // its name as written.
        std::string id = rec_.AddFileMember(name, name, line);
        if (!IsNull(block)) stack.PushChildren(block, id);
        continue;
      }
      if (keyword == "def" || keyword == "defp") {
        std::string name = DefinedName(args);
        if (name.empty()) continue;
        const std::string& parent = context ? *context : rec_.file_id();
        // The number of arguments is no part of the id, so several clauses of one function share a
        // node while each clause's block is kept for the call walk.
        std::string id = MakeCodeId({parent, name});
        rec_.AddChild(parent, id, name + "()", context ? "method" : "contains", line);
        // The block goes to the call walk and is not pushed, so definitions inside a function body
        // are not recorded.
        if (!IsNull(block)) bodies_.Add(block, id);
        continue;
      }
      if (code_detail::WordIn(keyword, kElixirImportKeywords) && !IsNull(args)) {
        std::string name = AliasText(args);
        // The edge starts at the file node even when the import stands inside a module.
        if (!name.empty()) rec_.AddEdge(rec_.file_id(), MakeCodeId({name}), "imports", line);
        continue;
      }
      stack.PushChildren(node, context);
    }
    // Has to follow the whole first pass, or a call to a function defined further down would stay
    // unresolved.
    rec_.IndexLabels();
    bodies_.Walk([&](TSNode node, const std::string& caller) { return VisitCall(node, caller); });
    // Import targets are usually no nodes of this file, so their relation must be named here to
    // survive. The 2 makes room for the token counts below.
    base::OrderedJson result = rec_.FinishKeeping({"imports"}, 2);
    result["input_tokens"] = 0;
    result["output_tokens"] = 0;
    return result;
  }

 private:
  std::string AliasText(TSNode node) const {
    if (IsNull(node)) return {};
    TSNode alias = FirstChildOfType(node, "alias");
    return IsNull(alias) ? std::string() : NodeText(alias, source_);
  }

  // def run(x): the head call's identifier; def deep: the bare identifier.
  std::string DefinedName(TSNode args) const {
    if (IsNull(args)) return {};
    std::string name;
    for (TSNode child : ChildrenOf(args)) {
      std::string_view type = NodeType(child);
      if (type == "call") {
        TSNode ident = FirstChildOfType(child, "identifier");
        if (!IsNull(ident)) name = NodeText(ident, source_);
      } else if (type == "identifier") {
        return NodeText(child, source_);
      }
    }
    return name;
  }

  bool VisitCall(TSNode node, const std::string& caller) {
    if (NodeType(node) != "call") return true;
    TSNode first = FirstChildOfType(node, "identifier");
    if (!IsNull(first) && code_detail::WordIn(NodeText(first, source_), kElixirSkipKeywords)) return true;
    std::string name;
    bool member = false;
    for (TSNode child : ChildrenOf(node)) {
      std::string_view type = NodeType(child);
      if (type == "dot") {
        std::string text = NodeText(child, source_);
        std::string_view view = text;
        // "fun." becomes "fun"; without the cut the last segment would be empty and the call lost.
        if (!view.empty() && view.back() == '.') view.remove_suffix(1);
        name = std::string(code_detail::LastSegment(view, "."));
        member = true;
        break;
      }
      if (type == "identifier") {
        name = NodeText(child, source_);
        break;
      }
    }
    if (name.empty()) return true;
    rec_.RecordCallByName(caller, name, member, NodeLine(node));
    // Descending further finds calls among the arguments: f(g(x)) records both f and g.
    return true;
  }
};

}  // namespace

base::Result<base::OrderedJson> ExtractElixir(const std::string& path) {
  return code_detail::ExtractWithWalk<ElixirWalk>(path, tree_sitter_elixir(), "tree_sitter_elixir");
}

}  // namespace velmar::weftmap
