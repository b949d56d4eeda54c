#include "egressguard/secret_masking.h"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <unordered_map>

#include <re2/re2.h>
#include <re2/set.h>

#include "base/crypto.h"
#include "base/json.h"

namespace velmar::egressguard::detail {
namespace {

struct SecretRow {
  const char* category;
  const char* pattern;
  bool block;
};

// Checked in this order. Prefixes are the ones the vendors publish: OpenAI
// "sk-" (project keys "sk-proj-"), GitHub "github_pat_" and "gh[pousr]_",
// Stripe "sk_/pk_" + "live_/test_", Google "AIza", and RFC 7468 labels.
constexpr std::array<SecretRow, 9> kSecretRows = {{
    {"api_key", R"(\bsk-(?:proj-)?[\w-]{24,}\b)", false},
    {"github_token", R"(\bgithub_pat_\w{24,}\b)", false},
    {"github_token", R"(\bgh[pousr]_\w{20,}\b)", false},
    {"stripe_key", R"(\b(?:sk|pk)_(?:live|test)_[A-Za-z0-9]{16,}\b)", false},
    {"google_api_key", R"(\bAIza[\w-]{30,}\b)", false},
    {"jwt", R"(\beyJ[\w-]+\.[\w-]+\.[\w-]+\b)", false},
    {"private_key", R"(-----BEGIN [A-Z ]*PRIVATE KEY-----[\s\S]+?-----END [A-Z ]*PRIVATE KEY-----)", true},
    {"env_assignment", R"((?m)^[A-Z0-9_]*(?:SECRET|TOKEN|API_KEY|PASSWORD|DATABASE_URL)[A-Z0-9_]*=.*$)", false},
    {"email", R"(\b[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}\b)", false},
}};
constexpr const char* kCredentialURLPattern = R"(\b(?:postgres|postgresql|mysql|redis)://\S+)";

// Index 0 of the candidate set is the credential-address pattern, 1..9 the rows.
constexpr size_t kPatternCount = kSecretRows.size() + 1;
using Candidates = std::array<bool, kPatternCount>;

// The patterns are pure ASCII, so matching bytes as Latin-1 is exact for
// UTF-8 text, faster, and indifferent to invalid UTF-8.
RE2::Options PatternOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

struct Patterns {
  std::unique_ptr<RE2> credential_url;
  std::array<std::unique_ptr<RE2>, kSecretRows.size()> rows;
  // One pass that tells which patterns can match at all, so a text without
  // secrets costs one scan instead of ten.
  std::unique_ptr<RE2::Set> any;
  bool set_ok = false;

