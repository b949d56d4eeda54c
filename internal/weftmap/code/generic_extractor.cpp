// The shared syntax-tree extractor: one table row per language says which
// node types are classes, functions, imports and calls and how a callee is
// named; one structure walk records classes, functions and methods, one call
// walk per recorded body records calls. Both walks keep their own stack.
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>

#include <nlohmann/json.hpp>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "base/utf8.h"
#include "weftmap/code/code_extract.h"
#include "weftmap/code/dedicated_extractor.h"
#include "weftmap/code/syntax_node.h"

extern "C" {
// Each grammar is a generated C parser that exports one function returning its language table.
// These are declared by hand, so the C linkage around them is what lets the linker find the
// unmangled names.
const TSLanguage* tree_sitter_python(void);
const TSLanguage* tree_sitter_javascript(void);
const TSLanguage* tree_sitter_typescript(void);
const TSLanguage* tree_sitter_java(void);
const TSLanguage* tree_sitter_c(void);
const TSLanguage* tree_sitter_cpp(void);
const TSLanguage* tree_sitter_ruby(void);
const TSLanguage* tree_sitter_c_sharp(void);
const TSLanguage* tree_sitter_kotlin(void);
const TSLanguage* tree_sitter_scala(void);
const TSLanguage* tree_sitter_php(void);
const TSLanguage* tree_sitter_lua(void);
const TSLanguage* tree_sitter_swift(void);
}

