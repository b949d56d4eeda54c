// What the extractors with a walk of their own share (dedicated_extractor.h).
#include "weftmap/code/dedicated_extractor.h"

#include <re2/re2.h>
#include <sys/stat.h>


#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/utf8.h"
#include "weftmap/code/code_extract.h"

namespace velmar::weftmap::code_detail {

// Keeps empty node and edge lists beside the error, so code that walks the lists needs no special
// case for a failed file.
base::OrderedJson DedicatedErrorResult(std::string text) {
  base::OrderedJson result = base::OrderedJson::object();
  result["nodes"] = base::OrderedJson::array();
  result["edges"] = base::OrderedJson::array();
  result["error"] = std::move(text);
  return result;
}

namespace {
// The innermost live PreloadedSource of this thread, or null. Being per thread, a source announced
// on one thread is not seen by a reader on another.
thread_local PreloadedSource* g_preloaded = nullptr;
}  // namespace

// Announces contents already in memory for the lifetime of the object. Objects nest by remembering
// the previous one, so they must be destroyed in reverse order of creation, on the thread that
// made them.
PreloadedSource::PreloadedSource(const std::string& path, std::string& data)
    : previous_(g_preloaded), path_(path), data_(data) {
  g_preloaded = this;
}
PreloadedSource::~PreloadedSource() { g_preloaded = previous_; }
// Hands out the contents once, as the reader moves them away; a second request for the same path
// gets null and reads from disk. Only the innermost object is asked, so an outer one is hidden
// even if its path would match.
std::string* PreloadedSource::Take(const std::string& path) {
  PreloadedSource* held = g_preloaded;
  if (held == nullptr || held->taken_ || held->path_ != path) return nullptr;
  held->taken_ = true;
  return &held->data_;
}

bool ReadWholeCodeFile(const std::string& path, std::string& data, std::string& error) {
  struct stat st {};
  // Only regular files: a FIFO or device would block or never end.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    error = "cannot read " + path;
    return false;
  }
  // Checked before anything is loaded, so an oversized file never reaches memory here.
  if (st.st_size > kMaxCodeFileBytes) {
    error = "file too large: " + path;
    return false;
  }
  // Comes after the checks above, so even preloaded contents need a regular file of allowed size
  // at that path.
  if (std::string* preloaded = PreloadedSource::Take(path)) {
    data = std::move(*preloaded);
    return true;
  }
  auto read = base::ReadFile(path);
  if (!read.ok()) {
    error = "cannot read " + path;
    return false;
  }
  data = std::move(*read);
  return true;
}

// Has three outcomes. A parsed file is returned as a value. A missing grammar, an unreadable file
// or a failed parse gives an empty optional and fills error_result, which the caller can return as
// the file's result. A tree that fails the depth check gives a real error.
base::Result<std::optional<ParsedCodeFile>> ParseCodeFile(const std::string& path, const TSLanguage* language,
                                                          std::string_view grammar, base::OrderedJson& error_result) {
  // The library must not be asked for the version of a null language, so that case is given
  // version 0 and left to the check below.
  uint32_t abi = language == nullptr ? 0 : ts_language_abi_version(language);
  if (!GrammarAbiSupported(abi, LinkedParsingLibrary())) {
    error_result = DedicatedErrorResult(std::string(grammar) + " not installed");
    return std::optional<ParsedCodeFile>();
  }
  ParsedCodeFile file;
  std::string error;
  if (!ReadWholeCodeFile(path, file.source, error)) {
    error_result = DedicatedErrorResult(error);
    return std::optional<ParsedCodeFile>();
  }
  auto tree = ParseSource(language, grammar, file.source);
  if (!tree.ok()) {
    error_result = DedicatedErrorResult(tree.error().Message());
    return std::optional<ParsedCodeFile>();
  }
  file.tree = std::move(*tree);
  VELMAR_RETURN_IF_ERROR(CheckTreeDepth(file.Root(), path));
  // Source and tree move out together, since nodes hold only byte offsets and their text is cut
  // from the source.
  return std::optional<ParsedCodeFile>(std::move(file));
}

FileRecorder::FileRecorder(const std::string& path, bool scored)
    : path_(path),
      stem_(FileStem(path)),
      file_id_(MakeCodeId({path})),
      scored_(scored),
      nodes_(base::OrderedJson::array()),
      edges_(base::OrderedJson::array()),
      raw_calls_(base::OrderedJson::array()) {
  size_t slash = path.rfind('/');
  AddNode(file_id_, slash == std::string::npos ? path : path.substr(slash + 1), 1);
}

// The first node with an id wins: a repeat returns false and leaves label and line as they were.
bool FileRecorder::AddNode(const std::string& id, const std::string& label, uint32_t line) {
  if (!known_ids_.insert(id).second) return false;
  base::OrderedJson node = ObjectWithRoom(scored_ ? 6 : 5);
  node["id"] = id;
  node["label"] = label;
  node["file_type"] = "code";
  node["source_file"] = path_;
  node["source_location"] = LineText(line);
  if (scored_) node["confidence_score"] = 1.0;
  nodes_.push_back(std::move(node));
  return true;
}

