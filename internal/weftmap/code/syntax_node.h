// Internal to code extraction (included by its .cpp files only): small
// helpers over tree-sitter nodes and the shared parse of one file.
#pragma once

#include <tree_sitter/api.h>

#include <initializer_list>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_text.h"
#include "weftmap/code/code_extract.h"

namespace velmar::weftmap::code_detail {

inline std::string_view NodeType(TSNode node) { return ts_node_type(node); }
inline bool IsNull(TSNode node) { return ts_node_is_null(node); }
inline uint32_t NodeLine(TSNode node) { return ts_node_start_point(node).row + 1; }
inline TSNode FieldOf(TSNode node, std::string_view field) {
  return ts_node_child_by_field_name(node, field.data(), static_cast<uint32_t>(field.size()));
}
// Raw source bytes of a node.
std::string_view NodeBytes(TSNode node, std::string_view source);
// Source text of a node, invalid UTF-8 replaced.
std::string NodeText(TSNode node, std::string_view source);
// Direct children in order (named only when asked).
std::vector<TSNode> ChildrenOf(TSNode node, bool named_only = false);
// The first direct child whose type is one of types; a null node otherwise.
TSNode FirstChildOfType(TSNode node, std::span<const std::string_view> types);
TSNode FirstChildOfType(TSNode node, std::string_view type);
bool TypeIn(std::string_view type, std::span<const std::string_view> types);
// Whether word is one of words (keyword lists).
inline bool WordIn(std::string_view word, std::span<const std::string_view> words) { return TypeIn(word, words); }

struct TreeDeleter {
  void operator()(TSTree* tree) const { ts_tree_delete(tree); }
};
using TreePtr = std::unique_ptr<TSTree, TreeDeleter>;

// Parses source with a grammar (counted by SyntaxTreesParsed); an error text
// when the grammar does not load or parsing fails.
base::Result<TreePtr> ParseSource(const TSLanguage* language, std::string_view grammar, std::string_view source);
// Fails with "syntax tree too deep (over 10000 levels): <path>" when the tree
// nests deeper than the walks follow.
base::Error CheckTreeDepth(TSNode root, const std::string& path);

// Lower case as Python's str.lower gives it (full Unicode mapping; ASCII
// without a detour).
std::string LowerText(std::string_view text);
// A label as calls look it up: "(" and ")" trimmed from both ends, leading
// "." removed, lower-cased.
std::string CallLookupKey(std::string_view label);

// text without the leading and trailing chars (ASCII white space unless
// told).
inline std::string_view TrimText(std::string_view text, std::string_view chars = " \t\r\n\f\v") {
  size_t begin = text.find_first_not_of(chars);
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(chars);
  return text.substr(begin, end - begin + 1);
}

// "L<line>".
std::string LineText(uint32_t line);
// An empty object with room for that many members: filled one by one it
// never regrows (a regrowth copies every member, strings and all).
base::OrderedJson ObjectWithRoom(size_t members);
// An EXTRACTED edge as the extractors record it.
base::OrderedJson MakeEdge(std::string_view source, std::string_view target, std::string_view relation,
                           const std::string& path, uint32_t line);
// {"nodes", "edges", "raw_calls"} of one file: edges whose source is no
// known node, or whose target is none and whose relation is not kept,
// dropped. Room is made for extra_members more (an object that regrows
// copies its lists whole).
base::OrderedJson FinishedFileResult(base::OrderedJson nodes, base::OrderedJson edges, base::OrderedJson raw_calls,
                                     const std::set<std::string>& known_ids,
                                     std::initializer_list<std::string_view> kept_relations,
                                     size_t extra_members = 0);
// An unresolved call as the extractors record it, for the cross-file pass.
base::OrderedJson MakeRawCall(const std::string& caller, const std::string& callee, bool member,
                              const std::string& path, uint32_t line);

// The unresolved calls of one file as plain records: what MakeRawCall
// makes of each with the file's path. A body's calls share its caller.
class RawCallList {
 public:
  struct Call {
    size_t caller;  // index into callers()
    std::string callee;
    bool member = false;
    uint32_t line = 0;
  };
  void Add(const std::string& caller, const std::string& callee, bool member, uint32_t line) {
    if (callers_.empty() || callers_.back() != caller) callers_.push_back(caller);
    calls_.push_back({callers_.size() - 1, callee, member, line});
  }
  const std::vector<Call>& calls() const { return calls_; }
  const std::string& CallerOf(const Call& call) const { return callers_[call.caller]; }
  bool empty() const { return calls_.empty(); }

 private:
  std::vector<std::string> callers_;
  std::vector<Call> calls_;
};
// While one is alive the extractors of this thread add their unresolved
// calls to it instead of their result's "raw_calls" (left an empty list):
// the driver keeps them as plain records (tens of thousands of small JSON
// objects built, written and freed for nothing otherwise).
class RawCallCapture {
 public:
  explicit RawCallCapture(RawCallList& calls);
  ~RawCallCapture();
  RawCallCapture(const RawCallCapture&) = delete;
  RawCallCapture& operator=(const RawCallCapture&) = delete;
  // The capture in force on this thread, if any.
  static RawCallList* Active();

 private:
  RawCallList* previous_;
};

// The text of a cache entry: result.dump(-1, ' ', true, replace) byte for
// byte, its "raw_calls" list followed by the captured calls (as MakeRawCall
// with path makes them).
std::string CacheEntryText(const base::OrderedJson& result, const RawCallList& calls, const std::string& path);
base::Error SaveCachedByKey(const std::string& key, const base::OrderedJson& result, const RawCallList& calls,
                            const std::string& path, const CacheLocation& cache);

const TSLanguage* PythonLanguage();
// Appends the docstring and rationale-comment nodes of a parsed Python file.
void AppendPythonRationale(TSNode root, std::string_view source, const std::string& path, base::OrderedJson& result);

// The import facts of a parsed Python or Java file (nothing for others).
void CollectImportFacts(TSNode root, std::string_view source, CodeLanguage language, ImportFacts& facts);

// Import handlers: append edges from the file node to the imported module.
enum class ImportHandler { kNone, kPython, kJs, kJava, kC, kCSharp, kKotlin, kScala, kPhp, kLua, kSwift };
void HandleImport(ImportHandler handler, TSNode node, std::string_view source, const std::string& file_id,
                  base::OrderedJson& edges, const std::string& path);

}  // namespace velmar::weftmap::code_detail

namespace velmar::weftmap::code_names {
// The node accessors by their short names, for the walks of the extractors
// (`using namespace code_names;` in a file's anonymous namespace).
using code_detail::ChildrenOf;
using code_detail::FieldOf;
using code_detail::FirstChildOfType;
using code_detail::IsNull;
using code_detail::NodeLine;
using code_detail::NodeText;
using code_detail::NodeType;
}  // namespace velmar::weftmap::code_names