namespace velmar::weftmap {
namespace code_detail {

namespace {
// Counts parse attempts for the whole process. Tests compare two readings of it to prove that a
// cached run parsed nothing.
uint64_t g_trees_parsed = 0;
}  // namespace

// Returns a view into source, valid only as long as the source text is. The start is checked first
// because substr throws when the position lies past the end; an end past the text is cut to its
// size. An empty node, such as a missing token, gives an empty view.
std::string_view NodeBytes(TSNode node, std::string_view source) {
  uint32_t start = ts_node_start_byte(node);
  uint32_t end = ts_node_end_byte(node);
  if (start >= source.size() || end <= start) return {};
  return source.substr(start, std::min<size_t>(end, source.size()) - start);
}

// Copies the node's bytes and repairs invalid UTF-8, so that names taken from a file in another
// encoding can go into JSON strings.
std::string NodeText(TSNode node, std::string_view source) { return base::ToValidUTF8(NodeBytes(node, source)); }

// Collects the direct children in source order. With named_only false, punctuation and keywords
// are included too, so callers must test the node type before they use a child.
std::vector<TSNode> ChildrenOf(TSNode node, bool named_only) {
  std::vector<TSNode> out;
  TSTreeCursor cursor = ts_tree_cursor_new(node);
  if (ts_tree_cursor_goto_first_child(&cursor)) {
    do {
      TSNode child = ts_tree_cursor_current_node(&cursor);
      if (!named_only || ts_node_is_named(child)) out.push_back(child);
    } while (ts_tree_cursor_goto_next_sibling(&cursor));
  }
  // A tree cursor owns heap memory, so it has to be deleted on the way out whether or not the node
  // had children.
  ts_tree_cursor_delete(&cursor);
  return out;
}

bool TypeIn(std::string_view type, std::span<const std::string_view> types) {
  for (std::string_view t : types) {
    if (t == type) return true;
  }
  return false;
}

// Takes the first child in source order whose type is in the list; the order of the list itself
// does not matter. Anonymous tokens are compared too.
TSNode FirstChildOfType(TSNode node, std::span<const std::string_view> types) {
  // A zeroed TSNode is tree-sitter's null node, so a search without a match returns something that
  // IsNull recognizes.
  TSNode found{};
  TSTreeCursor cursor = ts_tree_cursor_new(node);
  if (ts_tree_cursor_goto_first_child(&cursor)) {
    do {
      TSNode child = ts_tree_cursor_current_node(&cursor);
      if (TypeIn(NodeType(child), types)) {
        found = child;
        // Leaves only the sibling loop, so the cursor below is still deleted.
        break;
      }
    } while (ts_tree_cursor_goto_next_sibling(&cursor));
  }
  ts_tree_cursor_delete(&cursor);
  return found;
}

// Views the single type as a span of length one. The span points at this function's own parameter,
// which lives until the inner call returns.
TSNode FirstChildOfType(TSNode node, std::string_view type) { return FirstChildOfType(node, {&type, 1}); }

// Parses the text with this thread's parser. The returned TreePtr owns the tree, and TSNode values
// point into that tree, so it must outlive every node taken from it.
base::Result<TreePtr> ParseSource(const TSLanguage* language, std::string_view grammar, std::string_view source) {
  // One parser per thread, kept between files: a fresh one per file set up
  // its stacks and buffers again every time.
  thread_local std::unique_ptr<TSParser, void (*)(TSParser*)> parser(ts_parser_new(), ts_parser_delete);
  // The parser is shared by all languages on the thread, so the language must be set before each
  // parse. The call fails when the grammar's ABI version does not fit the linked library, and this
  // is reported as the grammar not being installed.
  if (!ts_parser_set_language(parser.get(), language)) {
    return base::Error::New(std::string(grammar) + " not installed");
  }
  // Counted before the parse, so a parse that fails counts as well, while a grammar that was
  // refused does not.
  ++g_trees_parsed;
  TSTree* tree = ts_parser_parse_string(parser.get(), nullptr, source.data(), static_cast<uint32_t>(source.size()));
  if (tree == nullptr) {
    // After an interrupted parse tree-sitter would resume the old document on the next call. The
    // reset drops that state, so the next file on this thread starts afresh.
    ts_parser_reset(parser.get());
    return base::Error::New("parsing failed");
  }
  return TreePtr(tree);
}

// Measures the tree's depth without recursion, so that a very deep tree cannot exhaust the call
// stack here. The root has depth 0, and a node at exactly kMaxSyntaxTreeDepth is still accepted.
base::Error CheckTreeDepth(TSNode root, const std::string& path) {
  // A node deeper than the limit needs more nodes than that below the root.
  if (ts_node_descendant_count(root) <= static_cast<uint32_t>(kMaxSyntaxTreeDepth)) return {};
  // One cursor walks the tree in pre-order: down to the first child if there is one, otherwise to
  // the next sibling, otherwise up until an ancestor has a sibling. The variable depth follows
  // each step down and up.
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  int depth = 0;
  bool too_deep = false;
  for (;;) {
    if (ts_tree_cursor_goto_first_child(&cursor)) {
      // The first node beyond the limit settles the answer, so the rest of the tree is not
      // visited.
      if (++depth > kMaxSyntaxTreeDepth) {
        too_deep = true;
        break;
      }
      continue;
    }
    bool moved = false;
    while (!moved) {
      // A sibling has the same depth, so the counter changes only on the way down or up.
      if (ts_tree_cursor_goto_next_sibling(&cursor)) {
        moved = true;
      } else if (depth > 0 && ts_tree_cursor_goto_parent(&cursor)) {
        --depth;
      } else {
        // Back at the root with no sibling left: moved stays false and the outer loop ends.
        break;
      }
    }
    if (!moved) break;
  }
  ts_tree_cursor_delete(&cursor);
  if (too_deep) {
    return base::Error::New("syntax tree too deep (over " + std::to_string(kMaxSyntaxTreeDepth) + " levels): " + path);
  }
  return {};
}

// Lowercases names so that lookups ignore case. Both the index keys and the names looked up pass
// through here, so a change in its rules affects both sides equally.
std::string LowerText(std::string_view text) {
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  // Pure ASCII text, the common case in source code, is folded byte by byte without going through
  // ICU's UTF-16 strings.
  if (ascii) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  icu::UnicodeString unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

// Turns a node label into the key under which calls look it up. Parentheses are stripped from both
// ends first, then leading dots: ".Save()" becomes ".Save", then "Save", then "save". A file label
// such as "a.py" keeps its inner dot. A label made up of parentheses or dots alone gives an empty
// key.
std::string CallLookupKey(std::string_view label) {
  size_t begin = label.find_first_not_of("()");
  if (begin == std::string_view::npos) return {};
  size_t end = label.find_last_not_of("()");
  label = label.substr(begin, end - begin + 1);
  size_t dots = label.find_first_not_of('.');
  label = dots == std::string_view::npos ? std::string_view() : label.substr(dots);
  return LowerText(label);
}

std::string LineText(uint32_t line) { return "L" + std::to_string(line); }

// Makes an empty object with space for the given number of members. The ordered JSON object is a
// vector of pairs underneath, so this avoids regrowing it as members are added; it does not limit
// their number.
base::OrderedJson ObjectWithRoom(size_t members) {
  base::OrderedJson object = base::OrderedJson::object();
  object.get_ref<base::OrderedJson::object_t&>().reserve(members);
  return object;
}

// Builds an edge in the member order in which it will later be dumped. Results are compared as
// text, so reordering these assignments changes the output even though the data is the same.
base::OrderedJson MakeEdge(std::string_view source, std::string_view target, std::string_view relation,
                           const std::string& path, uint32_t line) {
  // Room for a confidence_score some callers add.
  base::OrderedJson edge = ObjectWithRoom(8);
  edge["source"] = source;
  edge["target"] = target;
  edge["relation"] = relation;
  edge["confidence"] = "EXTRACTED";
  edge["source_file"] = path;
  edge["source_location"] = LineText(line);
  // Must stay a floating-point value: it is written as 1.0, where an integer would be written as
  // 1.
  edge["weight"] = 1.0;
  return edge;
}

// Assembles a file's result and drops edges that lead nowhere. An edge needs a source in
// known_ids. Its target must be known too, unless the relation is one of kept_relations: an import
// may point at a module that has no node in this file. Nodes and raw calls are passed on
// unfiltered.
base::OrderedJson FinishedFileResult(base::OrderedJson nodes, base::OrderedJson edges, base::OrderedJson raw_calls,
                                     const std::set<std::string>& known_ids,
                                     std::initializer_list<std::string_view> kept_relations,
                                     size_t extra_members) {
  // Reserved for the case where no edge is dropped. Kept edges are moved over in their old order.
  base::OrderedJson kept = base::OrderedJson::array();
  kept.get_ref<base::OrderedJson::array_t&>().reserve(edges.size());
  for (auto& edge : edges) {
    // These references point into the edge's own strings, so they are usable only until the edge
    // is moved into kept.
    const std::string& source = edge["source"].get_ref<const std::string&>();
    const std::string& target = edge["target"].get_ref<const std::string&>();
    const std::string& relation = edge["relation"].get_ref<const std::string&>();
    if (known_ids.count(source) == 0) continue;
    if (known_ids.count(target) == 0) {
      bool keep = false;
      for (std::string_view r : kept_relations) keep = keep || r == relation;
      if (!keep) continue;
    }
    kept.push_back(std::move(edge));
  }
  // extra_members leaves room for members a caller adds to the finished result later.
  base::OrderedJson result = ObjectWithRoom(3 + extra_members);
  result["nodes"] = std::move(nodes);
  result["edges"] = std::move(kept);
  result["raw_calls"] = std::move(raw_calls);
  return result;
}

// The JSON form of a call whose callee was not found in its own file. The cache writer prints
// plain records from a RawCallList in this same form, so the member names and their order must
// agree with it.
base::OrderedJson MakeRawCall(const std::string& caller, const std::string& callee, bool member,
                              const std::string& path, uint32_t line) {
  base::OrderedJson raw = ObjectWithRoom(5);
  raw["caller_nid"] = caller;
  raw["callee"] = callee;
  raw["is_member_call"] = member;
  raw["source_file"] = path;
  raw["source_location"] = LineText(line);
  return raw;
}

namespace {
// Per thread, so that files extracted at the same time on different threads do not write into one
// another's list. Null means that unresolved calls become JSON objects.
thread_local RawCallList* g_raw_call_capture = nullptr;
}  // namespace

// While the object lives, unresolved calls on this thread go to the given list. The former target
// is remembered and restored by the destructor, so captures can nest but must end in reverse order
// and on the thread that began them. The list is held by address and has to outlive the capture.
RawCallCapture::RawCallCapture(RawCallList& calls) : previous_(g_raw_call_capture) { g_raw_call_capture = &calls; }
RawCallCapture::~RawCallCapture() { g_raw_call_capture = previous_; }
RawCallList* RawCallCapture::Active() { return g_raw_call_capture; }

const TSLanguage* PythonLanguage() { return tree_sitter_python(); }

}  // namespace code_detail

// The count covers extraction and GatherImportFacts alike, since both parse through ParseSource.
// Only the difference between two readings says something about one run.
uint64_t SyntaxTreesParsed() { return code_detail::g_trees_parsed; }

// The ABI bounds are the constants of the tree-sitter headers this file is compiled against, so
// the function describes the build and probes nothing at run time.
ParsingLibrary LinkedParsingLibrary() {
  ParsingLibrary library;
  library.installed = true;
  library.version = VELMAR_TREESITTER_VERSION;
  library.min_abi = TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION;
  library.max_abi = TREE_SITTER_LANGUAGE_VERSION;
  return library;
}

// Both bounds are inclusive. With bounds 13 and 14, a grammar of ABI 13 or 14 is accepted and one
// of 15 is not.
bool GrammarAbiSupported(uint32_t grammar_abi, const ParsingLibrary& library) {
  return library.installed && grammar_abi >= library.min_abi && grammar_abi <= library.max_abi;
}

// Returns an empty error when the library will do. The installed flag is tested first, so that the
// version and ABI values are judged only for a library that is there.
base::Error CheckParsingLibrary(const ParsingLibrary& library) {
  if (!library.installed) {
    return base::Error::New(
        "tree-sitter is not installed. Build with the pinned tree-sitter package (tree-sitter 0.23.0 or newer, "
        "third_party/tree-sitter).");
  }
  if (library.max_abi < 14) {
    return base::Error::New("tree-sitter " + (library.version.empty() ? std::string("unknown") : library.version) +
                            " is too old. weftmap requires tree-sitter >= 0.23.0 (Language API v2). Upgrade the "
                            "pinned tree-sitter package in third_party/npm-packages.lock.");
  }
  return {};
}

// Joins the parts into an id of lowercase ASCII letters, digits and single underscores. {"src.a",
// "f"} is joined to "src.a_f" and becomes "src_a_f". The mapping loses information: {"a.m", "q_"}
// and {"a.m", "q"} both give "a_m_q", so different names can share an id.
std::string MakeCodeId(std::initializer_list<std::string_view> parts) {
  std::string joined;
  bool first = true;
  for (std::string_view part : parts) {
    // Empty parts are left out together with their separator.
    if (part.empty()) continue;
    // Outer underscores and dots are trimmed from each part: "__init__" contributes "init". A part
    // made up of nothing else contributes no text.
    size_t begin = part.find_first_not_of("_.");
    size_t end = part.find_last_not_of("_.");
    std::string_view trimmed =
        begin == std::string_view::npos ? std::string_view() : part.substr(begin, end - begin + 1);
    if (!first) joined += '_';
    joined += trimmed;
    first = false;
  }
  std::string id;
  id.reserve(joined.size());
  // A run of other bytes is remembered as one gap and written as one underscore only when a kept
  // character follows, and never at the start. That is why no id begins or ends with an
  // underscore. Each byte of a non-ASCII character counts as other, so "a.m" joined with a Korean
  // name yields just "a_m".
  bool gap = false;
  for (char c : joined) {
    unsigned char u = static_cast<unsigned char>(c);
    bool keep = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
    if (keep) {
      if (gap && !id.empty()) id += '_';
      gap = false;
      // The range tests are spelled out instead of using the C library's character functions, so
      // the locale has no influence on ids.
      id += static_cast<char>(u >= 'A' && u <= 'Z' ? u - 'A' + 'a' : u);
    } else {
      gap = true;
    }
  }
  return id;
}

namespace {

// Python's Path(p).stem and Path(p).parent.name.
std::string_view GenericFileName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Trailing slashes are gone by now, so "src/lib/" yields "lib". The lone "/" is kept as it is.
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}
// A bare name has no parent and gives an empty view, while a file directly below the root gives
// "/". FileStem treats both as having no folder. Doubled slashes before the name are removed:
// "src//a.py" gives "src".
std::string_view GenericParentPath(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  std::string_view parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  return parent.empty() ? std::string_view("/") : parent;
}
// Cuts only the last suffix: "v.blade.php" becomes "v.blade". A leading dot starts a hidden name
// rather than a suffix, so ".profile" stays whole, and so does "..".
std::string_view GenericStem(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name == "..") return name;
  return name.substr(0, dot);
}

}  // namespace

