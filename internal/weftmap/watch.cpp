/*
 * Turns text documents into an extraction record of nodes and edges, and names the communities of
 * a graph built from such nodes. ExtractDocuments drives the first half: it reads a file, splits
 * it into lines, and takes title, metadata, headings and frequent words from the same text,
 * passing ids through MakeId so that equal ids meet in one node. Document order matters, because
 * the first document to bring an id fixes that node's label and source. LabelDocumentCommunities
 * works apart from this on a finished graph and relies on the "type", "file_type" and "label"
 * attributes that DocNode writes. The string views handed around point into the document text,
 * which must outlive them.
 */
#include "weftmap/watch.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "base/utf8.h"
#include "weftmap/console.h"

#ifndef VELMAR_WEFTMAP_EXTRA_STOPWORD
#define VELMAR_WEFTMAP_EXTRA_STOPWORD ""
#endif

namespace velmar::weftmap {
namespace {

// The size is written out, so it must grow with a new pair. A size larger than the list would
// leave empty pairs at the end, and ProductLabel would then match empty text.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kProductLabels = {{
    {"agent", "에이전트"},
    {"person", "사용자"},
    {"legacy", "기존 기록"},
    {"agent-memory", "에이전트 기억"},
    {"user-memory", "사용자 기억"},
    {"Compiled Memory", "정리된 기억"},
    {"Timeline", "변경 이력"},
}};

// Tokens are compared after lower-casing, so an entry with a capital would not match. Several
// entries are words of the page headings and field names, such as "compiled" and "memory" from "##
// Compiled Memory", which would otherwise crowd out words of the content.
constexpr std::array<std::string_view, 35> kKeywordStopwords = {
    "the",    "and",      "for",      "with",   "from",   "this",       "that",    "into", "only",
    "memory", "compiled", "timeline", "legacy", "source", "confidence", "updated", "tags", "type",
    "slug",   "id",       "agent",    "owner",  "user",   "users",      "velmar",  "md",   "person",
    "그리고", "그러면",   "이번",     "지금",   "우리",   "벨마르",     "기억",    "문서"};

// Lines of the export that name the page rather than say anything about it.
constexpr std::array<std::string_view, 5> kKeywordSkippedPrefixes = {
    "- source:", "- id:", "- slug:", "- owner_agent_id:", "- updated_at:"};

