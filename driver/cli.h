// The command line: the arguments of one run and its exit status.
#pragma once

#include <string>
#include <vector>

namespace orvane {

/// Runs the tool with its command-line arguments (program name excluded) in
/// the current directory; returns the exit status.
int RunUpdater(const std::vector<std::string>& args);

}  // namespace orvane
