/*
 * Pins the exact bytes that the JSON helpers write and the exact words of their errors. The first
 * tests cover output: dumping, compacting, the streaming writer and the raw splitters. Later ones
 * feed the same bad or deeply nested text to several parsers and expect one answer from them all.
 * Expected values are spelled out, except that the writer's strings are compared with the
 * library's own dump. The tests share no state and can run in any order.
 */
#include "base/json.h"
#include "base/json_decode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace velmar::base {
namespace {

TEST(Json, DumpNeverThrowsOnInvalidUTF8) {
  // 0xff can start no UTF-8 sequence. The library's dump throws on it by default, while Dump has
  // to write U+FFFD (ef bf bd) in its place.
  Json j = {{"text", std::string("ok\xff")}};
  EXPECT_EQ(Dump(j), "{\"text\":\"ok\xef\xbf\xbd\"}");
}

TEST(Json, CompactKeepsOrderNumbersAndEscapes) {
  auto r = CompactJson(" { \"z\" : 1.50 ,\n \"a\" : [ 1e3, \"a b\\\"\" ] , \"u\": \"\\u003c\" } ");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, R"({"z":1.50,"a":[1e3,"a b\""],"u":"\u003c"})");
  EXPECT_FALSE(CompactJson("{\"a\":").ok());
  EXPECT_FALSE(CompactJson("").ok());
  EXPECT_FALSE(CompactJson("{} {}").ok());
}

TEST(Json, WriterSplicesRawFragmentsVerbatim) {
  JsonWriter w;
  // The raw 2.0 stays as written while Double(5) gives 5. Raw("") becomes null, so that its key
  // still has a value.
  w.BeginObject()
      .Key("type").String("tool_use")
      .Key("input").Raw(R"({"z":1,"a":2.0})")
      .Key("empty").Raw("")
      .Key("list").BeginArray().Int(1).Bool(false).Null().Double(5).Double(0.25).EndArray()
      .Key("nested").BeginObject().Key("k").String("한<>").EndObject()
      .EndObject();
  EXPECT_EQ(w.str(), R"({"type":"tool_use","input":{"z":1,"a":2.0},"empty":null,"list":[1,false,null,5,0.25],"nested":{"k":"한<>"}})");
  EXPECT_TRUE(IsValidJson(w.str()));
}

TEST(Json, RawPartsKeepTheirBytes) {
  // The string "}]\"" holds closing brackets and an escaped quote: a splitter that counted
  // brackets without tracking strings would cut the value short there. Values are views into this
  // literal, which lives as long as the program.
  auto members = RawObjectMembers(R"( { "type" : "tool_use", "input": {"z": 1.50, "a":[1, "}]\""]}, "k\u00e9": null } )");
  ASSERT_TRUE(members.ok());
  ASSERT_EQ(members->size(), 3u);
  EXPECT_EQ((*members)[0].key, "type");
  EXPECT_EQ((*members)[0].value, "\"tool_use\"");
  EXPECT_EQ((*members)[1].value, R"({"z": 1.50, "a":[1, "}]\""]})");
  EXPECT_EQ((*members)[2].key, "k\xc3\xa9");
  EXPECT_EQ((*members)[2].value, "null");
  auto elems = RawArrayElements(R"([ {"a":1} , 2.0,"x" ,[] ])");
  ASSERT_TRUE(elems.ok());
  EXPECT_EQ(*elems, (std::vector<std::string_view>{R"({"a":1})", "2.0", "\"x\"", "[]"}));
  EXPECT_TRUE(RawObjectMembers("{}")->empty());
  EXPECT_FALSE(RawObjectMembers("[1]").ok());
  EXPECT_FALSE(RawArrayElements("{\"a\":").ok());
}

