// What the verification of a board at the latest revision is handed: the
// bounds of what it holds at once, and where it tells how far it has read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace orvane {

/// Told as the verification reads: the bytes read so far and the bytes it
/// reads in all. The total grows when the users' numbers take more than one
/// pass over the user file and the lastread files.
using VerifyTally = std::function<void(uint64_t done, uint64_t total)>;

/// What the verification holds at once, whatever the board's size. Small
/// bounds make a small board in a test take the ways of a large one.
struct VerifyBounds {
  /// UserIds of the user file held while the scan files are matched against them.
  size_t users_per_pass = size_t{1} << 20;
  /// The lastread files are matched against the UserIds of one window of
  /// 2^window_bits numbers at a time, a bit each; a board whose UserIds
  /// span more windows is read again for each.
  int window_bits = 25;
};

}  // namespace orvane
