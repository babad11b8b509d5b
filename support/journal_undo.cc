// The undo of a journal: what it kept put back, what its step made removed.
#include "support/journal_undo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <set>

#include "support/change_gate.h"
#include "support/file_ops.h"
#include "support/file_system.h"
#include "support/read_guard.h"

namespace orvane {

namespace journal_folder {

// Beside a file restored by copying, until it is renamed over the file.
constexpr const char* kRestoreStagingName = ".orvane-restore.tmp";

// Puts the kept file back at `path` across file systems: a complete copy
// beside `path`, renamed over it.
bool CopyBack(const std::string& kept, const std::string& path, JournalFailure* failure) {
  const std::string staging = DirectoryOf(path) + "/" + kRestoreStagingName;
  // Whatever has the staging name is litter, and never written through.
  ResultCode code = RemoveName(staging);
  if (code == kOk) code = CopyWhole(kept, staging);
  int error = errno;
  if (code == kOk && Fs().Rename(staging, path) != 0) {
    code = LastError();
    error = errno;
  }
  if (code != kOk) {
    Fs().Unlink(staging);
    return Fail(failure, path, error);
  }
  if (RemoveName(kept) != kOk) return Fail(failure, kept, errno);
  return true;
}

// Puts the kept file back at `path`, by rename where both lie on one file
// system. A kept file that is gone was put back by an earlier undo; a
// folder of `path` that is gone is made again, so that nothing is lost.
bool PutBack(const std::string& kept, const std::string& path, JournalFailure* failure) {
  for (bool folders_made = false;; folders_made = true) {
    if (Fs().Rename(kept, path) == 0) return true;
    const int error = errno;
    if (error == EXDEV) return CopyBack(kept, path, failure);
    if (error != ENOENT) return Fail(failure, path, error);
    bool kept_there = false;
    if (!Exists(kept, &kept_there, failure)) return false;
    if (!kept_there) return true;
    if (folders_made) return Fail(failure, path, error);
    if (!MakeFolders(DirectoryOf(path), failure)) return false;
  }
}

// Gives the open file `fd` the permission bits and owner of `place` where it
// has others; bits that would give another owner's rights go with an owner
// that could not be set.
bool TakeBack(int fd, const PackedPlace& place) {
  struct stat info;
  if (Fs().FileStat(fd, &info) != 0) return false;
  auto mode = static_cast<mode_t>(place.mode);
  const auto owner = static_cast<uid_t>(place.owner);
  const auto group = static_cast<gid_t>(place.group);
  const bool owned = info.st_uid == owner && info.st_gid == group;
  if (!owned && Fs().ChangeOwner(fd, owner, group) != 0) {
    mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
  }
  // A file given another owner has lost its set-ID bits: they are set again.
  return (owned && (info.st_mode & 07777) == mode) || Fs().ChangeMode(fd, mode) == 0;
}

// Writes the bytes a file held before the step rewrote it in place back
// into it, with its size, modification time, bits and owner. A file gone
// meanwhile is made again, so that nothing is lost; done twice, the same.
bool PutBytesBack(const std::string& folder, const Entry& entry, JournalFailure* failure) {
  std::string bytes;
  if (!ReadPacked(folder, entry, &bytes, failure)) return false;
  // Written over the bytes that stand there, which a full disk does not
  // refuse, then cut to the old size.
  constexpr int kFlags = O_WRONLY | O_CREAT | O_NOFOLLOW;
  int fd = OpenRepeating(entry.text, kFlags, 0600);
  if (fd < 0 && errno == ENOENT) {
    if (!MakeFolders(DirectoryOf(entry.text), failure)) return false;
    fd = OpenRepeating(entry.text, kFlags, 0600);
  }
  ScopedFd out(fd);
  if (!out.ok()) return Fail(failure, entry.text, errno);
  const struct timespec modified = {static_cast<time_t>(entry.place.seconds),
                                    static_cast<long>(entry.place.nanoseconds)};
  if (!WriteAll(out.get(), bytes.data(), bytes.size()) ||
      Fs().Truncate(out.get(), static_cast<off_t>(bytes.size())) != 0 ||
      !TakeBack(out.get(), entry.place) ||
      Fs().SetModified(out.get(), modified) != 0 || Fs().Sync(out.get()) != 0) {
    return Fail(failure, entry.text, errno);
  }
  if (!out.Close()) return Fail(failure, entry.text, errno);
  return true;
}

// Removes a file the step brought into being. One never made, or already
// removed, is nothing to undo; a directory there is none of the step's.
bool RemoveCreated(const std::string& path, JournalFailure* failure) {
  if (Fs().Unlink(path) == 0) return true;
  const int error = errno;
  if (NothingThere(error)) {
    // Told twice, by two calls, before the undo takes it as gone.
    bool exists = false;
    if (!Exists(path, &exists, failure)) return false;
    return !exists || Fail(failure, path, error);
  }
  if ((error == EISDIR || error == EPERM) && IsFolder(path)) return true;
  return Fail(failure, path, error);
}

// A stop asked for while an undo runs: the undo goes on a moment, within
// which a small step's undo ends (and leaves no journal), then stops where
// it is, its journal keeping every file for the next run, so that a large
// one does not keep the operator waiting.
constexpr auto kUndoGrace = std::chrono::milliseconds(250);

class UndoStopWatch {
 public:
  /// True, with `*failure` saying so at `entry`, once the undo must stop.
  bool Overdue(const Entry& entry, JournalFailure* failure) const {
    if (!StopRequested() || std::chrono::steady_clock::now() - started_ <= kUndoGrace) {
      return false;
    }
    *failure = {entry.text, 0,
                "the run was asked to stop; the rest of the undo is left to the next run"};
    return true;
  }

