// The run: title, the revision read from orvane.dat, then the password mode
// or the revision chain from that revision up to "1.12 A40".
#pragma once

#include <string>
#include <vector>

namespace orvane {

inline constexpr const char* kLatestRevision = "1.12 A40";

/// Runs the tool with its command-line arguments (program name excluded) in
/// the current directory; returns the exit status.
int RunUpdater(const std::vector<std::string>& args);

/// Writes `revision` into ConfigHead and into the first nine bytes of
/// orvane.dat; false (after saying so) when the file could not be written.
bool StampRevision(const std::string& revision);

}  // namespace orvane