// Covers precomposed syllables only. Hangul stored as separate jamo falls outside the range and
// acts as a separator in ids and keywords.
bool IsHangulSyllable(char32_t r) { return r >= 0xAC00 && r <= 0xD7A3; }
bool WatchIsAsciiAlnum(char32_t r) { return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9'); }

// chars is a set of single bytes, not a substring, so it should hold ASCII only. The result is a
// view into s, empty when nothing but those bytes is there.
std::string_view TrimDocChars(std::string_view s, std::string_view chars) {
  size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

std::string LowerUnicode(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the result the same on machines with different language settings; a
  // Turkish locale, for one, lower-cases "I" differently.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Reads a document whole, or nothing when it is no regular file, cannot be
// read or is too large (the last with a warning).
std::optional<std::string> ReadDocumentText(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file is read. Checking the kind before
  // opening also keeps the read from blocking on a pipe.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<uint64_t>(st.st_size) > kMaxDocumentBytes) {
    PrintErrorLine(fmt::format("[weftmap] skipped large file ({} bytes): {}", st.st_size, path));
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data;
  data.reserve(static_cast<size_t>(st.st_size));
  // Read in chunks up to one byte past the limit, which tells a file that
  // grew since stat.
  char chunk[1 << 16];
  // Testing gcount rather than the stream state keeps the last, short chunk: that read sets the
  // end and fail bits but still delivers bytes. The next read yields 0 and ends the loop.
  while (data.size() <= kMaxDocumentBytes && in.read(chunk, sizeof chunk).gcount() > 0) {
    data.append(chunk, static_cast<size_t>(in.gcount()));
  }
  // The fail bit is normal at the end of the file, so just the bad bit counts as a read error.
  if (in.bad()) return std::nullopt;
  if (data.size() > kMaxDocumentBytes) {
    PrintErrorLine(fmt::format("[weftmap] skipped large file ({} bytes): {}", data.size(), path));
    return std::nullopt;
  }
  return base::ToValidUTF8(data);
}

std::string RelativeDocumentPath(const std::string& file, const std::string& root) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // The file is resolved through symbolic links but root is only normalised as text, so root must
  // arrive resolved for the two to share a prefix. With root /w, /w/brain/a.md becomes brain/a.md,
  // while /x/a.md would become ../x/a.md and keeps its own text.
  fs::path resolved = fs::weakly_canonical(fs::path(file), ec);
  if (ec) return file;
  fs::path base = fs::path(root).lexically_normal();
  fs::path rel = resolved.lexically_relative(base);
  // Compares a whole path component, so a file named "..notes" inside the root still counts as
  // inside.
  if (rel.empty() || *rel.begin() == "..") return file;
  return rel.generic_string();
}

std::string DocumentTitle(const std::vector<std::string_view>& lines, const std::string& file) {
  for (std::string_view line : lines) {
    if (line.starts_with("# ")) {
      std::string_view title = base::TrimSpace(line.substr(2));
      if (!title.empty()) return std::string(title);
      // The first "# " line decides. When it is blank the search stops, and a later "# " line is
      // not used.
      break;
    }
  }
  std::filesystem::path p(file);
  std::string stem = p.stem().string();
  std::replace(stem.begin(), stem.end(), '-', ' ');
  std::replace(stem.begin(), stem.end(), '_', ' ');
  std::string_view trimmed = base::TrimSpace(stem);
  // A stem of separators alone trims to nothing, so "--.md" keeps its full file name as title.
  if (!trimmed.empty()) return std::string(trimmed);
  return p.filename().string();
}

// Skips white space at pos; returns the new position.
size_t SkipDocSpace(std::string_view s, size_t pos) {
  while (pos < s.size()) {
    base::DecodedRune d = base::DecodeRune(s, pos);
    if (!base::IsSpaceRune(d.rune)) break;
    pos += d.size;
  }
  return pos;
}

// A heading line: two to four "#", white space, text.
std::optional<std::string_view> SectionHeading(std::string_view line) {
  size_t hashes = 0;
  while (hashes < line.size() && line[hashes] == '#') ++hashes;
  if (hashes < 2 || hashes > 4) return std::nullopt;
  size_t after = SkipDocSpace(line, hashes);
  // White space after the hashes is required, so "##Part" is no heading. A single "#" is left to
  // DocumentTitle, and five or more are ignored.
  if (after == hashes) return std::nullopt;
  std::string_view text = base::TrimSpace(line.substr(hashes));
  if (text.empty()) return std::nullopt;
  return text;
}

base::OrderedJson DocNode(const std::string& id, const std::string& label, const std::string& rel,
                          const base::OrderedJson& location, std::string_view kind) {
  base::OrderedJson node = base::OrderedJson::object();
  node["id"] = id;
  node["label"] = label;
  // Tags, types, sections and keywords get this file_type too, which makes them candidates in
  // LabelDocumentCommunities alongside the documents themselves.
  node["file_type"] = "document";
  node["source_file"] = rel;
  node["source_location"] = location;
  node["type"] = kind;
  return node;
}

base::OrderedJson DocEdge(const std::string& source, const std::string& target, std::string_view relation,
                          const std::string& rel, const std::string& location, double weight) {
  base::OrderedJson edge = base::OrderedJson::object();
  edge["source"] = source;
  edge["target"] = target;
  edge["relation"] = relation;
  edge["confidence"] = "EXTRACTED";
  edge["source_file"] = rel;
  edge["source_location"] = location;
  edge["weight"] = weight;
  return edge;
}

std::string LabelOr(std::string_view text) {
  // Only the label is translated. Callers build the id from the raw text, so type "agent" gets the
  // id knowledge_type_agent with the label 에이전트, and changing a label leaves ids alone.
  std::optional<std::string_view> label = ProductLabel(text);
  return std::string(label ? *label : text);
}

}  // namespace

std::optional<std::string_view> ProductLabel(std::string_view text) {
  for (const auto& [key, label] : kProductLabels) {
    if (key == text) return label;
  }
  return std::nullopt;
}

bool IsKeywordStopword(std::string_view token) {
  if (std::find(kKeywordStopwords.begin(), kKeywordStopwords.end(), token) != kKeywordStopwords.end()) return true;
  // Lower-cased once, on the first call that gets this far, because the tokens compared with it
  // arrive lower-cased.
  static const std::string extra = LowerUnicode(VELMAR_WEFTMAP_EXTRA_STOPWORD);
  return !extra.empty() && token == extra;
}

// Different inputs can give one id: "a-b.md" and "a_b.md" both end as "a_b_md". ExtractDocuments
// then keeps the first node. Changing these rules changes ids that other records may already hold.
std::string MakeId(std::initializer_list<std::string_view> parts) {
  std::string joined;
  bool first = true;
  for (std::string_view part : parts) {
    std::string_view trimmed = TrimDocChars(part, "_.");
    // Tests the part before trimming, so a part such as ".." still adds a separator. The run
    // folding below absorbs it: "a", "..", "b" join as "a__b" and come out as "a_b".
    if (part.empty()) continue;
    if (!first) joined += '_';
    joined += trimmed;
    first = false;
  }
  std::string out;
  bool in_run = false;
  for (size_t pos = 0; pos < joined.size();) {
    base::DecodedRune d = base::DecodeRune(joined, pos);
    if (WatchIsAsciiAlnum(d.rune) || IsHangulSyllable(d.rune)) {
      if (d.rune < 0x80) {
        char c = static_cast<char>(d.rune);
        out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      } else {
        out.append(joined, pos, d.size);
      }
      in_run = false;
    } else if (!in_run) {
      out += '_';
      in_run = true;
    }
    pos += d.size;
  }
  // Text with no usable character leaves just a trailing "_", so a tag in kana ends as plain "tag"
  // and shares that id with others like it.
  return std::string(TrimDocChars(out, "_"));
}

// The lines are views into text, so a caller must keep the text alive and unchanged while using
// them.
std::vector<std::string_view> SplitDocumentLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[pos]);
    size_t break_len = 0;
    if (c == '\r') {
      break_len = (pos + 1 < text.size() && text[pos + 1] == '\n') ? 2 : 1;
    } else if (c == '\n' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E) {
      break_len = 1;
    } else if (c >= 0x80) {
      // These breaks take several bytes, U+0085 being C2 85. Decoding whole characters and
      // stepping over the others keeps a continuation byte from being taken for a break.
      base::DecodedRune d = base::DecodeRune(text, pos);
      if (d.rune == 0x85 || d.rune == 0x2028 || d.rune == 0x2029) {
        break_len = d.size;
      } else {
        pos += d.size;
        continue;
      }
    }
    if (break_len == 0) {
      ++pos;
      continue;
    }
    lines.push_back(text.substr(start, pos - start));
    pos += break_len;
    start = pos;
  }
  // Adds a last line that has no break. "a\n\nb" gives "a", "" and "b", while "a\n" gives "a"
  // alone.
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::map<std::string, std::string> ExtractFrontmatterishMetadata(std::string_view text) {
  std::map<std::string, std::string> out;
  std::vector<std::string_view> lines = SplitDocumentLines(text);
  size_t count = std::min(lines.size(), kMetadataLineLimit);
  for (size_t i = 0; i < count; ++i) {
    std::string_view line = lines[i];
    size_t pos = SkipDocSpace(line, 0);
    if (pos >= line.size() || line[pos] != '-') continue;
    pos = SkipDocSpace(line, pos + 1);
    size_t key_start = pos;
    while (pos < line.size() && (WatchIsAsciiAlnum(static_cast<unsigned char>(line[pos])) || line[pos] == '_')) ++pos;
    // The colon must follow the key directly, so "- bad key: no" and "- Type :x" are passed over.
    // Later colons belong to the value: "- source: file:/a" gives "file:/a".
    if (pos == key_start || pos >= line.size() || line[pos] != ':') continue;
    std::string key(line.substr(key_start, pos - key_start));
    for (char& c : key) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // An empty value is stored too and replaces an earlier one; ExtractDocuments then adds no type
    // or tag for it.
    out[key] = std::string(base::TrimSpace(line.substr(pos + 1)));
  }
  return out;
}

