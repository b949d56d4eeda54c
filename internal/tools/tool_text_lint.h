// Checks shared by the tests of the tools' fixed texts: whole lines, Hangul,
// and the shape every Korean tool description keeps. Test-only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"

namespace velmar::tools::lint {

// Whether line occurs in text as a whole line.
inline bool HasWholeLine(std::string_view text, std::string_view line) {
  size_t at = 0;
  while ((at = text.find(line, at)) != std::string_view::npos) {
    const bool starts = at == 0 || text[at - 1] == '\n';
    const size_t end = at + line.size();
    if (starts && (end == text.size() || text[end] == '\n')) return true;
    ++at;
  }
  return false;
}

inline bool HasHangulSyllable(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    base::DecodedRune d = base::DecodeRune(s, i);
    if (d.rune >= 0xAC00 && d.rune <= 0xD7A3) return true;
    i += d.size;
  }
  return false;
}

// What is wrong with a Korean description: no Hangul, a placeholder word, a
// line break, or not one to five finished sentences. Empty when it is fine.
inline std::vector<std::string> KoreanDescriptionProblems(std::string_view description) {
  std::vector<std::string> problems;
  if (!HasHangulSyllable(description)) problems.push_back("no Korean text");
  for (const char* word : {"TODO", "TBD", "lorem", "Lorem", "추후 작성", "XXX", "Part ", "RFC"}) {
    if (description.find(word) != std::string_view::npos) problems.push_back(std::string("contains ") + word);
  }
  if (description.find('\n') != std::string_view::npos) problems.push_back("has a line break");
  int sentences = 0;
  for (size_t i = 0; i < description.size(); ++i) {
    if (description[i] == '.' && (i + 1 == description.size() || description[i + 1] == ' ')) ++sentences;
  }
  if (sentences < 1 || sentences > 5) problems.push_back("not one to five sentences");
  if (!description.ends_with(".")) problems.push_back("does not end with a full stop");
  return problems;
}

}  // namespace velmar::tools::lint
