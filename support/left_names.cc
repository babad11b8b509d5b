#include "support/left_names.h"

#include <cerrno>

#include "support/file_ops.h"
#include "support/file_system.h"
#include "support/record_file.h"

namespace orvane {

LeftName LookAtLeftName(const std::string& path, struct stat* info) {
  struct stat seen;
  if (!info) info = &seen;
  if (HoldsNul(path)) return LeftName::kFree;
  if (Fs().LinkStat(path, info) != 0) return NothingThere(errno) ? LeftName::kFree : LeftName::kUnseen;
  if (S_ISLNK(info->st_mode)) return LeftName::kLink;
  if (!S_ISREG(info->st_mode)) return LeftName::kInTheWay;
  return info->st_nlink > 1 ? LeftName::kLink : LeftName::kFile;
}

Status ClearLeftName(const std::string& path) {
  switch (LookAtLeftName(path)) {
    case LeftName::kFree:
    case LeftName::kInTheWay: return {};
    // The look's own failure: nothing has been called since.
    case LeftName::kUnseen: return Status::FromErrno(path, errno);
    case LeftName::kLink: {
      bool detached = false;
      return DetachName(path, &detached);
    }
    case LeftName::kFile: return RemoveFile(path);
  }
  return {};
}

}  // namespace orvane
