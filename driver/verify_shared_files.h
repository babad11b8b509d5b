// The files that two bases of a board at the latest revision name as one:
// each is verified once, as the file of the first base that names it.
#pragma once

#include <set>

#include "driver/checker.h"
#include "driver/verify_report.h"

namespace orvane::verifying {

/// The base files that an earlier base names too, each sharing a warning
/// of `checker`: they are not looked at or read again.
std::set<FileKey> SharedFilesToSkip(Checker& checker);

}  // namespace orvane::verifying
