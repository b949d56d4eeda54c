// Brain-page corpus fixtures: pages written exactly as the daemon's knowledge
// export lays them out, so the builder's tests read what the daemon writes
// and the daemon's tests can compare against the same bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velmar::testsupport {

struct BrainPage {
  std::string id;
  std::string slug;
  std::string type;
  std::string title;
  std::string owner_agent_id;
  std::string source;
  double confidence = 1.0;
  std::string updated_at;  // RFC 3339
  std::vector<std::string> tags;
  std::string body;
  std::string timeline;
};

// The file-safe form of a slug: trimmed, lower-cased, each run of characters
// that are neither letters nor digits one "-", "-" trimmed.
std::string BrainFileSafeName(std::string_view text);
// The export's source kind: empty stays empty, a text without "/" or "\"
// stays, else the text before a first ":" that is not the first character,
// else "local-file".
std::string BrainSourceKind(std::string_view source);
// "<file-safe slug, else id>.md".
std::string BrainPageFileName(const BrainPage& page);
// The exported file's bytes (every line ending with LF).
std::string BrainPageText(const BrainPage& page);

// Writes the pages into folder (created) in slug order, a later page of the
// same file name replacing the earlier; returns the paths in writing order.
std::vector<std::string> WriteBrainCorpus(const std::string& folder, std::vector<BrainPage> pages);

// n pages that share tags, types and words, the same for the same n.
std::vector<BrainPage> GenerateBrainPages(size_t n);

}  // namespace velmar::testsupport
