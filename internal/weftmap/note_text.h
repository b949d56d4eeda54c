// Texts of the notes the builder writes (question notes, fetched pages):
// front-matter values, the capture time and file-name slugs.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace velmar::weftmap {

// For a value between double quotes in a front-matter block: each backslash
// doubled, each double quote preceded by a backslash, CR and LF as blanks.
std::string FrontMatterEscape(std::string_view text);

// UTC in the extended ISO 8601 form with microseconds and offset,
// "2026-01-02T03:04:05.123456+00:00"; the fraction is left out when it is
// exactly zero.
std::string IsoTimeMicros(std::chrono::system_clock::time_point time);

// The question's slug: lower-cased, every character that is not a letter, a
// digit or "_" (in any script) made "_", cut to max_chars characters, "_"
// trimmed from both ends.
std::string QuestionSlug(std::string_view question, size_t max_chars = 50);

}  // namespace velmar::weftmap
