// The run: title, the revision read from orvane.dat, then the password mode
// or the revision chain from that revision up to "1.12 A40".
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "convert/catalogue.h"
#include "convert/run_context.h"
#include "driver/run_state.h"
#include "support/journal.h"

namespace orvane {

/// The title line every mode of the tool starts with.
inline constexpr const char* kToolTitle = "Orvane BBS Data File Updater v1.12 A43";

/// How a run ended.
enum class RunOutcome {
  kConfigUnusable,    // orvane.dat missing, unopenable or too short: nothing done
  kLocked,            // another run holds the installation: nothing done
  kUpToDate,          // already at the latest revision
  kReachedLatest,     // the chain ran up to the latest revision
  kStoppedShort,      // a step failed, or no step names the revision
  kPasswordMigrated,  // the PASSWORD mode succeeded
  kPasswordFailed,    // the PASSWORD mode failed
  kInterrupted,       // a signal stopped the run; the step in progress was undone or completed
  kNotStarted,        // the work asked for before the first step failed: nothing done
  kRefused,           // the pre-flight found a step that would fail: nothing done
};

/// Work to do after the installation is locked and any interrupted step is
/// undone, before anything is converted, for the run with its plan, made
/// then; false stops the run.
using BeforeFirstStep = std::function<bool(const RunState& state)>;

/// Runs at the same moment, for the same plan, before BeforeFirstStep: false
/// (after listing why) when a step is known to fail or to lose data, and the
/// run is refused.
using Preflight = std::function<bool(const RunState& state)>;

/// Runs once the run has ended, still under its lock and with the stop
/// signals held: a stop asked for meanwhile ends the run as interrupted
/// once it returns.
using AfterRun = std::function<void()>;

/// Prints the title lines, then runs `run`: the password mode or the revision
/// chain in the current directory, as planned from `args` (the program name
/// excluded) and the revision found.
RunOutcome RunUpgrade(RunContext& run, const std::vector<std::string>& args,
                      const BeforeFirstStep& before_first_step = nullptr,
                      const Preflight& preflight = nullptr,
                      const AfterRun& after_run = nullptr);

}  // namespace orvane
