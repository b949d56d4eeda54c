// The one text table of an enum: a state machine names its states with an
// enum (a misspelt state does not compile) and keeps the stored and wire
// texts in a std::array indexed by the enum's values, beside its transition
// table. ToString and Parse of each enum are written with these two helpers.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace velmar::base {

// The text of `value`; the enum's values must be 0, 1, 2, ... in table order.
template <typename E, std::size_t N>
constexpr std::string_view EnumText(const std::array<std::string_view, N>& texts, E value) {
  const auto i = static_cast<std::size_t>(value);
  return i < N ? texts[i] : std::string_view();
}

// The value whose text is exactly `text`, or nothing for any other text.
template <typename E, std::size_t N>
constexpr std::optional<E> ParseEnumText(const std::array<std::string_view, N>& texts, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (texts[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace velmar::base
