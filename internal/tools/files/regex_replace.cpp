#include "tools/files/regex_replace.h"

#include <unicode/uchar.h>

#include "base/utf8.h"

namespace velmar::tools::detail {

namespace {

// Width of the character at pos (1 for an invalid byte, 0 at the end).
size_t RuneWidth(std::string_view s, size_t pos) {
  if (pos >= s.size()) return 0;
  return base::DecodeRune(s, pos).size;
}

// Offsets of group i of the last match, or {npos, npos} when it did not take part.
struct Groups {
  std::string_view text;
  std::vector<re2::StringPiece> pieces;
  bool Has(size_t i) const { return i < pieces.size() && pieces[i].data() != nullptr; }
  std::string_view Get(size_t i) const { return {pieces[i].data(), pieces[i].size()}; }
  size_t Start(size_t i) const { return static_cast<size_t>(pieces[i].data() - text.data()); }
  size_t End(size_t i) const { return Start(i) + pieces[i].size(); }
};

bool NextMatch(const RE2& re, std::string_view text, size_t pos, Groups* g) {
  g->text = text;
  g->pieces.assign(static_cast<size_t>(re.NumberOfCapturingGroups()) + 1, re2::StringPiece());
  re2::StringPiece whole(text.data(), text.size());
  return re.Match(whole, pos, text.size(), RE2::UNANCHORED, g->pieces.data(), static_cast<int>(g->pieces.size()));
}

bool IsNameRune(char32_t r) {
  if (r == '_') return true;
  uint32_t mask = U_GET_GC_MASK(static_cast<UChar32>(r));
  return (mask & (U_GC_L_MASK | U_GC_ND_MASK)) != 0;
}

// Parses a template reference after "$": a name or {name}. Answers false
// when malformed (the "$" is then kept as text).
bool ExtractReference(std::string_view str, std::string_view* name, long* num, std::string_view* rest) {
  if (str.empty()) return false;
  bool brace = false;
  if (str.front() == '{') {
    brace = true;
    str.remove_prefix(1);
  }
  size_t i = 0;
  while (i < str.size()) {
    base::DecodedRune d = base::DecodeRune(str, i);
    if (!IsNameRune(d.rune) || (d.rune == base::kRuneError && d.size == 1)) break;
    i += d.size;
  }
  if (i == 0) return false;
  *name = str.substr(0, i);
  if (brace) {
    if (i >= str.size() || str[i] != '}') return false;
    ++i;
  }
  long n = 0;
  for (char c : *name) {
    if (c < '0' || c > '9' || n >= 100000000) {
      n = -1;
      break;
    }
    n = n * 10 + (c - '0');
  }
  if (name->front() == '0' && name->size() > 1) n = -1;
  *num = n;
  *rest = str.substr(i);
  return true;
}

void Expand(const RE2& re, std::string_view tmpl, const Groups& g, std::string* out) {
  while (!tmpl.empty()) {
    size_t dollar = tmpl.find('$');
    if (dollar == std::string_view::npos) break;
    out->append(tmpl.substr(0, dollar));
    tmpl.remove_prefix(dollar + 1);
    if (!tmpl.empty() && tmpl.front() == '$') {
      out->push_back('$');
      tmpl.remove_prefix(1);
      continue;
    }
    std::string_view name, rest;
    long num = -1;
    if (!ExtractReference(tmpl, &name, &num, &rest)) {
      out->push_back('$');
      continue;
    }
    tmpl = rest;
    if (num >= 0) {
      if (g.Has(static_cast<size_t>(num))) out->append(g.Get(static_cast<size_t>(num)));
    } else {
      const auto& named = re.NamedCapturingGroups();
      auto it = named.find(std::string(name));
      if (it != named.end() && g.Has(static_cast<size_t>(it->second))) {
        out->append(g.Get(static_cast<size_t>(it->second)));
      }
    }
  }
  out->append(tmpl);
}

}  // namespace

RE2::Options ToolRegexOptions() {
  RE2::Options options;
  options.set_log_errors(false);
  return options;
}

std::vector<std::pair<size_t, size_t>> FindAllMatches(const RE2& re, std::string_view text) {
  if (text.data() == nullptr) text = "";  // a group's null data means "did not take part"
  std::vector<std::pair<size_t, size_t>> out;
  Groups g;
  long prev_end = -1;
  size_t pos = 0;
  while (pos <= text.size()) {
    if (!NextMatch(re, text, pos, &g)) break;
    size_t start = g.Start(0), end = g.End(0);
    bool accept = true;
    if (end == pos) {
      if (static_cast<long>(start) == prev_end) accept = false;  // empty match right after a match
      size_t width = RuneWidth(text, pos);
      pos += width == 0 ? 1 : width;
    } else {
      pos = end;
    }
    prev_end = static_cast<long>(end);
    if (accept) out.emplace_back(start, end);
  }
  return out;
}

std::string ReplaceAllMatches(const RE2& re, std::string_view text, std::string_view tmpl) {
  if (text.data() == nullptr) text = "";
  std::string out;
  Groups g;
  size_t last_end = 0, pos = 0;
  while (pos <= text.size()) {
    if (!NextMatch(re, text, pos, &g)) break;
    size_t start = g.Start(0), end = g.End(0);
    out.append(text.substr(last_end, start - last_end));
    // No replacement for an empty match right after a match.
    if (end > last_end || start == 0) Expand(re, tmpl, g, &out);
    last_end = end;
    size_t width = RuneWidth(text, pos);
    if (pos + width > end) {
      pos += width;
    } else if (pos + 1 > end) {
      ++pos;
    } else {
      pos = end;
    }
  }
  out.append(text.substr(last_end));
  return out;
}

}  // namespace velmar::tools::detail
