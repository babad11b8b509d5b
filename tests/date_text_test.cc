// Date texts of the old user records.
#include "support/date_text.h"

#include <gtest/gtest.h>

namespace orvane::testing {
namespace {

struct DateCase {
  const char* text;
  bool is_date;
  int32_t field;  // what the new date field holds
};

TEST(DateText, GivesTheDayNumberOrZero) {
  const DateCase cases[] = {
      {"01/01/70", true, 2440588},
      {"01/01/00", true, 2451545},  // years below 20 are 20YY
      {"12/31/19", true, 2458849},
      {"02/29/20", true, 2422384},  // 1920
      {"01/05/99", true, 2451184},
      {" 1/ 5/99", true, 2451184},  // blanks around a group are removed
      {"01-15-99", true, 2451194},  // separators are not examined
      {"02/31/99", true, 2451241},  // 1999-03-03: the day is not checked
      {"+1/05/99", true, 2451184},
      {"12/31", true, 2451910},     // no year: 0, so 2000
      {"01/01/-1", true, 2451180},  // 1999
      {"01/05/9", true, 2454837},   // a group of one character
      {"01/05/ 9", true, 2454837},
      {"01/05/-", true, 2451549},  // a lone sign is 0
      {"01/+5/99", true, 2451184},
      {"01/5 /99", true, 2451184},
      {"-1/05/99", false, 0},
      {"01/5-/99", false, 0},
      {"01/--/99", false, 0},
      {"1/5/99", false, 0},
      {"13/01/99", false, 0},
      {"00/10/99", false, 0},
      {"01/32/99", false, 0},
      {"01/00/99", false, 0},
      {"ab/cd/ef", false, 0},
      {"", false, 0},
  };
  for (const DateCase& c : cases) {
    EXPECT_EQ(IsDateText(c.text), c.is_date) << '"' << c.text << '"';
    EXPECT_EQ(DateFieldFromText(c.text), c.field) << '"' << c.text << '"';
  }
  EXPECT_EQ(DateTextToDayNumber("00/00/00"), 0);
  // Not a date, but still computed: month 13 of 1999 is January 2000.
  EXPECT_EQ(DateTextToDayNumber("13/01/99"), 2451545);
}

}  // namespace
}  // namespace orvane::testing
