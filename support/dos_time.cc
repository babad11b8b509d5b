/*
 * Converts among packed DOS stamps, calendar fields and 32-bit Unix seconds. DateTimeParts is the
 * common middle form: unpacked stamps go on to DateTimeToUnix, which counts days through
 * DateToJulianDay, and the current local time is split into parts before it is packed. The
 * functions share no state.
 */
#include "support/dos_time.h"

#include <ctime>

#include "support/file_system.h"

namespace orvane {

DateTimeParts UnpackDosTime(DosDateTime p) {
  DateTimeParts parts;
  // Seconds are stored halved, so an odd second comes back as the even one below it: 59 packs as
  // 29 and unpacks as 58.
  parts.second = static_cast<uint16_t>((p & 31) * 2);
  parts.minute = static_cast<uint16_t>((p >> 5) & 63);
  parts.hour = static_cast<uint16_t>((p >> 11) & 31);
  parts.day = static_cast<uint16_t>((p >> 16) & 31);
  parts.month = static_cast<uint16_t>((p >> 21) & 15);
  parts.year = static_cast<uint16_t>((p >> 25) + 1980);
  return parts;
}

DosDateTime PackDosTime(const DateTimeParts& parts) {
  // Only the low seven bits of this difference survive the shifts, 25 places in all, so the wrap
  // below zero does not matter: 2024 gives 104 - 1980, which is 44 modulo 128.
  uint32_t p = static_cast<uint32_t>(parts.year & 127) - 1980u;
  p = (p << 4) + parts.month;
  p = (p << 5) + parts.day;
  p = p << 16;
  uint32_t t =
      ((((static_cast<uint32_t>(parts.hour) << 6) + parts.minute) << 5) + parts.second / 2) &
      65535u;
  return p + t;
}

int32_t DateToJulianDay(int32_t y, int32_t m, int32_t d) {
  if (m <= 2) {
    y -= 1;
    m += 12;
  }
  // Counting months from March puts the leap day at the end of the year: 1970-01-01 becomes month
  // 10 of 1969 and yields 2440588.
  m -= 3;
  int32_t c = y / 100;
  int32_t a = y % 100;
  uint32_t century_days = (146097u * static_cast<uint32_t>(c)) >> 2;
  uint32_t year_days = (1461u * static_cast<uint32_t>(a)) >> 2;
  uint32_t sum = century_days + year_days + static_cast<uint32_t>((153 * m + 2) / 5) +
                 static_cast<uint32_t>(d) + 1721119u;
  return static_cast<int32_t>(sum);
}

UnixTime DateTimeToUnix(const DateTimeParts& parts) {
  // Unsigned arithmetic wraps as the stored 32-bit stamps do.
  uint32_t days =
      static_cast<uint32_t>(DateToJulianDay(parts.year, parts.month, parts.day)) - 2440588u;
  uint32_t seconds = days * 86400u + parts.hour * 3600u + parts.minute * 60u + parts.second;
  return static_cast<UnixTime>(seconds);
}

UnixTime DosTimeToUnix(DosDateTime packed) { return DateTimeToUnix(UnpackDosTime(packed)); }

DosDateTime CurrentDosTime() {
  std::tm local{};
  Fs().LocalTime(Fs().Now(), &local);
  DateTimeParts parts;
  parts.year = static_cast<uint16_t>(local.tm_year + 1900);
  parts.month = static_cast<uint16_t>(local.tm_mon + 1);
  parts.day = static_cast<uint16_t>(local.tm_mday);
  parts.hour = static_cast<uint16_t>(local.tm_hour);
  parts.minute = static_cast<uint16_t>(local.tm_min);
  parts.second = static_cast<uint16_t>(local.tm_sec);
  return PackDosTime(parts);
}

}  // namespace orvane
