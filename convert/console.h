// How a conversion tells its outcome on the console: its title, then its
// result words ending the line. A failure's words are followed by one
// indented line naming the file the failure met and the system's reason.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "support/result.h"
#include "support/status.h"

namespace orvane {

/// `words`, then the cause line of `cause` (support/status.h CauseLine) on
/// a line of its own: "  <path>: <reason>"; only `words` where it names no
/// cause.
std::string WithCause(std::string_view words, const Status& cause);

/// Makes `clear` (empty: none) the one called before any words follow a
/// conversion's title on its line: what the run shows after the title while
/// the conversion works (how far it has come) is taken off first, so that
/// the line reads as the title and its words alone.
void ClearAfterTitleWith(std::function<void()> clear);

/// Ends a conversion's line with `success` when `failure` is empty, else with
/// `failure` (its words and cause). A conversion cut short by a stop request
/// ends its line with nothing: the run's own line tells of the stop.
void EndConversionLine(const std::string& failure, std::string_view success);

/// Prints a failure line of its own (words and cause), unless a stop request
/// caused the failure.
void FailureLine(const std::string& failure);

}  // namespace orvane
