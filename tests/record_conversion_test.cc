// The compile-time checks of a layout table catch the faults a hand-typed
// table is prone to.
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

}  // namespace
}  // namespace orvane
