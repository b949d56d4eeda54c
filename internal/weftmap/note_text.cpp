/*
 * Turns free text and times into the pieces a note is built from. The functions are independent,
 * keep no state and do not fail: odd input is replaced or dropped. Only QuestionSlug decodes
 * characters, through ICU; FrontMatterEscape works on bytes, which suits UTF-8 because the bytes
 * it looks for never occur inside a longer sequence.
 */
#include "weftmap/note_text.h"

#include <ctime>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "base/utf8.h"

namespace velmar::weftmap {
namespace {

// Letters and numbers of any script (general categories L and N), as the
// word class of a regular expression counts them.
bool NoteIsWordRune(UChar32 c) {
  if (c == '_') return true;
  if (u_isalpha(c)) return true;
  // u_isalpha covers letters only, so the three number categories are tested one by one.
  const int8_t type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace

std::string FrontMatterEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\r' || c == '\n') {
      // CR and LF are replaced separately, so CRLF gives two blanks.
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string IsoTimeMicros(std::chrono::system_clock::time_point time) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
  int64_t seconds = micros / 1'000'000;
  int64_t fraction = micros % 1'000'000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. At -1
  // microsecond this borrows a second: -1 s and 999999, printed as 23:59:59.999999.
  if (fraction < 0) {
    fraction += 1'000'000;
    --seconds;
  }
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (fraction != 0) out += fmt::format(".{:06}", fraction);
  return out + "+00:00";
}

std::string QuestionSlug(std::string_view question, size_t max_chars) {
  const std::string valid = base::ToValidUTF8(question);
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())));
  text.toLower(icu::Locale::getRoot());
  std::string slug;
  size_t count = 0;
  // Moves by code point, so a character outside the BMP counts once and is not split.
  for (int32_t i = 0; i < text.length() && count < max_chars; i = text.moveIndex32(i, 1), ++count) {
    const UChar32 c = text.char32At(i);
    if (NoteIsWordRune(c)) {
      base::AppendRune(slug, static_cast<char32_t>(c));
    } else {
      slug += '_';
    }
  }
  const size_t begin = slug.find_first_not_of('_');
  // Without this, a slug of underscores alone, or an empty one, would reach substr with npos.
  if (begin == std::string::npos) return "";
  const size_t end = slug.find_last_not_of('_');
  return slug.substr(begin, end - begin + 1);
}

}  // namespace velmar::weftmap
