/*
 * Passes the calls of a FileSystem on to another one, `below_`, and announces those that may
 * change files by calling Changing() first. Changing() therefore runs before the change is made,
 * and also when the call below then fails. The result goes back as `below_` gave it, with nothing
 * run in between that could disturb errno. A new call that alters names, bytes or attributes has
 * to call Changing() too.
 */
#include "support/file_system_layer.h"

#include <fcntl.h>

namespace orvane {

int FileSystemLayer::Open(const std::string& path, int flags, mode_t mode) {
  // O_CREAT counts even when the file is already there, since the flags alone cannot tell. An open
  // with O_WRONLY only is no change yet; the writes that follow announce themselves.
  if (flags & (O_CREAT | O_TRUNC)) Changing();
  return below_.Open(path, flags, mode);
}
ssize_t FileSystemLayer::Read(int fd, void* buffer, size_t count) {
  return below_.Read(fd, buffer, count);
}
ssize_t FileSystemLayer::Write(int fd, const void* buffer, size_t count) {
  // Runs for each piece: a WriteAll that needs three writes comes through here three times.
  Changing();
  return below_.Write(fd, buffer, count);
}
off_t FileSystemLayer::Seek(int fd, off_t offset, int whence) {
  return below_.Seek(fd, offset, whence);
}
int FileSystemLayer::Close(int fd) { return below_.Close(fd); }
int FileSystemLayer::Sync(int fd) { return below_.Sync(fd); }
int FileSystemLayer::StartWriteback(int fd) { return below_.StartWriteback(fd); }
int FileSystemLayer::DropCachedBytes(int fd) { return below_.DropCachedBytes(fd); }
int FileSystemLayer::SyncFileSystem(int fd) { return below_.SyncFileSystem(fd); }
int FileSystemLayer::FileStat(int fd, struct stat* info) { return below_.FileStat(fd, info); }
int FileSystemLayer::ChangeMode(int fd, mode_t mode) {
  Changing();
  return below_.ChangeMode(fd, mode);
}
int FileSystemLayer::ChangeOwner(int fd, uid_t owner, gid_t group) {
  Changing();
  return below_.ChangeOwner(fd, owner, group);
}
int FileSystemLayer::PathStat(const std::string& path, struct stat* info) {
  return below_.PathStat(path, info);
}
int FileSystemLayer::ReadLink(const std::string& path, std::string* target) {
  return below_.ReadLink(path, target);
}
int FileSystemLayer::Access(const std::string& path, int mode) {
  return below_.Access(path, mode);
}
int FileSystemLayer::Unlink(const std::string& path) {
  Changing();
  return below_.Unlink(path);
}
int FileSystemLayer::UnlinkAll(const std::vector<std::string>& paths, std::vector<int>* errors) {
  // One announcement covers the whole list. Handing the list down, not going name by name through
  // Unlink, keeps the way `below_` removes many names, such as over several threads.
  Changing();
  return below_.UnlinkAll(paths, errors);
}
int FileSystemLayer::Rename(const std::string& from, const std::string& to) {
  Changing();
  return below_.Rename(from, to);
}
int FileSystemLayer::SetTimes(const std::string& path, time_t access, time_t modification) {
  Changing();
  return below_.SetTimes(path, access, modification);
}
// Waiting and the clock go down as well, so a file system below that holds the clock still does so
// for users of this layer.
int FileSystemLayer::SleepMs(unsigned ms) { return below_.SleepMs(ms); }
int FileSystemLayer::Link(const std::string& from, const std::string& to) {
  Changing();
  return below_.Link(from, to);
}
int FileSystemLayer::MakeDirectory(const std::string& path, mode_t mode) {
  Changing();
  return below_.MakeDirectory(path, mode);
}
int FileSystemLayer::RemoveDirectory(const std::string& path) {
  Changing();
  return below_.RemoveDirectory(path);
}
int FileSystemLayer::Lock(int fd, int operation) { return below_.Lock(fd, operation); }
int FileSystemLayer::ReadDirectory(const std::string& path, std::vector<std::string>* names) {
  return below_.ReadDirectory(path, names);
}
int FileSystemLayer::FreeBytes(const std::string& path, uint64_t* bytes) {
  return below_.FreeBytes(path, bytes);
}
int FileSystemLayer::CurrentDirectory(std::string* path) { return below_.CurrentDirectory(path); }
time_t FileSystemLayer::Now() { return below_.Now(); }
int FileSystemLayer::LocalTime(time_t when, struct tm* local) {
  return below_.LocalTime(when, local);
}
int FileSystemLayer::LinkStat(const std::string& path, struct stat* info) {
  return below_.LinkStat(path, info);
}
int FileSystemLayer::SetModified(int fd, const struct timespec& modification) {
  Changing();
  return below_.SetModified(fd, modification);
}
int FileSystemLayer::Truncate(int fd, off_t size) {
  // A new size cuts or lengthens the content without any Write, so it must be announced here.
  Changing();
  return below_.Truncate(fd, size);
}
int FileSystemLayer::IsTerminal(int fd) { return below_.IsTerminal(fd); }

}  // namespace orvane
