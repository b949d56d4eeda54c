// Cron schedules of routines.
//
// Five fields (minute, hour, day of month, month, day of week; no seconds)
// with lists, ranges, steps and month / weekday names, or one of the
// descriptors @yearly, @annually, @monthly, @weekly, @daily, @midnight,
// @hourly and "@every <duration>" (a Go-style duration such as "1h30m").
//
// A leading "TZ=<zone> " or "CRON_TZ=<zone> " (an IANA name such as
// Asia/Seoul) reads the fields in that zone instead of the one passed in; an
// unknown name is an invalid expression.
//
// When both day fields are restricted a day matches either of them; when
// one of them is "*" (or "?") only the other one restricts.
//
// The fields are matched against the wall clock of the given zone at each
// real minute: wall-clock minutes skipped by a daylight-saving jump never
// fire, and minutes the clock repeats fire each time they come round.
//
// Thread safety: a pure function; the local zone is read through
// localtime_r / mktime (the TZ environment variable and the system zone
// database), named zones through the date library's zone database.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "base/format.h"

namespace velmar::store {

// The first firing strictly after `after_unix_nanos`, in Unix nanoseconds.
// A malformed expression, or one that never fires (the 30th of February),
// gives an error of kind kErrInvalidCron: "store: invalid cron expression: <why>".
base::Result<int64_t> NextCronTime(std::string_view expr, int64_t after_unix_nanos,
                                   base::Zone zone = base::Zone::kUTC);

}  // namespace velmar::store
