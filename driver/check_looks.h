// What the check learns of a path by looking at it, remembered while the
// check runs. The check writes nothing, so a name it has looked at stays as
// it saw it; its walk asks of one file from many places (the line that names
// it, the folder that takes its new file, the bases that share it, its other
// names), and each answer comes from the disk once.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/file_system.h"

namespace orvane {

/// While it lives, the file system in force: every call goes on to the one
/// it replaced, but stat, lstat, readlink and access answer a path asked
/// again from what the first call found. It remembers the paths last asked
/// about, so a walk over many bases holds a few hundred, not one per file;
/// any call that changes the disk forgets all.
class RememberedLooks : public FileSystem {
 public:
  RememberedLooks();
  ~RememberedLooks() override;
  RememberedLooks(const RememberedLooks&) = delete;
  RememberedLooks& operator=(const RememberedLooks&) = delete;

  int PathStat(const std::string& path, struct stat* info) override;
  int LinkStat(const std::string& path, struct stat* info) override;
  int ReadLink(const std::string& path, std::string* target) override;
  int Access(const std::string& path, int mode) override;

  // Everything else goes on unchanged; those that change the disk forget.
  // (Each call of FileSystem must be passed on here, or a test's file
  // system would not see it while the check runs.)
  int Open(const std::string& path, int flags, mode_t mode) override;
  ssize_t Read(int fd, void* buffer, size_t count) override;
  ssize_t Write(int fd, const void* buffer, size_t count) override;
  off_t Seek(int fd, off_t offset, int whence) override;
  int Close(int fd) override;
  int Sync(int fd) override;
  int StartWriteback(int fd) override;
  int SyncFileSystem(int fd) override;
  int FileStat(int fd, struct stat* info) override;
  int ChangeMode(int fd, mode_t mode) override;
  int ChangeOwner(int fd, uid_t owner, gid_t group) override;
  int Unlink(const std::string& path) override;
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
  int SetModified(int fd, const struct timespec& modification) override;
  int IsTerminal(int fd) override;

 private:
  // One answer of the system: its return value, errno, and what it gave.
  struct Answer {
    bool asked = false;
    int result = 0;
    int error = 0;
  };
  struct Looks {
    Answer stat_answer;
    struct stat stat_info;
    Answer lstat_answer;
    struct stat lstat_info;
    Answer link_answer;
    std::string link_target;
    int access_modes[2] = {-1, -1};  // the modes asked, in the order asked
    Answer access_answers[2];
  };

  // The remembered looks of `path`, made the most recent; new ones when none.
  Looks& Of(const std::string& path);
  // The answer of `call`, which fills what the system gives, asked at most once.
  template <typename Call>
  static int AskOnce(Answer& answer, Call call) {
    if (!answer.asked) {
      answer.result = call();
      answer.error = errno;
      answer.asked = true;
    }
    if (answer.result != 0) errno = answer.error;
    return answer.result;
  }
  void Forget() { order_.clear(), by_path_.clear(); }

  // Enough for every file one base's conversion names and the folders they
  // lie in; the bases' shared files are keyed while their base is looked at.
  static constexpr size_t kPathsRemembered = 256;

  using Entry = std::pair<std::string, Looks>;

  FileSystem& below_;
  std::list<Entry> order_;  // most recent first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> by_path_;
};

}  // namespace orvane
