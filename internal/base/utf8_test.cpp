#include "base/utf8.h"

#include <gtest/gtest.h>

namespace velmar::base {
namespace {

TEST(UTF8, CountsCodePointsAndInvalidBytes) {
  EXPECT_EQ(RuneCount(""), 0u);
  EXPECT_EQ(RuneCount("abc"), 3u);
  EXPECT_EQ(RuneCount("한국어"), 3u);
  EXPECT_EQ(RuneCount("a\xffz"), 3u);
  EXPECT_EQ(RuneCount("\xe2\x82"), 2u);  // a cut sequence: two invalid bytes
  EXPECT_TRUE(ValidUTF8("한국어 ok"));
  EXPECT_FALSE(ValidUTF8("\xc0\x80"));   // overlong
  EXPECT_FALSE(ValidUTF8("\xed\xa0\x80"));  // surrogate
}

TEST(UTF8, TruncateRunesNeverCutsACharacter) {
  struct Case {
    std::string in;
    size_t n;
    std::string want;
  } cases[] = {
      {"한국어", 0, ""},
      {"한국어", 1, "한"},
      {"한국어", 2, "한국"},
      {"한국어", 9, "한국어"},
      {"a\xff" "b", 2, "a\xef\xbf\xbd"},  // the invalid byte comes out as U+FFFD
      {"\xf0\x9f\x98\x80!", 1, "\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(TruncateRunes(c.in, c.n), c.want) << c.in << " " << c.n;
}

TEST(UTF8, TruncateBytesBacksOffToBoundary) {
  const std::string s = "가나";  // 3 + 3 bytes
  for (size_t limit = 0; limit <= 7; ++limit) {
    std::string_view cut = TruncateBytes(s, limit);
    EXPECT_LE(cut.size(), limit);
    EXPECT_EQ(cut.size() % 3, 0u) << limit;
    EXPECT_TRUE(ValidUTF8(cut));
  }
  EXPECT_EQ(TruncateBytes("abc\xff", 4), "abc\xff");
}

TEST(UTF8, TrimSpaceAsGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  안녕  ", "안녕"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},        // NBSP, ideographic space
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},  // zero width space is not white space
      {" a b ", "a b"},
      {"\xff ", "\xff"},
      {"x\xe3\x80\x80", "x"},              // a trailing space of three bytes
      {"x\xe3\xe3\x80\x80", "x\xe3"},       // a stray lead byte before it stays
      {"x\x80\x80\x80", "x\x80\x80\x80"},  // lone continuation bytes are kept
      {"x\xe3\x80", "x\xe3\x80"},           // a cut space is no space
      {"\xe3\x80\x80\xc2\x85 \xc2\xa0", ""},
      {"a\xc2\xa0 \xe2\x80\x8a\t", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

// The trim reads a text's end backwards; it must cut where reading the whole
// text forwards would, whatever mix of spaces, other characters and invalid
// bytes the end holds.
TEST(UTF8, TrimSpaceFromTheEndCutsWhereAForwardReadDoes) {
  auto forward = [](std::string_view s) {
    size_t start = 0;
    while (start < s.size()) {
      DecodedRune d = DecodeRune(s, start);
      if ((d.rune == kRuneError && d.size == 1) || !IsSpaceRune(d.rune)) break;
      start += d.size;
    }
    size_t end = start;
    for (size_t i = start; i < s.size();) {
      DecodedRune d = DecodeRune(s, i);
      i += d.size;
      if ((d.rune == kRuneError && d.size == 1) || !IsSpaceRune(d.rune)) end = i;
    }
    return s.substr(start, end - start);
  };
  const std::string_view pieces[] = {" ", "\t", "\n", "a", "한", "\xc2\xa0", "\xc2\x85", "\xe3\x80\x80",
                                     "\xe2\x80\x8a", "\xe2\x80\x8b", "\xe3", "\x80", "\xff", "\xf0\x9f", "\xed\xa0\x80"};
  uint32_t seed = 7;
  for (int n = 0; n < 20000; ++n) {
    std::string text;
    seed = seed * 1103515245u + 12345u;
    const size_t parts = (seed >> 16) % 8;
    for (size_t k = 0; k < parts; ++k) {
      seed = seed * 1103515245u + 12345u;
      text += pieces[(seed >> 16) % std::size(pieces)];
    }
    ASSERT_EQ(TrimSpace(text), forward(text)) << testing::PrintToString(text);
  }
}

TEST(UTF8, ToValidReplacesEachInvalidByte) {
  EXPECT_EQ(ToValidUTF8("a\xff\xfe" "b"), "a\xef\xbf\xbd\xef\xbf\xbd" "b");
  EXPECT_EQ(ToValidUTF8("정상"), "정상");
  std::string out;
  AppendRune(out, 0xD800);
  EXPECT_EQ(out, "\xef\xbf\xbd");
}

}  // namespace
}  // namespace velmar::base