// Prefixes the stem with the name of the nearest folder: "src/a.py" gives "src.a", while "a.py",
// "./a.py" and "/a.py" give "a". Farther folders are ignored, so "a/m.py" and "b/a/m.py" both give
// "a.m" and equally named symbols in them get equal ids.
std::string FileStem(std::string_view path) {
  std::string_view stem = GenericStem(GenericFileName(path));
  std::string_view parent = GenericParentPath(path);
  std::string_view folder = parent == "/" ? std::string_view() : GenericFileName(parent);
  if (folder.empty() || folder == ".") return std::string(stem);
  return std::string(folder) + "." + std::string(stem);
}

namespace {

using code_detail::ChildrenOf;
using code_detail::FieldOf;
using code_detail::FirstChildOfType;
using code_detail::ImportHandler;
using code_detail::IsNull;
using code_detail::LineText;
using code_detail::MakeEdge;
using code_detail::NodeLine;
using code_detail::NodeText;
using code_detail::NodeType;
using code_detail::TypeIn;
using Types = std::vector<std::string_view>;

// Selects the branch of GenericWalk::Callee. kGeneric works from the field names in the row; the
// other rules know their grammar's node shapes themselves and ignore the call_* fields.
enum class CalleeRule { kGeneric, kSwift, kKotlin, kScala, kCSharp, kPhp, kCpp };
// How a function's name is found. With kNone it is a direct child of the function node; with kC
// and kCpp it lies inside nested declarators.
enum class NameResolver { kNone, kC, kCpp };
// Which syntax AddBases reads for base classes. A kNone language gets no inheritance edges.
enum class BaseRule { kNone, kPython, kSwift, kCSharp, kJava };

// One language of the shared extractor. Type names follow the pinned
// grammars; where a grammar spells a syntax differently from the others the
// row lists its own name beside the usual one (Kotlin names classes with
// type_identifier, Lua the member of a method index "method", Scala spells an
// import path as identifier children instead of one stable_id).
struct LanguageConfig {
  std::string_view grammar{};  // package name, for "<grammar> not installed"
  // A function pointer rather than a table pointer, called when a file is parsed.
  const TSLanguage* (*language)() = nullptr;
  // Nodes of these types become class nodes, and functions directly in their bodies become
  // methods.
  Types class_types{};
  Types function_types{};
  // Tested before any other list. A matching node goes to import_handler and its subtree is not
  // walked further.
  Types import_types{};
  Types call_types{};
  // This list and the next three are filled in the PHP row alone; an empty list switches its
  // feature off.
  Types static_prop_types{};
  Types helper_fn_names{};
  Types container_bind_methods{};
  Types event_listener_properties{};
  std::string_view name_field = "name";
  // Tried only when the node has no name_field. body_fallback_child_types stands in for body_field
  // in the same way.
  Types name_fallback_child_types{};
  std::string_view body_field = "body";
  Types body_fallback_child_types{};
  std::string_view call_function_field = "function";
  // Callee nodes of these types count as calls through a receiver, with the name taken from
  // call_accessor_field. Only CalleeRule::kGeneric reads the two.
  Types call_accessor_node_types{};
  std::string_view call_accessor_field = "attribute";
  // Where a call walk stops. A function nested in a recorded body is not searched, so its calls
  // are not credited to the outer function.
  Types function_boundary_types{};
  ImportHandler import_handler = ImportHandler::kNone;
  NameResolver resolver = NameResolver::kNone;
  CalleeRule callee_rule = CalleeRule::kGeneric;
  BaseRule base_rule = BaseRule::kNone;
  bool js_arrow_constants = false;
  bool csharp_namespaces = false;
  bool swift_enum_cases = false;
};

// Returns the row for a language. The rows are function-local statics, built once on the first
// call and kept until the program ends, so GenericWalk may hold a reference to one.
const LanguageConfig& ConfigFor(CodeLanguage language) {
  static const LanguageConfig kPython{.grammar = "tree-sitter-python",
                                      .language = tree_sitter_python,
                                      .class_types = {"class_definition"},
                                      .function_types = {"function_definition"},
                                      .import_types = {"import_statement", "import_from_statement"},
                                      .call_types = {"call"},
                                      .call_accessor_node_types = {"attribute"},
                                      .call_accessor_field = "attribute",
                                      .function_boundary_types = {"function_definition"},
                                      .import_handler = ImportHandler::kPython,
                                      .base_rule = BaseRule::kPython};
  // Arrow functions are listed as boundaries but not as functions. One bound to a name by let or
  // const gets a node through js_arrow_constants; calls inside any other arrow function, such as a
  // callback, are not recorded.
  static const LanguageConfig kJavaScript{
      .grammar = "tree-sitter-javascript",
      .language = tree_sitter_javascript,
      .class_types = {"class_declaration"},
      .function_types = {"function_declaration", "method_definition"},
      .import_types = {"import_statement"},
      .call_types = {"call_expression"},
      .call_accessor_node_types = {"member_expression"},
      .call_accessor_field = "property",
      .function_boundary_types = {"arrow_function", "method_definition", "function_declaration"},
      .import_handler = ImportHandler::kJs,
      .js_arrow_constants = true};
  // Copies the JavaScript row, which therefore has to be built first. A change to that row reaches
  // TypeScript as well.
  static const LanguageConfig kTypeScript = [] {
    LanguageConfig config = kJavaScript;
    config.grammar = "tree-sitter-typescript";
    config.language = tree_sitter_typescript;
    return config;
  }();
  // A call's name sits directly in its "name" field. With no accessor types listed, the generic
  // rule always reports the call as not going through a receiver.
  static const LanguageConfig kJava{.grammar = "tree-sitter-java",
                                    .language = tree_sitter_java,
                                    .class_types = {"class_declaration", "interface_declaration"},
                                    .function_types = {"method_declaration", "constructor_declaration"},
                                    .import_types = {"import_declaration"},
                                    .call_types = {"method_invocation"},
                                    .call_function_field = "name",
                                    .call_accessor_field = "",
                                    .function_boundary_types = {"method_declaration", "constructor_declaration"},
                                    .import_handler = ImportHandler::kJava,
                                    .base_rule = BaseRule::kJava};
  // No class types, so every C function hangs from the file node. The name comes from the
  // declarator chain rather than from name_field.
  static const LanguageConfig kC{.grammar = "tree-sitter-c",
                                 .language = tree_sitter_c,
                                 .function_types = {"function_definition"},
                                 .import_types = {"preproc_include"},
                                 .call_types = {"call_expression"},
                                 .call_accessor_node_types = {"field_expression"},
                                 .call_accessor_field = "field",
                                 .function_boundary_types = {"function_definition"},
                                 .import_handler = ImportHandler::kC,
                                 .resolver = NameResolver::kC};
  // A namespace is in none of these lists, so the walk passes through it and its functions come
  // out at file level.
  static const LanguageConfig kCpp{.grammar = "tree-sitter-cpp",
                                   .language = tree_sitter_cpp,
                                   .class_types = {"class_specifier"},
                                   .function_types = {"function_definition"},
                                   .import_types = {"preproc_include"},
                                   .call_types = {"call_expression"},
                                   .call_accessor_node_types = {"field_expression", "qualified_identifier"},
                                   .call_accessor_field = "field",
                                   .function_boundary_types = {"function_definition"},
                                   .import_handler = ImportHandler::kC,
                                   .resolver = NameResolver::kCpp,
                                   .callee_rule = CalleeRule::kCpp};
  // Without import types or a handler, Ruby files yield no import edges from this walk.
  static const LanguageConfig kRuby{.grammar = "tree-sitter-ruby",
                                    .language = tree_sitter_ruby,
                                    .class_types = {"class"},
                                    .function_types = {"method", "singleton_method"},
                                    .call_types = {"call"},
                                    .name_fallback_child_types = {"constant", "scope_resolution", "identifier"},
                                    .body_fallback_child_types = {"body_statement"},
                                    .call_function_field = "method",
                                    .call_accessor_field = "",
                                    .function_boundary_types = {"method", "singleton_method"}};
  // base_list is read by the base rule, and namespaces get a node of their own through
  // csharp_namespaces.
  static const LanguageConfig kCSharp{.grammar = "tree-sitter-c-sharp",
                                      .language = tree_sitter_c_sharp,
                                      .class_types = {"class_declaration", "interface_declaration"},
                                      .function_types = {"method_declaration"},
                                      .import_types = {"using_directive"},
                                      .call_types = {"invocation_expression"},
                                      .body_fallback_child_types = {"declaration_list"},
                                      .call_accessor_field = "",
                                      .function_boundary_types = {"method_declaration"},
                                      .import_handler = ImportHandler::kCSharp,
                                      .callee_rule = CalleeRule::kCSharp,
                                      .base_rule = BaseRule::kCSharp,
                                      .csharp_namespaces = true};
  static const LanguageConfig kKotlin{.grammar = "tree-sitter-kotlin",
                                      .language = tree_sitter_kotlin,
                                      .class_types = {"class_declaration", "object_declaration"},
                                      .function_types = {"function_declaration"},
                                      .import_types = {"import_header"},
                                      .call_types = {"call_expression"},
                                      .name_fallback_child_types = {"simple_identifier", "type_identifier"},
                                      .body_fallback_child_types = {"function_body", "class_body"},
                                      .call_accessor_field = "",
                                      .function_boundary_types = {"function_declaration"},
                                      .import_handler = ImportHandler::kKotlin,
                                      .callee_rule = CalleeRule::kKotlin};
  static const LanguageConfig kScala{.grammar = "tree-sitter-scala",
                                     .language = tree_sitter_scala,
                                     .class_types = {"class_definition", "object_definition"},
                                     .function_types = {"function_definition"},
                                     .import_types = {"import_declaration"},
                                     .call_types = {"call_expression"},
                                     .name_fallback_child_types = {"identifier"},
                                     .body_fallback_child_types = {"template_body"},
                                     .call_accessor_field = "",
                                     .function_boundary_types = {"function_definition"},
                                     .import_handler = ImportHandler::kScala,
                                     .callee_rule = CalleeRule::kScala};
  // The import type is the single clause rather than the whole use declaration, so the walk passes
  // through the declaration and handles each clause by itself. class_constant_access_expression is
  // among the call types and is also tested separately for constant references in VisitForCalls.
  static const LanguageConfig kPhp{.grammar = "tree-sitter-php",
                                   .language = tree_sitter_php,
                                   .class_types = {"class_declaration"},
                                   .function_types = {"function_definition", "method_declaration"},
                                   .import_types = {"namespace_use_clause"},
                                   .call_types = {"member_call_expression", "scoped_call_expression",
                                                  "function_call_expression", "class_constant_access_expression"},
                                   .static_prop_types = {"scoped_property_access_expression"},
                                   .helper_fn_names = {"config"},
                                   .container_bind_methods = {"bind", "scoped", "instance", "singleton"},
                                   .event_listener_properties = {"listen", "subscribe"},
                                   .name_fallback_child_types = {"name"},
                                   .body_fallback_child_types = {"declaration_list", "compound_statement"},
                                   .call_accessor_field = "",
                                   .function_boundary_types = {"function_definition", "method_declaration"},
                                   .import_handler = ImportHandler::kPhp,
                                   .callee_rule = CalleeRule::kPhp};
  // Every variable_declaration goes to the import handler, and nothing below it is walked
  // afterwards.
  static const LanguageConfig kLua{.grammar = "tree-sitter-lua",
                                   .language = tree_sitter_lua,
                                   .function_types = {"function_declaration"},
                                   .import_types = {"variable_declaration"},
                                   .call_types = {"function_call"},
                                   .name_fallback_child_types = {"identifier", "method_index_expression"},
                                   .body_fallback_child_types = {"block"},
                                   .call_function_field = "name",
                                   // The pinned grammar names the member of a method index "method".
                                   .call_accessor_node_types = {"method_index_expression"},
                                   .call_accessor_field = "method",
                                   .function_boundary_types = {"function_declaration"},
                                   .import_handler = ImportHandler::kLua};
  // deinit and subscript declarations are listed as functions although they carry no name;
  // StructureWalk gives them a fixed one.
  static const LanguageConfig kSwift{
      .grammar = "tree-sitter-swift",
      .language = tree_sitter_swift,
      .class_types = {"class_declaration", "protocol_declaration"},
      .function_types = {"init_declaration", "deinit_declaration", "function_declaration", "subscript_declaration"},
      .import_types = {"import_declaration"},
      .call_types = {"call_expression"},
      .name_fallback_child_types = {"simple_identifier", "type_identifier", "user_type"},
      .body_fallback_child_types = {"class_body", "protocol_body", "function_body", "enum_class_body"},
      .call_accessor_field = "",
      .function_boundary_types = {"init_declaration", "deinit_declaration", "function_declaration",
                                  "subscript_declaration"},
      .import_handler = ImportHandler::kSwift,
      .callee_rule = CalleeRule::kSwift,
      .base_rule = BaseRule::kSwift,
      .swift_enum_cases = true};
  switch (language) {
    case CodeLanguage::kPython:
      return kPython;
    case CodeLanguage::kJavaScript:
      return kJavaScript;
    case CodeLanguage::kTypeScript:
      return kTypeScript;
    case CodeLanguage::kJava:
      return kJava;
    case CodeLanguage::kC:
      return kC;
    case CodeLanguage::kCpp:
      return kCpp;
    case CodeLanguage::kRuby:
      return kRuby;
    case CodeLanguage::kCSharp:
      return kCSharp;
    case CodeLanguage::kKotlin:
      return kKotlin;
    case CodeLanguage::kScala:
      return kScala;
    case CodeLanguage::kPhp:
      return kPhp;
    case CodeLanguage::kLua:
      return kLua;
    case CodeLanguage::kSwift:
      return kSwift;
  }
  // Satisfies the compiler for a value outside the enum; the cases above cover the languages that
  // have a row.
  return kPython;
}

// One file's extraction in progress.
class GenericWalk {
 public:
  // Keeps references to the row and the path and a view of the source, so all three must outlive
  // the walk. The file id is built from the whole path, symbol ids from the stem: in "lib/x/b.py"
  // the file is "lib_x_b_py" and a function g is "x_b_g".
  GenericWalk(const LanguageConfig& config, const std::string& path, std::string_view source)
      : config_(config), path_(path), source_(source), stem_(FileStem(path)), file_id_(MakeCodeId({path})) {}

