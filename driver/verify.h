// The check of a board at the latest revision: every data file that
// revision has, read without writing, against what its layout and the other
// files say it holds.
#pragma once

#include <ostream>

#include "driver/verify_bounds.h"

namespace orvane {

class Checker;

/// Reads every data file of the installation, whose ConfigHead is loaded
/// and names the latest revision: a line for each file on `out`, each
/// disagreement a problem of `checker` naming the file, and what the board
/// lacks, or holds as the upgrade leaves it by design, a warning. Writes
/// nothing.
void VerifyLatestRevision(std::ostream& out, Checker& checker, const VerifyTally& tally = {});

}  // namespace orvane