void FileRecorder::AddEdge(const std::string& source, const std::string& target, std::string_view relation,
                           uint32_t line) {
  base::OrderedJson edge = MakeEdge(source, target, relation, path_, line);
  if (scored_) edge["confidence_score"] = 1.0;
  edges_.push_back(std::move(edge));
}

void FileRecorder::AddRawCall(const std::string& caller, const std::string& callee, bool member, uint32_t line) {
  // While a capture is active on the calls, they go there instead, and raw_calls_ gets none of
  // them.
  if (RawCallList* capture = RawCallCapture::Active()) {
    capture->Add(caller, callee, member, line);
    return;
  }
  raw_calls_.push_back(MakeRawCall(caller, callee, member, path_, line));
}

// The edge is added even when the node was already known, so a name defined twice has one node but
// two edges, each with its own line.
void FileRecorder::AddChild(const std::string& parent, const std::string& id, const std::string& label,
                            std::string_view relation, uint32_t line) {
  AddNode(id, label, line);
  AddEdge(parent, id, relation, line);
}

std::string FileRecorder::AddFileMember(const std::string& name, const std::string& label, uint32_t line) {
  std::string id = MakeCodeId({stem_, name});
  AddChild(file_id_, id, label, "contains", line);
  return id;
}

// Without a container, run becomes the file member "run()" with a contains edge. With the
// container id main_task it becomes ".run()" with the id main_task_run and a method edge from the
// container. The container must be an id, not a label.
std::string FileRecorder::AddFunctionOrMethod(const std::optional<std::string>& container, const std::string& name,
                                              uint32_t line) {
  if (!container) return AddFileMember(name, name + "()", line);
  std::string id = MakeCodeId({*container, name});
  AddChild(*container, id, "." + name + "()", "method", line);
  return id;
}

// Maps the lookup key of each label to a node id. When two labels share a key, the later node
// replaces the earlier one; labels without a key are left out.
std::unordered_map<std::string, std::string> FileRecorder::LabelIndex() const {
  std::unordered_map<std::string, std::string> index;
  for (const auto& node : nodes_) {
    std::string key = CallLookupKey(node["label"].get_ref<const std::string&>());
    if (!key.empty()) index[key] = node["id"].get<std::string>();
  }
  return index;
}

// One edge per caller and target, carrying the line of the first call recorded.
void FileRecorder::AddCallEdge(const std::string& caller, const std::string& target, uint32_t line) {
  if (seen_calls_.emplace(caller, target).second) AddEdge(caller, target, "calls", line);
}

void FileRecorder::RecordCall(const std::string& caller, const std::string* target, const std::string& callee,
                              bool member, uint32_t line) {
  // A call that resolves to the caller itself gets no edge; like one without a target it is passed
  // on as a raw call.
  if (target != nullptr && *target != caller) {
    AddCallEdge(caller, *target, line);
    return;
  }
  AddRawCall(caller, callee, member, line);
}

void FileRecorder::RecordCallByName(const std::string& caller, const std::string& callee, bool member, uint32_t line) {
  // Looks for the lower-cased name, so only lower-case keys in the index can be found.
  auto found = label_index_.find(LowerText(callee));
  RecordCall(caller, found == label_index_.end() ? nullptr : &found->second, callee, member, line);
}

// Declarations without a body are not queued, as they hold no calls.
void CallerBodies::AddBodyField(TSNode node, const std::string& caller) {
  TSNode body = FieldOf(node, "body");
  if (!IsNull(body)) Add(body, caller);
}

// Each body is walked with the id of the function it belongs to. The visitor's return value
// decides whether the children of a node are entered, so returning false keeps a nested part out
// of this caller's walk.
void CallerBodies::Walk(const std::function<bool(TSNode, const std::string&)>& visit) const {
  for (const Body& body : bodies_) {
    WalkPreOrder(body.body, [&](TSNode node) { return visit(node, body.caller); });
  }
}

// Moves the collected lists out, so the recorder must not be used afterwards.
base::OrderedJson FileRecorder::FinishKeeping(std::initializer_list<std::string_view> kept_relations,
                                              size_t extra_members) {
  return FinishedFileResult(std::move(nodes_), std::move(edges_), std::move(raw_calls_), known_ids_, kept_relations,
                            extra_members);
}

// Returns the nodes and edges unfiltered and leaves the raw calls out. extra_members only reserves
// room for fields the caller adds.
base::OrderedJson FileRecorder::FinishAll(size_t extra_members) {
  base::OrderedJson result = ObjectWithRoom(2 + extra_members);
  result["nodes"] = std::move(nodes_);
  result["edges"] = std::move(edges_);
  return result;
}