TEST(Json, ParseErrorsInOurWordsWithTheirPlace) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"", "json: invalid JSON: empty input"},
      {" \n\t", "json: invalid JSON: empty input"},
      {R"({"a":)", "json: invalid JSON at byte 6: unexpected end of input"},
      {R"({"a":x})", "json: invalid JSON at byte 6: unexpected character \"x\""},
      {"nope", "json: invalid JSON at byte 2: unexpected character \"o\""},
      {"[1,]", "json: invalid JSON at byte 4: unexpected character \"]\""},
      {R"({"a" 1})", "json: invalid JSON at byte 6: unexpected character \"1\""},
      {"{} {}", "json: invalid JSON at byte 4: more data after the value"},
      {"\"a\tb\"", "json: invalid JSON at byte 3: unescaped control character U+0009 in a string"},
      {R"("\x")", "json: invalid JSON at byte 3: invalid escape in a string"},
      {R"("\ud800")", "json: invalid JSON at byte 8: invalid \\u escape in a string"},
      {R"("\u12")", "json: invalid JSON at byte 6: invalid \\u escape in a string"},
      {"\"\xff\"", "json: invalid JSON at byte 2: invalid UTF-8 in a string"},
      {"-", "json: invalid JSON at byte 2: invalid number"},
      {"1e999", "json: invalid JSON: number out of range"},
      {"[\"é\" é]", "json: invalid JSON at byte 7: unexpected character \"é\""},
      // Text the parser echoes back is never taken for its own words.
      {R"(["unexpected end of input" x])", "json: invalid JSON at byte 28: unexpected character \"x\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseJson(c.text).error().Message(), c.want);
    EXPECT_EQ(ParseOrderedJson(c.text).error().Message(), c.want);
    EXPECT_EQ(CompactJson(c.text).error().Message(), c.want);
  }
  EXPECT_EQ(RawObjectMembers(R"({"a":)").error().Message(), "json: invalid JSON at byte 6: unexpected end of input");
  EXPECT_EQ(RawArrayElements("[1,]").error().Message(), "json: invalid JSON at byte 4: unexpected character \"]\"");
}

TEST(Json, GoFloatSpelling) {
  // Covers both sides of the switch in notation: 1e21 already takes an exponent, 3.0e-5 is still
  // plain, and 1e-7 has an exponent without a padding zero.
  struct Case {
    double v;
    const char* want;
  } cases[] = {{5, "5"}, {0, "0"}, {-2.5, "-2.5"}, {0.1, "0.1"}, {1e21, "1e+21"}, {1e-7, "1e-7"},
               {123456789.125, "123456789.125"}, {3.0e-5, "0.00003"}};
  for (const auto& c : cases) EXPECT_EQ(FormatGoFloat(c.v), c.want);
}

// The writer's strings are the library's, byte for byte: every single byte,
// the escapes, multi-byte text, the edges of UTF-8 and invalid sequences.
TEST(Json, WriterStringsMatchTheLibraryByteForByte) {
  std::vector<std::string> cases = {"", "plain", "quote\" back\\ slash/", "\b\f\n\r\t\x01\x1f\x7f", "한국어 텍스트",
                                    "\xe2\x80\xa8\xe2\x80\xa9", "\xef\xbf\xbd", "\xf0\x9f\x98\x80 emoji",
                                    "\xf4\x8f\xbf\xbf", "\xed\x9f\xbf\xee\x80\x80", "\xdf\xbf\xe0\xa0\x80", "<&>"};
  // The z after the byte matters: it is no continuation byte, so a lone lead byte is cut off in
  // the middle of the text.
  for (int b = 0; b < 256; ++b) cases.push_back("a" + std::string(1, static_cast<char>(b)) + "z");
  // Invalid: lone continuation, truncated, overlong, surrogate, past U+10FFFF.
  for (const char* bad : {"\x80", "\xc3", "\xe2\x80", "\xc0\xaf", "\xe0\x9f\xbf", "\xf0\x8f\xbf\xbf", "\xed\xa0\x80",
                          "\xf4\x90\x80\x80", "\xf5\x80\x80\x80", "ok\xff"}) {
    // Alone, a truncated sequence meets the end of the text; in the second form it meets an
    // ordinary letter.
    cases.push_back(bad);
    cases.push_back(std::string("x") + bad + "y\n");
  }
  // The fixed seed gives the same strings on each run. Lengths go from 0 to 16; odd n masks to 7
  // bits and yields plain ASCII, even n allows any byte.
  uint32_t seed = 7;
  for (int n = 0; n < 300; ++n) {  // random bytes, mostly invalid, some valid
    std::string s;
    for (int k = 0; k < n % 17; ++k) {
      seed = seed * 1103515245 + 12345;
      s.push_back(static_cast<char>((seed >> 16) & (n % 2 ? 0x7f : 0xff)));
    }
    cases.push_back(s);
  }
  for (const std::string& s : cases) {
    // Starts with text already in place, to show that AppendJsonString adds to the string and does
    // not replace it.
    std::string ours = "[";
    AppendJsonString(ours, s);
    EXPECT_EQ(ours, "[" + Dump(Json(s))) << testing::PrintToString(s);
  }
}

