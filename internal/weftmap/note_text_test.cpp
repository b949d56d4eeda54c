/*
 * Pins the exact output of the three note text functions with fixed inputs, so no case depends on
 * the clock.
 */
#include "weftmap/note_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace velmar::weftmap {
namespace {

TEST(NoteText, SlugsEscapesAndTimes) {
  struct SlugCase {
    std::string question;
    std::string slug;
  };
  // The 49 letters plus " tail" are cut to 50 characters first, which leaves a final "_" that the
  // trim then removes; trimming first would keep it.
  const std::vector<SlugCase> slugs = {
      {"What is X?", "what_is_x"},
      {"a  b", "a__b"},
      {"__Hello, World!__", "hello__world"},
      {"지식 그래프는?", "지식_그래프는"},
      {"Ünïcode ÉTÉ", "ünïcode_été"},
      {std::string(60, 'q'), std::string(50, 'q')},
      {std::string(49, 'q') + " tail", std::string(49, 'q')},
      {"???", ""},
  };
  for (const SlugCase& c : slugs) EXPECT_EQ(QuestionSlug(c.question), c.slug) << c.question;

  EXPECT_EQ(FrontMatterEscape("a\\b \"q\"\r\nz"), "a\\\\b \\\"q\\\"  z");

  using namespace std::chrono;
  const system_clock::time_point whole = system_clock::time_point(seconds(1767323045));  // 2026-01-02T03:04:05Z
  EXPECT_EQ(IsoTimeMicros(whole), "2026-01-02T03:04:05+00:00");
  // 120 microseconds must be padded to six digits, ".000120".
  EXPECT_EQ(IsoTimeMicros(whole + microseconds(120)), "2026-01-02T03:04:05.000120+00:00");
}

}  // namespace
}  // namespace velmar::weftmap
