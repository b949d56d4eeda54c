/*
 * Parses, checks, slices and writes JSON. Parsing goes through ParseAs, which turns the library's
 * exceptions into Error values with wording of its own. The raw-text functions first validate the
 * whole input and then scan it with simple loops that rely on that, so numbers and escapes keep
 * their original spelling. JsonWriter builds output piece by piece in out_, and two flags decide
 * where commas go. A nesting limit applies to parsing and validation alike.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "base/format.h"
#include "base/utf8.h"

namespace velmar::base {

namespace {
// The library's default handler throws when dump meets invalid UTF-8; this one substitutes U+FFFD.
constexpr auto kReplace = nlohmann::json::error_handler_t::replace;

// True for empty text as well.
bool OnlySpace(std::string_view t) { return t.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// What went wrong, in our words: the library's own text names its exception
// ids and internals, and repeats the input it read. Only its position (the
// 1-based byte at which the parser stopped) and the kind of fault are kept.
std::string DescribeParseError(std::string_view text, const nlohmann::json::parse_error& e) {
  std::string_view what = e.what();
  what = what.substr(0, what.find("; last read:"));  // the input itself: never matched against
  const size_t at = e.byte > 0 ? e.byte - 1 : 0;  // offset of the offending byte
  const auto has = [&](std::string_view part) { return what.find(part) != std::string_view::npos; };
  std::string reason;
  if (has("unexpected end of input")) {
    reason = "unexpected end of input";
  } else if (has("control character") && at < text.size()) {
    reason = fmt::format("unescaped control character U+{:04X} in a string", static_cast<unsigned char>(text[at]));
  } else if (has("ill-formed UTF-8")) {
    reason = "invalid UTF-8 in a string";
  } else if (has("surrogate") || has("\\u")) {
    reason = "invalid \\u escape in a string";
  } else if (has("after backslash")) {
    reason = "invalid escape in a string";
  } else if (has("invalid number") || has("expected digit")) {
    reason = "invalid number";
  } else if (has("expected end of input")) {
    reason = "more data after the value";
  } else if (at >= text.size()) {
    reason = "unexpected end of input";
  } else {
    // Decoding a whole rune keeps a multi-byte character in one piece in the message, instead of
    // showing its first byte only.
    DecodedRune r = DecodeRune(text, at);
    reason = "unexpected character " + Quote(text.substr(at, r.size));
  }
  return fmt::format("json: invalid JSON at byte {}: {}", e.byte, reason);
}

// Blank and too deeply nested text is turned away before the parser runs. The handlers go from
// specific to general, because parse_error and out_of_range both derive from the library's
// exception class.
template <typename J>
Result<J> ParseAs(std::string_view text) {
  if (OnlySpace(text)) return Error::New("json: invalid JSON: empty input");
  if (JsonTooDeep(text)) return JsonTooDeepError();
  try {
    return J::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    return Error::New(DescribeParseError(text, e));
  } catch (const nlohmann::json::out_of_range&) {
    // Raised for a number too large for a double, such as 1e999.
    return Error::New("json: invalid JSON: number out of range");
  } catch (const nlohmann::json::exception&) {
    return Error::New("json: invalid JSON");
  }
}
}  // namespace

// An indent of -1 selects the compact form, and false leaves non-ASCII characters unescaped.
std::string Dump(const Json& j) { return j.dump(-1, ' ', false, kReplace); }
std::string Dump(const OrderedJson& j) { return j.dump(-1, ' ', false, kReplace); }
std::string DumpIndent(const Json& j, int indent) { return j.dump(indent, ' ', false, kReplace); }
std::string DumpIndent(const OrderedJson& j, int indent) { return j.dump(indent, ' ', false, kReplace); }

std::string EscapeHTMLInJSON(std::string_view text) {
  // Outside strings JSON never holds these characters, so a plain pass is
  // exact. Runs without them are copied whole (answers are mostly such runs).
  std::string out;
  out.reserve(text.size() + 16);
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // 0xe2 is the first byte of U+2028 (e2 80 a8) and U+2029 (e2 80 a9). Other characters that
    // start with it leave escaped null and stay part of the current run.
    if (c != '<' && c != '>' && c != '&' && c != '\xe2') continue;
    const char* escaped = nullptr;
    size_t width = 1;
    if (c == '<') {
      escaped = "\\u003c";
    } else if (c == '>') {
      escaped = "\\u003e";
    } else if (c == '&') {
      escaped = "\\u0026";
    } else if (i + 2 < text.size() && text[i + 1] == '\x80' && (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) {
      escaped = text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      width = 3;
    }
    if (escaped == nullptr) continue;
    // run marks the first byte not yet copied. For "a<b" this appends "a", then the escape, and
    // sets run to 2; the append after the loop adds "b".
    out.append(text.data() + run, i - run);
    out += escaped;
    i += width - 1;
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
  return out;
}

Result<Json> ParseJson(std::string_view text) { return ParseAs<Json>(text); }
Result<OrderedJson> ParseOrderedJson(std::string_view text) { return ParseAs<OrderedJson>(text); }

// Counts open brackets outside strings without checking the grammar or whether bracket kinds
// match. Exactly kMaxJsonDepth levels pass, and one more returns true. The scan ends when the
// first container closes, so anything after it is not measured.
bool JsonTooDeep(std::string_view text) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped character, so that \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return true;
    } else if (c == ']' || c == '}') {
      // The zero test comes first, so a stray closing bracket cannot wrap the unsigned depth.
      if (depth == 0 || --depth == 0) return false;
    }
  }
  return false;
}

Error JsonTooDeepError() {
  return Error::New(fmt::format("json: invalid JSON: nested deeper than {} levels", kMaxJsonDepth));
}

bool IsValidJson(std::string_view text) {
  // accept reports a plain yes or no and builds no value. Text over the depth limit counts as
  // invalid here even if its grammar is right.
  return !JsonTooDeep(text) && nlohmann::json::accept(text.begin(), text.end());
}

namespace {
// The fault of text already found invalid, described by a parse.
Error InvalidJsonError(std::string_view text) {
  // The extra parse is spent only on failure, to obtain a message. The fallback ensures that the
  // caller gets an Error even if this parse succeeds.
  auto parsed = ParseJson(text);
  return parsed.ok() ? Error::New("json: invalid JSON") : parsed.error();
}
}  // namespace

// Removes white space between tokens and copies everything else byte for byte, so key order,
// duplicate keys and number spelling survive: { "a b" : 1.0 } becomes {"a b":1.0}. Because the
// text is validated first, the loop only has to know whether it is inside a string.
Result<std::string> CompactJson(std::string_view text) {
  if (!IsValidJson(text)) return InvalidJsonError(text);
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      out.push_back(c);
      if (c == '\\' && i + 1 < text.size()) {
        // Copies the escaped character together with its backslash, so an escaped quote does not
        // switch in_string off.
        out.push_back(text[++i]);
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') in_string = true;
    out.push_back(c);
  }
  return out;
}

namespace {

size_t SkipSpace(std::string_view t, size_t i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
  return i;
}

// End (exclusive) of the JSON value starting at i in text already known to be
// valid: strings are skipped escape by escape, containers by depth.
size_t SkipValue(std::string_view t, size_t i) {
  if (i >= t.size()) return i;
  if (t[i] == '"') {
    for (++i; i < t.size(); ++i) {
      if (t[i] == '\\') {
        ++i;
      } else if (t[i] == '"') {
        return i + 1;
      }
    }
    return i;
  }
  if (t[i] == '{' || t[i] == '[') {
    int depth = 0;
    for (; i < t.size(); ++i) {
      char c = t[i];
      if (c == '"') {
        // The nested call returns the position after the closing quote; one is taken off because
        // the loop adds it back. Skipping strings whole keeps a bracket inside one from changing
        // depth.
        i = SkipValue(t, i) - 1;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return i;
  }
  // Numbers, true, false and null carry no end mark, so they run up to a delimiter, white space or
  // the end of the text.
  while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && t[i] != ' ' && t[i] != '\t' &&
         t[i] != '\n' && t[i] != '\r')
    ++i;
  return i;
}

}  // namespace

// Lists the top-level members in text order, duplicates included. Keys are decoded, while each
// value is passed on as its slice of the original text. Invalid text and values other than objects
// give an Error.
Result<std::vector<RawMember>> RawObjectMembers(std::string_view text) {
  if (!IsValidJson(text)) return InvalidJsonError(text);
  size_t i = SkipSpace(text, 0);
  if (i >= text.size() || text[i] != '{') return Error::New("json: not an object");
  std::vector<RawMember> out;
  i = SkipSpace(text, i + 1);
  // An empty object has to return here, since the loop expects a key at i.
  if (i < text.size() && text[i] == '}') return out;
  while (i < text.size()) {
    size_t key_end = SkipValue(text, i);
    // The slice still has its quotes and is therefore a complete JSON string, which the parser
    // decodes along with its escapes.
    std::string key = Json::parse(text.substr(i, key_end - i)).get<std::string>();
    i = SkipSpace(text, key_end);
    i = SkipSpace(text, i + 1);  // the colon
    size_t value_end = SkipValue(text, i);
    out.push_back(RawMember{std::move(key), text.substr(i, value_end - i)});
    i = SkipSpace(text, value_end);
    if (i < text.size() && text[i] == ',') {
      i = SkipSpace(text, i + 1);
      continue;
    }
    break;
  }
  return out;
}

// The views point into text, so the caller must keep that storage alive and unchanged while using
// them. Elements are found as in RawObjectMembers, without the key step.
Result<std::vector<std::string_view>> RawArrayElements(std::string_view text) {
  if (!IsValidJson(text)) return InvalidJsonError(text);
  size_t i = SkipSpace(text, 0);
  if (i >= text.size() || text[i] != '[') return Error::New("json: not an array");
  std::vector<std::string_view> out;
  i = SkipSpace(text, i + 1);
  if (i < text.size() && text[i] == ']') return out;
  while (i < text.size()) {
    size_t end = SkipValue(text, i);
    out.push_back(text.substr(i, end - i));
    i = SkipSpace(text, end);
    if (i < text.size() && text[i] == ',') {
      i = SkipSpace(text, i + 1);
      continue;
    }
    break;
  }
  return out;
}

namespace {

// The length of the well-formed UTF-8 sequence at s[i] (a lead byte of 0x80
// or more), or 0 when it is not one: overlong forms, surrogates and code
// points past U+10FFFF are not.
size_t Utf8SequenceAt(std::string_view s, size_t i) {
  // Reads past the end give 0, which fails every range test below, so a sequence cut off by the
  // end of s is reported as malformed.
  auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  auto cont = [](unsigned b) { return b >= 0x80 && b <= 0xbf; };
  const unsigned c = at(0);
  if (c >= 0xc2 && c <= 0xdf) return cont(at(1)) ? 2 : 0;
  if (c >= 0xe0 && c <= 0xef) {
    // The second byte has tighter limits after two lead bytes: e0 needs at least a0, which
    // excludes overlong forms, and ed at most 9f, which excludes surrogates.
    const unsigned lo = c == 0xe0 ? 0xa0 : 0x80, hi = c == 0xed ? 0x9f : 0xbf;
    return at(1) >= lo && at(1) <= hi && cont(at(2)) ? 3 : 0;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    // Here f0 needs at least 90 against overlong forms, and f4 at most 8f to stay within U+10FFFF.
    const unsigned lo = c == 0xf0 ? 0x90 : 0x80, hi = c == 0xf4 ? 0x8f : 0xbf;
    return at(1) >= lo && at(1) <= hi && cont(at(2)) && cont(at(3)) ? 4 : 0;
  }
  return 0;
}

}  // namespace

// Byte for byte what the library writes (Dump), without building a value
// first: valid UTF-8 as it is, the two-character escapes, other controls as
// backslash-u escapes with lower-case hex. A string with invalid UTF-8 goes
// through the library, which replaces the invalid bytes.
void AppendJsonString(std::string& out, std::string_view s) {
  // Remembers where this string begins, so that the fallback can drop a half-written result
  // without touching what out held before.
  const size_t start = out.size();
  out.reserve(start + s.size() + 2);
  out.push_back('"');
  size_t run = 0;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const size_t n = Utf8SequenceAt(s, i);
      if (n == 0) {
        // The whole string is redone by the library, including the part already written.
        out.resize(start);
        out += nlohmann::json(std::string(s)).dump(-1, ' ', false, kReplace);
        return;
      }
      i += n;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xf]);
      }
    }
    ++i;
    run = i;
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

// Writes the shortest digits that read back as the same double. Magnitudes from 1e-6 up to, but
// not including, 1e21 use plain notation, others an exponent. Zero is excluded from the exponent
// test and stays plain.
std::string FormatGoFloat(double v) {
  if (std::isnan(v) || std::isinf(v)) return "null";  // JSON has no spelling for them
  double a = std::fabs(v);
  char buf[64];
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, v, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (exp) {
    size_t n = s.size();
    // to_chars writes at least two exponent digits; a leading zero is removed, so 1e-07 becomes
    // 1e-7.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '+' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  return s;
}

// Called before each key, value or opening bracket. A value right after its key takes no comma,
// whatever need_comma_ says. Writing a:1 and then b:2 in an object puts the comma before key b,
// because the 1 had set need_comma_.
void JsonWriter::Separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (need_comma_) out_.push_back(',');
}

JsonWriter& JsonWriter::BeginObject() {
  Separate();
  out_.push_back('{');
  need_comma_ = false;
  return *this;
}
JsonWriter& JsonWriter::EndObject() {
  out_.push_back('}');
  // The closed container is itself an item of its parent, so the next sibling needs a comma. That
  // is why one flag is enough and no stack of levels is kept.
  need_comma_ = true;
  return *this;
}
JsonWriter& JsonWriter::BeginArray() {
  Separate();
  out_.push_back('[');
  need_comma_ = false;
  return *this;
}
JsonWriter& JsonWriter::EndArray() {
  out_.push_back(']');
  need_comma_ = true;
  return *this;
}
JsonWriter& JsonWriter::Key(std::string_view k) {
  Separate();
  AppendJsonString(out_, k);
  out_.push_back(':');
  // need_comma_ is left alone here; the value that follows clears after_key_ and then sets
  // need_comma_.
  after_key_ = true;
  return *this;
}
JsonWriter& JsonWriter::String(std::string_view v) {
  Separate();
  AppendJsonString(out_, v);
  need_comma_ = true;
  return *this;
}
JsonWriter& JsonWriter::Int(int64_t v) {
  Separate();
  out_ += std::to_string(v);
  need_comma_ = true;
  return *this;
}
JsonWriter& JsonWriter::Uint(uint64_t v) {
  Separate();
  out_ += std::to_string(v);
  need_comma_ = true;
  return *this;
}
JsonWriter& JsonWriter::Double(double v) {
  Separate();
  out_ += FormatGoFloat(v);
  need_comma_ = true;
  return *this;
}
JsonWriter& JsonWriter::Bool(bool v) {
  Separate();
  out_ += v ? "true" : "false";
  need_comma_ = true;
  return *this;
}
JsonWriter& JsonWriter::Null() {
  Separate();
  out_ += "null";
  need_comma_ = true;
  return *this;
}
// Appends the text unchecked, so the caller must pass one complete JSON value. Empty text is
// written as null, because a key or an array slot with nothing in it would break the document.
JsonWriter& JsonWriter::Raw(std::string_view json_text) {
  Separate();
  if (json_text.empty()) {
    out_ += "null";
  } else {
    out_.append(json_text);
  }
  need_comma_ = true;
  return *this;
}
JsonWriter& JsonWriter::Value(const Json& v) { return Raw(Dump(v)); }
JsonWriter& JsonWriter::Value(const OrderedJson& v) { return Raw(Dump(v)); }

}  // namespace velmar::base
