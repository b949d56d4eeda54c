#include "base/json_decode.h"

#include <cstdio>
#include <optional>
#include <vector>

#include "base/utf8.h"

namespace velmar::base {

namespace {

// Gives nothing when fewer than four characters remain or one is not a hex digit.
std::optional<unsigned> JsonEscapeHex4(std::string_view s, size_t at) {
  if (at + 4 > s.size()) return std::nullopt;
  unsigned v = 0;
  for (size_t i = at; i < at + 4; ++i) {
    char c = s[i];
    v <<= 4;
    if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
  }
  return v;
}

bool IsHighSurrogateUnit(unsigned v) { return v >= 0xD800 && v <= 0xDBFF; }
bool IsLowSurrogateUnit(unsigned v) { return v >= 0xDC00 && v <= 0xDFFF; }

// Start offsets of the \u escapes that stand for unpaired surrogates. A
// backslash outside a string is invalid JSON anyway, so every backslash
// starts an escape and an escaped backslash is skipped whole.
std::vector<size_t> LoneSurrogateEscapes(std::string_view s) {
  std::vector<size_t> out;
  for (size_t i = s.find('\\'); i != std::string_view::npos; i = s.find('\\', i)) {
    if (i + 1 >= s.size() || s[i + 1] != 'u') {
      i += 2;
      continue;
    }
    std::optional<unsigned> v = JsonEscapeHex4(s, i + 2);
    if (!v) {
      i += 2;
      continue;
    }
    // The four digits were read successfully, so i + 6 is at most s.size() and substr cannot
    // throw.
    if (IsHighSurrogateUnit(*v) && s.substr(i + 6, 2) == "\\u") {
      std::optional<unsigned> low = JsonEscapeHex4(s, i + 8);
      if (low && IsLowSurrogateUnit(*low)) {
        i += 12;
        continue;
      }
    }
    if (IsHighSurrogateUnit(*v) || IsLowSurrogateUnit(*v)) out.push_back(i);
    i += 6;
  }
  return out;
}

std::string ShownJsonByte(char c) {
  auto u = static_cast<unsigned char>(c);
  char buf[8];
  if (u >= 0x20 && u < 0x7f && c != '\'' && c != '\\') {
    std::snprintf(buf, sizeof buf, "'%c'", c);
  } else {
    std::snprintf(buf, sizeof buf, "'\\x%02x'", u);
  }
  return buf;
}

}  // namespace

// The result points either into text or into scratch, so both must outlive it and scratch must not
// be changed meanwhile. scratch is written only when a replacement was made.
std::string_view SubstituteInvalidText(std::string_view text, std::string& scratch) {
  const bool valid_utf8 = ValidUTF8(text);
  std::string valid;
  if (!valid_utf8) valid = ToValidUTF8(text);
  std::string_view s = valid_utf8 ? text : std::string_view(valid);
  std::vector<size_t> lone = LoneSurrogateEscapes(s);
  if (lone.empty()) {
    if (valid_utf8) return text;
    scratch = std::move(valid);
    return scratch;
  }
  std::string out;
  out.reserve(s.size());
  size_t copied = 0;
  for (size_t at : lone) {
    out.append(s, copied, at - copied);
    // The replacement is six characters, like the escape it stands for, so the length of s does
    // not change.
    out += "\\ufffd";
    copied = at + 6;
  }
  out.append(s, copied, std::string_view::npos);
  scratch = std::move(out);
  return scratch;
}

Error JsonSyntaxError(std::string_view text) {
  if (JsonTooDeep(text)) return JsonTooDeepError();
  try {
    Json parsed = Json::parse(text.begin(), text.end());
    (void)parsed;
  } catch (const Json::parse_error& e) {
    // The library's position is 1-based. One past the last byte means that the input ended too
    // early, and there is no byte to show.
    if (e.byte == 0 || e.byte > text.size()) return Error::New("unexpected end of JSON input");
    return Error::New("invalid JSON at byte " + std::to_string(e.byte) + ": unexpected " +
                            ShownJsonByte(text[e.byte - 1]));
  } catch (const std::exception&) {
  }
  return Error::New("invalid JSON");
}

Result<Json> ParseJsonText(std::string_view text) {
  Result<Json> parsed = ParseJson(text);
  // Replaces ParseJson's message with the wording of JsonSyntaxError; the second parse happens
  // only on failure.
  if (!parsed.ok()) return JsonSyntaxError(text);
  return parsed;
}

}  // namespace velmar::base
