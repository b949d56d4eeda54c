/*
 * Computes when a cron expression fires next after a given instant. NextCronTime takes off an
 * optional time zone prefix, has the rest parsed into a Schedule, and then either adds a fixed
 * interval or searches forward through wall-clock time. The search converts its candidate to civil
 * time, compares it with bit sets of permitted values, and jumps ahead to the next month, day,
 * hour or minute until all of them match. Text that cannot be parsed and schedules that find no
 * match within the search limit come back as kErrInvalidCron. Nothing is kept between calls.
 */
#include "store/cron.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include <date/tz.h>

#include "store/store.h"

namespace velmar::store {

namespace {

using base::Error;
using base::Result;

constexpr int64_t kNanosPerSecond = 1'000'000'000;

Error InvalidCron(const std::string& why) {
  return Error::Of(kErrInvalidCron, std::string(kErrInvalidCron.text) + ": " + why);
}

// The rules for one of the five fields. The two upper limits differ only for weekdays, where 7 may
// be written but "*" stops at 6, so that Sunday is not covered twice.
struct FieldSpec {
  const char* name;
  int min;
  int max;        // what "*" and "N/step" run up to
  int value_max;  // largest value written out (7 = Sunday in the weekday field)
  const char* const* names;  // three-letter names, lower case, for min.. upward
  int name_count;
};

// The order matters: a name's value is its index plus the field's minimum, so "mar" at index 2
// becomes month 3.
constexpr const char* kMonthNames[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                       "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr const char* kWeekdayNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

constexpr FieldSpec kMinute{"minute", 0, 59, 59, nullptr, 0};
constexpr FieldSpec kHour{"hour", 0, 23, 23, nullptr, 0};
constexpr FieldSpec kDayOfMonth{"day of month", 1, 31, 31, nullptr, 0};
constexpr FieldSpec kMonth{"month", 1, 12, 12, kMonthNames, 12};
constexpr FieldSpec kDayOfWeek{"day of week", 0, 6, 7, kWeekdayNames, 7};

// The permitted values of one field as a bit set, bit v standing for value v. The largest value is
// 59, so 64 bits are enough.
struct Field {
  uint64_t bits = 0;
  bool star = false;  // unrestricted ("*" or "?" without a step above 1)
  bool Has(int v) const { return (bits >> v) & 1; }
};

// Either an interval or a set of fields: every_seconds above 0 means that the fields were never
// filled in and must not be consulted.
struct Schedule {
  Field minute, hour, dom, month, dow;
  int64_t every_seconds = 0;  // "@every": a fixed interval instead of fields
};

// The zone the fields are read in: a named zone of the system's zone
// database (a "TZ=" prefix), else UTC or the process's local zone.
struct CronZone {
  base::Zone zone = base::Zone::kUTC;
  // Takes precedence over the zone above when set. It points into the zone database of the date
  // library and is not owned here.
  const date::time_zone* named = nullptr;
};

// Keeps empty pieces, so "1,,2" gives three and an empty text gives one; ParseField relies on this
// to reject stray commas. The views point into the input and must not outlive it.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// Splits at runs of white space and, unlike Split, never returns an empty piece. The cast to
// unsigned char is needed because isspace is undefined for negative values.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t start = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Accepts digits only, so signs are rejected. The limit of four characters keeps the value at 9999
// or less, which rules out overflow; the output is untouched on failure.
bool ParseNumber(std::string_view s, int* out) {
  if (s.empty() || s.size() > 4) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

Result<int> ParseValue(std::string_view s, const FieldSpec& spec) {
  int v = 0;
  if (ParseNumber(s, &v)) {
    if (v < spec.min || v > spec.value_max) {
      return InvalidCron("value " + std::string(s) + " out of range for " + spec.name + " (" +
                         std::to_string(spec.min) + "-" + std::to_string(spec.value_max) + ")");
    }
    return v;
  }
  if (spec.names != nullptr && s.size() == 3) {
    std::string lower;
    for (char c : s) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (int i = 0; i < spec.name_count; ++i) {
      if (lower == spec.names[i]) return spec.min + i;
    }
  }
  return InvalidCron("bad " + std::string(spec.name) + " value " + base::Quote(s));
}

// Adds the values of one list entry to the field, keeping those of earlier entries. For minutes,
// "10-30/10" sets 10, 20 and 30, while "5/20" runs on to the end of the hour and sets 5, 25 and
// 45.
Error ParseTerm(std::string_view term, const FieldSpec& spec, bool allow_question, Field* field) {
  const std::vector<std::string_view> range_and_step = Split(term, '/');
  if (range_and_step.size() > 2) return InvalidCron("too many slashes in " + base::Quote(term));
  const std::string_view range = range_and_step[0];
  int lo = 0;
  int hi = 0;
  bool star = false;
  bool single = false;
  if (range == "*" || (allow_question && range == "?")) {
    lo = spec.min;
    hi = spec.max;
    star = true;
  } else {
    const std::vector<std::string_view> bounds = Split(range, '-');
    if (bounds.size() > 2) return InvalidCron("too many hyphens in " + base::Quote(term));
    lo = VELMAR_TRY(ParseValue(bounds[0], spec));
    hi = bounds.size() == 2 ? VELMAR_TRY(ParseValue(bounds[1], spec)) : lo;
    single = bounds.size() == 1;
  }
  int step = 1;
  if (range_and_step.size() == 2) {
    if (!ParseNumber(range_and_step[1], &step) || step < 1) {
      return InvalidCron("bad step " + base::Quote(range_and_step[1]) + " in " + spec.name);
    }
    if (single) hi = spec.max;  // "N/step" runs from N to the end of the field
    if (step > 1) star = false;
  }
  // Ranges do not wrap round: "fri-mon" is 5 to 1 and is refused, whereas "fri-7" is accepted as 5
  // to 7.
  if (lo > hi) {
    return InvalidCron("range " + base::Quote(range) + " runs backwards in " + spec.name);
  }
  for (int v = lo; v <= hi; v += step) field->bits |= uint64_t{1} << v;
  field->star = field->star || star;
  return Error();
}

Result<Field> ParseField(std::string_view text, const FieldSpec& spec, bool allow_question) {
  Field field;
  for (std::string_view term : Split(text, ',')) {
    if (term.empty()) return InvalidCron("empty list entry in " + std::string(spec.name));
    VELMAR_RETURN_IF_ERROR(ParseTerm(term, spec, allow_question, &field));
  }
  // Done after the whole list is read, so ranges up to 7 work: "5-7" sets bits 5, 6 and 7 and ends
  // up as 0, 5 and 6. Weekdays are later compared as 0 to 6, so bit 7 would never match.
  if (spec.value_max == 7 && field.Has(7)) {  // 7 is Sunday as well as 0
    field.bits &= ~(uint64_t{1} << 7);
    field.bits |= 1;
  }
  return field;
}

// A Go duration: decimal numbers with units ns, us (µs), ms, s, m, h, e.g. "1h30m", "1.5s".
Result<int64_t> ParseDurationNanos(std::string_view s) {
  if (s.empty()) return InvalidCron("missing duration after @every");
  const std::string original(s);
  long double total = 0;
  // Zero is the one number accepted without a unit. Parse then refuses it, because an interval has
  // to be positive.
  if (s == "0") return int64_t{0};
  while (!s.empty()) {
    size_t i = 0;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) ++i;
    const std::string number(s.substr(0, i));
    // An empty number also covers a leading sign or a unit without digits, so "-5s" ends here.
    if (number.empty() || number == "." || number.find('.') != number.rfind('.')) {
      return InvalidCron("bad duration " + base::Quote(original));
    }
    s.remove_prefix(i);
    size_t j = 0;
    while (j < s.size() && !((s[j] >= '0' && s[j] <= '9') || s[j] == '.')) ++j;
    const std::string_view unit = s.substr(0, j);
    s.remove_prefix(j);
    long double scale = 0;
    // The micro sign has two code points, U+00B5 and the Greek letter U+03BC; both are accepted in
    // their UTF-8 form.
    if (unit == "ns") scale = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") scale = 1e3L;
    else if (unit == "ms") scale = 1e6L;
    else if (unit == "s") scale = 1e9L;
    else if (unit == "m") scale = 60e9L;
    else if (unit == "h") scale = 3600e9L;
    else return InvalidCron("bad duration " + base::Quote(original));
    total += std::strtold(number.c_str(), nullptr) * scale;
    // Checked after each addition and below 2^63 (about 9.22e18), so the conversion to int64_t at
    // the end cannot overflow.
    if (total > 9.2e18L) return InvalidCron("duration " + base::Quote(original) + " too long");
  }
  return static_cast<int64_t>(total);
}

Result<Schedule> Parse(std::string_view expr) {
  const std::vector<std::string_view> fields = Fields(expr);
  if (fields.empty()) return InvalidCron("empty expression");
  Schedule s;
  if (fields[0].front() == '@') {
    if (fields[0] == "@every") {
      if (fields.size() != 2) return InvalidCron("@every takes one duration");
      int64_t nanos = VELMAR_TRY(ParseDurationNanos(fields[1]));
      if (nanos <= 0) return InvalidCron("@every needs a positive duration");
      // Whole seconds, at least one.
      s.every_seconds = std::max<int64_t>(1, nanos / kNanosPerSecond);
      return s;
    }
    if (fields.size() != 1) return InvalidCron("unexpected text after " + std::string(fields[0]));
    std::string_view standard;
    if (fields[0] == "@yearly" || fields[0] == "@annually") standard = "0 0 1 1 *";
    else if (fields[0] == "@monthly") standard = "0 0 1 * *";
    else if (fields[0] == "@weekly") standard = "0 0 * * 0";
    else if (fields[0] == "@daily" || fields[0] == "@midnight") standard = "0 0 * * *";
    else if (fields[0] == "@hourly") standard = "0 * * * *";
    else return InvalidCron("unrecognised descriptor " + base::Quote(fields[0]));
    // Recurses only once, since the replacement texts have five fields and do not begin with "@".
    return Parse(standard);
  }
  if (fields.size() != 5) {
    return InvalidCron("expected 5 fields (minute hour day-of-month month day-of-week), found " +
                       std::to_string(fields.size()));
  }
  s.minute = VELMAR_TRY(ParseField(fields[0], kMinute, false));
  s.hour = VELMAR_TRY(ParseField(fields[1], kHour, false));
  s.dom = VELMAR_TRY(ParseField(fields[2], kDayOfMonth, true));
  s.month = VELMAR_TRY(ParseField(fields[3], kMonth, false));
  s.dow = VELMAR_TRY(ParseField(fields[4], kDayOfWeek, true));
  return s;
}

// Rounds towards minus infinity, where plain division rounds towards zero: -1 / 60 gives 0, but
// the result here is -1. Instants before 1970 need this to fall into the right second and minute.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
int FloorDivInt(int a, int b) { return static_cast<int>(FloorDiv(a, b)); }

// Splits off a leading "TZ=<zone> " or "CRON_TZ=<zone> " and looks the zone
// up in the system's zone database (never through the TZ variable, which
// would change the zone of every thread).
Result<std::string_view> TakeZonePrefix(std::string_view expr, CronZone* zone) {
  size_t start = 0;
  while (start < expr.size() && std::isspace(static_cast<unsigned char>(expr[start]))) ++start;
  std::string_view rest = expr.substr(start);
  size_t prefix = 0;
  if (rest.rfind("TZ=", 0) == 0) {
    prefix = 3;
  } else if (rest.rfind("CRON_TZ=", 0) == 0) {
    prefix = 8;
  } else {
    // Without a prefix the text is returned as it came and the zone keeps the caller's default.
    return expr;
  }
  size_t end = prefix;
  while (end < rest.size() && !std::isspace(static_cast<unsigned char>(rest[end]))) ++end;
  const std::string name(rest.substr(prefix, end - prefix));
  if (name.empty()) return InvalidCron("missing time zone name after " + std::string(rest.substr(0, prefix)));
  // locate_zone throws for a name it does not know; the exception is turned into an ordinary error
  // here.
  try {
    zone->named = date::locate_zone(name);
  } catch (const std::exception&) {
    return InvalidCron("unknown time zone " + base::Quote(name));
  }
  return rest.substr(end);
}

// Unix seconds as nanoseconds. A firing past the end of the nanosecond range
// (April 2262) becomes the largest time, which is never due; wrapping round
// would make it negative and always due.
int64_t SecondsToNanosSaturated(int64_t seconds) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // The quotient is 9223372036 seconds; one second more would overflow the multiplication below.
  if (seconds > kMax / kNanosPerSecond) return kMax;
  if (seconds < kMin / kNanosPerSecond) return kMin;
  return seconds * kNanosPerSecond;
}

// Breaks an instant down into wall-clock fields in the given zone. For a named zone the day of the
// year and the daylight-saving flag stay 0, so callers must not rely on them.
std::tm ToCivil(int64_t unix_seconds, const CronZone& zone) {
  std::tm tm{};
  if (zone.named != nullptr) {
    const date::local_seconds local = zone.named->to_local(date::sys_seconds{std::chrono::seconds{unix_seconds}});
    const date::local_days day = date::floor<date::days>(local);
    const date::year_month_day ymd{day};
    const date::hh_mm_ss<std::chrono::seconds> hms{local - day};
    tm.tm_year = static_cast<int>(ymd.year()) - 1900;
    tm.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
    tm.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
    tm.tm_wday = static_cast<int>(date::weekday{day}.c_encoding());
    tm.tm_hour = static_cast<int>(hms.hours().count());
    tm.tm_min = static_cast<int>(hms.minutes().count());
    tm.tm_sec = static_cast<int>(hms.seconds().count());
    return tm;
  }
  const time_t t = static_cast<time_t>(unix_seconds);
  if (zone.zone == base::Zone::kUTC) {
    gmtime_r(&t, &tm);
  } else {
    localtime_r(&t, &tm);
  }
  return tm;
}

// The instant of a wall-clock time (fields may overflow: day 32 is the 1st
// of the next month). A local time inside a daylight-saving gap comes out
// shifted by the gap.
int64_t FromCivil(int year, int month0, int day, const CronZone& zone) {
  if (zone.named != nullptr) {
    // Counting in months lets month 12 carry into the next year: 2024 with month0 12 gives 24300,
    // which is year 2025, remainder 0, so January.
    const int month_index = year * 12 + month0;
    const date::year_month_day first{
        date::year{FloorDivInt(month_index, 12)},
        date::month{static_cast<unsigned>(month_index - FloorDivInt(month_index, 12) * 12 + 1)}, date::day{1}};
    const date::local_days local = date::local_days{first} + date::days{day - 1};
    // When clocks are set back over midnight, that local time exists twice, and the first instant
    // is taken. Without the choose argument, to_sys throws for ambiguous and nonexistent times.
    const date::sys_seconds instant = zone.named->to_sys(date::local_seconds{local}, date::choose::earliest);
    return static_cast<int64_t>(instant.time_since_epoch().count());
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month0;
  tm.tm_mday = day;
  // -1 lets mktime work out whether daylight saving applies on that date; 0 would claim standard
  // time.
  tm.tm_isdst = -1;
  return zone.zone == base::Zone::kUTC ? static_cast<int64_t>(timegm(&tm)) : static_cast<int64_t>(mktime(&tm));
}

// When both day fields are restricted, either may match: "0 0 13 * 5" fires on the 13th and also
// on Fridays. When one is a star it accepts every day, so requiring both leaves the decision to
// the other.
bool DayMatches(const Schedule& s, const std::tm& tm) {
  const bool dom = s.dom.Has(tm.tm_mday);
  const bool dow = s.dow.Has(tm.tm_wday);
  if (s.dom.star || s.dow.star) return dom && dow;
  return dom || dow;
}

}  // namespace

// The result is strictly later than the given instant, in Unix nanoseconds. The default zone
// applies only if the expression names none.
Result<int64_t> NextCronTime(std::string_view expr_with_zone, int64_t after_unix_nanos, base::Zone default_zone) {
  CronZone zone{.zone = default_zone};
  const std::string_view expr = VELMAR_TRY(TakeZonePrefix(expr_with_zone, &zone));
  const Schedule s = VELMAR_TRY(Parse(expr));
  const int64_t after_seconds = FloorDiv(after_unix_nanos, kNanosPerSecond);
  // Intervals are counted from the given instant, cut to whole seconds, and are not aligned to the
  // clock.
  if (s.every_seconds > 0) {
    // every_seconds stays below 2^63 / 10^9, so the sum cannot overflow.
    return SecondsToNanosSaturated(after_seconds + s.every_seconds);
  }

  // Real minutes from the next whole minute on; the jumps below only skip
  // minutes that cannot match.
  int64_t t = after_seconds - (after_seconds - FloorDiv(after_seconds, 60) * 60) + 60;
  // Ten years cover the rarest valid date: 29 February can be eight years away, as from 2096 to
  // 2104. A date such as 30 February would otherwise keep the loop running up to the end of the
  // range.
  const int last_year = ToCivil(t, zone).tm_year + 1900 + 10;
  // Guarantees progress: around a clock change the computed midnight may not lie after t, and the
  // search then moves on by one minute instead of repeating itself.
  auto advance_to = [&t](int64_t next) { t = next > t ? next : t + 60; };
  for (;;) {
    // Past the range every later candidate is too, and the answer is the same.
    if (t > std::numeric_limits<int64_t>::max() / kNanosPerSecond) return SecondsToNanosSaturated(t);
    // Worked out afresh in each pass, so only wall-clock times that really occur are tested. If
    // clocks jump from 02:00 to 03:00, a schedule for 02:30 does not fire that day.
    const std::tm c = ToCivil(t, zone);
    if (c.tm_year + 1900 > last_year) return InvalidCron("schedule never fires");
    // The largest unit is checked first, so a wrong month is skipped in one jump. tm_mon counts
    // from 0 and the bits from 1; the same tm_mon + 1 passed to FromCivil, which counts from 0,
    // means the following month.
    if (!s.month.Has(c.tm_mon + 1)) {
      advance_to(FromCivil(c.tm_year + 1900, c.tm_mon + 1, 1, zone));
    } else if (!DayMatches(s, c)) {
      advance_to(FromCivil(c.tm_year + 1900, c.tm_mon, c.tm_mday + 1, zone));
    } else if (!s.hour.Has(c.tm_hour)) {
      // Goes to the start of the next hour: at 10:20:00 this adds 40 * 60 = 2400 seconds. The
      // seconds matter in zones whose offset is not a whole number of minutes.
      t += (60 - c.tm_min) * 60 - c.tm_sec;
    } else if (!s.minute.Has(c.tm_min)) {
      t += 60 - c.tm_sec;
    } else {
      return SecondsToNanosSaturated(t);
    }
  }
}

}  // namespace velmar::store