  // The order matters. The structure walk finds every label first, then the index is built, and
  // only then are bodies searched, so a call to a function defined further down still resolves.
  // Finish moves the collected data out, so a walk can run only once.
  base::OrderedJson Run(TSNode root) {
    std::string_view name = GenericFileName(path_);
    // The file's own node comes first, so that the edges from the file to its symbols have a known
    // source.
    AddNode(file_id_, std::string(name), 1, false);
    StructureWalk(root);
    // Later entries overwrite earlier ones: if a class Save and a later function save share a
    // file, both have the key "save" and calls go to the function.
    for (const auto& [key, id] : label_order_) label_index_[key] = id;
    for (const auto& [body, caller] : bodies_) CallWalk(body, caller);
    ResolveListeners();
    return Finish();
  }

 private:
  // A body found by the structure walk, kept with the id of its function until the labels are
  // indexed. The node points into the tree, which must still be alive by then.
  struct PendingBody {
    TSNode body;
    std::string caller;
  };

  // The first node with an id wins; a later one with the same id is dropped along with its label.
  // A placeholder stands for a base class not found in this file, so its source file and location
  // stay empty.
  void AddNode(const std::string& id, std::string label, uint32_t line, bool placeholder) {
    if (!known_ids_.insert(id).second) return;
    base::OrderedJson node = code_detail::ObjectWithRoom(5);
    node["id"] = id;
    // Must come before the label is moved into the node below. Placeholders get an entry as well,
    // so a call to an outside base class resolves to its placeholder.
    label_order_.emplace_back(code_detail::CallLookupKey(label), id);
    node["label"] = std::move(label);
    node["file_type"] = "code";
    node["source_file"] = placeholder ? std::string() : path_;
    node["source_location"] = placeholder ? std::string() : LineText(line);
    nodes_.push_back(std::move(node));
  }

  // Neither endpoint is checked here; Finish filters the edges at the end. A scored edge carries a
  // confidence_score of 1.0 as its last member.
  void AddEdge(const std::string& source, const std::string& target, std::string_view relation, uint32_t line,
               bool scored = false) {
    base::OrderedJson edge = MakeEdge(source, target, relation, path_, line);
    if (scored) edge["confidence_score"] = 1.0;
    edges_.push_back(std::move(edge));
  }

