/*
 * Locks the current directory without waiting, through a descriptor kept open until Release.
 */
#include "support/installation_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "support/file_system.h"

namespace orvane {

bool InstallationLock::Acquire(bool exclusive) {
  // Any earlier lock goes first, so moving from shared to exclusive leaves a gap.
  Release();
  fd_ = Fs().Open(".", O_RDONLY | O_DIRECTORY, 0);
  if (fd_ < 0) return true;
  if (Fs().Lock(fd_, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) return true;
  return errno != EWOULDBLOCK;
}

void InstallationLock::Release() {
  if (fd_ >= 0) Fs().Close(fd_);
  fd_ = -1;
}

}  // namespace orvane
