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

#include "support/file_system_layer.h"

namespace orvane {

/// While it lives, the file system in force: every call goes on to the one
/// it was laid over, but stat, lstat, readlink and access answer a path asked
/// again from what the first call found. It remembers the paths last asked
/// about, so a walk over many bases holds a few hundred, not one per file;
/// any call that changes the disk forgets all. A name is first asked about
/// its own entry (lstat): unless that is a symbolic link, it also gives what
/// stat and readlink would, so most names cost one call for all three.
class RememberedLooks : public FileSystemLayer {
 public:
  RememberedLooks();
  ~RememberedLooks() override;
  RememberedLooks(const RememberedLooks&) = delete;
  RememberedLooks& operator=(const RememberedLooks&) = delete;

  int PathStat(const std::string& path, struct stat* info) override;
  int LinkStat(const std::string& path, struct stat* info) override;
  int ReadLink(const std::string& path, std::string* target) override;
  int Access(const std::string& path, int mode) override;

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
  // The entry of `path` itself, asked once; true when it is a symbolic link.
  // A name that is none, or that cannot be reached, stands for itself: stat
  // gives its entry, readlink fails as lstat did (EINVAL where it is found).
  bool IsLink(Looks& looks, const std::string& path);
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
  int AskLinkStat(Looks& looks, const std::string& path);
  // Any change of the disk may change what a look found.
  void Changing() override { order_.clear(), by_path_.clear(); }

  // Enough for every file one base's conversion names and the folders they
  // lie in; the bases' shared files are keyed while their base is looked at.
  static constexpr size_t kPathsRemembered = 256;

  using Entry = std::pair<std::string, Looks>;

  std::list<Entry> order_;  // most recent first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> by_path_;
};

}  // namespace orvane
