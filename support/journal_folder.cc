// The journal's folder: its manifest read back, what it kept put back, and
// the recovery at the start of a run.
#include "support/journal_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "support/file_identity.h"
#include "support/file_ops.h"
#include "support/file_system.h"
#include "support/record_file.h"

namespace orvane {

namespace journal_folder {

ResultCode LastError() { return ResultFromErrno(errno); }

// Beside a file restored by copying, until it is renamed over the file.
constexpr const char* kRestoreStagingName = ".orvane-restore.tmp";

struct Entry {
  char tag;
  int index;
  std::string text;
};

std::string FormatEntry(char tag, int index, const std::string& text) {
  return std::string(1, tag) + ' ' + std::to_string(index) + ' ' + std::to_string(text.size()) +
         ' ' + text + '\n';
}

// Reads a decimal number ended by a blank; false when there is none.
bool ParseNumber(const std::string& bytes, size_t* at, size_t* value) {
  size_t start = *at;
  *value = 0;
  while (*at < bytes.size() && bytes[*at] >= '0' && bytes[*at] <= '9') {
    *value = *value * 10 + static_cast<size_t>(bytes[*at] - '0');
    if (*value > (1u << 20)) return false;
    ++*at;
  }
  if (*at == start || *at >= bytes.size() || bytes[*at] != ' ') return false;
  ++*at;
  return true;
}

// The entries of a manifest up to the first incomplete one: an entry torn by
// a crash covers a change that was never made.
std::vector<Entry> ParseManifest(const std::string& bytes) {
  std::vector<Entry> entries;
  size_t at = 0;
  while (at + 2 <= bytes.size()) {
    char tag = bytes[at];
    if ((tag != kRevisionTag && tag != kStampTag && tag != kKeptTag && tag != kCreatedTag) ||
        bytes[at + 1] != ' ') {
      break;
    }
    at += 2;
    size_t index, length;
    if (!ParseNumber(bytes, &at, &index) || !ParseNumber(bytes, &at, &length)) break;
    if (at + length >= bytes.size() || bytes[at + length] != '\n') break;
    entries.push_back({tag, static_cast<int>(index), bytes.substr(at, length)});
    at += length + 1;
  }
  return entries;
}

std::string KeptName(const std::string& folder, int index) {
  return folder + "/" + std::to_string(index);
}

std::string ManifestName(const std::string& folder) { return folder + "/" + kManifestName; }

// All of `data`, or the code of the failure.
ResultCode WriteWhole(int fd, const char* data, size_t size) {
  return WriteAll(fd, data, size) ? kOk : LastError();
}

// Copies the file `from` to the new file `to` with its permission bits,
// owner (where allowed) and times, and brings the copy to the disk.
ResultCode CopyWhole(const std::string& from, const std::string& to) {
  return CopyFileFlushed(from, to) ? kOk : LastError();
}

// Unlinks `path`; a name that is already gone is no failure.
ResultCode RemoveName(const std::string& path) {
  if (Fs().Unlink(path) == 0 || errno == ENOENT || errno == ENOTDIR) return kOk;
  return LastError();
}

// Fills `*failure`; always false, for the caller to return.
bool Fail(JournalFailure* failure, const std::string& path, int error) {
  *failure = {path, error, {}};
  return false;
}

// Whether `path` names something; false with `*failure` where that cannot
// be told. A name whose folder is gone or is a file names nothing.
bool Exists(const std::string& path, bool* exists, JournalFailure* failure) {
  struct stat info;
  if (Fs().PathStat(path, &info) == 0) {
    *exists = true;
    return true;
  }
  *exists = false;
  return errno == ENOENT || errno == ENOTDIR || Fail(failure, path, errno);
}

// Makes `directory` and every missing folder above it.
bool MakeFolders(const std::string& directory, JournalFailure* failure) {
  bool exists = false;
  if (!Exists(directory, &exists, failure)) return false;
  if (exists) return true;
  const std::string parent = DirectoryOf(directory);
  if (parent != directory && !MakeFolders(parent, failure)) return false;
  if (Fs().MakeDirectory(directory, 0777) != 0 && errno != EEXIST) {
    return Fail(failure, directory, errno);
  }
  return true;
}

// Puts the kept file back at `path` across file systems: a complete copy
// beside `path`, renamed over it.
bool CopyBack(const std::string& kept, const std::string& path, JournalFailure* failure) {
  const std::string staging = DirectoryOf(path) + "/" + kRestoreStagingName;
  ResultCode code = CopyWhole(kept, staging);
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

// Removes a file the step brought into being. One never made, or already
// removed, is nothing to undo; a directory there is none of the step's.
bool RemoveCreated(const std::string& path, JournalFailure* failure) {
  if (Fs().Unlink(path) == 0) return true;
  const int error = errno;
  if (error == ENOENT || error == ENOTDIR) {
    // Told twice, by two calls, before the undo takes it as gone.
    bool exists = false;
    if (!Exists(path, &exists, failure)) return false;
    return !exists || Fail(failure, path, error);
  }
  if ((error == EISDIR || error == EPERM) && IsFolder(path)) return true;
  return Fail(failure, path, error);
}

// Brings `directory` to the disk. A folder that is not there needs no
// flush, nor one on a file system that flushes no directories.
bool FlushFolder(const std::string& directory, JournalFailure* failure) {
  int fd = OpenRepeating(directory, O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR || Fail(failure, directory, errno);
  const bool flushed = Fs().Sync(fd) == 0 || errno == EINVAL;
  const int error = errno;
  Fs().Close(fd);
  return flushed || Fail(failure, directory, error);
}

// Undoes the entries newest first, then brings every folder they lie in to
// the disk, also where this undo found nothing left to do: an undo cut
// short may have changed it without a flush.
bool Undo(const std::string& folder, const std::vector<Entry>& entries, JournalFailure* failure) {
  std::set<std::string> folders = {folder};
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
    if (entry->tag == kKeptTag) {
      if (!PutBack(KeptName(folder, entry->index), entry->text, failure)) return false;
    } else if (entry->tag == kCreatedTag) {
      if (!RemoveCreated(entry->text, failure)) return false;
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

// Removes the journal folder. The manifest goes first: a folder without one
// holds nothing to undo.
bool DropFolder(const std::string& folder, JournalFailure* failure) {
  if (RemoveName(ManifestName(folder)) != kOk) return Fail(failure, ManifestName(folder), errno);
  std::vector<std::string> names;
  if (Fs().ReadDirectory(folder, &names) != 0) {
    return errno == ENOENT || Fail(failure, folder, errno);
  }
  for (const std::string& name : names) {
    const std::string path = folder + "/" + name;
    if (RemoveName(path) != kOk) return Fail(failure, path, errno);
  }
  if (Fs().RemoveDirectory(folder) != 0 && errno != ENOENT) return Fail(failure, folder, errno);
  SyncDirectoryOf(folder);
  return true;
}

// The entries of the manifest in `folder`; false with `*failure` where it
// cannot be read. A missing manifest holds no entry.
bool ReadEntries(const std::string& folder, std::vector<Entry>* entries, JournalFailure* failure) {
  std::string bytes;
  entries->clear();
  if (ReadWhole(ManifestName(folder), &bytes)) {
    *entries = ParseManifest(bytes);
    return true;
  }
  const int error = errno;
  bool exists = true;
  if (error == ENOENT && Exists(ManifestName(folder), &exists, failure) && !exists) return true;
  return Fail(failure, ManifestName(folder), error);
}

// True when `revision` could be what a stamp of `to` over `from` left when
// cut short: each of its bytes is one the old or the new revision has
// there (beyond the old text, the earlier bytes are not known).
bool IsTornStamp(const std::string& revision, const std::string& from, const std::string& to) {
  if (revision.size() != from.size() && revision.size() != to.size()) return false;
  for (size_t i = 0; i < revision.size(); ++i) {
    const bool old_byte = i >= from.size() || revision[i] == from[i];
    const bool new_byte = i < to.size() && revision[i] == to[i];
    if (!old_byte && !new_byte) return false;
  }
  return true;
}

}  // namespace journal_folder

using namespace journal_folder;

std::string CauseLine(const JournalFailure& failure) {
  return "  " + failure.path + ": " +
         (failure.error != 0 ? std::string(std::strerror(failure.error)) : failure.reason);
}

std::string JournalFolderFor(const std::string& data_path) {
  if (!data_path.empty() && IsFolder(data_path)) return CutName(data_path + kJournalFolderName);
  return kJournalFolderName;
}

FoundJournal ReadJournal(const std::string& folder) {
  FoundJournal found;
  struct stat info;
  if (Fs().PathStat(folder, &info) != 0) {
    if (errno == ENOENT) return found;
    found.state = FoundJournal::State::kUnreadable;
    found.failure = {folder, errno, {}};
    return found;
  }
  if (!S_ISDIR(info.st_mode)) {
    found.state = FoundJournal::State::kNotAFolder;
    found.failure = {folder, 0, "not a folder: the name of the updater's journal is taken"};
    return found;
  }
  std::vector<Entry> entries;
  if (!ReadEntries(folder, &entries, &found.failure)) {
    found.state = FoundJournal::State::kUnreadable;
    return found;
  }
  found.state = FoundJournal::State::kReadable;
  if (!entries.empty() && entries[0].tag == kRevisionTag) found.from = entries[0].text;
  if (entries.size() > 1 && entries[1].tag == kStampTag) found.to = entries[1].text;
  return found;
}

RecoveryPlan PlanRecovery(const FoundJournal& journal, const std::string& revision) {
  // The first entry reaches the disk before the first change.
  if (journal.from.empty() || revision == journal.from) {
    return journal.from.empty() ? RecoveryPlan::kDrop : RecoveryPlan::kUndo;
  }
  if (journal.to.empty() || revision == journal.to) return RecoveryPlan::kDrop;
  // A stamp is written only once every change of its step is on the disk.
  if (IsTornStamp(revision, journal.from, journal.to)) return RecoveryPlan::kCompleteStamp;
  return RecoveryPlan::kRefuse;
}

bool UndoJournal(const std::string& folder, JournalFailure* failure) {
  std::vector<Entry> entries;
  return ReadEntries(folder, &entries, failure) && Undo(folder, entries, failure);
}

bool DropJournal(const std::string& folder, JournalFailure* failure) {
  return DropFolder(folder, failure);
}

// Whether names can be made and removed in `directory`, where it is there.
bool FindUnwritable(const std::string& directory, JournalFailure* obstacle) {
  struct stat info;
  if (Fs().PathStat(directory, &info) != 0) return false;
  if (!S_ISDIR(info.st_mode)) {
    *obstacle = {directory, ENOTDIR, {}};
    return true;
  }
  if (Fs().Access(directory, W_OK | X_OK) == 0) return false;
  *obstacle = {directory, errno, {}};
  return true;
}

bool FindUndoObstacle(const std::string& folder, JournalFailure* obstacle) {
  std::vector<Entry> entries;
  if (!ReadEntries(folder, &entries, obstacle)) return true;
  bool keeps = false;
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
    bool exists = false;
    if (entry->tag == kKeptTag) {
      if (!Exists(KeptName(folder, entry->index), &exists, obstacle)) return true;
      if (!exists) continue;
      keeps = true;
      if (IsFolder(entry->text)) {
        *obstacle = {entry->text, EISDIR, {}};
        return true;
      }
    } else if (entry->tag == kCreatedTag) {
      if (!Exists(entry->text, &exists, obstacle)) return true;
      if (!exists || IsFolder(entry->text)) continue;
    } else {
      continue;
    }
    if (FindUnwritable(DirectoryOf(entry->text), obstacle)) return true;
  }
  return keeps && FindUnwritable(folder, obstacle);
}

Recovery RecoverJournal(const std::string& folder, const std::string& revision,
                        JournalFailure* failure) {
  JournalFailure ignored;
  if (!failure) failure = &ignored;
  const FoundJournal found = ReadJournal(folder);
  if (found.state == FoundJournal::State::kNone) return Recovery::kNone;
  if (found.state != FoundJournal::State::kReadable) {
    *failure = found.failure;
    return Recovery::kFailed;
  }
  switch (PlanRecovery(found, revision)) {
    case RecoveryPlan::kUndo:
      if (!UndoJournal(folder, failure) || !DropFolder(folder, failure)) return Recovery::kFailed;
      return Recovery::kRolledBack;
    case RecoveryPlan::kDrop:
      return DropFolder(folder, failure) ? Recovery::kDropped : Recovery::kFailed;
    case RecoveryPlan::kCompleteStamp:
    case RecoveryPlan::kRefuse: break;
  }
  *failure = {folder, 0, "its step does not match the revision in orvane.dat"};
  return Recovery::kFailed;
}

}  // namespace orvane
