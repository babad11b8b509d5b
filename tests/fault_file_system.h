// A file system for tests that fails chosen calls with a chosen error, counts
// the calls it sees, and never really sleeps.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "support/file_system.h"

namespace orvane::testing {

enum class Call {
  kOpen,
  kRead,
  kWrite,
  kSeek,
  kClose,
  kSync,
  kFileStat,
  kChangeMode,
  kChangeOwner,
  kPathStat,
  kAccess,
  kUnlink,
  kRename,
  kSetTimes,
  kSleep,
  kLink,
  kMakeDirectory,
  kRemoveDirectory,
  kLock,
  kReadDirectory,
  kSyncFileSystem,
  kDropCachedBytes,
  kTruncate,
  kLinkStat,
  kReadLink,
  kSetModified,
  kFreeBytes,
};

class FaultFileSystem : public FileSystem {
 public:
  /// Fails `call` on paths containing `path_part` (for calls on a descriptor,
  /// the path it was opened with; for a rename or a link, either name) with `error`,
  /// after `skip` matching calls have gone through, `times` times (-1: always).
  void Fail(Call call, std::string path_part, int error, int skip = 0, int times = -1);
  /// No fault fires until a `call` on a path containing `path_part` has gone through.
  void ArmAfter(Call call, std::string path_part);
  /// Calls of a kind seen so far, failed or not.
  int Count(Call call) const;
  /// The milliseconds of every sleep asked for.
  const std::vector<unsigned>& sleeps() const { return sleeps_; }

  int Open(const std::string& path, int flags, mode_t mode) override;
  ssize_t Read(int fd, void* buffer, size_t count) override;
  ssize_t Write(int fd, const void* buffer, size_t count) override;
  off_t Seek(int fd, off_t offset, int whence) override;
  int Close(int fd) override;
  int Sync(int fd) override;
  int SyncFileSystem(int fd) override;
  int DropCachedBytes(int fd) override;
  int FileStat(int fd, struct stat* info) override;
  int ChangeMode(int fd, mode_t mode) override;
  int ChangeOwner(int fd, uid_t owner, gid_t group) override;
  int PathStat(const std::string& path, struct stat* info) override;
  int Access(const std::string& path, int mode) override;
  int Unlink(const std::string& path) override;
  int Rename(const std::string& from, const std::string& to) override;
  int SetTimes(const std::string& path, time_t access, time_t modification) override;
  int SleepMs(unsigned ms) override;
  int Link(const std::string& from, const std::string& to) override;
  int MakeDirectory(const std::string& path, mode_t mode) override;
  int RemoveDirectory(const std::string& path) override;
  int Lock(int fd, int operation) override;
  int ReadDirectory(const std::string& path, std::vector<std::string>* names) override;
  int Truncate(int fd, off_t size) override;
  int LinkStat(const std::string& path, struct stat* info) override;
  int ReadLink(const std::string& path, std::string* target) override;
  int SetModified(int fd, const struct timespec& modification) override;
  int FreeBytes(const std::string& path, uint64_t* bytes) override;

 private:
  struct Fault {
    Call call;
    std::string path_part;
    int error;
    int skip;
    int times;
  };
  // True (with errno set) when this call is to fail.
  bool Injected(Call call, const std::string& path, const std::string& other = "");
  std::string PathOf(int fd) const;

  std::vector<Fault> faults_;
  Call arming_call_ = Call::kOpen;
  std::string arming_path_;
  bool armed_ = true;
  std::map<Call, int> counts_;
  std::map<int, std::string> open_paths_;
  std::vector<unsigned> sleeps_;
};

}  // namespace orvane::testing
