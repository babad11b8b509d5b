// The revision at the head of orvane.dat: read once at the start of a run,
// and stamped when a step is done.
#pragma once

#include <string>

#include "convert/run_context.h"

namespace orvane {

/// Reads the head of orvane.dat into the ConfigHead of `run` and sets its
/// directories from it; false after printing the error line.
bool ReadConfigHead(RunContext& run);

/// Writes `revision` into ConfigHead and into the first nine bytes of
/// orvane.dat; false (after saying so) when the file could not be written.
/// Of `run`, or of the run in force.
bool StampRevision(RunContext& run, const std::string& revision);
bool StampRevision(const std::string& revision);

/// What became of a step's stamp.
enum class Stamp {
  kWritten,      // the step is committed
  kWrittenBack,  // the stamp failed and orvane.dat holds the step's start again
  kUnknown,      // neither could be written: orvane.dat may hold either, or a mix
};

/// Writes the step's revision: the moment the step counts as done. When the
/// write fails, the earlier bytes go back, so that orvane.dat ends as the
/// undo of the step expects it.
Stamp StampStep(RunContext& run, const std::string& revision);

}  // namespace orvane
