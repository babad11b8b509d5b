// What another program wrote to a file the step was done with, kept aside
// before an undo puts the step's kept file or bytes back there.
#include "support/journal_kept_aside.h"

#include <sys/stat.h>

#include <cerrno>
#include <string_view>

#include "support/crc64.h"
#include "support/file_ops.h"
#include "support/file_system.h"

namespace orvane {

namespace journal_folder {

bool IsLeftTag(char tag) { return tag == kLeftTag; }

// The marks and the path of a line of "left"; false where it holds none.
bool ReadLeftText(const std::string& text, ChangeMarks* marks, std::string* path) {
  std::string_view rest = text;
  int64_t links = 0;
  if (!TakeNumber(&rest, true, &marks->size) || !TakeNumber(&rest, true, &marks->modified) ||
      !TakeNumber(&rest, true, &marks->changed) || !TakeNumber(&rest, false, &links) ||
      links > UINT32_MAX || rest.empty()) {
    return false;
  }
  marks->links = static_cast<uint32_t>(links);
  *path = std::string(rest);
  return true;
}

// The last whole line "left" holds of each file. A line that is not whole
// (cut short by a crash of the machine, or by a failed write) says nothing,
// and neither does a "left" that is not a file of the journal's own; one
// that cannot be read stops the undo, which would not know what it keeps.
Status ReadLeft(const std::string& folder, LeftMarks* left) {
  left->clear();
  const std::string name = LeftName(folder);
  struct stat info;
  if (Fs().LinkStat(name, &info) != 0) {
    return NothingThere(errno) ? Status() : Failed(name, errno);
  }
  if (!S_ISREG(info.st_mode)) return {};
  std::string bytes;
  if (!ReadWhole(name, &bytes)) return NothingThere(errno) ? Status() : Failed(name, errno);
  for (size_t at = 0; at < bytes.size();) {
    const size_t start = at;
    int checked = 1;
    uint64_t crc = Crc64Update(nullptr, 0, 0);
    Entry line;
    ChangeMarks marks;
    std::string path;
    if (ParseEntry(bytes, &at, &checked, &crc, &line, IsLeftTag) != Parsed::kEntry ||
        !ReadLeftText(line.text, &marks, &path)) {
      // On from the next line.
      const size_t end = bytes.find('\n', start);
      if (end == std::string::npos) break;
      at = end + 1;
      continue;
    }
    if (marks.size == kLeftChangingAgain) {
      left->erase(path);
    } else {
      (*left)[path] = marks;
    }
  }
  return {};
}

// The name beside `path` that keeps what another program wrote there: its
// name with the ending, and a number after that where it is taken.
std::string AsideName(const std::string& path, int number) {
  std::string name = path + kWrittenDuringUpgradeEnding;
  if (number > 0) name += "." + std::to_string(number);
  return name;
}

// Whether `there` is the file `now` kept aside already, by an undo cut
// short: the file itself under a second name, or its copy (which has its
// size and modification time).
bool KeptAlready(const struct stat& there, const struct stat& now, bool copy) {
  if (!S_ISREG(there.st_mode)) return false;
  if (!copy) return there.st_dev == now.st_dev && there.st_ino == now.st_ino;
  return there.st_size == now.st_size && there.st_mtim.tv_sec == now.st_mtim.tv_sec &&
         there.st_mtim.tv_nsec == now.st_mtim.tv_nsec;
}

// Keeps the file at `path`, of status `now`, under a name of its own beside
// it, never over a name that is taken: by a second name where `copy` is
// false (the undo renames the kept file over `path`, and the second name
// keeps every byte), else by a copy (the undo writes its bytes back into
// the file itself, which keeps its other names).
Status KeepAside(const std::string& path, const struct stat& now, bool copy, bool restore,
                 std::vector<KeptAside>* kept_aside) {
  for (int number = 0;; ++number) {
    const std::string aside = AsideName(path, number);
    struct stat there;
    if (Fs().LinkStat(aside, &there) == 0) {
      if (!KeptAlready(there, now, copy)) continue;
    } else if (!NothingThere(errno)) {
      return Failed(aside, errno);
    } else {
      NameChanged(aside);
      const bool made = copy ? CopyFileFlushed(path, aside, true) : Fs().Link(path, aside) == 0;
      if (!made && errno == EEXIST) continue;
      if (!made) {
        const int error = errno;
        if (copy) Fs().Unlink(aside);
        return Failed(path, error);
      }
    }
    kept_aside->push_back({path, aside, static_cast<int64_t>(now.st_size), restore});
    return {};
  }
}

// Whether the undo of `entry` is done already at the file of status `now`
// (an undo cut short): its kept file is gone, or stands there itself, or as
// its copy; the file holds its kept bytes, every one (a write back cut short
// before the file got its time again).
bool UndoneAlready(const std::string& folder, const Entry& entry, const struct stat& now) {
  if (entry.tag == kPackedTag) {
    if (now.st_size != entry.place.size) return false;
    std::string kept, held;
    // Bytes that cannot be read are not known to be back.
    return ReadPacked(folder, entry, &kept).ok() && ReadWhole(entry.text, &held) &&
           held == kept;
  }
  struct stat kept;
  if (Fs().LinkStat(KeptName(folder, entry.index), &kept) != 0) return NothingThere(errno);
  return (kept.st_dev == now.st_dev && kept.st_ino == now.st_ino) || KeptAlready(now, kept, true);
}

// Whether the undo of `entry` finds a file that another program wrote to
// since the step left it, which must be kept aside before the kept file or
// bytes go back; `*now` is its status then. A file of which "left" says
// nothing is the step's as far as the undo knows (the step was writing it,
// or never did).
Status WrittenByAnother(const std::string& folder, const Entry& entry, const LeftMarks& left,
                        struct stat* now, bool* written) {
  *written = false;
  const auto found = left.find(entry.text);
  if (found == left.end()) return {};
  if (Fs().LinkStat(entry.text, now) != 0) {
    return NothingThere(errno) ? Status() : Failed(entry.text, errno);
  }
  const ChangeMarks& left_so = found->second;
  *written = S_ISREG(now->st_mode) &&
             (left_so.size == kLeftWrittenByAnother ||
              !StandsAsBefore(left_so, ChangeMarksOf(*now))) &&
             !UndoneAlready(folder, entry, *now);
  return {};
}

}  // namespace journal_folder

using namespace journal_folder;

std::string KeptAsideLine(const KeptAside& aside) {
  return "Kept what another program wrote to " + aside.path + " while the " +
         (aside.restore ? "restore" : "upgrade") + " ran (" + std::to_string(aside.bytes) +
         " bytes) as " + aside.kept;
}

}  // namespace orvane
