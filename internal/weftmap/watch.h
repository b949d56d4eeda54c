// The document extractor: Markdown and text documents (the daemon's exported
// brain pages above all) into an extraction record without any model, and
// the names of a document graph's communities.
//
// One node per document, plus nodes for its knowledge type, tags, section
// headings and most frequent words, each tied to the document by an edge. A
// node is created once per id: the first document that brings it sets its
// label and source_file, later ones only add edges, so type, tag and keyword
// nodes are shared across documents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text.h"
#include "weftmap/cluster.h"
#include "weftmap/graph.h"

namespace velmar::weftmap {

// Larger documents are not read (exported pages are far smaller); each one
// skipped gives a warning line on standard error.
inline constexpr uint64_t kMaxDocumentBytes = 16ull << 20;
inline constexpr size_t kMetadataLineLimit = 40;
inline constexpr size_t kDocumentKeywordLimit = 8;
inline constexpr double kMentionsWeight = 0.6;

// The Korean display label of a type, tag or heading (exact, case-sensitive).
std::optional<std::string_view> ProductLabel(std::string_view text);

// Whether a lower-cased token is a keyword stop-word (the build may add one
// more through VELMAR_WEFTMAP_EXTRA_STOPWORD).
bool IsKeywordStopword(std::string_view token);

// The document id maker: empty parts left out, "_" and "." trimmed from each
// part, parts joined by "_", every run of characters other than ASCII letters,
// digits and Hangul syllables made one "_", "_" trimmed, lower-cased.
std::string MakeId(std::initializer_list<std::string_view> parts);

// Lines at every line break: LF, CR LF, CR, VT, FF, U+001C..U+001E, U+0085,
// U+2028, U+2029. A final break opens no empty line.
std::vector<std::string_view> SplitDocumentLines(std::string_view text);

// "- key: value" lines among the first 40 lines: lower-cased key to trimmed
// value, a later line replacing an earlier one.
std::map<std::string, std::string> ExtractFrontmatterishMetadata(std::string_view text);

// The text keywords are counted in: from the first "## " line to the end
// without the export's id-like metadata lines, else the whole text.
std::string KeywordSourceText(std::string_view text);

// The most frequent words of the keyword text: runs of two or more ASCII
// letters, digits, "_" and Hangul syllables, lower-cased, without stop-words
// and words holding a digit; count descending, then code-point order.
std::vector<std::string> DocumentKeywords(std::string_view text, size_t limit = kDocumentKeywordLimit);

// The documents in the order given into one extraction record. watch_root is
// the resolved scan root; source_file is each path relative to it (a path
// outside it keeps its own text). Unreadable files are skipped silently,
// invalid UTF-8 read as U+FFFD.
base::OrderedJson ExtractDocuments(const std::vector<std::string>& doc_files, const std::string& watch_root);

// Community id -> label: the label of the most connected document-kind member
// (ties by label, the id for an unlabelled node), else "지식 묶음 <id+1>".
std::map<int, std::string> LabelDocumentCommunities(const Graph& graph, const CommunityMap& communities);

}  // namespace velmar::weftmap
