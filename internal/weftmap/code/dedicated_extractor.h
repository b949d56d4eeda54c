// Internal to code extraction (included by its .cpp files only): what the
// extractors share: the file read and parsed once (the generic extractor
// too), and for those with a walk of their own the walk's stack and bases,
// nodes added once per id, edges, unresolved calls, and the result built.
#pragma once

#include <tree_sitter/api.h>

#include <functional>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json_text.h"
#include "weftmap/code/syntax_node.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace velmar::weftmap::code_detail {

// {"nodes": [], "edges": [], "error": text}.
base::OrderedJson DedicatedErrorResult(std::string text);

// One source file read whole and parsed with its grammar.
struct ParsedCodeFile {
  std::string source;
  TreePtr tree;
  TSNode Root() const { return ts_tree_root_node(tree.get()); }
};
// The file parsed, or in error_result the per-file error result (grammar not
// loadable: "<grammar> not installed"; file unreadable or too large; parse
// failure). The Result's own error (a syntax tree too deep to walk) fails
// the whole extraction.
base::Result<std::optional<ParsedCodeFile>> ParseCodeFile(const std::string& path, const TSLanguage* language,
                                                          std::string_view grammar, base::OrderedJson& error_result);
// The extraction of one file by a walk of its own: the file parsed (or its
// per-file error result), then Walk(path, source).Run(root).
template <typename Walk>
base::Result<base::OrderedJson> ExtractWithWalk(const std::string& path, const TSLanguage* language,
                                                std::string_view grammar) {
  base::OrderedJson error_result;
  auto parsed = VELMAR_TRY(ParseCodeFile(path, language, grammar, error_result));
  if (!parsed) return error_result;
  Walk walk(path, parsed->source);
  return walk.Run(parsed->Root());
}
// Reads a code file whole (refusing one over the size limit); false with an
// error text when it cannot.
bool ReadWholeCodeFile(const std::string& path, std::string& data, std::string& error);
// While one is alive, ReadWholeCodeFile on this thread takes the bytes of
// that path from it instead of reading them again (the driver has read the
// file for its cache key); the checks on the file still run.
class PreloadedSource {
 public:
  PreloadedSource(const std::string& path, std::string& data);
  ~PreloadedSource();
  PreloadedSource(const PreloadedSource&) = delete;
  PreloadedSource& operator=(const PreloadedSource&) = delete;
  // The bytes of path, once (they are moved out); null when none are held.
  static std::string* Take(const std::string& path);

 private:
  PreloadedSource* previous_;
  const std::string& path_;
  std::string& data_;
  bool taken_ = false;
};

// Nodes, edges and unresolved calls of one file in the making. The file node
// comes first; a node is added once per id (the first keeps label and line).
class FileRecorder {
 public:
  // scored: every node and edge carries confidence_score 1.0 (Verilog).
  explicit FileRecorder(const std::string& path, bool scored = false);

  const std::string& path() const { return path_; }
  const std::string& stem() const { return stem_; }
  const std::string& file_id() const { return file_id_; }

  // False when the id was already a node.
  bool AddNode(const std::string& id, const std::string& label, uint32_t line);
  bool HasNode(const std::string& id) const { return known_ids_.count(id) != 0; }
  void AddEdge(const std::string& source, const std::string& target, std::string_view relation, uint32_t line);
  void AddRawCall(const std::string& caller, const std::string& callee, bool member, uint32_t line);
  // The node (AddNode) joined to parent by an edge of relation.
  void AddChild(const std::string& parent, const std::string& id, const std::string& label, std::string_view relation,
                uint32_t line);
  // A definition of the file: id stem/name, a contains edge from the file
  // node; its id.
  std::string AddFileMember(const std::string& name, const std::string& label, uint32_t line);
  // Without a container a function of the file ("name()", as AddFileMember);
  // with one a method of it (id container/name, ".name()", a method edge).
  // Its id.
  std::string AddFunctionOrMethod(const std::optional<std::string>& container, const std::string& name, uint32_t line);

  // Normalised label -> id over the nodes so far, the later node winning.
  std::unordered_map<std::string, std::string> LabelIndex() const;
  // Takes the label index that RecordCallByName looks callees up in (the
  // nodes so far).
  void IndexLabels() { label_index_ = LabelIndex(); }
  const base::OrderedJson& nodes() const { return nodes_; }

  // A calls edge, once per (caller, target).
  void AddCallEdge(const std::string& caller, const std::string& target, uint32_t line);
  // A found callee: one calls edge per (caller, target); none, or the caller
  // itself: an unresolved call.
  void RecordCall(const std::string& caller, const std::string* target, const std::string& callee, bool member,
                  uint32_t line);
  // RecordCall with the target the callee's lower-cased name finds in the
  // label index (IndexLabels).
  void RecordCallByName(const std::string& caller, const std::string& callee, bool member, uint32_t line);

