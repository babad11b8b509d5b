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
Status CopyBack(const std::string& kept, const std::string& path) {
  const std::string staging = DirectoryOf(path) + "/" + kRestoreStagingName;
  // Whatever has the staging name is litter, and never written through.
  Status status = RemoveName(staging);
  if (status.ok()) status = CopyWhole(kept, staging);
  if (status.ok() && Fs().Rename(staging, path) != 0) status = Failed(path, errno);
  if (!status.ok()) {
    Fs().Unlink(staging);
    // Told of the file put back, whichever call failed.
    return Failed(path, status.error());
  }
  return RemoveName(kept);
}

// Puts the kept file back at `path`, by rename where both lie on one file
// system. A kept file that is gone was put back by an earlier undo; a
// folder of `path` that is gone is made again, so that nothing is lost.
Status PutBack(const std::string& kept, const std::string& path) {
  for (bool folders_made = false;; folders_made = true) {
    if (Fs().Rename(kept, path) == 0) return {};
    const int error = errno;
    if (error == EXDEV) return CopyBack(kept, path);
    if (error != ENOENT) return Failed(path, error);
    bool kept_there = false;
    Status status = Exists(kept, &kept_there);
    if (!status.ok() || !kept_there) return status;
    if (folders_made) return Failed(path, error);
    status = MakeFolders(DirectoryOf(path));
    if (!status.ok()) return status;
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
Status PutBytesBack(const std::string& folder, const Entry& entry) {
  std::string bytes;
  const Status read = ReadPacked(folder, entry, &bytes);
  if (!read.ok()) return read;
  // Written over the bytes that stand there, which a full disk does not
  // refuse, then cut to the old size.
  constexpr int kFlags = O_WRONLY | O_CREAT | O_NOFOLLOW;
  int fd = OpenRepeating(entry.text, kFlags, 0600);
  if (fd < 0 && errno == ENOENT) {
    const Status made = MakeFolders(DirectoryOf(entry.text));
    if (!made.ok()) return made;
    fd = OpenRepeating(entry.text, kFlags, 0600);
  }
  ScopedFd out(fd);
  if (!out.ok()) return Failed(entry.text, errno);
  const struct timespec modified = {static_cast<time_t>(entry.place.seconds),
                                    static_cast<long>(entry.place.nanoseconds)};
  if (!WriteAll(out.get(), bytes.data(), bytes.size()) ||
      Fs().Truncate(out.get(), static_cast<off_t>(bytes.size())) != 0 ||
      !TakeBack(out.get(), entry.place) ||
      Fs().SetModified(out.get(), modified) != 0 || Fs().Sync(out.get()) != 0) {
    return Failed(entry.text, errno);
  }
  if (!out.Close()) return Failed(entry.text, errno);
  return {};
}

// Removes a file the step brought into being. One never made, or already
// removed, is nothing to undo; a directory there is none of the step's.
Status RemoveCreated(const std::string& path) {
  if (Fs().Unlink(path) == 0) return {};
  const int error = errno;
  if (NothingThere(error)) {
    // Told twice, by two calls, before the undo takes it as gone.
    bool exists = false;
    const Status looked = Exists(path, &exists);
    if (!looked.ok() || !exists) return looked;
    return Failed(path, error);
  }
  if ((error == EISDIR || error == EPERM) && IsFolder(path)) return {};
  return Failed(path, error);
}

// A stop asked for while an undo runs: the undo goes on a moment, within
// which a small step's undo ends (and leaves no journal), then stops where
// it is, its journal keeping every file for the next run, so that a large
// one does not keep the operator waiting.
constexpr auto kUndoGrace = std::chrono::milliseconds(250);

class UndoStopWatch {
 public:
  /// A failure saying so at `entry` once the undo must stop.
  Status Overdue(const Entry& entry) const {
    if (!StopRequested() || std::chrono::steady_clock::now() - started_ <= kUndoGrace) {
      return {};
    }
    return Failed(entry.text,
                  "the run was asked to stop; the rest of the undo is left to the next run");
  }

 private:
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

// Looks at every file before the undo changes any (its own renames move
// the change times of the files they give names): `*written` gets the
// status of each that another program wrote to, by the number of its
// entry, and `*passed_over` marks those the undo leaves.
Status LookBeforeUndoing(const std::string& folder, const std::vector<Entry>& entries,
                         const LeftMarks& left,
                         const std::function<bool(const std::string& path)>& untouched,
                         const UndoStopWatch& stop_watch,
                         std::map<size_t, struct stat>* written, std::vector<bool>* passed_over) {
  Status status;
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& entry = entries[i];
    status = stop_watch.Overdue(entry);
    if (!status.ok()) return status;
    if (entry.tag != kKeptTag && entry.tag != kPackedTag) continue;
    (*passed_over)[i] = untouched && untouched(entry.text);
    if ((*passed_over)[i]) continue;
    struct stat now;
    bool another = false;
    status = WrittenByAnother(folder, entry, left, &now, &another);
    if (!status.ok()) return status;
    if (another) written->emplace(i, now);
  }
  return {};
}

// Undoes `entry`: puts back its kept file or bytes, or removes the file
// the step made.
Status UndoEntry(const std::string& folder, const Entry& entry) {
  if (entry.tag == kKeptTag) return PutBack(KeptName(folder, entry.index), entry.text);
  if (entry.tag == kCreatedTag) return RemoveCreated(entry.text);
  return PutBytesBack(folder, entry);
}

// Undoes the entries newest first, then brings every folder they lie in to
// the disk, also where this undo found nothing left to do: an undo cut
// short may have changed it without a flush. What another program wrote
// since the step left a file is kept aside first, and told in `*kept_aside`.
Status Undo(const std::string& folder, const std::vector<Entry>& entries,
            const std::function<bool(const std::string& path)>& untouched, bool restore,
            std::vector<KeptAside>* kept_aside) {
  LeftMarks left;
  Status status = ReadLeft(folder, &left);
  if (!status.ok()) return status;
  const UndoStopWatch stop_watch;
  std::map<size_t, struct stat> written;  // by the number of the entry
  std::vector<bool> passed_over(entries.size(), false);
  status = LookBeforeUndoing(folder, entries, left, untouched, stop_watch, &written, &passed_over);
  if (!status.ok()) return status;
  // Names are put back and removed by the dozen.
  ForgetNames();
  std::set<std::string> folders = {folder};
  for (size_t i = entries.size(); i-- > 0;) {
    const Entry& entry = entries[i];
    status = stop_watch.Overdue(entry);
    if (!status.ok()) return status;
    if (passed_over[i]) continue;
    if (entry.tag != kKeptTag && entry.tag != kCreatedTag && entry.tag != kPackedTag) continue;
    const auto another = written.find(i);
    if (another != written.end()) {
      status = KeepAside(entry.text, another->second, entry.tag == kPackedTag, restore,
                         kept_aside);
      if (!status.ok()) return status;
    }
    status = UndoEntry(folder, entry);
    if (!status.ok()) return status;
    folders.insert(DirectoryOf(entry.text));
  }
  for (const std::string& directory : folders) {
    status = FlushFolder(directory);
    if (!status.ok()) return status;
  }
  return {};
}

}  // namespace journal_folder

}  // namespace orvane
