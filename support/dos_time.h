// Time stamps: the packed MS-DOS date and time of the older data files and
// the 32-bit Unix time of the newer ones. No function checks its input.
#pragma once

#include <cstdint>

namespace orvane {

/// Packed date and time: bits 0-4 seconds / 2, 5-10 minutes, 11-15 hours,
/// 16-20 day, 21-24 month, 25-31 year - 1980.
using DosDateTime = uint32_t;
/// Seconds since 1970-01-01 00:00:00, with no time-zone shift.
using UnixTime = int32_t;

struct DateTimeParts {
  uint16_t year;
  uint16_t month;
  uint16_t day;
  uint16_t hour;
  uint16_t minute;
  uint16_t second;
};

DateTimeParts UnpackDosTime(DosDateTime packed);
DosDateTime PackDosTime(const DateTimeParts& parts);
/// Julian Day Number of a calendar date (ACM Algorithm 199).
int32_t DateToJulianDay(int32_t year, int32_t month, int32_t day);
/// Wraps past 2038-01-19 03:14:07 as 32-bit arithmetic does.
UnixTime DateTimeToUnix(const DateTimeParts& parts);
UnixTime DosTimeToUnix(DosDateTime packed);
/// The current local date and time.
DosDateTime CurrentDosTime();

}  // namespace orvane
