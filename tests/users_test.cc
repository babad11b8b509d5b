// Date texts of the old user records, the password record, and the
// PASSWORD mode through the executable.
#include "convert/users.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/bytes.h"
#include "tests/installation.h"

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

TEST(PasswordRecord, IsTypeZeroUpperCasedAndCutTo100) {
  PasswordRecordBytes record = BuildPasswordRecord(std::string(120, 'z'));
  EXPECT_EQ(record[0], 0);
  EXPECT_EQ(std::string(record.begin() + 1, record.end()), std::string(100, 'Z'));

  record = BuildPasswordRecord("aZ09{`\xE9");
  PasswordRecordBytes expected{};
  std::string text = "AZ09{`\xE9";
  std::copy(text.begin(), text.end(), expected.begin() + 1);
  EXPECT_EQ(record, expected);
}

// A user record of the new layout, every byte non-zero.
ByteVector NewUser(int seed) {
  ByteVector r(1536);
  for (size_t i = 0; i < r.size(); ++i) r[i] = static_cast<uint8_t>((i * 11 + seed * 37) % 251 + 1);
  return r;
}

ByteVector WithPasswordRecord(ByteVector r, const std::string& text) {
  std::fill(r.begin() + 8, r.begin() + 109, 0);
  std::copy(text.begin(), text.end(), r.begin() + 9);
  std::fill(r.begin() + 1412, r.begin() + 1428, 0);
  return r;
}

TEST(PasswordMode, MigratesPendingPasswordsAtA40) {
  Installation board("1.12 A40");
  ByteVector mixed = NewUser(1);  // a type-2 record to be replaced
  mixed[8] = 2;
  PutStr(mixed, 1412, 15, std::string_view("pAss9\xE9x"));
  ByteVector none = NewUser(2);  // only the length byte says "pending"
  none[8] = 1;
  none[1412] = 0;
  ByteVector damaged = NewUser(3);
  PutStr(damaged, 1412, 15, std::string_view("abcdefghijklmno"));
  damaged[1412] = 200;
  board.WriteDataFile("users.dat", Join({mixed, none, damaged, ByteVector(10, 0x5A)}));
  ByteVector config = board.ReadFile("orvane.dat");

  RunResult run = board.Run({"PassWord"});

  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, Header("1.12 A40") + "Updating User records to 1.12 : Success\n");
  EXPECT_EQ(board.ReadDataFile("users.dat"),
            Join({WithPasswordRecord(mixed, "PASS9\xE9X"), none,
                  WithPasswordRecord(damaged, "ABCDEFGHIJKLMNO")}));
  EXPECT_FALSE(board.DataExists("users.new"));
  EXPECT_EQ(board.ReadFile("orvane.dat"), config);
}

}  // namespace
}  // namespace orvane::testing