  TSNode NameNode(TSNode node) const {
    TSNode name = FieldOf(node, config_.name_field);
    if (IsNull(name) && !config_.name_fallback_child_types.empty()) {
      name = FirstChildOfType(node, config_.name_fallback_child_types);
    }
    return name;
  }
  TSNode BodyNode(TSNode node) const {
    TSNode body = FieldOf(node, config_.body_field);
    if (IsNull(body) && !config_.body_fallback_child_types.empty()) {
      body = FirstChildOfType(node, config_.body_fallback_child_types);
    }
    return body;
  }

  // Follows the "declarator" fields down to the name. For "int *f(void)" the path is pointer
  // declarator, function declarator, identifier "f". A chain that ends in another kind of node
  // gives an empty name, and StructureWalk then leaves the function out.
  std::string ResolveDeclaratorName(TSNode declarator) const {
    // Iterative descent through nested declarators.
    for (int guard = 0; !IsNull(declarator) && guard <= kMaxSyntaxTreeDepth; ++guard) {
      std::string_view type = NodeType(declarator);
      if (type == "identifier") return NodeText(declarator, source_);
      // For a C++ definition such as "void A::run()" only the part after the qualifier is kept:
      // "run".
      if (config_.resolver == NameResolver::kCpp && type == "qualified_identifier") {
        TSNode name = FieldOf(declarator, "name");
        if (!IsNull(name)) return NodeText(name, source_);
      }
      TSNode inner = FieldOf(declarator, "declarator");
      if (!IsNull(inner)) {
        declarator = inner;
        continue;
      }
      // No deeper declarator: the name may still be a plain child of this node.
      TSNode ident = FirstChildOfType(declarator, "identifier");
      if (!IsNull(ident)) return NodeText(ident, source_);
      return {};
    }
    return {};
  }

  // Visits the tree in source order with its own stack, so nesting depth costs heap rather than
  // call stack. Each branch decides which children to push, and thereby what is still searched for
  // declarations. Source order matters beyond neat output: it decides which duplicate id wins and
  // which base classes are already known.
  void StructureWalk(TSNode root) {
    struct Item {
      TSNode node;
      // The id of the class whose body holds this node directly, or nothing at file level.
      std::optional<std::string> parent_class;
    };
    std::vector<Item> stack;
    stack.push_back({root, std::nullopt});
    auto push_children = [&stack](const std::vector<TSNode>& children, const std::optional<std::string>& parent) {
      // Pushed in reverse, so that the first child is popped first.
      for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back({*it, parent});
    };
    while (!stack.empty()) {
      // Moved out of the stack before anything is pushed. parent_class below refers to this local
      // item, so it stays valid when the stack reallocates.
      Item item = std::move(stack.back());
      stack.pop_back();
      TSNode node = item.node;
      std::string_view type = NodeType(node);
      const std::optional<std::string>& parent_class = item.parent_class;

      if (TypeIn(type, config_.import_types)) {
        if (config_.import_handler != ImportHandler::kNone) {
          // Import edges are written straight into edges_. Finish keeps those with the relation
          // "imports" or "imports_from" even when their target has no node here.
          code_detail::HandleImport(config_.import_handler, node, source_, file_id_, edges_, path_);
        }
        continue;
      }
      if (TypeIn(type, config_.class_types)) {
        TSNode name_node = NameNode(node);
        // A class without a name node is skipped with its whole body, unlike one whose name is
        // there but empty.
        if (IsNull(name_node)) continue;
        std::string name = NodeText(name_node, source_);
        // A name the parser only assumed (a missing token in a header full
        // of macros) is no node: its members still belong to the file.
        if (name.empty()) {
          TSNode body = BodyNode(node);
          if (!IsNull(body)) push_children(ChildrenOf(body), parent_class);
          continue;
        }
        // Built from the file's stem, not from an enclosing class. A nested class therefore gets
        // an id and a "contains" edge just like a top-level one.
        std::string class_id = MakeCodeId({stem_, name});
        uint32_t line = NodeLine(node);
        AddNode(class_id, name, line, false);
        AddEdge(file_id_, class_id, "contains", line);
        AddBases(node, class_id, line);
        TSNode body = BodyNode(node);
        // Only direct children of the body carry the class id; this is what makes functions there
        // methods.
        if (!IsNull(body)) push_children(ChildrenOf(body), class_id);
        continue;
      }
      if (type == "property_declaration" && parent_class && !config_.event_listener_properties.empty()) {
        // Only noted here. The classes named may be declared further down, so the edges wait until
        // ResolveListeners.
        CollectListeners(node);
        continue;
      }
      if (TypeIn(type, config_.function_types)) {
        // Stays empty when no name is found, and such a function gets neither a node nor a call
        // walk.
        std::string name;
        if (type == "deinit_declaration") {
          name = "deinit";
        } else if (type == "subscript_declaration") {
          name = "subscript";
        } else if (config_.resolver != NameResolver::kNone) {
          name = ResolveDeclaratorName(FieldOf(node, "declarator"));
        } else {
          TSNode name_node = NameNode(node);
          if (!IsNull(name_node)) name = NodeText(name_node, source_);
        }
        if (name.empty()) continue;
        uint32_t line = NodeLine(node);
        std::string function_id;
        if (parent_class) {
          // The class id is itself the prefix: a method run of class Y in y.py becomes "y_y_run",
          // labelled ".run()". The dot marks a method for readers, and CallLookupKey strips it for
          // lookups.
          function_id = MakeCodeId({*parent_class, name});
          AddNode(function_id, "." + name + "()", line, false);
          AddEdge(*parent_class, function_id, "method", line);
        } else {
          function_id = MakeCodeId({stem_, name});
          AddNode(function_id, name + "()", line, false);
          AddEdge(file_id_, function_id, "contains", line);
        }
        TSNode body = BodyNode(node);
        // The body is queued for the call walk and not pushed on the stack, so functions declared
        // inside it get no node of their own.
        if (!IsNull(body)) bodies_.push_back({body, function_id});
        continue;
      }
      // Gives nodes to arrow functions bound by let or const. One declaration may hold several;
      // other declarators are passed over, and nothing else below the declaration is walked.
      if (config_.js_arrow_constants && type == "lexical_declaration") {
        for (TSNode child : ChildrenOf(node)) {
          if (NodeType(child) != "variable_declarator") continue;
          TSNode value = FieldOf(child, "value");
          TSNode name_node = FieldOf(child, "name");
          if (IsNull(value) || NodeType(value) != "arrow_function" || IsNull(name_node)) continue;
          std::string name = NodeText(name_node, source_);
          std::string function_id = MakeCodeId({stem_, name});
          uint32_t line = NodeLine(child);
          AddNode(function_id, name + "()", line, false);
          AddEdge(file_id_, function_id, "contains", line);
          // May be a block or a single expression. The call walk begins at the body itself, so for
          // "const f = () => g()" the call to g is found.
          TSNode body = FieldOf(value, "body");
          if (!IsNull(body)) bodies_.push_back({body, function_id});
        }
        continue;
      }
      if (config_.csharp_namespaces && type == "namespace_declaration") {
        TSNode name_node = FieldOf(node, "name");
        if (!IsNull(name_node)) {
          std::string name = NodeText(name_node, source_);
          std::string ns_id = MakeCodeId({stem_, name});
          uint32_t line = NodeLine(node);
          AddNode(ns_id, name, line, false);
          AddEdge(file_id_, ns_id, "contains", line);
          TSNode body = FieldOf(node, "body");
          // Members of the namespace keep the outer context: their "contains" edges start at the
          // file, not at the namespace node.
          if (!IsNull(body)) push_children(ChildrenOf(body), parent_class);
        }
        continue;
      }
      if (config_.swift_enum_cases && type == "enum_entry" && parent_class) {
        uint32_t line = NodeLine(node);
        // One entry can name several cases, as in "case north, south"; each gets a node and an
        // edge on the line of the entry.
        for (TSNode child : ChildrenOf(node)) {
          if (NodeType(child) != "simple_identifier") continue;
          std::string name = NodeText(child, source_);
          std::string case_id = MakeCodeId({*parent_class, name});
          AddNode(case_id, name, line, false);
          AddEdge(*parent_class, case_id, "case_of", line);
        }
        continue;
      }
      // Any other node is merely passed through, and the class context ends with it: a function
      // wrapped in another node inside a class body is recorded as a file-level function.
      push_children(ChildrenOf(node), std::nullopt);
    }
  }

