/*
 * Pins the exact text that the argument readers and URL escapers produce, and the keys that
 * NormalizeScoutTopic derives from topics. Most inputs sit on a boundary: wrong JSON types,
 * repeated keys, integers beyond 64 bits, dot segments and cut lengths.
 */
#include "velmarmcp/control_arguments.h"

#include <gtest/gtest.h>

#include "velmarmcp/control_routes.h"

namespace velmar::velmarmcp {
namespace {

// The explicit length 3 keeps the NUL byte inside the string; built from the bare literal it would
// end after "a".
TEST(ControlArguments, PathSegmentsAndQueries) {
  const std::pair<std::string, std::string> segments[] = {
      {"issue-1.a_b~", "issue-1.a_b~"},
      {"$&+:=@", "$&+:=@"},
      {"a/b", "a%2Fb"},
      {"a;b,c?d e#f%", "a%3Bb%2Cc%3Fd%20e%23f%25"},
      {"한", "%ED%95%9C"},
      {std::string("a\0b", 3), "a%00b"},
      // No segment that a client or server folds into its parent.
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...x", "...x"},
  };
  for (const auto& [in, want] : segments) EXPECT_EQ(EscapePathSegment(in), want) << in;

  // "q" comes out before "status" because the map sorts its keys, and "empty" disappears
  // altogether.
  EXPECT_EQ(EncodeQuery({{"status", "running,approved"}, {"q", "a b&c=d/é"}, {"empty", ""}}),
            "q=a+b%26c%3Dd%2F%C3%A9&status=running%2Capproved");
  EXPECT_EQ(EncodeQuery({{"a", ""}, {"b", ""}}), "");
  EXPECT_EQ(EncodeQuery({{"k~-._", "~-._"}}), "k~-._=~-._");
}

TEST(ControlArguments, TypedReadingNeverFails) {
  TypedArguments args(
      R"({"s":"x","n":5,"f":5.0,"big":18446744073709551615,"neg":-3,"b":true,"bs":"true",)"
      R"("list":["a",1,"c"],"notlist":"a","nul":null,"s2":1})");
  EXPECT_EQ(args.String("s"), "x");
  EXPECT_EQ(args.String("s2"), "");
  EXPECT_EQ(args.String("nul"), "");
  EXPECT_EQ(args.String("absent"), "");
  EXPECT_EQ(args.Int("n"), 5);
  EXPECT_EQ(args.Int("neg"), -3);
  EXPECT_EQ(args.Int("f"), 0);
  EXPECT_EQ(args.Int("big"), 0);
  EXPECT_EQ(args.Int("s"), 0);
  EXPECT_TRUE(args.Bool("b"));
  EXPECT_FALSE(args.Bool("bs"));
  EXPECT_EQ(args.Strings("list"), (std::vector<std::string>{"a", "", "c"}));
  EXPECT_EQ(args.Strings("notlist"), std::nullopt);
  EXPECT_EQ(args.Strings("absent"), std::nullopt);
  // Valid JSON that is not an object behaves like absent arguments.
  for (const char* raw : {"", "null", "[1,2]", "\"text\""}) {
    TypedArguments none(raw);
    EXPECT_EQ(none.String("s"), "") << raw;
    EXPECT_FALSE(none.Bool("b")) << raw;
  }
}

// The second "a" replaces the nested object, so nesting gets its own check below. 1e2 and the
// twenty-digit n must come back digit for digit, which a trip through a double or int64_t would
// not give.
TEST(ControlArguments, PassThroughKeepsRawValuesInKeyOrder) {
  PassThroughArguments args(R"({"z":1e2, "id":"a/b", "a":{"y":1,"x":[1.50,2]}, "n":12345678901234567890,"id2":7,"a":"last"})");
  ASSERT_TRUE(args.has_map());
  EXPECT_EQ(args.StringValue("id"), "a/b");
  EXPECT_EQ(args.StringValue("id2"), std::nullopt);  // only a JSON string counts as an id
  args.Erase("id");
  EXPECT_EQ(args.Body(), R"({"a":"last","id2":7,"n":12345678901234567890,"z":1e2})");
  PassThroughArguments nested(R"({"p":{"y":1, "x":[1.50, 2]}})");
  EXPECT_EQ(nested.Body(), R"({"p":{"y":1,"x":[1.50,2]}})");
  for (const char* raw : {"", "null", "[1]", "5"}) {
    PassThroughArguments none(raw);
    EXPECT_FALSE(none.has_map()) << raw;
    EXPECT_EQ(none.Body(), "null") << raw;
  }
  // SetString creates the object when the call had no arguments, and escapes the quote in the
  // value.
  PassThroughArguments made("");
  made.SetString("owner_agent_id", "ceo\"1");
  EXPECT_EQ(made.Body(), R"({"owner_agent_id":"ceo\"1"})");
}

// Runs of other characters collapse into one "-", and dashes at the ends are dropped. The cut to
// 96 comes after that trimming: 95 x's and " y" make 97 characters, and the cut leaves a trailing
// dash.
TEST(ControlArguments, ScoutTopicKeys) {
  const std::pair<std::string, std::string> cases[] = {
      {" Pricing / EU market ", "pricing-eu-market"},
      {"가격 조사", ""},
      {"Ünïcode Straße", "n-code-stra-e"},
      {"--a..b__c::d--", "a..b__c::d"},
      {"KELVIN \u212A", "kelvin-k"},  // the Kelvin sign lower-cases to k
      {std::string(200, 'x'), std::string(96, 'x')},
      {std::string(95, 'x') + " y", std::string(95, 'x') + "-"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(detail::NormalizeScoutTopic(in), want) << in;
}

}  // namespace
}  // namespace velmar::velmarmcp
