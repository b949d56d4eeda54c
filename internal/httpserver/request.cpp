/*
 * Splits and decodes what a request's target carries. ParseTarget cuts the target at the first
 * "?", takes the path from the origin or the absolute form and decodes it, and SetTarget stores
 * the resulting parts in the Request. QueryValue walks the raw query afresh on each call, so
 * nothing decoded is kept between calls. PercentDecode serves both, and the router's segments too.
 */
#include "httpserver/request.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace velmar::httpserver {

namespace {

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

base::Result<std::string> PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must be there: in "%2" i + 2 is 2, equal to the size, and the escape is refused.
    if (i + 2 >= text.size()) return base::Error::New("httpserver: invalid URL escape");
    int hi = HexDigitValue(text[i + 1]);
    int lo = HexDigitValue(text[i + 2]);
    if (hi < 0 || lo < 0) return base::Error::New("httpserver: invalid URL escape");
    // "%2F" gives 2 * 16 + 15 = 47, which is "/".
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

base::Result<Target> ParseTarget(std::string_view target) {
  // The query stays raw (its pairs are decoded one by one when read); only
  // the path must be well formed.
  Target out;
  const size_t question = target.find('?');
  std::string_view before = target.substr(0, question);
  if (question != std::string_view::npos) out.raw_query = std::string(target.substr(question + 1));
  std::string_view path;
  if (!before.empty() && before.front() == '/') {
    path = before;
  } else {
    // With no leading "/" only a full URI will do; "*" and "v1/agents" fail here.
    auto parsed = boost::urls::parse_absolute_uri(before);
    if (!parsed) return base::Error::New("httpserver: malformed request target");
    path = parsed->encoded_path();
    if (path.empty()) path = "/";
    if (path.front() != '/') return base::Error::New("httpserver: malformed request target");
  }
  out.raw_path = std::string(path);
  // Decoding loses the difference between "a%2Fb" and "a/b", so raw_path is kept beside the
  // result.
  out.path = VELMAR_TRY(PercentDecode(out.raw_path));
  return out;
}

void Request::SetTarget(std::string target, struct Target parts) {
  target_ = std::move(target);
  raw_path_ = std::move(parts.raw_path);
  path_ = std::move(parts.path);
  raw_query_ = std::move(parts.raw_query);
}

std::string Request::QueryValue(std::string_view name) const {
  // Pairs split on "&", "+" as a space; a pair with a broken escape is
  // skipped, the others still count.
  std::string_view rest = raw_query_;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string key(pair.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    // Done before decoding, so that an escaped plus, "%2B", stays a plus and only a bare one
    // becomes a space.
    for (char& c : key) c = c == '+' ? ' ' : c;
    for (char& c : value) c = c == '+' ? ' ' : c;
    base::Result<std::string> k = PercentDecode(key);
    base::Result<std::string> v = PercentDecode(value);
    if (!k.ok() || !v.ok()) continue;
    if (*k == name) return *v;
  }
  return "";
}

std::string Request::PathValue(std::string_view name) const {
  for (const auto& [key, value] : path_values_) {
    if (key == name) return value;
  }
  return "";
}

}  // namespace velmar::httpserver
