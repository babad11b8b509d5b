// The check (--check): the reading side of the whole revision chain from the
// installation's current revision, run without writing a byte, as the
// catalogue describes it; also the upgrade's pre-flight.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "convert/chain_files.h"
#include "convert/run_context.h"
#include "driver/check_report.h"
#include "driver/run_state.h"

namespace orvane {

/// The check's analysis of the installation whose ConfigHead is loaded, for
/// the run of `state`, printing nothing. Takes no lock: the caller holds the
/// installation.
CheckFindings AnalyseInstallation(const RunState& state);

/// The upgrade's pre-flight of the run of `state`, run under its lock before
/// the first step: true when nothing blocks; otherwise prints the problems
/// on standard output as --check lists them and returns false.
bool PreflightPasses(const RunState& state);

/// Runs the check of `run` in the current directory and prints its report, with
/// `json` as one JSON document instead of its lines. Returns 0 when the
/// upgrade would run cleanly (at the latest revision: when the data files
/// are consistent with it), 3 when problems were found and 1 when orvane.dat
/// cannot be read. `run_args` are the upgrade's arguments.
int RunCheck(RunContext& run, const std::vector<std::string>& run_args, bool json = false);

}  // namespace orvane
