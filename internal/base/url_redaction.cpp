/*
 * Masks credentials in URLs, given alone or found within running text. A URL is cut into scheme,
 * authority, path, query and fragment; the user part of the authority and the values of
 * credential-like parameters are replaced, and the rest is copied in order. RedactURL does this
 * for one URL, while RedactURLsInText finds the bounds of each URL and passes it through the same
 * helper.
 */
#include "base/url_redaction.h"

#include <array>

namespace velmar::base {
namespace {

bool IsAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool IsSchemeChar(char c) { return IsAsciiAlpha(c) || IsAsciiDigit(c) || c == '+' || c == '-' || c == '.'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The name as a credential test sees it: escapes decoded, ASCII lower-cased,
// separators dropped ("X-Amz-Security-Token" -> "xamzsecuritytoken").
std::string FoldedName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    // Decoding comes before the separator and case steps, so an escaped letter or separator is
    // treated like a plain one: "%41pi%2DKey" becomes "apikey". A '%' without two hex digits after
    // it stays as it is.
    if (c == '%' && i + 2 < name.size()) {
      int hi = HexValue(name[i + 1]);
      int lo = HexValue(name[i + 2]);
      if (hi >= 0 && lo >= 0) {
        c = static_cast<char>(hi * 16 + lo);
        i += 2;
      }
    } else if (c == '+') {
      c = ' ';
    }
    if (c == '-' || c == '_' || c == '.' || c == ' ') continue;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out.push_back(c);
  }
  return out;
}

// "name=value" pairs separated by '&' or ';': each credential-like value
// masked. Parts without '=' are kept.
void AppendRedactedPairs(std::string& out, std::string_view pairs) {
  while (true) {
    size_t end = pairs.find_first_of("&;");
    std::string_view pair = pairs.substr(0, end);
    size_t eq = pair.find('=');
    // The first '=' ends the name, so in "token=a=b" all of "a=b" is masked. An empty value has
    // nothing to hide and is copied. "a=1;token=xyz&b" keeps everything but "xyz", separators
    // included.
    if (eq != std::string_view::npos && eq + 1 < pair.size() && IsCredentialParamName(pair.substr(0, eq))) {
      out.append(pair.substr(0, eq + 1));
      out.append(kRedactedMask);
    } else {
      out.append(pair);
    }
    if (end == std::string_view::npos) return;
    out.push_back(pairs[end]);
    pairs.remove_prefix(end + 1);
  }
}

// Where the authority starts: after "scheme://", or at 0 for a URL without a
// scheme. npos when the text has "://" after something that is no scheme.
size_t AuthorityStart(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return 0;
  if (sep == 0 || !IsAsciiAlpha(url[0])) return 0;
  for (size_t i = 1; i < sep; ++i) {
    if (!IsSchemeChar(url[i])) return 0;
  }
  return sep + 3;
}

void AppendRedactedURL(std::string& out, std::string_view url) {
  const size_t start = AuthorityStart(url);
  out.append(url.substr(0, start));
  url.remove_prefix(start);
  size_t authority_end = url.find_first_of("/?#");
  std::string_view authority = url.substr(0, authority_end);
  // The authority is cut off first, so an '@' in the path or query does not count. The last '@' is
  // the one that matters: "u:p@ss@host" keeps only "@host".
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos && at > 0) {
    out.append(kRedactedMask);
    out.append(authority.substr(at));
  } else {
    out.append(authority);
  }
  if (authority_end == std::string_view::npos) return;
  url.remove_prefix(authority_end);

  // The fragment is split off before the query is looked for, since a '?' after '#' belongs to the
  // fragment. Fragments can hold pairs too, as in "#access_token=abc".
  size_t hash = url.find('#');
  std::string_view before_fragment = url.substr(0, hash);
  size_t question = before_fragment.find('?');
  out.append(before_fragment.substr(0, question));
  if (question != std::string_view::npos) {
    out.push_back('?');
    AppendRedactedPairs(out, before_fragment.substr(question + 1));
  }
  if (hash != std::string_view::npos) {
    out.push_back('#');
    AppendRedactedPairs(out, url.substr(hash + 1));
  }
}

bool EndsRun(char c) {
  // Where char is signed, the bytes of non-ASCII UTF-8 text are negative and would pass the <=
  // 0x20 test, ending the URL early.
  const auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7f || c == '"' || c == '\'' || c == '`' || c == '<' || c == '>';
}

}  // namespace

bool IsCredentialParamName(std::string_view name) {
  const std::string folded = FoldedName(name);
  if (folded.empty()) return false;
  static constexpr std::array<std::string_view, 10> kParts = {
      "key", "token", "secret", "passw", "pwd", "signature", "credential", "auth", "session", "cookie"};
  for (std::string_view part : kParts) {
    if (folded.find(part) != std::string::npos) return true;
  }
  // These are too short to look for inside a name: "design" contains "sig" and "compass" contains
  // "pass".
  static constexpr std::array<std::string_view, 4> kWhole = {"sig", "pass", "pw", "jwt"};
  for (std::string_view whole : kWhole) {
    if (folded == whole) return true;
  }
  return false;
}

std::string RedactURL(std::string_view url) {
  std::string out;
  out.reserve(url.size());
  AppendRedactedURL(out, url);
  return out;
}

std::string RedactURLsInText(std::string_view text) {
  std::string out;
  size_t copied = 0;
  size_t from = 0;
  while (true) {
    size_t sep = text.find("://", from);
    if (sep == std::string_view::npos) break;
    size_t begin = sep;
    while (begin > 0 && IsSchemeChar(text[begin - 1])) --begin;
    while (begin < sep && !IsAsciiAlpha(text[begin])) ++begin;  // a scheme starts with a letter
    size_t end = sep + 3;
    while (end < text.size() && !EndsRun(text[end])) ++end;
    // Sentence punctuation after a URL is the text's, not the URL's.
    // Not ']': the mask ends with it, and masking a masked text again must
    // change nothing.
    while (end > sep + 3 && std::string_view(".,;:!)").find(text[end - 1]) != std::string_view::npos) --end;
    if (begin == sep) {  // "://" without a scheme before it
      from = sep + 3;
      continue;
    }
    if (out.empty()) out.reserve(text.size());
    out.append(text.substr(copied, begin - copied));
    AppendRedactedURL(out, text.substr(begin, end - begin));
    copied = end;
    from = end;
  }
  // An end is at least 3, so 0 here means that no URL was found.
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

}  // namespace velmar::base
