/*
 * Passes file operations through to FileSystem while letting a test make chosen ones fail. Apart
 * from SleepMs, each operation goes through Injected, which counts the call and checks it against
 * the registered faults; on a hit the operation returns -1 with the fault's errno. Except in
 * Close, that happens before the base call, so the underlying file system stays untouched. Faults
 * select by path substring, so descriptor-based operations depend on the path that Open recorded
 * for the descriptor.
 */
#include "tests/fault_file_system.h"

#include <cerrno>

namespace orvane::testing {

// Faults are tried in the order they were added. The first skip matching calls pass, then the next
// times calls fail; a negative times never runs out, and zero never fires. With skip 2 and times
// 1, the first two matching calls pass, the third fails and the fourth passes again.
void FaultFileSystem::Fail(Call call, std::string path_part, int error, int skip, int times) {
  faults_.push_back({call, std::move(path_part), error, skip, times});
}

// Holds back all faults until a matching call has been seen. A second use replaces the earlier
// trigger and disarms again.
void FaultFileSystem::ArmAfter(Call call, std::string path_part) {
  arming_call_ = call;
  arming_path_ = std::move(path_part);
  armed_ = false;
}

// Includes calls that were made to fail and calls made before arming.
int FaultFileSystem::Count(Call call) const {
  auto it = counts_.find(call);
  return it == counts_.end() ? 0 : it->second;
}

bool FaultFileSystem::Injected(Call call, const std::string& path, const std::string& other) {
  ++counts_[call];
  // The call that arms is itself let through, and calls up to that point use up no fault's skip or
  // times.
  if (!armed_) {
    armed_ = call == arming_call_ && (path.find(arming_path_) != std::string::npos ||
                                      (!other.empty() && other.find(arming_path_) != std::string::npos));
    return false;
  }
  for (Fault& fault : faults_) {
    if (fault.call != call || fault.times == 0) continue;
    bool matches = path.find(fault.path_part) != std::string::npos ||
                   (!other.empty() && other.find(fault.path_part) != std::string::npos);
    if (!matches) continue;
    if (fault.skip > 0) {
      // Moving on instead of returning lets a later fault still fail this same call. A fault that
      // fires ends the search, so those after it don't count that call against their skip.
      --fault.skip;
      continue;
    }
    if (fault.times > 0) --fault.times;
    errno = fault.error;
    return true;
  }
  return false;
}

// Gives the path as passed to Open, even if the file has been renamed since. An unknown descriptor
// yields an empty string.
std::string FaultFileSystem::PathOf(int fd) const {
  auto it = open_paths_.find(fd);
  return it == open_paths_.end() ? std::string() : it->second;
}

int FaultFileSystem::Open(const std::string& path, int flags, mode_t mode) {
  if (Injected(Call::kOpen, path)) return -1;
  int fd = FileSystem::Open(path, flags, mode);
  // Overwrites any old entry, since the system reuses descriptor numbers.
  if (fd >= 0) open_paths_[fd] = path;
  return fd;
}

ssize_t FaultFileSystem::Read(int fd, void* buffer, size_t count) {
  if (Injected(Call::kRead, PathOf(fd))) return -1;
  return FileSystem::Read(fd, buffer, count);
}

ssize_t FaultFileSystem::Write(int fd, const void* buffer, size_t count) {
  if (Injected(Call::kWrite, PathOf(fd))) return -1;
  return FileSystem::Write(fd, buffer, count);
}

off_t FaultFileSystem::Seek(int fd, off_t offset, int whence) {
  if (Injected(Call::kSeek, PathOf(fd))) return -1;
  return FileSystem::Seek(fd, offset, whence);
}

int FaultFileSystem::Close(int fd) {
  // The path must be copied before the erase, or the fault check below would have nothing to
  // match.
  std::string path = PathOf(fd);
  open_paths_.erase(fd);
  // The base close runs even when a failure is injected, so a simulated close error doesn't leak
  // the descriptor.
  int result = FileSystem::Close(fd);
  if (Injected(Call::kClose, path)) return -1;
  return result;
}

int FaultFileSystem::Sync(int fd) {
  if (Injected(Call::kSync, PathOf(fd))) return -1;
  return FileSystem::Sync(fd);
}

int FaultFileSystem::SyncFileSystem(int fd) {
  if (Injected(Call::kSyncFileSystem, PathOf(fd))) return -1;
  return FileSystem::SyncFileSystem(fd);
}

int FaultFileSystem::DropCachedBytes(int fd) {
  if (Injected(Call::kDropCachedBytes, PathOf(fd))) return -1;
  return FileSystem::DropCachedBytes(fd);
}

int FaultFileSystem::FileStat(int fd, struct stat* info) {
  if (Injected(Call::kFileStat, PathOf(fd))) return -1;
  return FileSystem::FileStat(fd, info);
}

int FaultFileSystem::ChangeMode(int fd, mode_t mode) {
  if (Injected(Call::kChangeMode, PathOf(fd))) return -1;
  return FileSystem::ChangeMode(fd, mode);
}

int FaultFileSystem::ChangeOwner(int fd, uid_t owner, gid_t group) {
  if (Injected(Call::kChangeOwner, PathOf(fd))) return -1;
  return FileSystem::ChangeOwner(fd, owner, group);
}

int FaultFileSystem::PathStat(const std::string& path, struct stat* info) {
  if (Injected(Call::kPathStat, path)) return -1;
  return FileSystem::PathStat(path, info);
}

int FaultFileSystem::Access(const std::string& path, int mode) {
  if (Injected(Call::kAccess, path)) return -1;
  return FileSystem::Access(path, mode);
}

int FaultFileSystem::Unlink(const std::string& path) {
  if (Injected(Call::kUnlink, path)) return -1;
  return FileSystem::Unlink(path);
}

int FaultFileSystem::Rename(const std::string& from, const std::string& to) {
  // A fault matches if its substring occurs in either the source or the destination path.
  if (Injected(Call::kRename, from, to)) return -1;
  return FileSystem::Rename(from, to);
}

int FaultFileSystem::SetTimes(const std::string& path, time_t access, time_t modification) {
  if (Injected(Call::kSetTimes, path)) return -1;
  return FileSystem::SetTimes(path, access, modification);
}

// Returns at once and only records the requested duration, so retry delays cost no test time. It
// bypasses Injected, so a sleep can neither fail nor arm the faults.
int FaultFileSystem::SleepMs(unsigned ms) {
  ++counts_[Call::kSleep];
  sleeps_.push_back(ms);
  return 0;
}

int FaultFileSystem::Link(const std::string& from, const std::string& to) {
  if (Injected(Call::kLink, from, to)) return -1;
  return FileSystem::Link(from, to);
}

int FaultFileSystem::MakeDirectory(const std::string& path, mode_t mode) {
  if (Injected(Call::kMakeDirectory, path)) return -1;
  return FileSystem::MakeDirectory(path, mode);
}

int FaultFileSystem::RemoveDirectory(const std::string& path) {
  if (Injected(Call::kRemoveDirectory, path)) return -1;
  return FileSystem::RemoveDirectory(path);
}

int FaultFileSystem::Lock(int fd, int operation) {
  if (Injected(Call::kLock, PathOf(fd))) return -1;
  return FileSystem::Lock(fd, operation);
}

int FaultFileSystem::ReadDirectory(const std::string& path, std::vector<std::string>* names) {
  if (Injected(Call::kReadDirectory, path)) return -1;
  return FileSystem::ReadDirectory(path, names);
}

int FaultFileSystem::Truncate(int fd, off_t size) {
  if (Injected(Call::kTruncate, PathOf(fd))) return -1;
  return FileSystem::Truncate(fd, size);
}

int FaultFileSystem::LinkStat(const std::string& path, struct stat* info) {
  if (Injected(Call::kLinkStat, path)) return -1;
  return FileSystem::LinkStat(path, info);
}

int FaultFileSystem::ReadLink(const std::string& path, std::string* target) {
  if (Injected(Call::kReadLink, path)) return -1;
  return FileSystem::ReadLink(path, target);
}

int FaultFileSystem::SetModified(int fd, const struct timespec& modification) {
  if (Injected(Call::kSetModified, PathOf(fd))) return -1;
  return FileSystem::SetModified(fd, modification);
}

int FaultFileSystem::FreeBytes(const std::string& path, uint64_t* bytes) {
  if (Injected(Call::kFreeBytes, path)) return -1;
  return FileSystem::FreeBytes(path, bytes);
}

}  // namespace orvane::testing