  Patterns() {
    RE2::Options o = PatternOptions();
    credential_url = std::make_unique<RE2>(kCredentialURLPattern, o);
    if (!credential_url->ok()) std::abort();  // fixed table: a typo is a bug
    any = std::make_unique<RE2::Set>(o, RE2::UNANCHORED);
    bool added = any->Add(kCredentialURLPattern, nullptr) == 0;
    for (size_t i = 0; i < kSecretRows.size(); ++i) {
      rows[i] = std::make_unique<RE2>(kSecretRows[i].pattern, o);
      if (!rows[i]->ok()) std::abort();
      added = any->Add(kSecretRows[i].pattern, nullptr) == static_cast<int>(i + 1) && added;
    }
    set_ok = added && any->Compile();
  }
};

const Patterns& CompiledPatterns() {
  static const Patterns patterns;
  return patterns;
}

Candidates CandidatesIn(std::string_view text) {
  Candidates c{};
  const Patterns& p = CompiledPatterns();
  if (p.set_ok) {
    std::vector<int> hits;
    RE2::Set::ErrorInfo info{};
    if (p.any->Match(re2::StringPiece(text.data(), text.size()), &hits, &info)) {
      for (int h : hits) c[static_cast<size_t>(h)] = true;
      return c;
    }
    if (info.kind == RE2::Set::kNoError) return c;  // nothing can match
  }
  c.fill(true);  // no usable pre-filter: try every pattern
  return c;
}

bool AnyCandidate(const Candidates& c) {
  for (bool b : c) {
    if (b) return true;
  }
  return false;
}

struct Span {
  size_t begin;
  size_t end;
};

// All non-overlapping matches, left to right. The whole text stays the
// matching context, so \b and ^ see the bytes before each restart.
std::vector<Span> AllMatches(const RE2& re, std::string_view text) {
  std::vector<Span> spans;
  re2::StringPiece input(text.data(), text.size());
  size_t pos = 0;
  while (pos <= text.size()) {
    re2::StringPiece m;
    if (!re.Match(input, pos, text.size(), RE2::UNANCHORED, &m, 1)) break;
    size_t begin = static_cast<size_t>(m.data() - text.data());
    size_t end = begin + m.size();
    spans.push_back({begin, end});
    pos = end > begin ? end : end + 1;
  }
  return spans;
}

// A detected secret and what replaces it.
struct MatchedValue {
  std::string value;
  std::string placeholder;
};

// Replaces every occurrence of each value in one pass, also copies the
// patterns did not match (glued to other word characters, in another
// string): an alternation of the literals, leftmost-longest, is linear in
// the text. Texts without a copy come back unchanged.
std::string ReplaceEveryCopy(std::string text, const std::vector<MatchedValue>& values) {
  if (values.empty() || text.empty()) return text;
  std::unordered_map<std::string_view, std::string_view> placeholder_of;
  std::string pattern;
  for (const MatchedValue& v : values) {
    if (v.value.empty() || !placeholder_of.emplace(v.value, v.placeholder).second) continue;
    if (!pattern.empty()) pattern.push_back('|');
    pattern += RE2::QuoteMeta(re2::StringPiece(v.value.data(), v.value.size()));
  }
  if (placeholder_of.empty()) return text;
  RE2::Options o = PatternOptions();
  o.set_longest_match(true);
  // The literals' program grows with their total size; keep room for it.
  o.set_max_mem(std::max<int64_t>(o.max_mem(), static_cast<int64_t>(pattern.size()) * 64));
  RE2 re(pattern, o);
  std::string out;
  size_t pos = 0;
  auto replace_at = [&](size_t begin, size_t end, std::string_view placeholder) {
    if (out.empty()) out.reserve(text.size());
    out.append(text, pos, begin - pos);
    out += placeholder;
    pos = end;
  };
  if (re.ok()) {
    for (const Span& span : AllMatches(re, text)) {
      std::string_view matched(text.data() + span.begin, span.end - span.begin);
      auto it = placeholder_of.find(matched);
      if (it != placeholder_of.end() && span.end > span.begin) replace_at(span.begin, span.end, it->second);
    }
  } else {
    // Too many literals for one program: one search per value, longest first.
    std::vector<std::pair<std::string_view, std::string_view>> ordered(placeholder_of.begin(), placeholder_of.end());
    std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    for (const auto& [value, placeholder] : ordered) {
      std::string next;
      size_t from = 0;
      for (size_t at; (at = text.find(value, from)) != std::string::npos; from = at + value.size()) {
        next.append(text, from, at - from);
        next += placeholder;
      }
      if (from == 0) continue;
      next.append(text, from, std::string::npos);
      text = std::move(next);
    }
    return text;
  }
  if (pos == 0 && out.empty()) return text;
  out.append(text, pos, std::string::npos);
  return out;
}

int Rank(std::string_view decision) {
  if (decision == kDecisionBlock) return 3;
  if (decision == kDecisionAsk) return 2;
  if (decision == kDecisionMask) return 1;
  return 0;
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Every '%' starts a two-digit hexadecimal escape.
bool ValidEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if (IsAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:  // non-ASCII too: it must be percent-encoded in user information
        return false;
    }
  }
  return true;
}

bool ValidHostChars(std::string_view s) {
  for (char c : s) {
    if (IsAlnum(c) || static_cast<unsigned char>(c) >= 0x80) continue;
    switch (c) {
      case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'': case '(':
      case ')': case '*': case '+': case ',': case ';': case '=': case ':': case '[': case ']':
      case '<': case '>': case '"': case '%':
        continue;
      default:
        return false;
    }
  }
  // In a host, escapes stand only for non-ASCII bytes, "%25" excepted.
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
    if (s[i + 1] < '8' && s.substr(i, 3) != "%25") return false;
    i += 2;
  }
  return true;
}

