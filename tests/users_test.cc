// The password record, and the PASSWORD mode through the executable.
#include "convert/users.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/bytes.h"
#include "tests/installation.h"

namespace orvane::testing {
namespace {

// The record is one type byte and 100 text bytes, so of the 120 letters the last 20 are dropped.
TEST(PasswordRecord, IsTypeZeroUpperCasedAndCutTo100) {
  PasswordRecordBytes record = BuildPasswordRecord(std::string(120, 'z'));
  EXPECT_EQ(record[0], 0);
  EXPECT_EQ(std::string(record.begin() + 1, record.end()), std::string(100, 'Z'));

  // The backtick and the brace stand just before 'a' and just after 'z', and E9 lies outside
  // ASCII, so a letter range that is too wide shows up here. The bytes past the text must be zero.
  record = BuildPasswordRecord("aZ09{`\xE9");
  PasswordRecordBytes expected{};
  std::string text = "AZ09{`\xE9";
  std::copy(text.begin(), text.end(), expected.begin() + 1);
  EXPECT_EQ(record, expected);
}

// A user record of the new layout, every byte non-zero.
ByteVector NewUser(int seed) {
  ByteVector r(1536);
  // The remainder is at most 250, so adding 1 gives 1 to 251.
  for (size_t i = 0; i < r.size(); ++i) r[i] = static_cast<uint8_t>((i * 11 + seed * 37) % 251 + 1);
  return r;
}

// The expected result: 101 bytes from offset 8 hold type 0, the text and zeros, and the 16 bytes
// of the old field at 1412 are cleared.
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
  // A length of 200 exceeds the field's 15 characters; the expected password is the 15 stored
  // ones.
  damaged[1412] = 200;
  // Ten stray bytes make an incomplete fourth record, which the expected file below no longer has.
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
