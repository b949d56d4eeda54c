#include "store/record_helpers.h"

#include <gtest/gtest.h>

namespace velmar::store::detail {
namespace {

TEST(RecordHelpersTest, TrimSpaceLikeGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b  ", "a b"},
      {"\u00a0x\u3000", "x"},          // no-break and ideographic space
      {"\u2003x\u2029\u0085", "x"},    // em space, paragraph separator, NEL
      {"\xff x \xff", "\xff x \xff"},  // an invalid byte is not space
      {"x \xc2", "x \xc2"},            // a cut sequence stays
      {"\u00e9 ", "\u00e9"},
  };
  for (const Case& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

TEST(RecordHelpersTest, RawJsonIsCompactedWithoutRespelling) {
  base::JsonWriter w;
  w.BeginObject();
  AppendRawJson(w, "a", " { \"z\" : 1.50 , \"a\" : [ ] } ");
  AppendRawJson(w, "b", "not json");
  AppendOptionalRawJson(w, "c", "");
  w.EndObject();
  EXPECT_EQ(w.str(), R"({"a":{"z":1.50,"a":[]},"b":null})");
}

}  // namespace
}  // namespace velmar::store::detail