// ":" alone or ":" followed by digits.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool ValidHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return false;
    return ValidOptionalPort(host.substr(close + 1)) && ValidHostChars(host.substr(1, close - 1));
  }
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos) {
    if (!ValidOptionalPort(host.substr(colon))) return false;
    host = host.substr(0, colon);
  }
  return ValidHostChars(host);
}

}  // namespace

bool HasURLPassword(std::string_view run) {
  // Parsed the way a strict URL parser does; anything it would reject is
  // left in the text for the other patterns.
  for (char c : run) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  size_t hash = run.find('#');
  if (hash != std::string_view::npos) {
    if (!ValidEscapes(run.substr(hash + 1))) return false;
    run = run.substr(0, hash);
  }
  size_t sep = run.find("://");
  if (sep == std::string_view::npos) return false;
  std::string_view rest = run.substr(sep + 3);
  rest = rest.substr(0, rest.find('?'));
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return false;
  std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo) || !ValidEscapes(userinfo)) return false;
  if (!ValidHost(authority.substr(at + 1)) || !ValidEscapes(path)) return false;
  return userinfo.find(':') != std::string_view::npos;
}

namespace {

// Where a finding's field path points, in words: "message 3 (assistant,
// text)", "tool 2 (input_schema)", "the system prompt".
std::string PlaceOf(std::string_view path, const runtime::ChatRequest& req) {
  if (path == "system") return "the system prompt";
  auto number_after = [&](std::string_view prefix, size_t& index, std::string_view& rest) {
    if (!path.starts_with(prefix)) return false;
    rest = path.substr(prefix.size());
    size_t dot = rest.find('.');
    std::string_view digits = rest.substr(0, dot);
    if (digits.empty() || digits.size() > 9) return false;
    index = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      index = index * 10 + static_cast<size_t>(c - '0');
    }
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    return true;
  };
  size_t index = 0;
  std::string_view rest;
  if (number_after("message.", index, rest)) {
    std::string_view leaf = rest.substr(rest.rfind('.') == std::string_view::npos ? 0 : rest.rfind('.') + 1);
    std::string role = index < req.messages.size() ? req.messages[index].role : std::string("?");
    return "message " + std::to_string(index) + " (" + role + ", " + std::string(leaf) + ")";
  }
  if (number_after("tool.", index, rest)) return "tool " + std::to_string(index) + " (" + std::string(rest) + ")";
  return std::string(path);
}

}  // namespace

base::Error BlockedError(const EgressReport& report, const runtime::ChatRequest& req) {
  constexpr size_t kMaxPlaces = 5;
  std::vector<std::string> places;
  size_t more = 0;
  for (const EgressFinding& f : report.findings) {
    if (f.action != kDecisionBlock) continue;
    std::string place = f.category + " in " + PlaceOf(f.source_layer, req);
    if (std::find(places.begin(), places.end(), place) != places.end()) continue;
    if (places.size() == kMaxPlaces) {
      ++more;
      continue;
    }
    places.push_back(std::move(place));
  }
  std::string text(kErrEgressBlocked.text);
  for (size_t i = 0; i < places.size(); ++i) text += (i == 0 ? ": " : ", ") + places[i];
  if (more > 0) text += " and " + std::to_string(more) + " more";
  return base::Error::Of(kErrEgressBlocked, std::move(text));
}

std::string PlaceholderFor(std::string_view category, std::string_view matched) {
  std::string out = "<SECRET:";
  out += category;
  out += ":sha256=";
  out += base::Sha256Hex(matched).substr(0, 8);
  out += '>';
  return out;
}