  // Links a class to a base by name. A base with the id it would have in this file is linked
  // directly; otherwise the link goes to a node named by the base alone. In src/a.py, "class B(A)"
  // after class A links "src_a_b" to "src_a_a", while an unknown Model becomes the placeholder
  // "model".
  void AddBase(const std::string& class_id, const std::string& base_name, std::string_view relation, uint32_t line) {
    if (base_name.empty()) return;
    std::string local = MakeCodeId({stem_, base_name});
    std::string target;
    // Only declarations visited so far are known here, since bases are resolved during the
    // structure walk.
    if (known_ids_.count(local) != 0) {
      target = local;
    } else {
      target = MakeCodeId({base_name});
      // Several classes with the same outside base share one placeholder.
      if (known_ids_.count(target) == 0) AddNode(target, base_name, 0, true);
    }
    AddEdge(class_id, target, relation, line);
  }

  // Called after the class node is added and before its members are walked. The edges take the
  // line of the class declaration, even if the base is written on a later line.
  void AddBases(TSNode node, const std::string& class_id, uint32_t line) {
    switch (config_.base_rule) {
      case BaseRule::kNone:
        return;
      case BaseRule::kPython: {
        TSNode supers = FieldOf(node, "superclasses");
        if (IsNull(supers)) return;
        for (TSNode arg : ChildrenOf(supers)) {
          // Plain names only: "class A(B, mod.C, metaclass=M)" yields an edge to B alone.
          if (NodeType(arg) == "identifier") AddBase(class_id, NodeText(arg, source_), "inherits", line);
        }
        return;
      }
      case BaseRule::kSwift:
        for (TSNode spec : ChildrenOf(node)) {
          if (NodeType(spec) != "inheritance_specifier") continue;
          for (TSNode t : ChildrenOf(spec)) {
            std::string_view tt = NodeType(t);
            if (tt == "user_type" || tt == "type_identifier") AddBase(class_id, NodeText(t, source_), "inherits", line);
          }
        }
        return;
      // The syntax does not tell a base class from an interface, so both become "inherits".
      case BaseRule::kCSharp:
        for (TSNode list : ChildrenOf(node)) {
          if (NodeType(list) != "base_list") continue;
          for (TSNode t : ChildrenOf(list)) {
            std::string_view tt = NodeType(t);
            if (tt == "identifier") {
              AddBase(class_id, NodeText(t, source_), "inherits", line);
            } else if (tt == "generic_name") {
              // For a generic base such as "Repo<User>" only the name is used, without its type
              // arguments. A grammar without a name field here has the name as its first child.
              TSNode name = FieldOf(t, "name");
              if (IsNull(name) && ts_node_child_count(t) > 0) name = ts_node_child(t, 0);
              if (!IsNull(name)) AddBase(class_id, NodeText(name, source_), "inherits", line);
            }
          }
        }
        return;
      // Java keeps the two relations apart: "extends" for a superclass and "implements" for
      // interfaces. An interface lists its parents in an extends_interfaces node, which has to be
      // searched for among the children.
      case BaseRule::kJava: {
        TSNode superclass = FieldOf(node, "superclass");
        if (!IsNull(superclass)) {
          TSNode t = FirstChildOfType(superclass, "type_identifier");
          if (!IsNull(t)) AddBase(class_id, NodeText(t, source_), "extends", line);
        }
        TSNode interfaces = FieldOf(node, "interfaces");
        if (!IsNull(interfaces)) {
          for (TSNode list : ChildrenOf(interfaces)) {
            if (NodeType(list) != "type_list") continue;
            for (TSNode t : ChildrenOf(list)) {
              if (NodeType(t) == "type_identifier") AddBase(class_id, NodeText(t, source_), "implements", line);
            }
          }
        }
        if (NodeType(node) == "interface_declaration") {
          for (TSNode ext : ChildrenOf(node)) {
            if (NodeType(ext) != "extends_interfaces") continue;
            for (TSNode list : ChildrenOf(ext)) {
              if (NodeType(list) != "type_list") continue;
              for (TSNode t : ChildrenOf(list)) {
                if (NodeType(t) == "type_identifier") AddBase(class_id, NodeText(t, source_), "extends", line);
              }
            }
          }
        }
        return;
      }
    }
  }

  // The callee's name and whether it went through a receiver.
  std::pair<std::string, bool> Callee(TSNode call) const {
    // An empty name in the returned pair means that there is no call to record.
    std::string_view call_type = NodeType(call);
    switch (config_.callee_rule) {
      case CalleeRule::kSwift: {
        if (ts_node_child_count(call) == 0) return {};
        TSNode first = ts_node_child(call, 0);
        std::string_view t = NodeType(first);
        if (t == "simple_identifier") return {NodeText(first, source_), false};
        if (t == "navigation_expression") {
          std::string name;
          for (TSNode suffix : ChildrenOf(first)) {
            // The member name is inside the suffix. The last identifier found is kept.
            if (NodeType(suffix) != "navigation_suffix") continue;
            for (TSNode s : ChildrenOf(suffix)) {
              if (NodeType(s) == "simple_identifier") name = NodeText(s, source_);
            }
          }
          return {name, true};
        }
        return {};
      }
      case CalleeRule::kKotlin: {
        if (ts_node_child_count(call) == 0) return {};
        TSNode first = ts_node_child(call, 0);
        std::string_view t = NodeType(first);
        if (t == "simple_identifier") return {NodeText(first, source_), false};
        if (t == "navigation_expression") {
          std::string name;
          for (TSNode s : ChildrenOf(first)) {
            if (NodeType(s) == "simple_identifier") name = NodeText(s, source_);
          }
          // The pinned grammar puts the member name inside a navigation_suffix.
          if (name.empty()) {
            for (TSNode suffix : ChildrenOf(first)) {
              if (NodeType(suffix) != "navigation_suffix") continue;
              for (TSNode s : ChildrenOf(suffix)) {
                if (NodeType(s) == "simple_identifier") name = NodeText(s, source_);
              }
            }
          }
          return {name, true};
        }
        return {};
      }
      case CalleeRule::kScala: {
        if (ts_node_child_count(call) == 0) return {};
        TSNode first = ts_node_child(call, 0);
        std::string_view t = NodeType(first);
        if (t == "identifier") return {NodeText(first, source_), false};
        if (t == "field_expression") {
          TSNode field = FieldOf(first, "field");
          if (!IsNull(field)) return {NodeText(field, source_), true};
          // Without a "field" field the last identifier child is taken, which is the member rather
          // than the receiver.
          std::string name;
          for (TSNode s : ChildrenOf(first)) {
            if (NodeType(s) == "identifier") name = NodeText(s, source_);
          }
          return {name, true};
        }
        return {};
      }
      case CalleeRule::kCSharp: {
        TSNode name = FieldOf(call, "name");
        if (!IsNull(name)) return {NodeText(name, source_), false};
        if (ts_node_named_child_count(call) == 0) return {};
        // Works on the text of the called expression: "svc.Repo.Save" gives "Save" through a
        // receiver, and "Save" alone gives the same name without one.
        std::string text = NodeText(ts_node_named_child(call, 0), source_);
        size_t dot = text.rfind('.');
        if (dot != std::string::npos) return {text.substr(dot + 1), true};
        return {text, false};
      }
      case CalleeRule::kPhp: {
        if (call_type == "function_call_expression") {
          TSNode fn = FieldOf(call, "function");
          return {IsNull(fn) ? std::string() : NodeText(fn, source_), false};
        }
        // A static call is recorded under its class rather than its method: "Cache::get()" gives
        // "Cache", so the edge goes to the class node.
        if (call_type == "scoped_call_expression") {
          TSNode scope = FieldOf(call, "scope");
          return {IsNull(scope) ? std::string() : NodeText(scope, source_), false};
        }
        TSNode name = FieldOf(call, "name");
        return {IsNull(name) ? std::string() : NodeText(name, source_), true};
      }
      case CalleeRule::kCpp: {
        TSNode fn = FieldOf(call, "function");
        if (IsNull(fn)) return {};
        std::string_view t = NodeType(fn);
        if (t == "identifier") return {NodeText(fn, source_), false};
        if (t == "field_expression" || t == "qualified_identifier") {
          // "obj.run()" holds the member in "field" and "A::run()" holds it in "name"; both count
          // as calls through a receiver.
          TSNode name = FieldOf(fn, "field");
          if (IsNull(name)) name = FieldOf(fn, "name");
          return {IsNull(name) ? std::string() : NodeText(name, source_), true};
        }
        return {};
      }
      case CalleeRule::kGeneric: {
        if (config_.call_function_field.empty()) return {};
        TSNode fn = FieldOf(call, config_.call_function_field);
        if (IsNull(fn)) return {};
        std::string_view t = NodeType(fn);
        if (t == "identifier") return {NodeText(fn, source_), false};
        if (TypeIn(t, config_.call_accessor_node_types)) {
          if (config_.call_accessor_field.empty()) return {};
          TSNode member = FieldOf(fn, config_.call_accessor_field);
          return {IsNull(member) ? std::string() : NodeText(member, source_), true};
        }
        // Any other callee expression is named by its whole source text.
        return {NodeText(fn, source_), false};
      }
    }
    return {};
  }

