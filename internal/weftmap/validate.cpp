/*
 * Checks an extraction record and words each problem as a message. ValidateExtraction goes through
 * the nodes first, then gathers their ids and tests the edges against them, collecting messages
 * rather than stopping at the first. AssertValid folds that list into a single error. Ids are
 * compared through IdText, so both sides of a comparison must go through it, while NodeIdLiteral
 * and QuotedLiteral serve only the display of node ids.
 */
#include "weftmap/validate.h"

#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unicode/uchar.h>

#include "base/json.h"
#include "base/utf8.h"

namespace velmar::weftmap {

namespace {

// The confidences, for example, come out as ['AMBIGUOUS', 'EXTRACTED', 'INFERRED']. The values are
// not escaped, so they must not contain quotes.
template <size_t N>
std::string ValidListText(const std::array<std::string_view, N>& values) {
  std::string out = "[";
  for (size_t i = 0; i < N; ++i) {
    if (i > 0) out += ", ";
    out += "'";
    out += values[i];
    out += "'";
  }
  out += "]";
  return out;
}

template <size_t N>
bool IsOneOf(const base::OrderedJson& value, const std::array<std::string_view, N>& values) {
  // A number, null or other non-string value is simply not a match, so it is reported as invalid
  // instead of throwing in get_ref. The comparison is exact, including case.
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  for (std::string_view v : values) {
    if (v == text) return true;
  }
  return false;
}

// Printable in the sense of the messages' quoted literals: not a control,
// format, surrogate, private-use, unassigned or separator character (the
// ASCII space excepted).
bool IsPrintableInLiteral(char32_t r) {
  // The ASCII space is itself a space separator and would be rejected by the switch.
  if (r == U' ') return true;
  switch (u_charType(static_cast<UChar32>(r))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

std::string NodeIdLiteral(const base::OrderedJson& node) {
  auto it = node.find("id");
  // A node without an id is shown as '?'. Other values that are not strings appear unquoted, so
  // the number 7 and the string '7' can be told apart.
  if (it == node.end()) return QuotedLiteral("?");
  if (it->is_string()) return QuotedLiteral(it->get_ref<const std::string&>());
  return base::Dump(*it);
}

}  // namespace

std::string IdText(const base::OrderedJson& value) {
  if (value.is_string()) return value.get_ref<const std::string&>();
  return base::Dump(value);
}

std::string QuotedLiteral(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  // The text it's is shown as "it's" and needs no escape. When both kinds of quote occur, single
  // quotes enclose it and the inner single quote is escaped.
  const char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, quote);
  for (size_t pos = 0; pos < text.size();) {
    base::DecodedRune d = base::DecodeRune(text, pos);
    pos += d.size;
    const char32_t r = d.rune;
    // Has to come before the plain ASCII branch, which would let the quote and the backslash
    // through unescaped.
    if (r == static_cast<char32_t>(quote) || r == U'\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (r == U'\t') {
      out += "\\t";
    } else if (r == U'\n') {
      out += "\\n";
    } else if (r == U'\r') {
      out += "\\r";
    } else if (r < 0x20 || r == 0x7f) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
    } else if (r < 0x7f) {
      out += static_cast<char>(r);
    } else if (IsPrintableInLiteral(r)) {
      base::AppendRune(out, r);
    } else if (r <= 0xff) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
    } else if (r <= 0xffff) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
    }
  }
  out += quote;
  return out;
}

const base::OrderedJson* RecordEdges(const base::OrderedJson& record) {
  if (!record.is_object()) return nullptr;
  auto it = record.find("edges");
  // Only an absent "edges" key leads to "links". A null "edges" is returned as it is, and
  // ValidateExtraction reports it as missing. The pointer refers into the record and lasts only as
  // long as that value does.
  if (it == record.end()) it = record.find("links");
  return it == record.end() ? nullptr : &*it;
}

