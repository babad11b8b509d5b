// The run's own lines on the console.
#pragma once

#include <iostream>
#include <string>

#include "support/change_gate.h"

namespace orvane {

/// What every mode says when another run holds the installation.
inline constexpr const char* kHeldElsewhere =
    "Another orvane-update is running in this installation";

/// Prints `text` as a line of its own, at once: a line says what has
/// happened before the run goes on.
inline void Line(const std::string& text) { std::cout << text << '\n' << std::flush; }

/// True, with the reason in `why`, once a stop is asked for: a backup or a
/// restore looks at each of its files, and a board may have hundreds of
/// thousands.
inline bool Stopped(std::string* why) {
  if (!StopRequested()) return false;
  *why = "interrupted";
  return true;
}

}  // namespace orvane