std::string_view SeverityFor(std::string_view category) {
  if (category == "api_key" || category == "github_token" || category == "stripe_key" ||
      category == "google_api_key" || category == "jwt" || category == "private_key" || category == "database_url") {
    return "high";
  }
  return "medium";
}

std::string_view PolicyAction(std::string_view mode, std::string_view severity, bool block_flag) {
  if (mode == kModeDev) return kDecisionMask;
  if (block_flag) return kDecisionBlock;
  bool high = severity == "high";
  if (mode == kModeReview) return high ? kDecisionBlock : kDecisionAsk;
  if (mode == kModeStrict) return high ? kDecisionBlock : kDecisionMask;
  return kDecisionMask;  // balanced
}

std::string_view MergeDecision(std::string_view a, std::string_view b) {
  if (Rank(a) >= Rank(b)) return Rank(a) == 0 ? kDecisionAllow : a;
  return b;
}

std::string NormalizePolicyMode(std::string_view mode) {
  if (mode == kModeDev || mode == kModeBalanced || mode == kModeReview || mode == kModeStrict) {
    return std::string(mode);
  }
  return std::string(kModeBalanced);
}

std::string HashFields(const std::map<std::string, std::string>& fields) {
  if (fields.empty()) return std::string();
  std::string input;
  size_t total = 0;
  for (const auto& [path, text] : fields) total += path.size() + text.size() + 2;
  input.reserve(total);
  for (const auto& [path, text] : fields) {  // std::map: ascending byte order
    input += path;
    input.push_back('\0');
    input += text;
    input.push_back('\0');
  }
  return base::Sha256Hex(input).substr(0, 16);
}

namespace {

// MaskText that also hands back each detected value with its placeholder.
MaskResult MaskTextCollecting(std::string_view mode, std::string_view path, std::string_view text,
                              std::vector<MatchedValue>& values) {
  MaskResult r{std::string(text), {}, std::string(kDecisionAllow)};
  Candidates candidates = CandidatesIn(r.text);
  if (!AnyCandidate(candidates)) return r;
  const Patterns& patterns = CompiledPatterns();

  auto add_finding = [&](std::string_view category, bool block, std::string placeholder) {
    std::string_view severity = SeverityFor(category);
    std::string_view action = PolicyAction(mode, severity, block);
    r.findings.push_back(EgressFinding{std::string(category), std::string(severity), std::string(path),
                                       std::string(action), std::move(placeholder), 1});
    r.decision = std::string(MergeDecision(r.decision, action));
  };

  // Replaces the chosen spans in one pass: linear however many matches there
  // are. Each match's own span is replaced; equal matches get equal
  // placeholders because the placeholder depends only on the matched text.
  // Then every other copy of a matched text goes too, before the next
  // pattern looks at the text.
  auto replace = [&](const std::vector<Span>& spans, const std::vector<std::string>& placeholders) {
    std::string out;
    out.reserve(r.text.size());
    size_t pos = 0;
    const size_t first_value = values.size();
    for (size_t i = 0; i < spans.size(); ++i) {
      if (placeholders[i].empty()) continue;  // left in place
      values.push_back({r.text.substr(spans[i].begin, spans[i].end - spans[i].begin), placeholders[i]});
      out.append(r.text, pos, spans[i].begin - pos);
      out += placeholders[i];
      pos = spans[i].end;
    }
    out.append(r.text, pos, std::string::npos);
    r.text = ReplaceEveryCopy(std::move(out), std::vector<MatchedValue>(values.begin() + first_value, values.end()));
    candidates = CandidatesIn(r.text);
  };

  if (candidates[0]) {
    std::vector<Span> spans = AllMatches(*patterns.credential_url, r.text);
    std::vector<std::string> placeholders(spans.size());
    bool any = false;
    for (size_t i = 0; i < spans.size(); ++i) {
      std::string_view run(r.text.data() + spans[i].begin, spans[i].end - spans[i].begin);
      if (!HasURLPassword(run)) continue;
      placeholders[i] = PlaceholderFor("database_url", run);
      add_finding("database_url", false, placeholders[i]);
      any = true;
    }
    if (any) replace(spans, placeholders);
  }

  for (size_t row = 0; row < kSecretRows.size(); ++row) {
    if (!candidates[row + 1]) continue;
    std::vector<Span> spans = AllMatches(*patterns.rows[row], r.text);
    if (spans.empty()) continue;
    std::vector<std::string> placeholders(spans.size());
    for (size_t i = 0; i < spans.size(); ++i) {
      std::string_view matched(r.text.data() + spans[i].begin, spans[i].end - spans[i].begin);
      placeholders[i] = PlaceholderFor(kSecretRows[row].category, matched);
      add_finding(kSecretRows[row].category, kSecretRows[row].block, placeholders[i]);
    }
    replace(spans, placeholders);
  }
  return r;
}

// Calls transform with each string of valid JSON text, decoded; a string for
// which it returns a new text is re-encoded, the rest are kept as written.
// nullopt when nothing changed.
template <typename Transform>
std::optional<std::string> TransformJsonStrings(std::string_view text, Transform transform) {
  std::string out;
  out.reserve(text.size());
  bool changed = false;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '"') {
      out.push_back(text[i++]);
      continue;
    }
    size_t k = i + 1;
    bool escaped = false;
    while (k < text.size() && text[k] != '"') {
      if (text[k] == '\\') {
        escaped = true;
        k += 2;
      } else {
        ++k;
      }
    }
    std::string_view token = text.substr(i, k + 1 - i);
    std::string decoded;
    if (escaped) {
      auto parsed = base::ParseJson(token);
      if (parsed.ok() && parsed->is_string()) decoded = parsed->get<std::string>();
      else decoded.assign(token.substr(1, token.size() - 2));  // cannot happen for valid JSON
    } else {
      decoded.assign(token.substr(1, token.size() - 2));
    }
    if (std::optional<std::string> replaced = transform(decoded)) {
      base::AppendJsonString(out, *replaced);
      changed = true;
    } else {
      out.append(token);
    }
    i = k + 1;
  }
  if (!changed) return std::nullopt;
  return out;
}

}  // namespace