std::string KeywordSourceText(std::string_view text) {
  std::vector<std::string_view> lines = SplitDocumentLines(text);
  std::string out;
  bool started = false;
  bool kept = false;
  for (std::string_view line : lines) {
    if (!started && !line.starts_with("## ")) continue;
    started = true;
    bool skipped = std::any_of(kKeywordSkippedPrefixes.begin(), kKeywordSkippedPrefixes.end(),
                               [&](std::string_view p) { return line.starts_with(p); });
    if (skipped) continue;
    if (kept) out += '\n';
    out += line;
    kept = true;
  }
  // A "## " line does not match a skipped prefix, so nothing kept means that no such line was
  // found.
  if (!kept) return std::string(text);
  return out;
}

std::vector<std::string> DocumentKeywords(std::string_view text, size_t limit) {
  std::string lowered = LowerUnicode(KeywordSourceText(text));
  std::unordered_map<std::string, size_t> counts;
  auto take = [&](std::string_view token, size_t runes, bool has_digit) {
    // Length is counted in characters, not bytes, so a lone Hangul syllable of three bytes is too
    // short. One digit drops the whole word, as in "v2".
    if (runes < 2 || has_digit || IsKeywordStopword(token)) return;
    ++counts[std::string(token)];
  };
  size_t start = 0;
  size_t runes = 0;
  bool has_digit = false;
  size_t pos = 0;
  while (pos < lowered.size()) {
    base::DecodedRune d = base::DecodeRune(lowered, pos);
    bool word = WatchIsAsciiAlnum(d.rune) || d.rune == '_' || IsHangulSyllable(d.rune);
    if (word) {
      if (runes == 0) start = pos;
      ++runes;
      if (d.rune >= '0' && d.rune <= '9') has_digit = true;
    } else if (runes > 0) {
      take(std::string_view(lowered).substr(start, pos - start), runes, has_digit);
      // A count of zero marks the gap between words. Both values must be reset, or a digit in one
      // word would drop the next.
      runes = 0;
      has_digit = false;
    }
    pos += d.size;
  }
  // The loop counts a word at the separator after it, so a word that ends the text is taken here.
  if (runes > 0) take(std::string_view(lowered).substr(start), runes, has_digit);
  // The hash map has no dependable order. Words are unique, so count followed by text gives one
  // fixed order and the cut at the limit is repeatable.
  std::vector<std::pair<std::string, size_t>> ranked(counts.begin(), counts.end());
  // Byte order of UTF-8 is code-point order.
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  std::vector<std::string> out;
  for (size_t i = 0; i < ranked.size() && i < limit; ++i) out.push_back(std::move(ranked[i].first));
  return out;
}

