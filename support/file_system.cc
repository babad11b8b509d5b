#include "support/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/select.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>
#include <vector>

namespace orvane {

int FileSystem::Open(const std::string& path, int flags, mode_t mode) {
  return ::open(path.c_str(), flags | O_CLOEXEC, mode);
}
ssize_t FileSystem::Read(int fd, void* buffer, size_t count) { return ::read(fd, buffer, count); }
ssize_t FileSystem::Write(int fd, const void* buffer, size_t count) {
  return ::write(fd, buffer, count);
}
off_t FileSystem::Seek(int fd, off_t offset, int whence) { return ::lseek(fd, offset, whence); }
int FileSystem::Close(int fd) { return ::close(fd); }
int FileSystem::Sync(int fd) { return ::fsync(fd); }
int FileSystem::StartWriteback(int fd) { return ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }
int FileSystem::DropCachedBytes(int fd) {
  // posix_fadvise gives the error instead of setting errno.
  const int error = ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  if (error == 0) return 0;
  errno = error;
  return -1;
}
int FileSystem::SyncFileSystem(int fd) { return ::syncfs(fd); }
int FileSystem::FileStat(int fd, struct stat* info) { return ::fstat(fd, info); }
int FileSystem::ChangeMode(int fd, mode_t mode) { return ::fchmod(fd, mode); }
int FileSystem::ChangeOwner(int fd, uid_t owner, gid_t group) { return ::fchown(fd, owner, group); }
int FileSystem::PathStat(const std::string& path, struct stat* info) {
  return ::stat(path.c_str(), info);
}
int FileSystem::ReadLink(const std::string& path, std::string* target) {
  // On the stack: most names asked about are no link, and a buffer made and
  // cleared for each would cost more than the call.
  char buffer[4096];
  const ssize_t length = ::readlink(path.c_str(), buffer, sizeof buffer);
  if (length < 0) return -1;
  target->assign(buffer, static_cast<size_t>(length));
  return 0;
}
int FileSystem::Access(const std::string& path, int mode) { return ::access(path.c_str(), mode); }
int FileSystem::Unlink(const std::string& path) { return ::unlink(path.c_str()); }

namespace {
// What UnlinkAll returns for the errors of its names.
int FirstFailure(const std::vector<int>& errors) {
  for (int error : errors) {
    if (error != 0) {
      errno = error;
      return -1;
    }
  }
  return 0;
}
}  // namespace

int FileSystem::UnlinkAll(const std::vector<std::string>& paths, std::vector<int>* errors) {
  errors->assign(paths.size(), 0);
  for (size_t i = 0; i < paths.size(); ++i) {
    if (Unlink(paths[i]) != 0) (*errors)[i] = errno;
  }
  return FirstFailure(*errors);
}
int FileSystem::Rename(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str());
}
int FileSystem::SetTimes(const std::string& path, time_t access, time_t modification) {
  struct utimbuf times;
  times.actime = access;
  times.modtime = modification;
  return ::utime(path.c_str(), &times);
}
int FileSystem::SleepMs(unsigned ms) {
  struct timeval timeout;
  timeout.tv_sec = ms / 1000;
  timeout.tv_usec = static_cast<suseconds_t>(ms % 1000) * 1000;
  return ::select(0, nullptr, nullptr, nullptr, &timeout);
}
int FileSystem::Link(const std::string& from, const std::string& to) {
  return ::link(from.c_str(), to.c_str());
}
int FileSystem::MakeDirectory(const std::string& path, mode_t mode) {
  return ::mkdir(path.c_str(), mode);
}
int FileSystem::RemoveDirectory(const std::string& path) { return ::rmdir(path.c_str()); }
int FileSystem::Lock(int fd, int operation) { return ::flock(fd, operation); }
int FileSystem::ReadDirectory(const std::string& path, std::vector<std::string>* names) {
  names->clear();
  DIR* directory = ::opendir(path.c_str());
  if (!directory) return -1;
  errno = 0;
  while (struct dirent* entry = ::readdir(directory)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names->push_back(name);
    errno = 0;
  }
  int error = errno;
  ::closedir(directory);
  errno = error;
  return error == 0 ? 0 : -1;
}

int FileSystem::FreeBytes(const std::string& path, uint64_t* bytes) {
  struct statvfs info;
  if (::statvfs(path.c_str(), &info) != 0) return -1;
  *bytes = static_cast<uint64_t>(info.f_bavail) * static_cast<uint64_t>(info.f_frsize);
  return 0;
}

int FileSystem::CurrentDirectory(std::string* path) {
  std::vector<char> buffer(4096);
  if (!::getcwd(buffer.data(), buffer.size())) return -1;
  *path = buffer.data();
  return 0;
}

time_t FileSystem::Now() { return ::time(nullptr); }

int FileSystem::LocalTime(time_t when, struct tm* local) {
  return ::localtime_r(&when, local) ? 0 : -1;
}

namespace {

// The operating system's own file system: FileSystem's calls, with many
// names removed at once.
class PosixFileSystem final : public FileSystem {
 public:
  int UnlinkAll(const std::vector<std::string>& paths, std::vector<int>* errors) override;
};

// The most threads one UnlinkAll runs, the caller's included: the discards
// of a few freed files overlap, more only queue at the disk.
constexpr size_t kMostUnlinkThreads = 4;
// The fewest names a thread is started for: a thread costs about as much as
// a few unlinks where freeing a file waits for nothing.
constexpr size_t kNamesPerUnlinkThread = 32;

int PosixFileSystem::UnlinkAll(const std::vector<std::string>& paths, std::vector<int>* errors) {
  errors->assign(paths.size(), 0);
  // Each thread takes the next name not yet taken, and alone writes its error.
  std::atomic<size_t> next{0};
  const auto take_names = [&] {
    for (size_t i = next++; i < paths.size(); i = next++) {
      if (Unlink(paths[i]) != 0) (*errors)[i] = errno;
    }
  };
  const size_t threads = std::min(kMostUnlinkThreads, paths.size() / kNamesPerUnlinkThread);
  std::vector<std::thread> helpers;
  helpers.reserve(threads);
  for (size_t i = 1; i < threads; ++i) {
    try {
      helpers.emplace_back(take_names);
    } catch (const std::system_error&) {
      break;  // the threads already started and this one share the names
    }
  }
  take_names();
  for (std::thread& helper : helpers) helper.join();
  return FirstFailure(*errors);
}

PosixFileSystem posix_file_system;
FileSystem* current_file_system = &posix_file_system;
}  // namespace

FileSystem& Fs() { return *current_file_system; }

FileSystem* SetFileSystem(FileSystem* fs) {
  FileSystem* previous = current_file_system;
  current_file_system = fs ? fs : &posix_file_system;
  return previous;
}

int FileSystem::LinkStat(const std::string& path, struct stat* info) {
  return ::lstat(path.c_str(), info);
}
int FileSystem::SetModified(int fd, const struct timespec& modification) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_NOW;
  times[1] = modification;
  return ::futimens(fd, times);
}

int FileSystem::Truncate(int fd, off_t size) { return ::ftruncate(fd, size); }

int FileSystem::IsTerminal(int fd) { return ::isatty(fd); }

}  // namespace orvane
