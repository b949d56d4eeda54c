// The extraction record and its validation.
//
// Every extractor hands its findings to graph assembly as one extraction
// record, a JSON object:
//   {"nodes": [...], "edges": [...], "hyperedges": [...],
//    "input_tokens": 0, "output_tokens": 0}
// A record read back from graph.json holds its edges under "links" instead.
// Node records carry id, label, file_type and source_file; edge records
// source, target, relation, confidence and source_file; other fields travel
// along as attributes. Validation reports problems and never stops the
// assembly; its messages are stable texts that callers print as they are.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_text.h"

namespace velmar::weftmap {

// Both lists in ascending order, as the messages print them.
inline constexpr std::array<std::string_view, 6> kValidFileTypes = {"code",  "concept", "document",
                                                                    "image", "paper",   "rationale"};
inline constexpr std::array<std::string_view, 3> kValidConfidences = {"AMBIGUOUS", "EXTRACTED", "INFERRED"};
inline constexpr std::array<std::string_view, 4> kRequiredNodeFields = {"id", "label", "file_type", "source_file"};
inline constexpr std::array<std::string_view, 5> kRequiredEdgeFields = {"source", "target", "relation", "confidence",
                                                                        "source_file"};

// Every problem of the record, in order; empty when it is valid.
std::vector<std::string> ValidateExtraction(const base::OrderedJson& record);

// No error for a valid record; otherwise one error listing every message:
// "Extraction JSON has <n> error(s):" and a line "  • <message>" each.
base::Error AssertValid(const base::OrderedJson& record);

// The edge list of a record: "edges" when the record has that key, else
// "links"; nullptr when neither is there.
const base::OrderedJson* RecordEdges(const base::OrderedJson& record);

// The text under which a node id or edge end is known: a JSON string as it
// is, any other value as its compact JSON text.
std::string IdText(const base::OrderedJson& value);

// A text as a quoted literal the way the messages show ids: in single quotes
// (double quotes when it holds a single quote and no double quote), with
// backslashes, the quote, control and unprintable characters escaped.
std::string QuotedLiteral(std::string_view text);

}  // namespace velmar::weftmap