base::OrderedJson ExtractDocuments(const std::vector<std::string>& doc_files, const std::string& watch_root) {
  base::OrderedJson nodes = base::OrderedJson::array();
  base::OrderedJson edges = base::OrderedJson::array();
  std::unordered_map<std::string, bool> seen;
  // Only nodes are made unique. Edges are added regardless, so a tag listed twice in one document
  // gives two edges to one node.
  auto add_node = [&](base::OrderedJson node) {
    std::string id = node["id"].get<std::string>();
    if (seen.emplace(id, true).second) nodes.push_back(std::move(node));
  };
  for (const std::string& file : doc_files) {
    std::optional<std::string> text = ReadDocumentText(file);
    if (!text) continue;
    std::string rel = RelativeDocumentPath(file, watch_root);
    std::vector<std::string_view> lines = SplitDocumentLines(*text);
    std::string doc_id = MakeId({"doc", rel});
    add_node(DocNode(doc_id, DocumentTitle(lines, file), rel, "L1", "document"));

    std::map<std::string, std::string> meta = ExtractFrontmatterishMetadata(*text);
    if (auto it = meta.find("type"); it != meta.end() && !it->second.empty()) {
      std::string id = MakeId({"knowledge_type", it->second});
      add_node(DocNode(id, LabelOr(it->second), rel, nullptr, "knowledge_type"));
      edges.push_back(DocEdge(doc_id, id, "has_type", rel, "L1", 1.0));
    }
    if (auto it = meta.find("tags"); it != meta.end()) {
      std::string_view rest = it->second;
      while (true) {
        size_t comma = rest.find(',');
        // When no comma is left, substr takes the whole rest, so the last tag is handled before
        // the loop ends. "a, ,b" gives "a" and "b".
        std::string_view tag = base::TrimSpace(rest.substr(0, comma));
        if (!tag.empty()) {
          std::string id = MakeId({"tag", tag});
          add_node(DocNode(id, LabelOr(tag), rel, nullptr, "tag"));
          edges.push_back(DocEdge(doc_id, id, "tagged", rel, "L1", 1.0));
        }
        if (comma == std::string_view::npos) break;
        rest = rest.substr(comma + 1);
      }
    }
    for (size_t i = 0; i < lines.size(); ++i) {
      std::optional<std::string_view> heading = SectionHeading(lines[i]);
      if (!heading) continue;
      std::string location = "L" + std::to_string(i + 1);
      // The path in the id keeps equal headings of different documents apart. A heading repeated
      // within one document shares the first one's node, but its edge carries its own line.
      std::string id = MakeId({"section", rel, *heading});
      add_node(DocNode(id, LabelOr(*heading), rel, location, "section"));
      edges.push_back(DocEdge(doc_id, id, "contains", rel, location, 1.0));
    }
    for (const std::string& keyword : DocumentKeywords(*text)) {
      std::string id = MakeId({"keyword", keyword});
      add_node(DocNode(id, keyword, rel, nullptr, "keyword"));
      edges.push_back(DocEdge(doc_id, id, "mentions", rel, "L1", kMentionsWeight));
    }
  }
  base::OrderedJson record = base::OrderedJson::object();
  record["nodes"] = std::move(nodes);
  record["edges"] = std::move(edges);
  record["hyperedges"] = base::OrderedJson::array();
  record["input_tokens"] = 0;
  record["output_tokens"] = 0;
  return record;
}

