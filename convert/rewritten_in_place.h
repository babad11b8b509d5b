// Which files their conversion rewrites where they stand, making nothing
// under their temporary's name: the conversions and the check read the same
// rule, so that what the check says of a name left there is what the run
// does with it (support/left_names.h).
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "convert/run_context.h"

namespace orvane {

/// True when a scan file that holds `one_name_bytes` (-1 for one that is
/// not a regular file of one name) takes its `new_bytes` where it stands,
/// with no new file made beside it: a small file of one name, which the new
/// bytes do not make shorter (nothing then is cut off it), under `limits`.
inline bool ScanFileRewrittenWhereItStands(const BatchLimits& limits, int64_t one_name_bytes,
                                           int64_t new_bytes) {
  return one_name_bytes >= 0 && new_bytes <= limits.in_place_bytes && new_bytes >= one_name_bytes;
}

/// True when a lastread file of `names` names (0: none there) is rewritten
/// where it stands: one of more keeps its old bytes under each name no base
/// gives (an operator's copy made with links), so it is converted into its
/// temporary, which takes the names the bases give.
inline bool LastReadFileRewrittenWhereItStands(nlink_t names) { return names <= 1; }

}  // namespace orvane
