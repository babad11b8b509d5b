// The compile-time checks of a layout table catch the faults a hand-typed
// table is prone to; the plan the loop applies gives the table's bytes.
#include "convert/record_conversion.h"

#include <gtest/gtest.h>

#include <array>

namespace orvane {
namespace {

constexpr std::array<FieldMove, 3> kGood = {{
    {"A", 0, 4, Fill::kCopy, 0, 4},
    {"B", 4, 11, Fill::kString, 4, 6},
    {"C", 15, 1, Fill::kZero},
}};
static_assert(CoversRecord(kGood, 16));
static_assert(ReadsInside(kGood, 10));
static_assert(FindMove(kGood, "B").old_offset == 4);

// A row declared but never written (the array is longer than its rows).
constexpr std::array<FieldMove, 4> kShortOfRows = {{
    {"A", 0, 4, Fill::kCopy, 0, 4},
    {"B", 4, 12, Fill::kZero},
}};
static_assert(!CoversRecord(kShortOfRows, 16));

constexpr std::array<FieldMove, 2> kGap = {{
    {"A", 0, 4, Fill::kCopy, 0, 4},
    {"B", 5, 11, Fill::kZero},
}};
static_assert(!CoversRecord(kGap, 16));

constexpr std::array<FieldMove, 2> kOverlap = {{
    {"A", 0, 4, Fill::kCopy, 0, 4},
    {"B", 3, 13, Fill::kZero},
}};
static_assert(!CoversRecord(kOverlap, 16));
static_assert(!CoversRecord(kGood, 17));

// Reads past the old record, a copy that changes size, a time stamp that
// is not four bytes wide.
static_assert(!ReadsInside(kGood, 9));
constexpr std::array<FieldMove, 1> kResizingCopy = {{{"A", 0, 4, Fill::kCopy, 0, 2}}};
static_assert(!ReadsInside(kResizingCopy, 16));
constexpr std::array<FieldMove, 1> kNarrowStamp = {{{"A", 0, 2, Fill::kDosToUnix, 0, 4}}};
static_assert(!ReadsInside(kNarrowStamp, 16));

TEST(LayoutTable, ChecksHoldAtCompileTime) { SUCCEED(); }

// Every fill, copies that join (old and new bytes both follow on), copies
// that do not (only the new or only the old bytes follow on), a copy after
// a zero gap, a text read twice and a last text whose length byte may run
// past the old record.
constexpr size_t kOldSize = 48;
constexpr size_t kNewSize = 96;
constexpr std::array<FieldMove, 16> kEveryFill = {{
    {"A", 0, 2, Fill::kCopy, 0, 2},
    {"B", 2, 1, Fill::kCopy, 2, 1},  // joins A
    {"C", 3, 4, Fill::kCopy, 3, 4},  // joins A and B
    {"D", 7, 2, Fill::kCopy, 8, 2},  // the old bytes skip one
    {"E", 9, 4, Fill::kDosToUnix, 10, 4},
    {"F", 13, 2, Fill::kCopy, 14, 2},
    {"G", 15, 3, Fill::kZero},
    {"H", 18, 1, Fill::kCopy, 16, 1},  // the new bytes skip the zeros
    {"I", 19, 4, Fill::kWiden, 17, 2},
    {"J", 23, 11, Fill::kString, 19, 6},
    {"K", 34, 4, Fill::kDateText, 25, 9},
    {"L", 38, 4, Fill::kComputed},
    {"M", 42, 2, Fill::kCopy, 6, 2},       // old bytes before those of the row above
    {"N", 44, 6, Fill::kString, 19, 6},    // J's text again, cut shorter
    {"O", 50, 21, Fill::kString, 34, 14},  // the last old field
    {"P", 71, 25, Fill::kZero},
}};
static_assert(CoversRecord(kEveryFill, kNewSize));
static_assert(ReadsInside(kEveryFill, kOldSize));

// A record of `kOldSize` bytes whose length bytes say 0, 255 or anything,
// with date texts now and then.
std::array<uint8_t, kOldSize> OldRecord(uint32_t seed) {
  std::array<uint8_t, kOldSize> r;
  for (uint8_t& b : r) {
    seed = seed * 1103515245 + 12345;
    b = static_cast<uint8_t>(seed >> 16);
  }
  static constexpr std::array<uint8_t, 9> kDate = {8, '0', '2', '/', '2', '9', '/', '9', '6'};
  if (seed % 3 == 0) std::copy(kDate.begin(), kDate.end(), r.begin() + 25);
  static constexpr std::array<uint8_t, 3> kLengths = {0, 255, 13};
  r[19] = kLengths[seed % 4 % 3];
  r[34] = kLengths[seed / 4 % 3];
  return r;
}

TEST(MovePlan, GivesTheBytesOfTheTableRowByRow) {
  const MovePlan plan(kEveryFill);
  for (uint32_t seed = 0; seed < 500; ++seed) {
    const std::array<uint8_t, kOldSize> old = OldRecord(seed);
    std::array<uint8_t, kNewSize> by_rows{};
    std::array<uint8_t, kNewSize> by_plan{};
    ApplyMoves(kEveryFill, by_rows, old);
    plan.Apply(by_plan, old);
    ASSERT_EQ(by_plan, by_rows) << "seed " << seed;
  }
}

TEST(MovePlan, KeepsTheRecordOnlyWhenItCopiesAllOfItInPlace) {
  constexpr std::array<FieldMove, 2> kTwoHalves = {{
      {"A", 0, 8, Fill::kCopy, 0, 8},
      {"B", 8, 8, Fill::kCopy, 8, 8},
  }};
  constexpr std::array<FieldMove, 2> kSwapped = {{
      {"A", 0, 8, Fill::kCopy, 8, 8},
      {"B", 8, 8, Fill::kCopy, 0, 8},
  }};
  constexpr std::array<FieldMove, 2> kWithZeros = {{
      {"A", 0, 8, Fill::kCopy, 0, 8},
      {"B", 8, 8, Fill::kZero},
  }};
  EXPECT_TRUE(MovePlan(kTwoHalves).KeepsRecord(16));
  EXPECT_FALSE(MovePlan(kTwoHalves).KeepsRecord(17));
  EXPECT_FALSE(MovePlan(kSwapped).KeepsRecord(16));
  EXPECT_FALSE(MovePlan(kWithZeros).KeepsRecord(16));
  EXPECT_FALSE(MovePlan(kEveryFill).KeepsRecord(kNewSize));
}

}  // namespace
}  // namespace orvane
