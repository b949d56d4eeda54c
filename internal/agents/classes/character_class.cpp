/*
 * Converts tiers to and from their texts, lists the department names and tests for executives,
 * folding ids to lower case with the same Unicode helper that the header exposes.
 */
#include "agents/classes/character_class.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "base/enum_text.h"

namespace velmar::classes {

std::string_view ToString(Tier tier) { return base::EnumText(kTierTexts, tier); }

std::optional<Tier> ParseTier(std::string_view text) { return base::ParseEnumText<Tier>(kTierTexts, text); }

const std::array<std::string_view, 15>& AllDepartments() {
  static constexpr std::array<std::string_view, 15> kDepartments = {
      "engineering",       "design",   "marketing",  "product",  "project-management",
      "specialized",       "strategy", "finance",    "academic", "game-development",
      "spatial-computing", "testing",  "paid-media", "sales",    "support"};
  return kDepartments;
}

bool IsExecutive(std::string_view class_id) {
  const std::string lower = detail::LowerCaseID(class_id);
  return std::find(kExecutiveClasses.begin(), kExecutiveClasses.end(), lower) != kExecutiveClasses.end();
}

namespace detail {

std::string LowerCaseID(std::string_view id) {
  std::string out;
  // Only an estimate, as lengths can change: the two bytes of U+0130 become one "i", and a stray
  // 0xFF byte becomes the three bytes of U+FFFD.
  out.reserve(id.size());
  const auto* s = reinterpret_cast<const uint8_t*>(id.data());
  const auto n = static_cast<int32_t>(id.size());
  for (int32_t i = 0; i < n;) {
    if (s[i] < 0x80) {
      const char c = static_cast<char>(s[i++]);
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
      continue;
    }
    UChar32 c;
    // U8_NEXT moves i past the sequence even when it is malformed, so the loop goes on; it reports
    // that case as a negative c.
    U8_NEXT(s, i, n, c);
    c = c < 0 ? 0xFFFD : u_tolower(c);
    uint8_t buf[U8_MAX_LENGTH];
    int32_t len = 0;
    // This append checks no bounds, which holds because buf fits the longest sequence.
    U8_APPEND_UNSAFE(buf, len, c);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
  }
  return out;
}

}  // namespace detail

}  // namespace velmar::classes