std::map<int, std::string> LabelDocumentCommunities(const Graph& graph, const CommunityMap& communities) {
  std::map<int, std::string> out;
  for (const auto& [cid, members] : communities) {
    struct Candidate {
      size_t degree;
      std::string sort_key;
      std::string label;
    };
    std::vector<Candidate> candidates;
    for (const std::string& member : members) {
      std::optional<size_t> node = graph.FindNode(member);
      // Members the graph does not know are passed over; a community left without candidates still
      // gets a numbered name.
      if (!node) continue;
      const base::OrderedJson& attrs = graph.NodeAttributes(*node);
      auto text_of = [&](const char* key) -> std::string {
        auto it = attrs.find(key);
        return (it != attrs.end() && it->is_string()) ? it->get<std::string>() : std::string();
      };
      if (text_of("type") != "document" && text_of("file_type") != "document") continue;
      std::string label = text_of("label");
      // An unlabelled node sorts by its id but keeps its empty label, so if it comes first the
      // community gets the numbered name rather than the id.
      candidates.push_back({graph.Degree(*node), label.empty() ? member : label, label});
    }
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
      if (a.degree != b.degree) return a.degree > b.degree;
      return a.sort_key < b.sort_key;
    });
    if (!candidates.empty() && !candidates.front().label.empty()) {
      out[cid] = candidates.front().label;
    } else {
      // Ids are shown one higher, so community 2 becomes "지식 묶음 3".
      out[cid] = "지식 묶음 " + std::to_string(cid + 1);
    }
  }
  return out;
}

}  // namespace velmar::weftmap
