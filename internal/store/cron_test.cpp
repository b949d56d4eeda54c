#include "store/cron.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include "base/format.h"
#include "store/store.h"

namespace velmar::store {
namespace {

int64_t At(const char* rfc3339) { return base::ParseRFC3339(rfc3339).value(); }

// Points the process's local zone at `zone` for one test.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

struct CronCase {
  const char* expr;
  const char* after;
  const char* want;
};

void ExpectCases(const std::vector<CronCase>& cases, base::Zone zone) {
  for (const CronCase& c : cases) {
    auto next = NextCronTime(c.expr, At(c.after), zone);
    ASSERT_TRUE(next.ok()) << c.expr << ": " << next.error().Message();
    EXPECT_EQ(base::FormatRFC3339Nano(*next), base::FormatRFC3339Nano(At(c.want)))
        << c.expr << " after " << c.after;
  }
}

TEST(CronTest, NextFiringInUTC) {
  ExpectCases(
      {
          {"*/15 * * * *", "2024-05-01T10:07:30Z", "2024-05-01T10:15:00Z"},
          {"*/15 * * * *", "2024-05-01T10:15:00Z", "2024-05-01T10:30:00Z"},  // strictly after
          {"*/15 * * * *", "2024-05-01T23:59:00Z", "2024-05-02T00:00:00Z"},
          {"0 9 * * *", "2024-05-01T08:59:59.5Z", "2024-05-01T09:00:00Z"},
          {"0 9 * * *", "2024-05-01T09:00:00Z", "2024-05-02T09:00:00Z"},
          {"5,10,50 * * * *", "2024-05-01T10:11:00Z", "2024-05-01T10:50:00Z"},
          {"0 9-17/4 * * *", "2024-05-01T10:00:00Z", "2024-05-01T13:00:00Z"},
          {"5/20 * * * *", "2024-05-01T10:05:00Z", "2024-05-01T10:25:00Z"},  // N/step runs to the end
          {"30 8 * * mon-fri", "2024-05-04T12:00:00Z", "2024-05-06T08:30:00Z"},  // Saturday -> Monday
          {"0 0 * * 7", "2024-05-01T00:00:00Z", "2024-05-05T00:00:00Z"},         // 7 is Sunday
          {"0 12 1 jan,JUL *", "2024-02-01T00:00:00Z", "2024-07-01T12:00:00Z"},
          {"0 0 31 * *", "2024-04-01T00:00:00Z", "2024-05-31T00:00:00Z"},  // April has no 31st
          {"0 0 29 2 *", "2024-03-01T00:00:00Z", "2028-02-29T00:00:00Z"},
          {"59 23 31 12 *", "2024-12-31T23:59:00Z", "2025-12-31T23:59:00Z"},
          // Both day fields restricted: either one matches (Friday 3 May before the 13th).
          {"0 0 13 * 5", "2024-05-01T00:00:00Z", "2024-05-03T00:00:00Z"},
          {"0 0 13 * 5", "2024-05-10T00:00:00Z", "2024-05-13T00:00:00Z"},
          // One day field unrestricted: only the other counts.
          {"0 0 * * 5", "2024-05-01T00:00:00Z", "2024-05-03T00:00:00Z"},
          {"0 0 13 * ?", "2024-05-01T00:00:00Z", "2024-05-13T00:00:00Z"},
          {"@hourly", "2024-05-01T10:07:00Z", "2024-05-01T11:00:00Z"},
          {"@daily", "2024-05-01T10:07:00Z", "2024-05-02T00:00:00Z"},
          {"@midnight", "2024-05-01T00:00:00Z", "2024-05-02T00:00:00Z"},
          {"@weekly", "2024-05-01T10:07:00Z", "2024-05-05T00:00:00Z"},
          {"@monthly", "2024-05-01T00:00:00Z", "2024-06-01T00:00:00Z"},
          {"@yearly", "2024-05-01T10:07:00Z", "2025-01-01T00:00:00Z"},
          {"@annually", "2024-05-01T10:07:00Z", "2025-01-01T00:00:00Z"},
          {"@every 1h30m", "2024-05-01T10:07:30.5Z", "2024-05-01T11:37:30Z"},
          {"@every 90s", "2024-05-01T10:07:30Z", "2024-05-01T10:09:00Z"},
          {"  0  9  *  *  *  ", "2024-05-01T10:00:00Z", "2024-05-02T09:00:00Z"},
      },
      base::Zone::kUTC);
}

TEST(CronTest, InvalidExpressions) {
  for (const char* expr : {"", "   ", "* * *", "* * * * * *", "60 * * * *", "* 24 * * *", "* * 0 * *",
                           "* * * 13 *", "* * * * 8", "*/0 * * * *", "5-1 * * * *", "a * * * *",
                           "1,,2 * * * *", "1-2-3 * * * *", "* * * foo *", "? * * * *", "@foo", "@every",
                           "@every -5m", "@every 5x", "@every 0s", "@daily extra", "0 0 30 2 *"}) {
    auto next = NextCronTime(expr, At("2024-05-01T00:00:00Z"));
    ASSERT_FALSE(next.ok()) << "accepted " << base::Quote(expr);
    EXPECT_TRUE(base::Is(next.error(), kErrInvalidCron)) << expr;
    EXPECT_EQ(next.error().Message().rfind("store: invalid cron expression: ", 0), 0u) << next.error().Message();
  }
}

TEST(CronTest, FieldsReadInTheLocalZone) {
  ScopedTZ tz("Asia/Seoul");
  // 09:30 in Seoul: the next 09:00 there is tomorrow, while in UTC it is today.
  EXPECT_EQ(NextCronTime("0 9 * * *", At("2024-05-01T00:30:00Z"), base::Zone::kLocal).value(),
            At("2024-05-02T09:00:00+09:00"));
  EXPECT_EQ(NextCronTime("0 9 * * *", At("2024-05-01T00:30:00Z"), base::Zone::kUTC).value(),
            At("2024-05-01T09:00:00Z"));
  ExpectCases({{"0 0 1 * *", "2024-05-31T15:00:00Z", "2024-07-01T00:00:00+09:00"},
               {"30 8 * * mon", "2024-05-05T23:40:00Z", "2024-05-13T08:30:00+09:00"}},
              base::Zone::kLocal);
}

TEST(CronTest, DaylightSavingTransitions) {
  ScopedTZ tz("America/New_York");
  ExpectCases(
      {
          // 2024-03-10: 02:00 EST jumps to 03:00 EDT; 02:30 does not exist that day.
          {"30 2 * * *", "2024-03-09T12:00:00-05:00", "2024-03-11T02:30:00-04:00"},
          {"*/30 * * * *", "2024-03-10T01:45:00-05:00", "2024-03-10T03:00:00-04:00"},
          {"0 0 * * *", "2024-03-10T00:00:00-05:00", "2024-03-11T00:00:00-04:00"},
          {"0 12 * * *", "2024-03-09T12:00:00-05:00", "2024-03-10T12:00:00-04:00"},
          // 2024-11-03: 02:00 EDT falls back to 01:00 EST; 01:30 comes round twice.
          {"30 1 * * *", "2024-11-03T01:30:00-04:00", "2024-11-03T01:30:00-05:00"},
          {"30 1 * * *", "2024-11-03T01:30:00-05:00", "2024-11-04T01:30:00-05:00"},
          {"0 * * * *", "2024-11-03T01:00:00-04:00", "2024-11-03T01:00:00-05:00"},
          {"0 0 * * *", "2024-11-02T12:00:00-04:00", "2024-11-03T00:00:00-04:00"},
      },
      base::Zone::kLocal);
}

// A "TZ=" or "CRON_TZ=" prefix reads the fields in the named zone whatever
// zone is passed in and whatever the process's local zone is.
TEST(CronTest, NamedZonePrefix) {
  ScopedTZ tz("Asia/Seoul");
  for (base::Zone zone : {base::Zone::kUTC, base::Zone::kLocal}) {
    ExpectCases(
        {
            {"TZ=America/New_York 0 9 * * *", "2024-05-01T12:00:00Z", "2024-05-01T09:00:00-04:00"},
            {"CRON_TZ=America/New_York 0 9 * * *", "2024-05-01T14:00:00Z", "2024-05-02T09:00:00-04:00"},
            {"  TZ=UTC   0 9 * * *", "2024-05-01T00:30:00Z", "2024-05-01T09:00:00Z"},
            {"TZ=Asia/Kolkata 0 0 1 * *", "2024-05-31T18:29:00Z", "2024-05-31T18:30:00Z"},  // +05:30
            {"TZ=Europe/Berlin @every 90s", "2024-05-01T00:00:00Z", "2024-05-01T00:01:30Z"},
            {"TZ=Europe/Berlin @daily", "2024-05-01T00:00:00Z", "2024-05-02T00:00:00+02:00"},
            // Daylight saving in the named zone: 02:30 does not exist on 2024-03-10,
            // and 01:30 comes round twice on 2024-11-03.
            {"TZ=America/New_York 30 2 * * *", "2024-03-09T12:00:00-05:00", "2024-03-11T02:30:00-04:00"},
            {"TZ=America/New_York 30 1 * * *", "2024-11-03T01:30:00-04:00", "2024-11-03T01:30:00-05:00"},
            {"TZ=America/New_York 0 0 * * *", "2024-03-10T00:00:00-05:00", "2024-03-11T00:00:00-04:00"},
        },
        zone);
  }
  for (const char* expr : {"TZ=Mars/Olympus 0 9 * * *", "TZ= 0 9 * * *", "CRON_TZ=", "TZ=UTC",
                           "TZ=../../etc/passwd * * * * *", "TZ=UTC 0 9 * *"}) {
    auto next = NextCronTime(expr, At("2024-05-01T00:00:00Z"));
    ASSERT_FALSE(next.ok()) << "accepted " << base::Quote(expr);
    EXPECT_TRUE(base::Is(next.error(), kErrInvalidCron)) << expr;
  }
}

// Near the end of the 64-bit nanosecond range (2262-04-11T23:47:16Z) a
// firing that cannot be written saturates at the largest time: never due,
// rather than wrapped round to a negative time that is always due.
TEST(CronTest, FiringsPastTheRangeSaturate) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t day_of_max = At("2262-04-11T00:00:00Z");
  struct Case {
    const char* expr;
    int64_t after;
    int64_t want;
  } cases[] = {
      {"0 9 * * *", day_of_max, At("2262-04-11T09:00:00Z")},  // still representable
      {"0 9 * * *", At("2262-04-11T10:00:00Z"), kMax},
      {"* * * * *", kMax - 30'000'000'000, 9'223'372'020'000'000'000},  // the last whole minute
      {"* * * * *", kMax - 10'000'000'000, kMax},
      {"* * * * *", kMax, kMax},
      {"@yearly", day_of_max, kMax},
      {"@every 1h", kMax - 1'000'000'000, kMax},
      {"@every 2500000h", base::NowUnixNanos(), kMax},  // about 285 years on
      {"@every 1m", At("2262-04-11T23:40:00Z"), At("2262-04-11T23:41:00Z")},
  };
  for (const Case& c : cases) {
    auto next = NextCronTime(c.expr, c.after);
    ASSERT_TRUE(next.ok()) << c.expr << ": " << next.error().Message();
    EXPECT_EQ(*next, c.want) << c.expr << " after " << c.after;
  }
}

}  // namespace
}  // namespace velmar::store
