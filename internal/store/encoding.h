// Column encodings and identifiers shared by the table stores.
//
// Times are Unix nanoseconds (int64, now is base::NowUnixNanos()); an
// optional time is std::optional of them. Lists of texts are JSON array text, objects and payloads JSON text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmar::store {

// A list-of-text column: the JSON array of the strings in order ("[]" when
// empty). Failure: "store: marshal string list: <cause>".
base::Result<std::string> MarshalStringList(const std::vector<std::string>& list);
// Empty text, or text that is not a JSON array of strings, reads as an empty
// list. Never fails.
std::vector<std::string> UnmarshalStringList(std::string_view text);

// An optional time column: 0 is no time, any other value that instant.
std::optional<int64_t> TimePtrFromUnixNano(int64_t unix_nanos);

// A payload column: empty text becomes "{}"; otherwise the text must be one
// valid JSON value and is kept byte for byte. Failure: "invalid JSON".
base::Result<std::string> NormalizeRawJSON(std::string_view raw);

// The event-log / egress-audit id: 6 bytes of the creation time in Unix
// milliseconds (big-endian) and 10 random bytes, in RFC 4648 base32 without
// padding: 26 characters.
std::string NewEventID();
std::string NewEventIDAt(int64_t unix_millis);

// Row ids: a random version-4 UUID, bare or after a kind prefix.
inline constexpr std::string_view kAgentTaskIDPrefix = "agt-";
inline constexpr std::string_view kAgentTaskRunIDPrefix = "atr-";
inline constexpr std::string_view kTaskLockIDPrefix = "tlk-";
inline constexpr std::string_view kScoutAutomationDecisionIDPrefix = "sad-";
inline constexpr std::string_view kExecutiveMeetingIDPrefix = "mtg-";
inline constexpr std::string_view kWorkerPRTaskIDPrefix = "wpr-";
std::string NewID();
std::string NewPrefixedID(std::string_view prefix);

}  // namespace velmar::store
