#include "driver/check_looks.h"

#include <fcntl.h>

namespace orvane {

RememberedLooks::RememberedLooks() : below_(Fs()) { SetFileSystem(this); }

RememberedLooks::~RememberedLooks() { SetFileSystem(&below_); }

RememberedLooks::Looks& RememberedLooks::Of(const std::string& path) {
  auto found = by_path_.find(path);
  if (found != by_path_.end()) {
    order_.splice(order_.begin(), order_, found->second);
    return found->second->second;
  }
  if (order_.size() >= kPathsRemembered) {
    by_path_.erase(order_.back().first);
    order_.pop_back();
  }
  order_.emplace_front(path, Looks{});
  by_path_.emplace(order_.front().first, order_.begin());
  return order_.front().second;
}

int RememberedLooks::PathStat(const std::string& path, struct stat* info) {
  Looks& looks = Of(path);
  const int result = AskOnce(looks.stat_answer,
                             [&] { return below_.PathStat(path, &looks.stat_info); });
  if (result == 0) *info = looks.stat_info;
  return result;
}

int RememberedLooks::LinkStat(const std::string& path, struct stat* info) {
  Looks& looks = Of(path);
  const int result = AskOnce(looks.lstat_answer,
                             [&] { return below_.LinkStat(path, &looks.lstat_info); });
  if (result == 0) *info = looks.lstat_info;
  return result;
}

int RememberedLooks::ReadLink(const std::string& path, std::string* target) {
  Looks& looks = Of(path);
  const int result = AskOnce(looks.link_answer,
                             [&] { return below_.ReadLink(path, &looks.link_target); });
  if (result == 0) *target = looks.link_target;
  return result;
}

int RememberedLooks::Access(const std::string& path, int mode) {
  Looks& looks = Of(path);
  for (int i = 0; i < 2; ++i) {
    if (looks.access_modes[i] == -1) looks.access_modes[i] = mode;
    if (looks.access_modes[i] != mode) continue;
    return AskOnce(looks.access_answers[i], [&] { return below_.Access(path, mode); });
  }
  return below_.Access(path, mode);
}

int RememberedLooks::Open(const std::string& path, int flags, mode_t mode) {
  if (flags & (O_CREAT | O_TRUNC)) Forget();
  return below_.Open(path, flags, mode);
}
ssize_t RememberedLooks::Read(int fd, void* buffer, size_t count) {
  return below_.Read(fd, buffer, count);
}
ssize_t RememberedLooks::Write(int fd, const void* buffer, size_t count) {
  Forget();
  return below_.Write(fd, buffer, count);
}
off_t RememberedLooks::Seek(int fd, off_t offset, int whence) {
  return below_.Seek(fd, offset, whence);
}
int RememberedLooks::Close(int fd) { return below_.Close(fd); }
int RememberedLooks::Sync(int fd) { return below_.Sync(fd); }
int RememberedLooks::StartWriteback(int fd) { return below_.StartWriteback(fd); }
int RememberedLooks::SyncFileSystem(int fd) { return below_.SyncFileSystem(fd); }
int RememberedLooks::FileStat(int fd, struct stat* info) { return below_.FileStat(fd, info); }
int RememberedLooks::ChangeMode(int fd, mode_t mode) {
  Forget();
  return below_.ChangeMode(fd, mode);
}
int RememberedLooks::ChangeOwner(int fd, uid_t owner, gid_t group) {
  Forget();
  return below_.ChangeOwner(fd, owner, group);
}
int RememberedLooks::Unlink(const std::string& path) {
  Forget();
  return below_.Unlink(path);
}
int RememberedLooks::Rename(const std::string& from, const std::string& to) {
  Forget();
  return below_.Rename(from, to);
}
int RememberedLooks::SetTimes(const std::string& path, time_t access, time_t modification) {
  Forget();
  return below_.SetTimes(path, access, modification);
}
int RememberedLooks::SleepMs(unsigned ms) { return below_.SleepMs(ms); }
int RememberedLooks::Link(const std::string& from, const std::string& to) {
  Forget();
  return below_.Link(from, to);
}
int RememberedLooks::MakeDirectory(const std::string& path, mode_t mode) {
  Forget();
  return below_.MakeDirectory(path, mode);
}
int RememberedLooks::RemoveDirectory(const std::string& path) {
  Forget();
  return below_.RemoveDirectory(path);
}
int RememberedLooks::Lock(int fd, int operation) { return below_.Lock(fd, operation); }
int RememberedLooks::ReadDirectory(const std::string& path, std::vector<std::string>* names) {
  return below_.ReadDirectory(path, names);
}
int RememberedLooks::FreeBytes(const std::string& path, uint64_t* bytes) {
  return below_.FreeBytes(path, bytes);
}
int RememberedLooks::CurrentDirectory(std::string* path) { return below_.CurrentDirectory(path); }
time_t RememberedLooks::Now() { return below_.Now(); }
int RememberedLooks::LocalTime(time_t when, struct tm* local) {
  return below_.LocalTime(when, local);
}
int RememberedLooks::SetModified(int fd, const struct timespec& modification) {
  Forget();
  return below_.SetModified(fd, modification);
}
int RememberedLooks::IsTerminal(int fd) { return below_.IsTerminal(fd); }

}  // namespace orvane
