/*
 * Computes the values that newer layouts store from date texts, packed stamps and file names. Date
 * texts and stamps go through different day formulas, because a date text out of range gives 0
 * while a stamp with month or day 0 still has to give a time. Nothing here keeps state.
 */
#include "tools/synthetic/checks.h"

#include <string>

namespace orvane::synthetic {

namespace {

/// One two-character group of a date text, blanks trimmed, as a signed number.
int32_t DateGroup(std::string_view text, size_t start) {
  std::string_view group = start < text.size() ? text.substr(start, 2) : std::string_view();
  while (!group.empty() && group.front() == ' ') group.remove_prefix(1);
  while (!group.empty() && group.back() == ' ') group.remove_suffix(1);
  if (group.empty()) return 0;
  bool negative = group.front() == '-';
  if (group.front() == '-' || group.front() == '+') group.remove_prefix(1);
  if (group.empty()) return 0;
  int32_t value = 0;
  for (char c : group) {
    // One stray character makes the whole group 0, so "1x" counts as 0, not 1.
    if (c < '0' || c > '9') return 0;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

/// Day number of a calendar date, the four-term form with truncating division.
int32_t CivilDayNumber(int32_t year, int32_t month, int32_t day) {
  // Truncation makes this -1 for January and February and 0 from March on; rounding down would
  // give -1 for March to December as well.
  int32_t e = (month - 14) / 12;
  return day - 32075 + 1461 * (year + 4800 + e) / 4 + 367 * (month - 2 - 12 * e) / 12 -
         3 * ((year + 4900 + e) / 100) / 4;
}

/// Day number as the packed stamps are read: March-based years, which is what
/// gives month 0 and day 0 their meaning.
int32_t StampDayNumber(int32_t y, int32_t m, int32_t d) {
  // January and February count as months 13 and 14 of the year before, and month 0 likewise as its
  // December.
  if (m <= 2) {
    y -= 1;
    m += 12;
  }
  m -= 3;
  uint32_t centuries = (146097u * static_cast<uint32_t>(y / 100)) >> 2;
  uint32_t years = (1461u * static_cast<uint32_t>(y % 100)) >> 2;
  return static_cast<int32_t>(centuries + years + static_cast<uint32_t>((153 * m + 2) / 5) +
                              static_cast<uint32_t>(d) + 1721119u);
}

}  // namespace

int32_t DateTextDayNumber(std::string_view text) {
  int32_t month = DateGroup(text, 0), day = DateGroup(text, 3), year = DateGroup(text, 6);
  uint8_t month8 = static_cast<uint8_t>(month), day8 = static_cast<uint8_t>(day);
  // A negative group fails here: -5 as a byte is 251.
  if (month8 < 1 || month8 > 12 || day8 < 1 || day8 > 31) return 0;
  if (month == 0 && day == 0 && year == 0) return 0;
  year += year < 20 ? 2000 : 1900;
  return CivilDayNumber(year, month, day);
}

int32_t DosStampToUnix(uint32_t stamp) {
  int32_t second = static_cast<int32_t>(stamp & 31) * 2;
  int32_t minute = static_cast<int32_t>((stamp >> 5) & 63);
  int32_t hour = static_cast<int32_t>((stamp >> 11) & 31);
  int32_t day = static_cast<int32_t>((stamp >> 16) & 31);
  int32_t month = static_cast<int32_t>((stamp >> 21) & 15);
  int32_t year = static_cast<int32_t>(stamp >> 25) + 1980;
  // A stamp of 0 reads as 1980, month 0, day 0, which is 30 November 1979: day 2444208, or 3620
  // days after 1970-01-01, so -312768000 + 625536000 = 312768000 seconds before 1980 is not
  // needed; 3620 * 86400 gives 312768000 directly.
  uint32_t days = static_cast<uint32_t>(StampDayNumber(year, month, day)) - 2440588u;
  uint32_t seconds = days * 86400u + static_cast<uint32_t>(hour * 3600 + minute * 60 + second);
  return static_cast<int32_t>(seconds);
}

uint64_t ListedNameCheck(std::string_view name) {
  std::string upper(name);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return Crc64(upper);
}

}  // namespace orvane::synthetic
