/*
 * Proves the build by one known value: 1970-01-01 as Julian day.
 */
#include <gtest/gtest.h>

#include "support/dos_time.h"

TEST(Smoke, Builds) { EXPECT_EQ(orvane::DateToJulianDay(1970, 1, 1), 2440588); }
