// The advisory lock a run holds on the installation's root directory. It is
// taken on the directory, which no step replaces, and dies with the process,
// so a killed run never leaves a stale lock behind.
#pragma once

namespace orvane {

class InstallationLock {
 public:
  InstallationLock() = default;
  ~InstallationLock() { Release(); }
  InstallationLock(const InstallationLock&) = delete;
  InstallationLock& operator=(const InstallationLock&) = delete;

  /// Locks the current directory, shared for a run that only reads, else
  /// exclusive. False when another run holds it; a directory that cannot be
  /// opened or locked (a file system without locks) is no reason to refuse.
  bool Acquire(bool exclusive);
  void Release();

 private:
  int fd_ = -1;
};

}  // namespace orvane
