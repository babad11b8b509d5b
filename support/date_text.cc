#include "support/date_text.h"

namespace orvane {

namespace {

bool IsBlank(char c) { return c == ' '; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The number in the two characters from `first` (0-based) of a date text,
// blanks around it removed: a signed decimal integer, else 0. A group is
// shorter, or empty, where the text is; a character past the text counts
// as a blank, which is removed the same way.
int32_t DateGroup(std::string_view text, size_t first) {
  const char a = first < text.size() ? text[first] : ' ';
  const char b = first + 1 < text.size() ? text[first + 1] : ' ';
  if (IsBlank(a) || IsBlank(b)) {
    // At most one character is left, and a lone sign is no number.
    const char c = IsBlank(a) ? b : a;
    return IsDigit(c) ? c - '0' : 0;
  }
  if (a == '-' || a == '+') {
    if (!IsDigit(b)) return 0;
    return a == '-' ? -(b - '0') : b - '0';
  }
  return IsDigit(a) && IsDigit(b) ? (a - '0') * 10 + (b - '0') : 0;
}

// The three numbers of a MM/DD/YY text, each read once.
struct DateNumbers {
  int32_t month;
  int32_t day;
  int32_t year;
};

DateNumbers ReadDateNumbers(std::string_view text) {
  return {DateGroup(text, 0), DateGroup(text, 3), DateGroup(text, 6)};
}

bool IsDate(const DateNumbers& date) {
  uint8_t month = static_cast<uint8_t>(date.month);
  uint8_t day = static_cast<uint8_t>(date.day);
  return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

int32_t DayNumber(const DateNumbers& date) {
  int32_t month = date.month;
  int32_t day = date.day;
  int32_t year = date.year;
  if (month == 0 && day == 0 && year == 0) return 0;
  year += year < 20 ? 2000 : 1900;
  // Fliegel and Van Flandern; C++ division truncates toward zero as it must.
  int32_t e = (month - 14) / 12;
  return day - 32075 + 1461 * (year + 4800 + e) / 4 + 367 * (month - 2 - 12 * e) / 12 -
         3 * ((year + 4900 + e) / 100) / 4;
}

}  // namespace

bool IsDateText(std::string_view text) { return IsDate(ReadDateNumbers(text)); }

int32_t DateTextToDayNumber(std::string_view text) { return DayNumber(ReadDateNumbers(text)); }

int32_t DateFieldFromText(std::string_view text) {
  const DateNumbers date = ReadDateNumbers(text);
  return IsDate(date) ? DayNumber(date) : 0;
}

}  // namespace orvane