MaskResult MaskText(std::string_view mode, std::string_view path, std::string_view text) {
  std::vector<MatchedValue> values;
  return MaskTextCollecting(mode, path, text, values);
}

MaskResult MaskJsonText(std::string_view mode, std::string_view path, std::string_view text) {
  if (!base::IsValidJson(text)) return MaskText(mode, path, text);
  MaskResult r{std::string(text), {}, std::string(kDecisionAllow)};
  // Without escapes the raw text holds every string as it decodes, so one
  // pre-filter pass decides whether there is anything to do. Quotes become
  // line feeds for that pass: each string is masked as a text of its own,
  // where line anchors match at its edges (and no run crosses its quote).
  if (text.find('\\') == std::string_view::npos) {
    std::string probe(text);
    std::replace(probe.begin(), probe.end(), '"', '\n');
    if (!AnyCandidate(CandidatesIn(probe))) return r;
  }

  // Each string is masked as a text of its own; then copies of what was
  // found in one string are replaced in every other.
  std::vector<MatchedValue> values;
  std::optional<std::string> masked = TransformJsonStrings(text, [&](const std::string& decoded) {
    MaskResult m = MaskTextCollecting(mode, path, decoded, values);
    if (m.findings.empty()) return std::optional<std::string>();
    for (EgressFinding& f : m.findings) r.findings.push_back(std::move(f));
    r.decision = std::string(MergeDecision(r.decision, m.decision));
    return std::optional<std::string>(std::move(m.text));
  });
  if (!masked) return r;
  r.text = std::move(*masked);
  std::optional<std::string> copies = TransformJsonStrings(r.text, [&](const std::string& decoded) {
    std::string replaced = ReplaceEveryCopy(decoded, values);
    if (replaced == decoded) return std::optional<std::string>();
    return std::optional<std::string>(std::move(replaced));
  });
  if (copies) r.text = std::move(*copies);
  return r;
}

}  // namespace velmar::egressguard::detail