void BodiesWalk::AddNamedFunction(TSNode node, const std::optional<std::string>& container) {
  TSNode name = FieldOf(node, "name");
  if (IsNull(name)) return;
  bodies_.AddBodyField(node, rec_.AddFunctionOrMethod(container, NodeText(name, source_), NodeLine(node)));
}

// Visits parents before children with a cursor instead of recursion, so deep trees do not use up
// the stack. For a root A with children B and D, where B holds C, the order is A, B, C, D;
// returning false at B skips C and goes on to D.
void WalkPreOrder(TSNode root, const std::function<bool(TSNode)>& visit) {
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  for (;;) {
    TSNode node = ts_tree_cursor_current_node(&cursor);
    if (visit(node) && ts_tree_cursor_goto_first_child(&cursor)) continue;
    bool moved = false;
    // Climbs until some ancestor has a next sibling. Failing to climb means the root is reached
    // and the walk is over.
    while (!(moved = ts_tree_cursor_goto_next_sibling(&cursor))) {
      if (!ts_tree_cursor_goto_parent(&cursor)) break;
    }
    if (!moved) break;
  }
  ts_tree_cursor_delete(&cursor);
}

PatternRecorder::PatternRecorder(const std::string& path)
    : path_(path),
      file_id_(MakeCodeId({path})),
      nodes_(base::OrderedJson::array()),
      edges_(base::OrderedJson::array()) {
  size_t slash = path.rfind('/');
  AddNode(file_id_, slash == std::string::npos ? path : path.substr(slash + 1));
}

// Appends even when the id is already known, unlike FileRecorder, so the caller has to keep
// repeats out, as ExtractDart does with its own set.
void PatternRecorder::AddNode(const std::string& id, const std::string& label) {
  known_ids_.insert(id);
  base::OrderedJson node = base::OrderedJson::object();
  node["id"] = id;
  node["label"] = label;
  node["file_type"] = "code";
  node["source_file"] = path_;
  node["source_location"] = nullptr;
  nodes_.push_back(std::move(node));
}

// Edges always start at the file node. Lines are null because the text patterns do not track them.
void PatternRecorder::AddEdge(const std::string& target, std::string_view relation) {
  base::OrderedJson edge = base::OrderedJson::object();
  edge["source"] = file_id_;
  edge["target"] = target;
  edge["relation"] = relation;
  edge["confidence"] = "EXTRACTED";
  edge["confidence_score"] = 1.0;
  edge["source_file"] = path_;
  edge["source_location"] = nullptr;
  edge["weight"] = 1.0;
  edges_.push_back(std::move(edge));
}

base::OrderedJson PatternRecorder::Finish() {
  base::OrderedJson result = ObjectWithRoom(2);
  result["nodes"] = std::move(nodes_);
  result["edges"] = std::move(edges_);
  return result;
}

// Drops the reason for a failure, so an oversized file looks the same to the caller as an
// unreadable one. The text is made valid UTF-8 because the patterns match on characters.
std::optional<std::string> ReadPatternText(const std::string& path) {
  std::string data;
  std::string error;
  if (!ReadWholeCodeFile(path, data, error)) return std::nullopt;
  return base::ToValidUTF8(data);
}

base::OrderedJson PatternReadError(const std::string& path) {
  // Holds no node or edge list, unlike DedicatedErrorResult, so readers must cope with missing
  // lists.
  base::OrderedJson result = base::OrderedJson::object();
  result["error"] = "cannot read " + path;
  return result;
}

// Returns what the first group captured in each match, in text order. The whole text is passed
// with a start position rather than a cut-off rest, so that ^ matches only at true line starts and
// not wherever the search resumes.
std::vector<std::string> PatternMatches(const re2::RE2& pattern, const std::string& text) {
  std::vector<std::string> out;
  const re2::StringPiece whole(text);
  re2::StringPiece groups[2];
  for (size_t pos = 0;
       pos < whole.size() && pattern.Match(whole, pos, whole.size(), re2::RE2::UNANCHORED, groups, 2);) {
    out.emplace_back(groups[1].data(), groups[1].size());
    size_t end = static_cast<size_t>(groups[0].data() + groups[0].size() - whole.data());
    // Moves on by at least one byte, as a match ending at pos would otherwise be found forever.
    pos = end > pos ? end : pos + 1;
  }
  return out;
}

std::string WithoutDoubleQuotes(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != '"') out += c;
  }
  return out;
}

// The result is a view into text and must not outlive it: "a::b::c" split at "::" gives "c", a
// text without the separator comes back whole, and one ending in it gives an empty view.
std::string_view LastSegment(std::string_view text, std::string_view sep) {
  size_t at = text.rfind(sep);
  return at == std::string_view::npos ? text : text.substr(at + sep.size());
}

}  // namespace velmar::weftmap::code_detail
