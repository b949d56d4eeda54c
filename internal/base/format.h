// Text formatting that must match what the daemon's peers and stored files
// expect byte for byte: Go's %q quoting, Go's duration text and RFC 3339
// times with nanoseconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmar::base {

// Go's strconv.Quote / %q: double quotes, printable UTF-8 kept literal,
// \a \b \f \n \r \t \v \\ \", \xHH for invalid bytes and ASCII controls,
// \uHHHH / \UHHHHHHHH for other unprintable code points.
std::string Quote(std::string_view s);

// Go's time.Duration.String(): "0s", "1.5s", "1m0s", "2h3m4.5s", "150ms", "3µs".
std::string FormatDuration(std::chrono::nanoseconds d);

enum class Zone { kUTC, kLocal };

// RFC 3339 with up to nine fraction digits, trailing zeros dropped (none when
// the fraction is zero); "Z" in UTC, "+hh:mm" / "-hh:mm" in the local zone.
std::string FormatRFC3339Nano(int64_t unix_nanos, Zone zone = Zone::kUTC);
// The same at second precision.
std::string FormatRFC3339(int64_t unix_nanos, Zone zone = Zone::kUTC);
// Parses RFC 3339 ("Z" or a numeric offset, optional fraction) to Unix nanos.
Result<int64_t> ParseRFC3339(std::string_view text);

// Current time.
int64_t NowUnixNanos();
int64_t NowUnixMillis();

}  // namespace velmar::base
