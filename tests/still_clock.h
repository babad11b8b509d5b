// A file system whose clock stands at one chosen local date and time, so
// that whatever the tool stamps with the current time can be compared.
#pragma once

#include <ctime>

#include "support/file_system.h"

namespace orvane::testing {

class StillClock : public FileSystem {
 public:
  /// The clock shows `year`-`month`-`day` `hour`:`minute`:`second`, local time.
  StillClock(int year, int month, int day, int hour, int minute, int second) {
    local_.tm_year = year - 1900;
    local_.tm_mon = month - 1;
    local_.tm_mday = day;
    local_.tm_hour = hour;
    local_.tm_min = minute;
    local_.tm_sec = second;
  }

  time_t Now() override { return kNow; }
  int LocalTime(time_t, struct tm* local) override {
    *local = local_;
    return 0;
  }

 private:
  static constexpr time_t kNow = 1551443458;
  struct tm local_ {};
};

}  // namespace orvane::testing
