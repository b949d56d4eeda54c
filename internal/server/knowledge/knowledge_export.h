// The brain-page export that the knowledge-graph builder reads: one Markdown
// file per live page below <corpus>/brain-pages, named after the page's slug
// made file-safe. The file layout is a contract with velmar-weftmap (its
// document extractor parses these lines); change both together.
//
// Plain functions of their arguments and the file system; any thread. Two
// exports into one folder at once must be kept apart by the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/brain_page_store.h"

namespace velmar::server::knowledge {

// Trimmed and lower-cased; every Unicode letter or digit kept (Hangul
// included), each run of anything else one "-", "-" trimmed from both ends.
std::string SafeKnowledgeFilename(std::string_view text);
// The trimmed source when it holds neither "/" nor "\"; else its scheme (the
// text before a first ":" that is not the first character); else
// "local-file". A path on this machine never reaches the builder.
std::string SafeKnowledgeSource(std::string_view source);
// "<safe slug>.md", or "<safe id>.md" when the slug gives an empty name.
std::string KnowledgeFileName(const store::BrainPage& page);
// The exported file's text, every line ending with a line break; times in
// the daemon's local zone at whole seconds.
std::string RenderBrainPageForKnowledge(const store::BrainPage& page);

// Removes the corpus folder, creates <corpus>/brain-pages (0755) and writes
// the pages into it in slug order (0644), a later page of the same file name
// replacing an earlier one. The first failure ends the export; files
// written before it stay.
base::Error ExportBrainPages(const std::string& corpus_dir, std::vector<store::BrainPage> pages);

// Files below the folder, at any depth, whose name ends in ".md" in any
// letter case; 0 for a missing folder, unreadable entries skipped. Symbolic
// links to folders are not followed.
int64_t CountMarkdownFiles(const std::string& dir);

// The modification time (Unix nanoseconds) of <dir>/graph.html when that is
// a regular file: a graph folder without the page counts as having no graph.
std::optional<int64_t> GraphPageModifiedAt(const std::string& dir);
// The path names an existing file that is not a folder and has an execute
// permission bit.
bool WeftmapBinReady(const std::string& path);

}  // namespace velmar::server::knowledge
