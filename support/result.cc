#include "support/result.h"

#include <cerrno>

namespace orvane {

bool NothingThere(int error) { return error == ENOENT || error == ENOTDIR; }

ResultCode ResultFromErrno(int error) {
  switch (error) {
    case 0: return kOk;
    case ENOENT: return kFileNotFound;
    case ENAMETOOLONG: return kPathNotUsable;
    case ENFILE:
    case EMFILE: return kTooManyOpenFiles;
    case EACCES:
    case EBUSY:
    case EEXIST:
    case ENOTDIR:
    case EISDIR:
    case EROFS:
    case ENOTEMPTY: return kAccessDenied;
    case EBADF: return kInvalidHandle;
    case EINTR:
    case EIO:
    case EAGAIN:
    case ENOSPC:
    case EPIPE: return kWriteFailed;
    case ENOMEM:
    case EFAULT: return kOutOfMemory;
    case EINVAL: return kInvalidArgument;
    default: return static_cast<ResultCode>(error);
  }
}

}  // namespace orvane