 private:
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

// Undoes the entries newest first, then brings every folder they lie in to
// the disk, also where this undo found nothing left to do: an undo cut
// short may have changed it without a flush. What another program wrote
// since the step left a file is kept aside first, and told in `*kept_aside`.
bool Undo(const std::string& folder, const std::vector<Entry>& entries, JournalFailure* failure,
          const std::function<bool(const std::string& path)>& untouched, bool restore,
          std::vector<KeptAside>* kept_aside) {
  LeftMarks left;
  if (!ReadLeft(folder, &left, failure)) return false;
  const UndoStopWatch stop_watch;
  // Every file is looked at before the undo changes any: its own renames
  // move the change times of the files they give names.
  std::map<size_t, struct stat> written;  // by the number of the entry
  std::vector<bool> passed_over(entries.size(), false);
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& entry = entries[i];
    if (stop_watch.Overdue(entry, failure)) return false;
    if (entry.tag != kKeptTag && entry.tag != kPackedTag) continue;
    passed_over[i] = untouched && untouched(entry.text);
    if (passed_over[i]) continue;
    struct stat now;
    bool another = false;
    if (!WrittenByAnother(folder, entry, left, &now, &another, failure)) return false;
    if (another) written.emplace(i, now);
  }
  // Names are put back and removed by the dozen.
  ForgetNames();
  std::set<std::string> folders = {folder};
  for (size_t i = entries.size(); i-- > 0;) {
    const auto entry = entries.begin() + static_cast<std::ptrdiff_t>(i);
    if (stop_watch.Overdue(*entry, failure)) return false;
    if (passed_over[i]) continue;
    const auto another = written.find(i);
    if (another != written.end() && !KeepAside(entry->text, another->second,
                                               entry->tag == kPackedTag, restore, kept_aside,
                                               failure)) {
      return false;
    }
    if (entry->tag == kKeptTag) {
      if (!PutBack(KeptName(folder, entry->index), entry->text, failure)) return false;
    } else if (entry->tag == kCreatedTag) {
      if (!RemoveCreated(entry->text, failure)) return false;
    } else if (entry->tag == kPackedTag) {
      if (!PutBytesBack(folder, *entry, failure)) return false;
    } else {
      continue;
    }
    folders.insert(DirectoryOf(entry->text));
  }
  for (const std::string& directory : folders) {
    if (!FlushFolder(directory, failure)) return false;
  }
  return true;
}

}  // namespace journal_folder

}  // namespace orvane