TEST(Json, HTMLEscapeOnlyWhereAsked) {
  Json j = {{"t", "<a href=\"x\">&</a>\xe2\x80\xa8"}};
  // The escapes are put into finished JSON, so the quotes' own \" must come through unchanged.
  // U+2028 is escaped along with the three HTML characters.
  EXPECT_EQ(EscapeHTMLInJSON(Dump(j)), R"({"t":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e\u2028"})");
}

TEST(Json, OrderedJsonKeepsInsertionOrder) {
  // The keys are added against alphabetical order, because the plain Json type sorts them and
  // would give alpha first.
  OrderedJson o;
  o["zeta"] = 1;
  o["alpha"] = 2;
  EXPECT_EQ(Dump(o), R"({"zeta":1,"alpha":2})");
  auto parsed = ParseOrderedJson(R"({"b":1,"a":2})");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(Dump(*parsed), R"({"b":1,"a":2})");
  EXPECT_FALSE(ParseJson("nope").ok());
}

}  // namespace
}  // namespace velmar::base

namespace velmar::base {
namespace {

// Nesting past the limit is refused by every way in, before anything walks it.
TEST(Json, NestingPastTheLimitIsRefusedEverywhere) {
  // Wraps the number 1 in depth containers: nested(2, false) is [[1]], nested(2, true) is
  // {"a":{"a":1}}.
  auto nested = [](size_t depth, bool objects) {
    std::string s;
    for (size_t i = 0; i < depth; ++i) s += objects ? R"({"a":)" : "[";
    s += "1";
    for (size_t i = 0; i < depth; ++i) s += objects ? "}" : "]";
    return s;
  };
  struct Case {
    std::string name;
    std::string text;
    bool refused;
  };
  // The limit itself is allowed: 512 levels pass and 513 do not. In the string case the escaped
  // quote must not end the string, or the 10,000 braces after it would count as nesting.
  const std::vector<Case> cases = {
      {"arrays at the limit", nested(kMaxJsonDepth, false), false},
      {"objects at the limit", nested(kMaxJsonDepth, true), false},
      {"arrays one past", nested(kMaxJsonDepth + 1, false), true},
      {"objects far past", nested(100'000, true), true},
      {"mixed far past", R"({"a":)" + std::string(60'000, '[') + std::string(60'000, ']') + "}", true},
      {"brackets inside strings do not count", "[\"" + std::string(10'000, '[') + "\\\"" + std::string(10'000, '{') + "\"]",
       false},
      {"flat values after a closed one", "[[1]]" + std::string(1'000, ' '), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JsonTooDeep(c.text), c.refused);
    Result<Json> parsed = ParseJson(c.text);
    Result<OrderedJson> ordered = ParseOrderedJson(c.text);
    Result<Json> decoded = ParseJsonText(c.text);
    Result<std::string> compact = CompactJson(c.text);
    EXPECT_EQ(parsed.ok(), !c.refused);
    EXPECT_EQ(ordered.ok(), !c.refused);
    EXPECT_EQ(decoded.ok(), !c.refused);
    EXPECT_EQ(compact.ok(), !c.refused);
    EXPECT_EQ(IsValidJson(c.text), !c.refused);
    if (c.refused) {
      // The 512 is written out here while the cases use kMaxJsonDepth, so a new limit needs this
      // text changed as well.
      EXPECT_EQ(parsed.error().Message(), "json: invalid JSON: nested deeper than 512 levels");
      EXPECT_EQ(decoded.error().Message(), parsed.error().Message());
      EXPECT_EQ(compact.error().Message(), parsed.error().Message());
    } else {
      // Dump recurses once per level, so this also walks the deepest accepted values.
      EXPECT_FALSE(Dump(*parsed).empty());
    }
  }
}

}  // namespace
}  // namespace velmar::base
