/*
 * Pins the output of Quote, FormatDuration and the RFC 3339 functions to exact strings. The first
 * two are driven by tables of inputs and wanted text. The time tests use one fixed instant, format
 * it, parse it back and list texts that must be refused. The local-zone test changes TZ for the
 * whole process and puts it back before it ends.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace velmar::base {
namespace {

TEST(Quote, MatchesGo) {
  // The row starting with \x00 gives its length explicitly, since a plain C string would end at
  // that first byte.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"한국어 텍스트", "\"한국어 텍스트\""},
      {"\xff", R"("\xff")"},
      {"ok\xe2\x82", R"("ok\xe2\x82")"},      // a cut 3-byte character
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // an encoded surrogate is invalid
      {"\xc2\xa0", R"("\u00a0")"},             // no-break space is not printable
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD is printable
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(FormatDuration, MatchesGo) {
  using std::chrono::nanoseconds;
  struct Case {
    int64_t ns;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1100, "1.1\xc2\xb5s"},
      {2200000, "2.2ms"},
      {100000000, "100ms"},
      {1500000000, "1.5s"},
      {10000000000, "10s"},
      {60000000000, "1m0s"},
      {3661000000000, "1h1m1s"},
      {3600000000000, "1h0m0s"},
      {-1500000000, "-1.5s"},
      {90061500000000, "25h1m1.5s"},
  };
  // The last row shows the carry: 90061.5 s is 25 hours (90000 s), one minute and 1.5 s.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.want) << c.ns;
}

TEST(RFC3339, FormatsAndParses) {
  // 2026-12-15T18:15:36Z
  const int64_t base = 1797358536LL * 1000000000;
  EXPECT_EQ(FormatRFC3339Nano(base), "2026-12-15T18:15:36Z");
  EXPECT_EQ(FormatRFC3339Nano(base + 120000000), "2026-12-15T18:15:36.12Z");
  EXPECT_EQ(FormatRFC3339Nano(base + 1), "2026-12-15T18:15:36.000000001Z");
  // Second precision cuts the fraction off and does not round up to 15:37.
  EXPECT_EQ(FormatRFC3339(base + 999999999), "2026-12-15T18:15:36Z");
  EXPECT_EQ(FormatRFC3339Nano(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(-1), "1969-12-31T23:59:59.999999999Z");

  for (int64_t v : {base, base + 120000000, base + 1, int64_t(0)}) {
    auto parsed = ParseRFC3339(FormatRFC3339Nano(v));
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(*parsed, v);
  }
  EXPECT_EQ(*ParseRFC3339("2026-12-16T03:15:36+09:00"), base);
  // The last two texts are well formed, but their years do not fit in 64-bit Unix nanoseconds. The
  // others fail on shape or range, such as a missing zone, month 13 or a point without digits.
  for (const char* bad : {"", "2026-12-15", "2026-12-15T18:15:36", "2026-13-15T18:15:36Z", "2026-12-15T18:15:36Zx",
                          "2026-12-15T18:15:36.Z", "0001-01-01T00:00:00Z", "9999-12-31T23:59:59Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad).ok()) << bad;
  }
}

TEST(RFC3339, LocalZoneWritesOffset) {
  const char* old = std::getenv("TZ");
  // Copied because the setenv calls below may invalidate the pointer returned by getenv.
  std::string saved = old ? old : "";
  setenv("TZ", "Asia/Seoul", 1);
  // localtime_r is not required to reread TZ, so each change is followed by tzset.
  tzset();
  const int64_t base = 1797358536LL * 1000000000;
  EXPECT_EQ(FormatRFC3339Nano(base + 500000000, Zone::kLocal), "2026-12-16T03:15:36.5+09:00");
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(FormatRFC3339Nano(base, Zone::kLocal), "2026-12-15T18:15:36Z");
  // An unset TZ and an empty one mean different things, so a variable that was absent is removed
  // again.
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace velmar::base
