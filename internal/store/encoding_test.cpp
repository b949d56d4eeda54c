/*
 * Checks the column encodings and ids without a database. Tables of cases cover the lenient list
 * reader and the strict payload check, and one list also makes the round trip. Ids contain random
 * bytes, so their tests look at length, alphabet and layout and decode the time back out, rather
 * than compare whole ids.
 */
#include "store/encoding.h"

#include <set>

#include <gtest/gtest.h>

#include "base/format.h"

namespace velmar::store {
namespace {

TEST(EncodingTest, StringLists) {
  EXPECT_EQ(MarshalStringList({}).value(), "[]");
  EXPECT_EQ(MarshalStringList({"a", "", "a", "say \"hi\" <b>"}).value(),
            R"(["a","","a","say \"hi\" <b>"])");
  struct Case {
    const char* text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", {}},
      {"[]", {}},
      {"null", {}},
      {R"(["x","y","x"])", {"x", "y", "x"}},
      {R"(["x",1])", {}},
      {R"({"a":"b"})", {}},
      {"not json", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(UnmarshalStringList(c.text), c.want) << c.text;
  const std::vector<std::string> round = {"src/a.go", "b c", "ü"};
  EXPECT_EQ(UnmarshalStringList(MarshalStringList(round).value()), round);
}

TEST(EncodingTest, OptionalTimes) {
  EXPECT_FALSE(TimePtrFromUnixNano(0).has_value());
  // value_or(0) would turn a missing time into 0, so getting -5 back shows that a negative instant
  // counts as a time.
  EXPECT_EQ(TimePtrFromUnixNano(-5).value_or(0), -5);
  EXPECT_EQ(TimePtrFromUnixNano(1'700'000'000'000'000'001).value_or(0), 1'700'000'000'000'000'001);
}

TEST(EncodingTest, RawJSONIsKeptByteForByte) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: invalid
  };
  const Case cases[] = {
      {"", "{}"},
      {"null", "null"},
      {"{ \"b\": 1, \"a\": 2.50 }", "{ \"b\": 1, \"a\": 2.50 }"},
      {"[1,2]", "[1,2]"},
      {"\"text\"", "\"text\""},
      {"true", "true"},
      {"{", nullptr},
      {"{} {}", nullptr},
      {"   ", nullptr},
  };
  for (const Case& c : cases) {
    auto got = NormalizeRawJSON(c.in);
    if (c.want) {
      EXPECT_EQ(got.value_or("<error>"), c.want) << c.in;
    } else {
      ASSERT_FALSE(got.ok()) << c.in;
      EXPECT_EQ(got.error().Message(), "invalid JSON");
    }
  }
}

TEST(EncodingTest, EventIDsCarryTheirMillisecond) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  // The clock is read on both sides of the call, so the time decoded from the id has to lie
  // between the two readings.
  const int64_t before = base::NowUnixMillis();
  const std::string id = NewEventID();
  const int64_t after = base::NowUnixMillis();
  ASSERT_EQ(id.size(), 26u);
  EXPECT_EQ(id.find_first_not_of(alphabet), std::string::npos) << id;

  auto decode_millis = [&](const std::string& s) {
    // 6 bytes = 48 bits = the first 9 characters and 3 bits of the tenth.
    uint64_t bits = 0;
    for (int i = 0; i < 10; ++i) bits = (bits << 5) | alphabet.find(s[i]);
    // Ten characters carry 50 bits; the lowest two already belong to the random bytes and are
    // shifted off.
    return static_cast<int64_t>(bits >> 2);
  };
  const int64_t ms = decode_millis(id);
  EXPECT_GE(ms, before);
  EXPECT_LE(ms, after);
  EXPECT_EQ(decode_millis(NewEventIDAt(0x0123456789AB)), 0x0123456789AB);
  EXPECT_NE(NewEventIDAt(5), NewEventIDAt(5));  // the random tail differs
}

// 8-4-4-4-12 lower-case hex digits, version 4, RFC 4122 variant.
bool IsUUIDv4(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (s[i] == '-')) return false;
    if (!dash && std::string_view("0123456789abcdef").find(s[i]) == std::string_view::npos) return false;
  }
  // Index 14 is the version digit. The digit at 19 begins with the variant bits 10, which leaves
  // 8, 9, a or b. The length check above makes both indexes valid.
  return s[14] == '4' && std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

TEST(EncodingTest, RowIDs) {
  EXPECT_TRUE(IsUUIDv4(NewID()));
  for (std::string_view prefix : {kAgentTaskIDPrefix, kAgentTaskRunIDPrefix, kTaskLockIDPrefix,
                                  kScoutAutomationDecisionIDPrefix, kExecutiveMeetingIDPrefix,
                                  kWorkerPRTaskIDPrefix}) {
    const std::string id = NewPrefixedID(prefix);
    // Each of these prefixes has 4 characters, and the UUID adds 36.
    ASSERT_EQ(id.size(), 40u);
    EXPECT_EQ(id.substr(0, 4), prefix);
    EXPECT_TRUE(IsUUIDv4(id.substr(4))) << id;
  }
}

}  // namespace
}  // namespace velmar::store
