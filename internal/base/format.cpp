/*
 * Turns byte strings, durations and Unix-nanosecond times into fixed text forms, and reads RFC
 * 3339 text back. Quote walks its input rune by rune and chooses literal or escaped output;
 * ParseRFC3339 uses it to show the rejected text in its errors. Both time formatters go through
 * FormatTime and differ only in whether a fraction may be written. Nothing is kept between calls,
 * but local-zone output depends on the time zone of the process.
 */
#include "base/format.h"

#include <time.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cstdio>

#include "base/utf8.h"

namespace velmar::base {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and the
// ASCII space.
bool IsPrint(char32_t r) {
  // The space is in Unicode's separator category, which the mask below leaves out, so it has to be
  // let through first. Other separators, such as U+00A0, end up escaped.
  if (r == ' ') return true;
  if (r < 0x20 || r == 0x7f) return false;
  uint32_t mask = U_GET_GC_MASK(static_cast<UChar32>(r));
  return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK)) != 0;
}

void AppendHex(std::string& out, uint32_t v, int digits) {
  // Starts at the highest wanted digit, which keeps leading zeros: 0x1b with two digits uses
  // shifts 4 and 0 and gives "1b".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kLowerHex[(v >> shift) & 0xF]);
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    // Size 1 marks a byte that could not be decoded. A genuine U+FFFD takes three bytes and is
    // printed as it is. Advancing by one byte means a cut character such as e2 82 gives two \x
    // escapes.
    if (d.rune == kRuneError && d.size == 1) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    char32_t r = d.rune;
    i += d.size;
    // Tested before IsPrint, because both characters are printable and would otherwise go out
    // without their backslash.
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (IsPrint(r)) {
      AppendRune(out, r);
      continue;
    }
    switch (r) {
      // These continue statements act on the enclosing for loop, so the numeric escapes below see
      // only characters without a short form.
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (r < ' ' || r == 0x7f) {
      out += "\\x";
      AppendHex(out, r, 2);
    } else if (r < 0x10000) {
      out += "\\u";
      AppendHex(out, r, 4);
    } else {
      out += "\\U";
      AppendHex(out, r, 8);
    }
  }
  out.push_back('"');
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  // Built back to front like Go's Duration.format.
  std::string rev;
  int64_t count = d.count();
  bool neg = count < 0;
  // The smallest int64_t has no positive counterpart. Adding 1 before negating and again after the
  // cast to unsigned gives its magnitude, 2^63, without overflow.
  uint64_t u = neg ? static_cast<uint64_t>(-(count + 1)) + 1 : static_cast<uint64_t>(count);
  // Takes prec decimal digits off v, lowest first, and returns what is left. Zeros are dropped
  // until a non-zero digit appears, and the point is written only if one did: 1500000000 with prec
  // 9 skips eight zeros, pushes '5' and '.', and returns 1.
  auto frac = [&](uint64_t v, int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      int digit = static_cast<int>(v % 10);
      print = print || digit != 0;
      if (print) rev.push_back(static_cast<char>('0' + digit));
      v /= 10;
    }
    if (print) rev.push_back('.');
    return v;
  };
  auto integer = [&](uint64_t v) {
    if (v == 0) {
      rev.push_back('0');
      return;
    }
    while (v > 0) {
      rev.push_back(static_cast<char>('0' + v % 10));
      v /= 10;
    }
  };
  constexpr uint64_t kSecond = 1000000000;
  if (u < kSecond) {
    int prec = 0;
    rev.push_back('s');
    if (u == 0) return "0s";
    // Picks the largest unit that leaves a whole part of at least 1: 2200000 takes prec 6 and 'm',
    // and reads "2.2ms" once reversed.
    if (u < 1000) {
      prec = 0;
      rev.push_back('n');
    } else if (u < 1000000) {
      prec = 3;
      rev += "\xb5\xc2";  // "µ" reversed byte-wise
    } else {
      prec = 6;
      rev.push_back('m');
    }
    u = frac(u, prec);
    integer(u);
  } else {
    rev.push_back('s');
    u = frac(u, 9);
    // Seconds, minutes and hours are peeled off in turn, and a larger unit appears only if
    // something remains. 3600 s leaves 60 minutes, so "0s", "0m" and "1h" are pushed and the
    // result is "1h0m0s". Hours are not folded into days.
    integer(u % 60);
    u /= 60;
    if (u > 0) {
      rev.push_back('m');
      integer(u % 60);
      u /= 60;
      if (u > 0) {
        rev.push_back('h');
        integer(u);
      }
    }
  }
  if (neg) rev.push_back('-');
  std::reverse(rev.begin(), rev.end());
  return rev;
}

