#include "base/enum_text.h"

#include <gtest/gtest.h>

namespace velmar::base {
namespace {

enum class EnumTextTestColour { kRed, kDarkBlue };
constexpr std::array<std::string_view, 2> kEnumTextTestColours = {"red", "dark_blue"};

// Parse is exact (no trimming, no case folding) and refuses what is not in
// the table; a value outside the table has no text.
TEST(EnumTextTest, ParsesOnlyExactTexts) {
  static_assert(EnumText(kEnumTextTestColours, EnumTextTestColour::kDarkBlue) == "dark_blue");
  static_assert(ParseEnumText<EnumTextTestColour>(kEnumTextTestColours, "red") == EnumTextTestColour::kRed);
  for (std::string_view text : {"", "Red", " red", "red ", "dark-blue", "blue"}) {
    EXPECT_FALSE(ParseEnumText<EnumTextTestColour>(kEnumTextTestColours, text).has_value()) << text;
  }
  EXPECT_EQ(EnumText(kEnumTextTestColours, static_cast<EnumTextTestColour>(7)), "");
}

}  // namespace
}  // namespace velmar::base
