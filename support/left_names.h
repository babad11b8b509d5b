// What an earlier run may have left under the name of a file a step makes
// (users.new, a base's ".newscn", ...), and the one rule for it, which the
// run and the check both follow: a regular file there is replaced by the
// new file, or removed through the journal where nothing is made under its
// name; a symbolic link, or a second name of another file, is detached the
// same way; anything else (a folder, say) cannot be written or removed as a
// file: it is left alone where nothing is made under its name, and keeps
// the upgrade from starting where something is.
#pragma once

#include <sys/stat.h>

#include <string>

#include "support/status.h"

namespace orvane {

/// What stands under such a name.
enum class LeftName : uint8_t {
  kFree,      // nothing
  kFile,      // a regular file of one name
  kLink,      // a symbolic link, or a regular file of more names
  kInTheWay,  // anything else: a folder, a device, a pipe, a socket
  kUnseen,    // the look failed but for a missing name: taken as there
};

/// Looks at `path` without following a link; `*info`, where given, gets
/// what the look found.
LeftName LookAtLeftName(const std::string& path, struct stat* info = nullptr);

/// Clears `path`, under which the step makes nothing, of what an earlier
/// run left there: a file or a link is removed through the journal; what is
/// in the way stays. A look that fails is a failure too.
Status ClearLeftName(const std::string& path);

}  // namespace orvane
