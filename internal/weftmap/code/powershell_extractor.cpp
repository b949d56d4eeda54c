// PowerShell: functions, classes with their methods, and the namespaces and
// modules of using commands. Every command whose name is not a keyword is a
// call; none goes through a receiver.
#include <nlohmann/json.hpp>

#include "weftmap/code/code_extract.h"
#include "weftmap/code/dedicated_extractor.h"

extern "C" const TSLanguage* tree_sitter_powershell(void);

namespace velmar::weftmap {
namespace {

using namespace code_names;

// Keywords the grammar may read as command names; compared lower-cased.
constexpr std::string_view kPowershellSkipWords[] = {
    "do",    "if",    "end",   "for",    "try",    "else",   "exit",    "begin",   "break",   "catch",   "param",
    "throw", "using", "while", "elseif", "return", "switch", "finally", "foreach", "process", "continue"};

// Run collects function and method bodies while it adds nodes, and the calls are looked up
// afterwards in a separate walk over those bodies.
class PowershellWalk : public code_detail::BodiesWalk {
 public:
  using BodiesWalk::BodiesWalk;

  base::OrderedJson Run(TSNode root) {
    // The context: the class a function is a method of.
    code_detail::ContextStack<std::optional<std::string>> stack(root, std::nullopt);
    while (!stack.Empty()) {
      auto [node, context, type, line] = stack.Pop();
      if (type == "function_statement") {
        TSNode name = FirstChildOfType(node, "function_name");
        if (IsNull(name)) {
          stack.PushChildren(node, context);
        } else {
          // Passes no class on purpose: a function statement is recorded as a plain function even
          // when the context is a class. Its children are not pushed, so functions nested inside
          // it get no node.
          AddFunction(node, NodeText(name, source_), std::nullopt);
        }
        continue;
      }
      if (type == "class_statement") {
        TSNode name = FirstChildOfType(node, "simple_name");
        if (IsNull(name)) {
          stack.PushChildren(node, context);
          continue;
        }
        std::string text = NodeText(name, source_);
        std::string id = rec_.AddFileMember(text, text, line);
        // With the class as context, the method definitions below it become its methods.
        stack.PushChildren(node, id);
        continue;
      }
      if (type == "class_method_definition") {
        TSNode name = FirstChildOfType(node, "simple_name");
        if (IsNull(name)) {
          stack.PushChildren(node, context);
        } else {
          AddFunction(node, NodeText(name, source_), context);
        }
        continue;
      }
      if (type == "command") {
        // At this level a command matters only if it is a using command. Calls are recorded from
        // collected bodies, so a command at the top of a script gives no call edge.
        UsingCommand(node, line);
        continue;
      }
      stack.PushChildren(node, context);
    }
    // Must follow the walk above, so that a call can meet a function defined further down in the
    // file.
    rec_.IndexLabels();
    bodies_.Walk([&](TSNode node, const std::string& caller) { return VisitCall(node, caller); });
    // UsingCommand adds an edge without a node for its target, so its relation is named here to
    // keep those edges.
    return rec_.FinishKeeping({"imports_from"});
  }

 private:
  void AddFunction(TSNode node, const std::string& name, const std::optional<std::string>& in_class) {
    uint32_t line = NodeLine(node);
    std::string id = rec_.AddFunctionOrMethod(in_class, name, line);
    TSNode block = FirstChildOfType(node, "script_block");
    // Without a script block the node stays, but there is nothing to search for calls.
    if (IsNull(block)) return;
    TSNode body = FirstChildOfType(block, "script_block_body");
    // Falls back to the whole block when it has no separate body node.
    bodies_.Add(IsNull(body) ? block : body, id);
  }

  // using namespace A.B / using module C: an import of the last segment.
  void UsingCommand(TSNode command, uint32_t line) {
    TSNode name = FirstChildOfType(command, "command_name");
    // PowerShell ignores case in command names, so Using and USING have to match as well.
    if (IsNull(name) || code_detail::LowerText(NodeText(name, source_)) != "using") return;
    std::string last;
    for (TSNode elements : ChildrenOf(command)) {
      if (NodeType(elements) != "command_elements") continue;
      for (TSNode token : ChildrenOf(elements)) {
        if (NodeType(token) != "generic_token") continue;
        std::string text = NodeText(token, source_);
        std::string lowered = code_detail::LowerText(text);
        // Skips the word for the kind of import, leaving the name as the last token: using
        // namespace System.Text keeps System.Text, and the edge then goes to Text.
        if (lowered == "namespace" || lowered == "module" || lowered == "assembly") continue;
        last = std::move(text);
      }
    }
    // Nothing but kind words, or no generic token at all, means there is nothing to import.
    if (last.empty()) return;
    std::string target(code_detail::LastSegment(last, "."));
    rec_.AddEdge(rec_.file_id(), MakeCodeId({target}), "imports_from", line);
  }

  bool VisitCall(TSNode node, const std::string& caller) {
    std::string_view type = NodeType(node);
    // A nested function or class is cut off here, so its commands are not credited to the
    // surrounding caller.
    if (type == "function_statement" || type == "class_statement") return false;
    if (type != "command") return true;
    TSNode name_node = FirstChildOfType(node, "command_name");
    // A command without a plain name records no call itself, but its arguments are still searched.
    if (IsNull(name_node)) return true;
    std::string name = NodeText(name_node, source_);
    std::string lowered = code_detail::LowerText(name);
    // The lower-cased copy serves the keyword test alone; the call is recorded with the name as
    // written.
    if (name.empty() || code_detail::WordIn(lowered, kPowershellSkipWords)) return true;
    rec_.RecordCallByName(caller, name, false, NodeLine(node));
    // Going on into the command finds calls in its arguments, as in Get-Item (Get-Target), where
    // both names count.
    return true;
  }
};

}  // namespace

base::Result<base::OrderedJson> ExtractPowershell(const std::string& path) {
  return code_detail::ExtractWithWalk<PowershellWalk>(path, tree_sitter_powershell(), "tree_sitter_powershell");
}

}  // namespace velmar::weftmap
