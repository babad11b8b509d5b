/*
 * Pins the exact English text for counts and byte amounts, including the singular for one and the
 * rounding that follows the choice of unit.
 */
#include "driver/amounts.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

TEST(Amounts, CountsTakeTheirPluralButForOne) {
  EXPECT_EQ(CountOf(0, "file"), "0 files");
  EXPECT_EQ(CountOf(1, "file"), "1 file");
  EXPECT_EQ(CountOf(2, "file"), "2 files");
}

TEST(Amounts, SpaceIsInBytesWithTheLargestUnitBelowIt) {
  struct Case {
    uint64_t bytes;
    const char* text;
  };
  // The unit is chosen before rounding: 999999999 is below 10^9, so it stays in MB and prints as
  // 1000.0.
  for (const Case& c :
       {Case{0, "0 bytes"}, Case{1, "1 byte"}, Case{999, "999 bytes"},
        Case{13730, "13730 bytes (13.7 kB)"}, Case{5242880, "5242880 bytes (5.2 MB)"},
        Case{999999999, "999999999 bytes (1000.0 MB)"},
        Case{2500000000, "2500000000 bytes (2.5 GB)"}}) {
    EXPECT_EQ(SpaceAmount(c.bytes), c.text);
  }
}

}  // namespace
}  // namespace orvane