std::vector<std::string> ValidateExtraction(const base::OrderedJson& record) {
  if (!record.is_object()) return {"Extraction must be a JSON object"};
  std::vector<std::string> errors;

  auto nodes = record.find("nodes");
  if (nodes == record.end()) {
    errors.emplace_back("Missing required key 'nodes'");
  } else if (!nodes->is_array()) {
    errors.emplace_back("'nodes' must be a list");
  } else {
    for (size_t i = 0; i < nodes->size(); ++i) {
      const base::OrderedJson& node = (*nodes)[i];
      if (!node.is_object()) {
        errors.push_back(fmt::format("Node {} must be an object", i));
        continue;
      }
      // Built before the field check so that the messages can name the node even when the id is
      // what is missing: an empty object gives four messages, each with id='?'.
      const std::string id = NodeIdLiteral(node);
      for (std::string_view field : kRequiredNodeFields) {
        if (!node.contains(field))
          errors.push_back(fmt::format("Node {} (id={}) missing required field '{}'", i, id, field));
      }
      auto file_type = node.find("file_type");
      // An absent file_type was already reported by the loop above, so only a present one is
      // judged here.
      if (file_type != node.end() && !IsOneOf(*file_type, kValidFileTypes)) {
        errors.push_back(fmt::format("Node {} (id={}) has invalid file_type '{}' - must be one of {}", i, id,
                                     IdText(*file_type), ValidListText(kValidFileTypes)));
      }
    }
  }

  const base::OrderedJson* edges = RecordEdges(record);
  if (edges == nullptr || edges->is_null()) {
    errors.emplace_back("Missing required key 'edges'");
  } else if (!edges->is_array()) {
    errors.emplace_back("'edges' must be a list");
  } else {
    std::unordered_set<std::string> node_ids;
    if (nodes != record.end() && nodes->is_array()) {
      for (const auto& node : *nodes) {
        // Through IdText the number 1 and the string "1" become the same key, so an edge may use
        // either form.
        if (node.is_object() && node.contains("id")) node_ids.insert(IdText(node["id"]));
      }
    }
    for (size_t i = 0; i < edges->size(); ++i) {
      const base::OrderedJson& edge = (*edges)[i];
      if (!edge.is_object()) {
        errors.push_back(fmt::format("Edge {} must be an object", i));
        continue;
      }
      for (std::string_view field : kRequiredEdgeFields) {
        if (!edge.contains(field)) errors.push_back(fmt::format("Edge {} missing required field '{}'", i, field));
      }
      auto confidence = edge.find("confidence");
      if (confidence != edge.end() && !IsOneOf(*confidence, kValidConfidences)) {
        errors.push_back(fmt::format("Edge {} has invalid confidence '{}' - must be one of {}", i, IdText(*confidence),
                                     ValidListText(kValidConfidences)));
      }
      // With no known ids each edge end would be reported as unmatched, burying the real problem
      // in the node list. The field and confidence checks above still run.
      if (node_ids.empty()) continue;
      for (std::string_view end : {std::string_view("source"), std::string_view("target")}) {
        auto it = edge.find(end);
        // An absent end was already reported as a missing field and is not reported twice.
        if (it != edge.end() && !node_ids.contains(IdText(*it))) {
          errors.push_back(fmt::format("Edge {} {} '{}' does not match any node id", i, end, IdText(*it)));
        }
      }
    }
  }
  return errors;
}

base::Error AssertValid(const base::OrderedJson& record) {
  const std::vector<std::string> errors = ValidateExtraction(record);
  if (errors.empty()) return {};
  // The count is of messages, not of faulty records: one node lacking two fields counts as 2.
  std::string text = fmt::format("Extraction JSON has {} error(s):", errors.size());
  for (const std::string& e : errors) {
    text += "\n  \u2022 ";
    text += e;
  }
  return base::Error::New(std::move(text));
}

}  // namespace velmar::weftmap