  // {"nodes", "edges", "raw_calls"}: edges whose source is no node of the
  // file, or whose target is none and whose relation is not kept, dropped.
  // Room is made for extra_members the caller adds.
  base::OrderedJson FinishKeeping(std::initializer_list<std::string_view> kept_relations, size_t extra_members = 0);
  // {"nodes", "edges"}: every edge kept, no unresolved calls.
  base::OrderedJson FinishAll(size_t extra_members = 0);

 private:
  std::string path_;
  std::string stem_;
  std::string file_id_;
  bool scored_ = false;
  std::set<std::string> known_ids_;
  std::set<std::pair<std::string, std::string>> seen_calls_;
  base::OrderedJson nodes_;
  base::OrderedJson edges_;
  base::OrderedJson raw_calls_;
  std::unordered_map<std::string, std::string> label_index_;
};

// The function bodies a call walk goes through, each with its function's id
// (the caller), in the order found.
class CallerBodies {
 public:
  void Add(TSNode body, const std::string& caller) { bodies_.push_back({body, caller}); }
  // The node's "body" field, when it has one.
  void AddBodyField(TSNode node, const std::string& caller);
  // Each body walked pre-order (WalkPreOrder): visit(node, caller) returns
  // whether to descend.
  void Walk(const std::function<bool(TSNode, const std::string&)>& visit) const;

 private:
  struct Body {
    TSNode body;
    std::string caller;
  };
  std::vector<Body> bodies_;
};

// The stack of a structure walk that hands a context (the enclosing
// container, say) down to the nodes it pushes; children are pushed so that
// they pop in source order.
template <typename Context>
class ContextStack {
 public:
  // A popped node with its context, type and line.
  struct Visit {
    TSNode node;
    Context context;
    std::string_view type;
    uint32_t line;
  };
  ContextStack(TSNode root, Context context) { items_.push_back({root, std::move(context)}); }
  bool Empty() const { return items_.empty(); }
  Visit Pop() {
    Item item = std::move(items_.back());
    items_.pop_back();
    return {item.node, std::move(item.context), NodeType(item.node), NodeLine(item.node)};
  }
  void Push(TSNode node, Context context) { items_.push_back({node, std::move(context)}); }
  void PushChildren(TSNode node, const Context& context) {
    std::vector<TSNode> children = ChildrenOf(node);
    for (auto it = children.rbegin(); it != children.rend(); ++it) items_.push_back({*it, context});
  }

 private:
  struct Item {
    TSNode node;
    Context context;
  };
  std::vector<Item> items_;
};

// What the walk of one file holds: its recorder and the source its nodes
// point into. A walk class derives from it and adds Run(root).
class FileWalk {
 public:
  // scored as in FileRecorder.
  FileWalk(const std::string& path, std::string_view source, bool scored = false)
      : rec_(path, scored), source_(source) {}

 protected:
  FileRecorder rec_;
  std::string_view source_;
};

// A walk whose call walk goes through the bodies of the functions it found.
class BodiesWalk : public FileWalk {
 public:
  using FileWalk::FileWalk;

 protected:
  // A function or method named by the node's name field, under container
  // (FileRecorder::AddFunctionOrMethod), its body field kept for the call
  // walk; nothing without a name.
  void AddNamedFunction(TSNode node, const std::optional<std::string>& container);

  CallerBodies bodies_;
};

// Pre-order walk with an explicit stack: visit returns whether to descend.
void WalkPreOrder(TSNode root, const std::function<bool(TSNode)>& visit);

// The text-pattern extractors (Blade, Dart): a file read as UTF-8 text
// (invalid bytes replaced), nodes and edges without lines.
class PatternRecorder {
 public:
  explicit PatternRecorder(const std::string& path);
  const std::string& file_id() const { return file_id_; }
  bool HasNode(const std::string& id) const { return known_ids_.count(id) != 0; }
  void AddNode(const std::string& id, const std::string& label);
  void AddEdge(const std::string& target, std::string_view relation);
  base::OrderedJson Finish();

 private:
  std::string path_;
  std::string file_id_;
  std::set<std::string> known_ids_;
  base::OrderedJson nodes_;
  base::OrderedJson edges_;
};
// The file's text, or std::nullopt when it cannot be read.
std::optional<std::string> ReadPatternText(const std::string& path);
// {"error": "cannot read <path>"} alone.
base::OrderedJson PatternReadError(const std::string& path);
// The first group of every match of pattern in text, in order (a match
// that consumes nothing moves on by one byte).
std::vector<std::string> PatternMatches(const re2::RE2& pattern, const std::string& text);

// The text with every double quote removed (a string literal's contents).
std::string WithoutDoubleQuotes(std::string_view text);
// The text after the last occurrence of sep (the whole text without one).
std::string_view LastSegment(std::string_view text, std::string_view sep);

}  // namespace velmar::weftmap::code_detail