namespace {

std::string FormatTime(int64_t unix_nanos, Zone zone, bool with_fraction) {
  int64_t secs = unix_nanos / 1000000000;
  int64_t nanos = unix_nanos % 1000000000;
  // Integer division truncates towards zero, while the calendar needs whole seconds rounded down.
  // For -1 the pair 0 and -1 becomes -1 and 999999999, the last nanosecond of 1969.
  if (nanos < 0) {
    nanos += 1000000000;
    secs -= 1;
  }
  time_t t = static_cast<time_t>(secs);
  struct tm tm {};
  if (zone == Zone::kUTC) {
    gmtime_r(&t, &tm);
  } else {
    localtime_r(&t, &tm);
  }
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<size_t>(n));
  if (with_fraction && nanos != 0) {
    char f[16];
    // Padding to nine digits keeps the place value: 1 becomes "000000001", while 120000000 is cut
    // down to "12" by the loop below.
    std::snprintf(f, sizeof f, "%09lld", static_cast<long long>(nanos));
    std::string fs(f);
    while (!fs.empty() && fs.back() == '0') fs.pop_back();
    out += '.';
    out += fs;
  }
  // tm_gmtoff is in seconds east of UTC: 32400 gives "+09:00". A local zone with offset 0 is
  // written as 'Z' too.
  long off = zone == Zone::kUTC ? 0 : tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';  // as Go writes any zero offset
  } else {
    char sign = off < 0 ? '-' : '+';
    long a = off < 0 ? -off : off;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, a / 3600, (a / 60) % 60);
    out += buf;
  }
  return out;
}

// Reads exactly n decimal digits at pos. Too little text or any other character gives false, and
// out is written only on success.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::string FormatRFC3339Nano(int64_t unix_nanos, Zone zone) { return FormatTime(unix_nanos, zone, true); }

std::string FormatRFC3339(int64_t unix_nanos, Zone zone) { return FormatTime(unix_nanos, zone, false); }

Result<int64_t> ParseRFC3339(std::string_view text) {
  auto bad = [&] { return Error::New("parsing time " + Quote(text) + " as RFC 3339: invalid format"); };
  int year, mon, day, hour, min, sec;
  // The length test precedes the direct indexing of text. Twenty characters are the least
  // possible: nineteen for date and time and one for 'Z'.
  if (!Digits(text, 0, 4, year) || text.size() < 20 || text[4] != '-' || !Digits(text, 5, 2, mon) ||
      text[7] != '-' || !Digits(text, 8, 2, day) || (text[10] != 'T' && text[10] != 't') ||
      !Digits(text, 11, 2, hour) || text[13] != ':' || !Digits(text, 14, 2, min) || text[16] != ':' ||
      !Digits(text, 17, 2, sec))
    return bad();
  if (mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 60) return bad();
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t start = pos;
    // scale is the worth of the next digit in nanoseconds: ".12" adds 100000000 and 20000000.
    // Digits past the ninth are consumed but add nothing, so the value is truncated, not rounded.
    int64_t scale = 100000000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (pos - start < 9) {
        nanos += (text[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    if (pos == start) return bad();
  }
  int64_t offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh, om;
    if (!Digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !Digits(text, pos + 4, 2, om))
      return bad();
    // The offset is how far local time is ahead of UTC, so it is subtracted below: 03:15:36+09:00
    // becomes 18:15:36 of the day before.
    offset = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != text.size()) return bad();
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  // timegm reads the fields as UTC whatever TZ says; mktime would apply the local zone.
  int64_t secs = static_cast<int64_t>(timegm(&tm)) - offset;
  // Unix nanoseconds span the years 1678 to 2262; outside them (Go's zero
  // time, year 1, among others) the product would overflow.
  int64_t unix_nanos = 0;
  if (__builtin_mul_overflow(secs, int64_t{1000000000}, &unix_nanos) ||
      __builtin_add_overflow(unix_nanos, nanos, &unix_nanos)) {
    return Error::New("parsing time " + Quote(text) + ": outside the range of Unix nanoseconds");
  }
  return unix_nanos;
}

int64_t NowUnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t NowUnixMillis() { return NowUnixNanos() / 1000000; }

}  // namespace velmar::base
