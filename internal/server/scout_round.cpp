#include "server/scout_round.h"

#include <unordered_set>

#include "base/utf8.h"

namespace velmar::server {

namespace {

constexpr size_t kAgentTaskKeyMaxBytes = 96;

bool AgentTaskKeyByteKept(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == ':' || c == '-';
}

}  // namespace

std::vector<std::string> CompactStringList(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const std::string& value : values) {
    std::string trimmed(base::TrimSpace(value));
    if (trimmed.empty() || !seen.insert(trimmed).second) continue;
    out.push_back(std::move(trimmed));
  }
  return out;
}

std::string NormalizeAgentTaskKey(std::string_view text) {
  const std::string_view trimmed = base::TrimSpace(text);
  std::string out;
  out.reserve(trimmed.size());
  bool in_run = false;
  size_t i = 0;
  while (i < trimmed.size()) {
    const unsigned char c = static_cast<unsigned char>(trimmed[i]);
    char kept = 0;
    size_t width = 1;
    if (c < 0x80) {
      kept = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
      if (!AgentTaskKeyByteKept(kept)) kept = 0;
    } else {
      base::DecodedRune rune = base::DecodeRune(trimmed, i);
      width = rune.size > 0 ? rune.size : 1;
      // The only characters outside ASCII whose lower case is an ASCII
      // letter: the dotted capital I and the Kelvin sign.
      if (rune.rune == 0x130) kept = 'i';
      if (rune.rune == 0x212A) kept = 'k';
    }
    if (kept != 0) {
      out.push_back(kept);
      in_run = false;
    } else if (!in_run) {
      out.push_back('-');
      in_run = true;
    }
    i += width;
  }
  size_t start = out.find_first_not_of('-');
  if (start == std::string::npos) return {};
  size_t end = out.find_last_not_of('-');
  out = out.substr(start, end - start + 1);
  if (out.size() > kAgentTaskKeyMaxBytes) out.resize(kAgentTaskKeyMaxBytes);
  return out;
}

}  // namespace velmar::server
