// Import facts for the cross-file passes: every Python "from ... import" and
// every Java import declaration of a file, anywhere in its tree (inside
// functions and classes too), read from the tree that extracted the file.
#include <optional>

#include <nlohmann/json.hpp>

#include "weftmap/code/code_extract.h"
#include "weftmap/code/syntax_node.h"

namespace velmar::weftmap::code_detail {
namespace {

std::string FactLastSegment(std::string_view text) {
  // "pkg.models" gives "models"; text without a dot comes back whole.
  size_t dot = text.rfind('.');
  return std::string(dot == std::string_view::npos ? text : text.substr(dot + 1));
}

// Takes two passes over the children: the first finds the module's last segment, the second
// gathers the names after the "import" keyword.
void PythonFact(TSNode node, std::string_view source, ImportFacts& facts) {
  std::optional<std::string> stem;
  std::vector<TSNode> children = ChildrenOf(node);
  for (TSNode child : children) {
    std::string_view type = NodeType(child);
    if (type == "relative_import") {
      TSNode dotted = FirstChildOfType(child, "dotted_name");
      stem = IsNull(dotted) ? std::optional<std::string>() : FactLastSegment(NodeText(dotted, source));
      // Stopping here matters for "from . import x": the stem stays empty, and going on would take
      // the imported "x" for the module.
      break;
    }
    // Only the first dotted_name is the module. In "from pkg.models import User" the later "User"
    // is also a dotted_name, and the check on stem keeps it out.
    if (type == "dotted_name" && !stem) stem = FactLastSegment(NodeText(child, source));
  }
  if (!stem) return;
  PythonImportFact fact;
  fact.line = NodeLine(node);
  fact.stem = *stem;
  bool after_import = false;
  for (TSNode child : children) {
    std::string_view type = NodeType(child);
    // Skips everything up to and including the "import" token, so the module name is not listed
    // among the imported names.
    if (!after_import) {
      after_import = type == "import";
      continue;
    }
    if (type == "dotted_name") {
      fact.names.push_back(NodeText(child, source));
    } else if (type == "aliased_import") {
      // For "User as U" the stored name is "User", the one the other module defines. A star import
      // matches neither branch and yields a fact with no names.
      TSNode name = FieldOf(child, "name");
      if (!IsNull(name)) fact.names.push_back(NodeText(name, source));
    }
  }
  facts.python.push_back(std::move(fact));
}

void JavaFact(TSNode node, std::string_view source, ImportFacts& facts) {
  std::string whole = NodeText(node, source);
  std::string_view text = TrimText(whole);
  // The order of the cuts counts: "static " can be recognised at the front only once "import" and
  // the space after it are gone.
  if (text.substr(0, 6) == "import") text = TrimText(text.substr(6));
  if (!text.empty() && text.back() == ';') text = TrimText(text.substr(0, text.size() - 1));
  if (text.substr(0, 7) == "static ") text = TrimText(text.substr(7));
  // A wildcard names no single class, so it leaves no fact.
  if (text.size() >= 2 && text.substr(text.size() - 2) == ".*") return;
  std::vector<std::string_view> segments;
  for (size_t start = 0;;) {
    size_t dot = text.find('.', start);
    segments.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  std::string_view name = segments.back();
  // A lower-case last segment is taken for a static member and its owner is used instead:
  // "org.junit.Assert.assertEquals" gives "Assert", while "java.util.List" keeps "List". A lone
  // segment stays as it is.
  if (!name.empty() && name[0] >= 'a' && name[0] <= 'z' && segments.size() >= 2) name = segments[segments.size() - 2];
  facts.java.push_back({NodeLine(node), std::string(name)});
}

}  // namespace

void CollectImportFacts(TSNode root, std::string_view source, CodeLanguage language, ImportFacts& facts) {
  std::string_view wanted;
  if (language == CodeLanguage::kPython) wanted = "import_from_statement";
  if (language == CodeLanguage::kJava) wanted = "import_declaration";
  // Other languages leave before the cursor is created, so there is nothing to free on this path.
  if (wanted.empty()) return;
  // Pre-order with one cursor (no child list per node); a fact's subtree is
  // not entered.
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  for (;;) {
    TSNode node = ts_tree_cursor_current_node(&cursor);
    bool descend = true;
    if (NodeType(node) == wanted) {
      if (language == CodeLanguage::kPython) {
        PythonFact(node, source, facts);
      } else {
        JavaFact(node, source, facts);
      }
      descend = false;
    }
    if (descend && ts_tree_cursor_goto_first_child(&cursor)) continue;
    bool moved = false;
    // Climbs until some ancestor has a next sibling. The cursor cannot move above the node it
    // started on, so a failed step to the parent means the tree is done.
    while (!(moved = ts_tree_cursor_goto_next_sibling(&cursor))) {
      if (!ts_tree_cursor_goto_parent(&cursor)) break;
    }
    if (!moved) break;
  }
  // The cursor owns memory, and every way out of the loop is a break that leads here; a return
  // inside the loop would leak it.
  ts_tree_cursor_delete(&cursor);
}

}  // namespace velmar::weftmap::code_detail
