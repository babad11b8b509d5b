/*
 * Checks calendar dates, packed DOS stamps and Unix seconds against fixed values, then the stamp
 * of the current time. Packing and unpacking in one test shows what the format loses: odd seconds,
 * and years past a span of 128. The last two tests replace outside state, first the time zone,
 * then the clock.
 */
#include "support/dos_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "tests/still_clock.h"

namespace orvane {
namespace {

TEST(DateToJulianDay, KnownDates) {
  struct Case {
    int32_t year, month, day, expected;
  };
  const Case cases[] = {
      {1970, 1, 1, 2440588}, {2000, 1, 1, 2451545},   {1980, 1, 1, 2444240},
      {1999, 3, 3, 2451241}, {2019, 12, 31, 2458849}, {1920, 2, 29, 2422384},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DateToJulianDay(c.year, c.month, c.day), c.expected)
        << c.year << "-" << c.month << "-" << c.day;
  }
}

TEST(DosTimeToUnix, KnownStamps) {
  struct Case {
    DosDateTime packed;
    UnixTime expected;
  };
  // The last stamp splits into 0x4E61, which is year 39 after 1980, month 3, day 1, and 0x63DD,
  // which is 12:30 and 29 two-second units.
  const Case cases[] = {
      {0, 312768000},            // year 1980, month 0, day 0: 1979-11-30
      {0x00210000, 315532800},   // 1980-01-01 00:00:00
      {0x4E6163DD, 1551443458},  // 2019-03-01 12:30:58
  };
  for (const Case& c : cases) EXPECT_EQ(DosTimeToUnix(c.packed), c.expected) << c.packed;
}

TEST(DosTimeToUnix, WrapsPast2038) {
  DateTimeParts parts{2038, 1, 19, 3, 14, 8};
  EXPECT_EQ(DosTimeToUnix(PackDosTime(parts)), INT32_MIN);
  // Not packed first: the odd second 7 would come back as 6.
  EXPECT_EQ(DateTimeToUnix({2038, 1, 19, 3, 14, 7}), INT32_MAX);
}

TEST(PackDosTime, PacksAndUnpacks) {
  DosDateTime packed = PackDosTime({2019, 3, 1, 12, 30, 59});
  EXPECT_EQ(packed, 0x4E6163DDu);
  DateTimeParts parts = UnpackDosTime(packed);
  EXPECT_EQ(parts.year, 2019);
  EXPECT_EQ(parts.month, 3);
  EXPECT_EQ(parts.day, 1);
  EXPECT_EQ(parts.hour, 12);
  EXPECT_EQ(parts.minute, 30);
  EXPECT_EQ(parts.second, 58);  // two-second resolution
}

TEST(PackDosTime, YearIsKeptModulo128) {
  EXPECT_EQ(UnpackDosTime(PackDosTime({2108, 1, 1, 0, 0, 0})).year, 1980);
}

// The current stamp is local wall-clock time, which reads as that wall-clock
// time in UTC once converted: no zone shift is applied either way.
TEST(CurrentDosTime, IsLocalWallClockTime) {
  const char* saved = std::getenv("TZ");
  // Copied at once, since setenv may invalidate the pointer getenv returned.
  std::string saved_zone = saved ? saved : "";
  setenv("TZ", "EST5", 1);
  tzset();
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  long long local_seconds = static_cast<long long>(now) + local.tm_gmtoff;
  // The tolerance covers the second lost to packing and a clock that ticks between the two
  // readings.
  EXPECT_NEAR(static_cast<double>(DosTimeToUnix(CurrentDosTime())),
              static_cast<double>(local_seconds), 3.0);
  if (saved) {
    setenv("TZ", saved_zone.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(CurrentDosTime, ReadsTheClockOfTheFileSystem) {
  testing::StillClock clock(2019, 3, 1, 12, 30, 58);
  ScopedFileSystem still(&clock);
  EXPECT_EQ(CurrentDosTime(), 0x4E6163DDu);
}

}  // namespace
}  // namespace orvane