  // Finds the id of a node in this file by name, ignoring case, or returns null. It works only
  // after Run has filled the index. The pointer stays valid because nothing is added to the index
  // from then on.
  const std::string* Lookup(std::string_view name) const {
    auto it = label_index_.find(code_detail::LowerText(name));
    return it == label_index_.end() ? nullptr : &it->second;
  }

  // The class named by a scoped PHP access: its scope field, else its first
  // name-like named child.
  std::string ScopeClass(TSNode node) const {
    TSNode scope = FieldOf(node, "scope");
    if (!IsNull(scope)) return NodeText(scope, source_);
    for (TSNode child : ChildrenOf(node, true)) {
      std::string_view t = NodeType(child);
      if (t == "name" || t == "qualified_name" || t == "identifier") return NodeText(child, source_);
    }
    return {};
  }

  // Pre-order over the body with one cursor (no allocation per node); a
  // boundary node's subtree is skipped.
  void CallWalk(TSNode body, const std::string& caller) {
    // The cursor cannot climb above the node it was created with, so the walk stays inside the
    // body.
    TSTreeCursor cursor = ts_tree_cursor_new(body);
    for (;;) {
      TSNode node = ts_tree_cursor_current_node(&cursor);
      bool descend = VisitForCalls(node, caller);
      // A boundary node or a leaf falls through to the search for the next sibling, here or at an
      // ancestor.
      if (descend && ts_tree_cursor_goto_first_child(&cursor)) continue;
      bool moved = false;
      while (!(moved = ts_tree_cursor_goto_next_sibling(&cursor))) {
        // Back at the body with no sibling left: moved is false and the walk is over.
        if (!ts_tree_cursor_goto_parent(&cursor)) break;
      }
      if (!moved) break;
    }
    ts_tree_cursor_delete(&cursor);
  }

  // One node of the call walk; false at a boundary (its subtree is skipped).
  bool VisitForCalls(TSNode node, const std::string& caller) {
    {
      std::string_view type = NodeType(node);
      // Tested first, so a boundary node itself is not examined as a call or a reference either.
      if (TypeIn(type, config_.function_boundary_types)) return false;
      if (TypeIn(type, config_.call_types)) {
        auto [name, member] = Callee(node);
        if (!name.empty()) {
          const std::string* target = Lookup(name);
          uint32_t line = NodeLine(node);
          if (target != nullptr) {
            // A function calling itself gets no edge, and repeated calls to the same target give
            // one edge with the line of the first. The self test comes first, so such pairs do not
            // enter the set.
            if (*target != caller && seen_calls_.emplace(caller, *target).second) {
              AddEdge(caller, *target, "calls", line);
            }
          } else {
            // The callee may live in another file, so the call is kept for a later pass over all
            // files. Repeats are kept here; the driver's tests expect two such calls to end as one
            // edge.
            if (code_detail::RawCallList* capture = code_detail::RawCallCapture::Active()) {
              capture->Add(caller, name, member, line);
            } else {
              raw_calls_.push_back(code_detail::MakeRawCall(caller, name, member, path_, line));
            }
          }
          // Runs whether or not the helper itself was resolved, since the reference concerns its
          // argument.
          if (TypeIn(name, config_.helper_fn_names)) HelperReference(node, name, caller);
          if (type == "member_call_expression" && TypeIn(name, config_.container_bind_methods)) {
            ContainerBinding(node);
          }
        }
      }
      if (TypeIn(type, config_.static_prop_types)) {
        std::string cls = ScopeClass(node);
        const std::string* target = cls.empty() ? nullptr : Lookup(cls);
        // The relation is part of the key, so one caller can have both a static property and a
        // constant edge to the same class, but each only once.
        if (target != nullptr && *target != caller && seen_refs_.emplace(caller, *target, "uses_static_prop").second) {
          AddEdge(caller, *target, "uses_static_prop", NodeLine(node), true);
        }
      }
      if (config_.callee_rule == CalleeRule::kPhp && type == "class_constant_access_expression") {
        std::string cls = ScopeClass(node);
        const std::string* target = cls.empty() ? nullptr : Lookup(cls);
        if (target != nullptr && *target != caller &&
            seen_refs_.emplace(caller, *target, "references_constant").second) {
          AddEdge(caller, *target, "references_constant", NodeLine(node), true);
        }
      }
    }
    // A call's own children are visited too, so "f(g())" records both calls.
    return true;
  }

  // Links the caller to what the helper's string argument names. For "config('app.name')" the part
  // before the first dot is looked up: "app", then "app.php", which matches a file node's label.
  // The edge is called "uses_config".
  void HelperReference(TSNode call, const std::string& helper, const std::string& caller) {
    TSNode args = FieldOf(call, "arguments");
    if (IsNull(args)) return;
    std::string key;
    bool found = false;
    for (TSNode arg : ChildrenOf(args)) {
      if (NodeType(arg) != "argument") continue;
      TSNode str = FirstChildOfType(arg, "string");
      if (IsNull(str)) continue;
      TSNode content = FirstChildOfType(str, "string_content");
      key = IsNull(content) ? std::string() : NodeText(content, source_);
      // Separates a literal without content from a call that has no string literal at all, which
      // ends just below.
      found = true;
      break;
    }
    if (!found) return;
    // Without a dot, find returns npos and substr keeps the whole key.
    std::string head = key.substr(0, key.find('.'));
    const std::string* target = Lookup(head);
    if (target == nullptr) target = Lookup(head + ".php");
    std::string relation = "uses_" + helper;
    if (target != nullptr && *target != caller && seen_refs_.emplace(caller, *target, relation).second) {
      AddEdge(caller, *target, relation, NodeLine(call), true);
    }
  }

  // Reads "bind(Contract::class, Mailer::class)" as an edge from the first class to the second.
  // Arguments without a class constant are passed over, and anything after the second class is
  // ignored. The calling function plays no part in the edge.
  void ContainerBinding(TSNode call) {
    TSNode args = FieldOf(call, "arguments");
    if (IsNull(args)) return;
    std::vector<std::string> classes;
    for (TSNode arg : ChildrenOf(args)) {
      if (classes.size() == 2) break;
      if (NodeType(arg) != "argument") continue;
      TSNode access = FirstChildOfType(arg, "class_constant_access_expression");
      if (IsNull(access)) continue;
      classes.push_back(ScopeClass(access));
    }
    if (classes.size() != 2) return;
    const std::string* contract = Lookup(classes[0]);
    const std::string* implementation = Lookup(classes[1]);
    // Both classes must have nodes in this file; otherwise nothing is recorded, not even as an
    // unresolved call.
    if (contract == nullptr || implementation == nullptr || *contract == *implementation) return;
    if (seen_refs_.emplace(*contract, *implementation, "bound_to").second) {
      AddEdge(*contract, *implementation, "bound_to", NodeLine(call), true);
    }
  }

  // The first named name or qualified_name child of the first class constant
  // access below an array element.
  std::string ElementClass(TSNode element) const {
    TSNode access = FirstChildOfType(element, "class_constant_access_expression");
    if (IsNull(access)) return {};
    for (TSNode child : ChildrenOf(access, true)) {
      std::string_view t = NodeType(child);
      if (t == "name" || t == "qualified_name") return NodeText(child, source_);
    }
    return {};
  }

