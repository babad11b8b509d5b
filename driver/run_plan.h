// What one run is to do, worked out once from the operator's arguments and
// the revision found: the mode and the steps it walks. The check, the
// pre-flight, the backup and the upgrade each take it instead of working it
// out again. The files the run may touch follow from it (board_paths.h),
// read from the board's lists of bases when the backup asks for them.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "convert/catalogue.h"

namespace orvane {

struct RunPlan {
  enum class Mode {
    kChain,     // the steps of the chain from the revision, up to the latest
    kPassword,  // the password migration alone
    kUpToDate,  // at the latest revision: nothing to convert
    kNoStep,    // a revision no step converts: nothing is converted
  };
  Mode mode = Mode::kNoStep;
  /// The revision the run starts from.
  std::string revision;
  /// The steps the run walks, in order: those of the chain from the
  /// revision, or the password run alone; none when nothing is converted.
  std::span<const Step> steps;
};

/// The plan of the password migration alone when `password_run`, else of
/// the chain from `revision`.
RunPlan PlanOf(bool password_run, const std::string& revision);

/// The plan of a run with the operator's `run_args` on a board at
/// `revision`: the password run where the arguments ask for it there.
RunPlan PlanRun(const std::vector<std::string>& run_args, const std::string& revision);

}  // namespace orvane
