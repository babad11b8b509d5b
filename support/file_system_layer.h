// A file system laid over the one in force: every call goes on to it, and a
// layer overrides only what it adds. Every call of FileSystem is passed on
// here, once, so no layer can let one slip past a test's file system.
#pragma once

#include "support/file_system.h"

namespace orvane {

class FileSystemLayer : public FileSystem {
 public:
  /// Lays itself over the file system in force now (it does not install
  /// itself: the layer that derives from it does, once it is whole).
  FileSystemLayer() : below_(Fs()) {}

  int Open(const std::string& path, int flags, mode_t mode) override;
  ssize_t Read(int fd, void* buffer, size_t count) override;
  ssize_t Write(int fd, const void* buffer, size_t count) override;
  off_t Seek(int fd, off_t offset, int whence) override;
  int Close(int fd) override;
  int Sync(int fd) override;
  int StartWriteback(int fd) override;
  int DropCachedBytes(int fd) override;
  int SyncFileSystem(int fd) override;
  int FileStat(int fd, struct stat* info) override;
  int ChangeMode(int fd, mode_t mode) override;
  int ChangeOwner(int fd, uid_t owner, gid_t group) override;
  int PathStat(const std::string& path, struct stat* info) override;
  int ReadLink(const std::string& path, std::string* target) override;
  int Access(const std::string& path, int mode) override;
  int Unlink(const std::string& path) override;
  /// Passed on whole, so the file system below removes the names its own
  /// way; a layer that changes Unlink changes this too.
  int UnlinkAll(const std::vector<std::string>& paths, std::vector<int>* errors) override;
  int Rename(const std::string& from, const std::string& to) override;
  int SetTimes(const std::string& path, time_t access, time_t modification) override;
  int SleepMs(unsigned ms) override;
  int Link(const std::string& from, const std::string& to) override;
  int MakeDirectory(const std::string& path, mode_t mode) override;
  int RemoveDirectory(const std::string& path) override;
  int Lock(int fd, int operation) override;
  int ReadDirectory(const std::string& path, std::vector<std::string>* names) override;
  int FreeBytes(const std::string& path, uint64_t* bytes) override;
  int CurrentDirectory(std::string* path) override;
  time_t Now() override;
  int LocalTime(time_t when, struct tm* local) override;
  int LinkStat(const std::string& path, struct stat* info) override;
  int SetModified(int fd, const struct timespec& modification) override;
  int Truncate(int fd, off_t size) override;
  int IsTerminal(int fd) override;

 protected:
  /// Runs before every call that changes the disk (a create or truncation,
  /// a write, a change of bits, owner, times or names).
  virtual void Changing() {}
  FileSystem& below() { return below_; }

 private:
  FileSystem& below_;
};

}  // namespace orvane