  // Reads a PHP property such as "$listen = [OrderShipped::class => [SendMail::class]]". Each
  // outer element gives the event and its inner array the listeners, so this example stores one
  // pair. Elements without a class or an inner array are skipped.
  void CollectListeners(TSNode declaration) {
    for (TSNode element : ChildrenOf(declaration)) {
      if (NodeType(element) != "property_element") continue;
      TSNode variable = FirstChildOfType(element, "variable_name");
      TSNode map = FirstChildOfType(element, "array_creation_expression");
      if (IsNull(variable) || IsNull(map)) continue;
      TSNode name = FirstChildOfType(variable, "name");
      if (IsNull(name) || !TypeIn(NodeText(name, source_), config_.event_listener_properties)) continue;
      for (TSNode entry : ChildrenOf(map)) {
        if (NodeType(entry) != "array_element_initializer") continue;
        std::string event = ElementClass(entry);
        TSNode list = FirstChildOfType(entry, "array_creation_expression");
        if (event.empty() || IsNull(list)) continue;
        for (TSNode item : ChildrenOf(list)) {
          if (NodeType(item) != "array_element_initializer") continue;
          std::string listener = ElementClass(item);
          if (!listener.empty()) listeners_.push_back({event, listener, NodeLine(item)});
        }
      }
    }
  }

  // Needs the finished label index, so it runs after the structure walk. Edges go from the event
  // to the listener, and a pair listed twice gives one edge with the line of its first entry.
  void ResolveListeners() {
    std::set<std::pair<std::string, std::string>> seen;
    for (const auto& [event, listener, line] : listeners_) {
      const std::string* from = Lookup(event);
      const std::string* to = Lookup(listener);
      if (from == nullptr || to == nullptr || *from == *to) continue;
      if (seen.emplace(*from, *to).second) AddEdge(*from, *to, "listened_by", line, true);
    }
  }

  // Import edges are exempt from the check for a known target. The members are moved out, leaving
  // the walk empty.
  base::OrderedJson Finish() {
    return code_detail::FinishedFileResult(std::move(nodes_), std::move(edges_), std::move(raw_calls_), known_ids_,
                                           {"imports", "imports_from"});
  }

  // One event and listener pair by class name, with the line of the listener's entry.
  struct Listener {
    std::string event;
    std::string listener;
    uint32_t line;
  };

  const LanguageConfig& config_;
  const std::string& path_;
  std::string_view source_;
  std::string stem_;
  std::string file_id_;
  // Ids of the nodes made so far, placeholders included. AddNode uses it against duplicates,
  // AddBase to find local classes and Finish to filter edges.
  std::set<std::string> known_ids_;
  // Lookup keys in the order the nodes were added, which decides what label_index_ holds for a key
  // used twice.
  std::vector<std::pair<std::string, std::string>> label_order_;
  std::unordered_map<std::string, std::string> label_index_;
  std::vector<PendingBody> bodies_;
  // Caller and target pairs that already have a "calls" edge, for the whole file.
  std::set<std::pair<std::string, std::string>> seen_calls_;
  std::set<std::tuple<std::string, std::string, std::string>> seen_refs_;
  std::vector<Listener> listeners_;
  base::OrderedJson nodes_ = base::OrderedJson::array();
  base::OrderedJson edges_ = base::OrderedJson::array();
  base::OrderedJson raw_calls_ = base::OrderedJson::array();
};

// Runs a file through parsing, the walk and the optional extras. Failures come in two forms: some
// return as an Error, while others, such as a file that is too large, return as an ordinary result
// that describes the error.
base::Result<base::OrderedJson> RunGeneric(const std::string& path, CodeLanguage language, bool with_rationale,
                                           ImportFacts* facts = nullptr) {
  const LanguageConfig& config = ConfigFor(language);
  base::OrderedJson error_result;
  auto parsed = VELMAR_TRY(code_detail::ParseCodeFile(path, config.language(), config.grammar, error_result));
  if (!parsed) return error_result;
  // parsed owns the tree and the text that the walk points into, so it has to stay alive until the
  // last step below.
  TSNode root = parsed->Root();
  const std::string& source = parsed->source;
  GenericWalk walk(config, path, source);
  base::OrderedJson result = walk.Run(root);
  // Works on the finished result, so what it adds does not pass through the edge filter in Finish.
  if (with_rationale) code_detail::AppendPythonRationale(root, source, path, result);
  // Uses the tree already at hand and so saves a second parse of the same file.
  if (facts != nullptr) code_detail::CollectImportFacts(root, source, language, *facts);
  return result;
}

// Keeps the dot and the case: "v.blade.php" gives ".php" and "z.PY" gives ".PY". Names without a
// dot, or with only a leading one, have no suffix.
std::string_view PathSuffix(std::string_view path) {
  std::string_view name = GenericFileName(path);
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos || dot == 0 ? std::string_view() : name.substr(dot);
}

}  // namespace

// Adds no rationale, even for Python; ExtractPython is the entry point that does.
base::Result<base::OrderedJson> ExtractGeneric(const std::string& path, CodeLanguage language) {
  return RunGeneric(path, language, false);
}
// Gives the same result as the plain extractor of the language and fills facts from the same
// parse.
base::Result<base::OrderedJson> ExtractWithImportFacts(const std::string& path, CodeLanguage language,
                                                       ImportFacts& facts) {
  return RunGeneric(path, language, language == CodeLanguage::kPython, &facts);
}

// Collects the import facts alone, without running the walk. Unlike in RunGeneric, a file that
// cannot be read is returned as an Error.
base::Result<ImportFacts> GatherImportFacts(const std::string& path, CodeLanguage language) {
  ImportFacts facts;
  // For other languages the facts stay empty and the file is not opened.
  if (language != CodeLanguage::kPython && language != CodeLanguage::kJava) return facts;
  const LanguageConfig& config = ConfigFor(language);
  std::string source;
  std::string read_error;
  if (!code_detail::ReadWholeCodeFile(path, source, read_error)) return base::Error::New(read_error);
  auto tree = VELMAR_TRY(code_detail::ParseSource(config.language(), config.grammar, source));
  TSNode root = ts_tree_root_node(tree.get());
  // Comes before CollectImportFacts, so that a tree over the depth limit never reaches it.
  VELMAR_RETURN_IF_ERROR(code_detail::CheckTreeDepth(root, path));
  code_detail::CollectImportFacts(root, source, language, facts);
  return facts;
}

base::Result<base::OrderedJson> ExtractPython(const std::string& path) {
  return RunGeneric(path, CodeLanguage::kPython, true);
}
// Picks the grammar by suffix, comparing case exactly: .ts and .tsx are parsed as TypeScript,
// anything else as JavaScript.
base::Result<base::OrderedJson> ExtractJs(const std::string& path) {
  std::string_view suffix = PathSuffix(path);
  bool typescript = suffix == ".ts" || suffix == ".tsx";
  return RunGeneric(path, typescript ? CodeLanguage::kTypeScript : CodeLanguage::kJavaScript, false);
}
base::Result<base::OrderedJson> ExtractJava(const std::string& path) {
  return ExtractGeneric(path, CodeLanguage::kJava);
}
base::Result<base::OrderedJson> ExtractC(const std::string& path) { return ExtractGeneric(path, CodeLanguage::kC); }
base::Result<base::OrderedJson> ExtractCpp(const std::string& path) { return ExtractGeneric(path, CodeLanguage::kCpp); }
base::Result<base::OrderedJson> ExtractRuby(const std::string& path) {
  return ExtractGeneric(path, CodeLanguage::kRuby);
}
base::Result<base::OrderedJson> ExtractCSharp(const std::string& path) {
  return ExtractGeneric(path, CodeLanguage::kCSharp);
}
base::Result<base::OrderedJson> ExtractKotlin(const std::string& path) {
  return ExtractGeneric(path, CodeLanguage::kKotlin);
}
base::Result<base::OrderedJson> ExtractScala(const std::string& path) {
  return ExtractGeneric(path, CodeLanguage::kScala);
}
base::Result<base::OrderedJson> ExtractPhp(const std::string& path) { return ExtractGeneric(path, CodeLanguage::kPhp); }
base::Result<base::OrderedJson> ExtractLua(const std::string& path) { return ExtractGeneric(path, CodeLanguage::kLua); }
base::Result<base::OrderedJson> ExtractSwift(const std::string& path) {
  return ExtractGeneric(path, CodeLanguage::kSwift);
}

}  // namespace velmar::weftmap
