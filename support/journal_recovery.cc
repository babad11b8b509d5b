// The recovery at the start of a run: the journal found read, and undone,
// dropped or left as its plan says.
#include "support/journal_recovery.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/file_identity.h"
#include "support/file_ops.h"
#include "support/file_system.h"
#include "support/journal_undo.h"
#include "support/record_file.h"

namespace orvane {

namespace journal_folder {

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

std::string JournalFolderFor(const std::string& data_path) {
  if (!data_path.empty() && IsFolder(data_path)) return CutName(data_path + kJournalFolderName);
  return kJournalFolderName;
}

FoundJournal ReadJournal(const std::string& folder, const JournalReach& reach) {
  FoundJournal found;
  struct stat info;
  if (Fs().LinkStat(folder, &info) != 0) {
    if (errno == ENOENT) return found;
    found.state = FoundJournal::State::kUnreadable;
    found.failure = Failed(folder, errno);
    return found;
  }
  if (!S_ISDIR(info.st_mode) && !S_ISLNK(info.st_mode)) {
    found.state = FoundJournal::State::kNotAFolder;
    found.failure = Failed(folder, "not a folder: the name of the updater's journal is taken");
    return found;
  }
  std::vector<Entry> entries;
  switch (ReadEntries(folder, reach, &entries, &found.failure)) {
    case Read::kRead: break;
    case Read::kUnreadable: found.state = FoundJournal::State::kUnreadable; return found;
    case Read::kRefused: found.state = FoundJournal::State::kRefused; return found;
  }
  found.state = FoundJournal::State::kReadable;
  const JournalOwner owner = OwnerOf(entries);
  found.from = owner.from;
  found.to = owner.to;
  found.restore = owner.restore;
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

Status UndoJournal(const std::string& folder, const JournalReach& reach,
                   const std::function<bool(const std::string& path)>& untouched,
                   std::vector<KeptAside>* kept_aside) {
  std::vector<KeptAside> ignored;
  // The entries acted on are those checked: the manifest is read once.
  std::vector<Entry> entries;
  Status failure;
  if (ReadEntries(folder, reach, &entries, &failure) != Read::kRead) return failure;
  return Undo(folder, entries, untouched, OwnerOf(entries).restore,
              kept_aside ? kept_aside : &ignored);
}

Status DropJournal(const std::string& folder) { return DropFolder(folder); }

// Whether names can be made and removed in `directory`, where it is there.
Status FindUnwritable(const std::string& directory) {
  struct stat info;
  if (Fs().PathStat(directory, &info) != 0) return {};
  if (!S_ISDIR(info.st_mode)) return Failed(directory, ENOTDIR);
  if (Fs().Access(directory, W_OK | X_OK) == 0) return {};
  return Failed(directory, errno);
}

// What would stop the undo of `entry`, a kept file (`*keeps` then) or one
// the step made or rewrote where it stands.
Status FindEntryObstacle(const std::string& folder, const Entry& entry, bool* keeps) {
  bool exists = false;
  Status status;
  if (entry.tag == kKeptTag) {
    status = Exists(KeptName(folder, entry.index), &exists);
    if (!status.ok() || !exists) return status;
    *keeps = true;
    if (IsFolder(entry.text)) return Failed(entry.text, EISDIR);
  } else if (entry.tag == kCreatedTag) {
    status = Exists(entry.text, &exists);
    if (!status.ok() || !exists || IsFolder(entry.text)) return status;
  } else if (entry.tag == kPackedTag) {
    status = Exists(entry.text, &exists);
    if (!status.ok()) return status;
    if (exists && IsFolder(entry.text)) return Failed(entry.text, EISDIR);
    if (exists && Fs().Access(entry.text, W_OK) != 0) return Failed(entry.text, errno);
    // Written back in place; only a file made again needs its folder.
    if (exists) return {};
  } else {
    return {};
  }
  return FindUnwritable(DirectoryOf(entry.text));
}

Status FindUndoObstacle(const std::string& folder, const JournalReach& reach) {
  std::vector<Entry> entries;
  Status obstacle;
  if (ReadEntries(folder, reach, &entries, &obstacle) != Read::kRead) return obstacle;
  bool keeps = false;
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
    obstacle = FindEntryObstacle(folder, *entry, &keeps);
    if (!obstacle.ok()) return obstacle;
  }
  return keeps ? FindUnwritable(folder) : Status();
}

Recovery RecoverJournal(const std::string& folder, const std::string& revision,
                        const JournalReach& reach, Status* failure,
                        std::vector<KeptAside>* kept_aside) {
  Status ignored;
  if (!failure) failure = &ignored;
  const FoundJournal found = ReadJournal(folder, reach);
  if (found.state == FoundJournal::State::kNone) return Recovery::kNone;
  if (found.state != FoundJournal::State::kReadable) {
    *failure = found.failure;
    return Recovery::kFailed;
  }
  switch (PlanRecovery(found, revision)) {
    case RecoveryPlan::kUndo:
      *failure = UndoJournal(folder, reach, {}, kept_aside);
      if (failure->ok()) *failure = DropFolder(folder);
      return failure->ok() ? Recovery::kRolledBack : Recovery::kFailed;
    case RecoveryPlan::kDrop:
      *failure = DropFolder(folder);
      return failure->ok() ? Recovery::kDropped : Recovery::kFailed;
    case RecoveryPlan::kCompleteStamp:
    case RecoveryPlan::kRefuse: break;
  }
  *failure = Failed(folder, "its step does not match the revision in orvane.dat");
  return Recovery::kFailed;
}

}  // namespace orvane
