// The one door to the operating system. Every file operation of the tool, and
// every look at the clock and the current directory, goes through the
// FileSystem in force, so tests can swap in one that fails chosen calls (a
// full disk, an I/O error, a refused open) even when they run as root, or
// that holds the clock still.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace orvane {

/// Thin POSIX file interface. Each call returns what the system call returns
/// (-1 on failure) and leaves the error in errno.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  virtual int Open(const std::string& path, int flags, mode_t mode);
  virtual ssize_t Read(int fd, void* buffer, size_t count);
  virtual ssize_t Write(int fd, const void* buffer, size_t count);
  virtual off_t Seek(int fd, off_t offset, int whence);
  virtual int Close(int fd);
  virtual int Sync(int fd);
  /// Starts writing the file's dirty pages to the disk and returns without
  /// waiting (sync_file_range): the flush that makes them durable then has
  /// less to wait for. Promises nothing about durability.
  virtual int StartWriteback(int fd);
  /// Tells the system that the bytes of the file it holds in memory will
  /// not be read again (posix_fadvise, POSIX_FADV_DONTNEED): a file about to
  /// be replaced gives them back while the disk is busy with the new one,
  /// not when it is removed. Changes nothing on the disk.
  virtual int DropCachedBytes(int fd);
  /// Flushes every file of the file system holding `fd` (syncfs): one flush
  /// for many files written there.
  virtual int SyncFileSystem(int fd);
  virtual int FileStat(int fd, struct stat* info);
  virtual int ChangeMode(int fd, mode_t mode);
  virtual int ChangeOwner(int fd, uid_t owner, gid_t group);
  virtual int PathStat(const std::string& path, struct stat* info);
  /// The target of the symbolic link `path` (readlink); fails with EINVAL
  /// when `path` is no link.
  virtual int ReadLink(const std::string& path, std::string* target);
  virtual int Access(const std::string& path, int mode);
  virtual int Unlink(const std::string& path);
  /// Unlinks every name of `paths`, each as Unlink does, whatever becomes of
  /// the others; `(*errors)[i]` is 0 where `paths[i]` went, else the errno of
  /// its failure. Returns 0 when every name went, else -1 with errno that of
  /// the first failure in the order of `paths`. Here the names go one by one
  /// through Unlink, so a file system that fails chosen unlinks fails them
  /// here too; the operating system's own spreads many names over a few
  /// threads, because freeing a file may make the call wait for the disk
  /// (a discard of its blocks), and waits of several files overlap.
  virtual int UnlinkAll(const std::vector<std::string>& paths, std::vector<int>* errors);
  virtual int Rename(const std::string& from, const std::string& to);
  /// Sets access and modification times of a file by name (utime).
  virtual int SetTimes(const std::string& path, time_t access, time_t modification);
  /// Waits `ms` milliseconds with a select on no descriptors.
  virtual int SleepMs(unsigned ms);
  /// Gives the file `from` the second name `to` (link); fails across file systems.
  virtual int Link(const std::string& from, const std::string& to);
  virtual int MakeDirectory(const std::string& path, mode_t mode);
  virtual int RemoveDirectory(const std::string& path);
  /// Places or drops an advisory lock on an open file (flock); the lock goes
  /// with the last descriptor of the open file, so also with the process.
  virtual int Lock(int fd, int operation);
  /// The names in a directory, without "." and "..".
  virtual int ReadDirectory(const std::string& path, std::vector<std::string>* names);
  /// Bytes free for an unprivileged writer on the file system holding `path` (statvfs).
  virtual int FreeBytes(const std::string& path, uint64_t* bytes);
  /// The current directory (getcwd).
  virtual int CurrentDirectory(std::string* path);
  /// Seconds since 1970-01-01 00:00:00 UTC (time).
  virtual time_t Now();
  /// `when` as local date and time (localtime_r); -1 when it cannot be told.
  virtual int LocalTime(time_t when, struct tm* local);
  /// Like PathStat, but a symbolic link is described itself (lstat).
  virtual int LinkStat(const std::string& path, struct stat* info);
  /// Sets an open file's modification time to the nanosecond and its access
  /// time to now (futimens).
  virtual int SetModified(int fd, const struct timespec& modification);
  /// Sets the size of an open file (ftruncate).
  virtual int Truncate(int fd, off_t size);
  /// 1 when `fd` is a terminal, else 0 (isatty).
  virtual int IsTerminal(int fd);
};

/// The file system in force; the POSIX one unless a test installed another.
FileSystem& Fs();

/// Installs `fs` (nullptr restores the POSIX one) and returns the previous one.
FileSystem* SetFileSystem(FileSystem* fs);

/// Installs a file system for the lifetime of a scope.
class ScopedFileSystem {
 public:
  explicit ScopedFileSystem(FileSystem* fs) : previous_(SetFileSystem(fs)) {}
  ~ScopedFileSystem() { SetFileSystem(previous_); }
  ScopedFileSystem(const ScopedFileSystem&) = delete;
  ScopedFileSystem& operator=(const ScopedFileSystem&) = delete;

 private:
  FileSystem* previous_;
};

}  // namespace orvane
