// What the verification of a board at the latest revision is handed: the
// bounds of what it holds at once, and where it tells how far it has read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "convert/run_context.h"

namespace orvane {

/// Told as the verification reads: the bytes read so far and the bytes it
/// reads in all. The total grows when the users' numbers take more than one
/// pass over the user file and the lastread files.
using VerifyTally = std::function<void(uint64_t done, uint64_t total)>;

}  // namespace orvane
