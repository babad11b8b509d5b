// Copying a file, and putting files in the place of others: one at a time or
// as a batch whose flushes are shared.
#include "support/replace_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <span>
#include <vector>

#include "support/change_gate.h"
#include "support/file_identity.h"
#include "support/file_ops.h"
#include "support/file_system.h"
#include "support/ownership.h"
#include "support/read_guard.h"
#include "support/record_file.h"

namespace orvane {

namespace {

// The failed system call's status, errno telling why.
Status Failed(const std::string& path) { return Status::FromErrno(path, errno); }

}  // namespace

namespace {

constexpr int32_t kCopyChunk = 32768;

// Copies the open `source` into the open `destination` from their current
// positions; a failure's code goes to LastFileResult too.
Status CopyContents(RecordFile& source, RecordFile& destination) {
  std::vector<char> buffer(kCopyChunk);
  for (;;) {
    int32_t got = 0;
    if (source.ReadCounted(buffer.data(), kCopyChunk, &got) != kOk) {
      LastFileResult = source.failure().code();
      return source.failure();
    }
    if (got == 0) return {};
    int32_t put = 0;
    const ResultCode code = destination.WriteCounted(buffer.data(), got, &put);
    if (code != kOk || put < got) {
      const Status& cut = destination.failure();
      // A write cut short is a failed copy, whatever the system said of it.
      const Status failure = code != kOk ? cut : cut.WithCode(kWriteFailed);
      LastFileResult = failure.code();
      return failure;
    }
  }
}

time_t ModificationTime(const std::string& name) {
  struct stat info;
  if (Fs().PathStat(name, &info) != 0) return 0;
  return info.st_mtime;
}

// The copy behind CopyFile and ReplaceFile's fallback, its codes kept in
// LastFileResult as CopyFile keeps them. `model`, when given, lends its
// permission bits to the destination. The destination is on the disk before
// this succeeds.
Status CopyFileAs(const std::string& source_name, const std::string& destination_name,
                  bool keep_time, const std::string* model) {
  DefaultOpenMode = kSharedReadWriteMode;
  RecordFile source(source_name);
  LastFileResult = source.OpenExisting(1);
  if (LastFileResult != kOk) return source.failure();
  time_t modified = keep_time ? ModificationTime(source.name()) : 0;
  RecordFile destination;
  destination.Name(destination_name);
  LastFileResult = model ? destination.CreateReplacing(1, *model) : destination.Create(1);
  if (LastFileResult != kOk) {
    source.Close();
    return destination.failure();
  }
  Status status = CopyContents(source, destination);
  if (status.ok() && keep_time) {
    // Stamps keep two-second resolution, as the board stores them.
    Fs().SetTimes(destination.name(), Fs().Now(), modified - (modified & 1));
  }
  if (status.ok() && destination.Sync() != kOk) {
    LastFileResult = destination.failure().code();
    status = destination.failure();
  }
  destination.Close();
  source.Close();
  return status;
}

// Brings a finished file to the disk before it takes another file's name.
Status SyncFile(const std::string& name) {
  int fd = OpenRepeating(name, O_RDONLY, 0);
  if (fd < 0) return Failed(name);
  Status status = Fs().Sync(fd) == 0 ? Status() : Failed(name);
  Fs().Close(fd);
  return status;
}

// Gives `name`, whose status is `own`, the permission bits and owner of the
// file `model_info` describes; a file that has them already is not opened.
void TakePermissionsOf(const std::string& name, const struct stat& own,
                       const struct stat& model_info) {
  const Ownership wanted = OwnershipOf(model_info, true);
  if (HasOwnership(own, wanted)) return;
  int fd = OpenRepeating(name, O_RDONLY, 0);
  if (fd < 0) return;
  GiveOwnership(fd, wanted);
  Fs().Close(fd);
  // A file of the step's own, about to take the model's name: its change
  // time is the step's.
  ForgetPath(name);
}

}  // namespace

bool CopyFile(std::string_view source, std::string_view destination, bool keep_time) {
  return CopyFileAs(CutName(source), CutName(destination), keep_time, nullptr).ok();
}

namespace {

// Puts `from` in `to`'s place, once the journal has heard of it: by rename,
// or across file systems by a complete copy beside the target renamed over
// it, so the target is never missing. `*renamed` tells a plain rename, whose
// directory the caller flushes. A source with other names is never copied:
// the copy would be a file apart from them.
// `source`, when given, is the status of `from` as the step left it.
Status MoveOnto(const std::string& from, const std::string& to, bool* renamed,
                bool copy_allowed, const struct stat* source) {
  int rename_error = 0;
  {
    GuardedRename guarded(from, to, source);
    NameChanged(from);
    NameChanged(to);
    *renamed = Fs().Rename(from, to) == 0;
    rename_error = errno;
    if (*renamed) guarded.Renamed();
  }
  if (*renamed) return {};
  if (!copy_allowed) return Status::FromErrno(to, rename_error);
  const std::string staging = DirectoryOf(to) + "/" + kReplaceStagingName;
  const Status copied = CopyFileAs(from, staging, true, &to);
  if (!copied.ok()) {
    NameChanged(staging);
    Fs().Unlink(staging);
    return copied;
  }
  const Status announced = BeforeRenaming(staging, to);
  GuardedRename guarded(staging, to);
  NameChanged(staging);
  if (announced != kOk || Fs().Rename(staging, to) != 0) {
    const Status failure = !announced.ok() ? announced : Failed(to);
    Fs().Unlink(staging);
    return failure;
  }
  guarded.Renamed();
  SyncDirectoryOf(to);
  // The source is the step's own: it goes whatever became of it.
  ForgetPath(from);
  EraseFile(from);
  return {};
}

// One move of ReplaceFiles, with the names the system sees.
struct PendingMove {
  std::string from;
  std::string to;
  bool source_exists = false;
  struct stat source {};  // the source's status, as the step left it
  bool target_seen = false;
  struct stat target {};  // the target's status, as the change check saw it
  Status result;          // of a failed move, why
};

std::vector<PendingMove> PendingMoves(std::span<const FileMove> moves) {
  std::vector<PendingMove> pending;
  pending.reserve(moves.size());
  for (const auto& [source, target] : moves) {
    // A target reached through a symbolic link is replaced where the link
    // points; the link stays.
    PendingMove move;
    move.from = CutName(source);
    move.to = ResolveLinks(CutName(target));
    if (HoldsNul(move.from) || HoldsNul(move.to)) {
      move.result = Status::Code(kFileNotFound);
    } else {
      // A missing source leaves its target alone: the rename and the copy
      // fail. The status serves the flush and the permissions too.
      move.source_exists = Fs().PathStat(move.from, &move.source) == 0;
      // A source the system cannot look at may still be renamed: it never
      // goes over a target the journal has not kept.
      if (!move.source_exists && !NothingThere(errno)) move.result = Failed(move.from);
    }
    pending.push_back(std::move(move));
  }
  return pending;
}

// Still to be made, with a source to flush and a target to keep first.
bool AwaitsFlush(const PendingMove& move) { return move.result.ok() && move.source_exists; }

Status SyncFileSystemOf(const std::string& name) {
  int fd = OpenRepeating(name, O_RDONLY, 0);
  if (fd < 0) return Failed(name);
  Status status = Fs().SyncFileSystem(fd) == 0 ? Status() : Failed(name);
  Fs().Close(fd);
  return status;
}

// Brings every source to the disk: one flush per file system holding many,
// else one per source. A source whose flush failed is not moved.
void FlushSources(std::vector<PendingMove>& moves) {
  std::map<dev_t, std::vector<PendingMove*>> by_file_system;
  for (PendingMove& move : moves) {
    if (AwaitsFlush(move)) by_file_system[move.source.st_dev].push_back(&move);
  }
  for (const auto& [device, sources] : by_file_system) {
    if (sources.size() < WholeFileSystemFlushFrom) {
      for (PendingMove* move : sources) move->result = SyncFile(move->from);
      continue;
    }
    const Status status = SyncFileSystemOf(sources.front()->from);
    if (status.ok()) continue;
    for (PendingMove* move : sources) move->result = status;
  }
}

// Has the journal keep every target about to be renamed over, and every
// source about to lose its name, in one flush: the renames then need none.
void KeepTargets(std::vector<PendingMove>& moves) {
  std::vector<std::string> names;
  std::vector<bool> regular;  // the change check's look at each target serves the journal
  for (const PendingMove& move : moves) {
    if (!AwaitsFlush(move)) continue;
    if (move.target_seen) TakePermissionsOf(move.from, move.source, move.target);
    names.push_back(move.to);
    regular.push_back(move.target_seen && S_ISREG(move.target.st_mode));
    names.push_back(move.from);
    regular.push_back(false);
  }
  const Status kept = BeforeReplacingAll(names, regular);
  if (kept.ok()) return;
  for (PendingMove& move : moves) {
    if (AwaitsFlush(move)) move.result = RefusalOf(move.to, kept);
  }
}

// A target that changed since the step read it would lose what changed.
// The look at each target serves its permissions too.
void RefuseChangedTargets(std::vector<PendingMove>& moves) {
  for (PendingMove& move : moves) {
    if (!AwaitsFlush(move)) continue;
    move.target_seen = Fs().PathStat(move.to, &move.target) == 0;
    const Status unchanged =
        CheckUnchangedAfterLook(move.to, move.target_seen, move.target, errno);
    if (!unchanged.ok()) move.result = unchanged;
  }
}

}  // namespace

Status MoveFile(std::string_view old_name, std::string_view new_name) {
  const std::string from = CutName(old_name);
  // A target reached through a symbolic link is replaced where the link
  // points; the link stays.
  const std::string to = ResolveLinks(CutName(new_name));
  if (HoldsNul(from) || HoldsNul(to)) return Status::Code(kFileNotFound);
  // A missing source leaves the target alone: the rename and the copy fail.
  struct stat source;
  const bool source_exists = Fs().PathStat(from, &source) == 0;
  // A source the system cannot look at may still be renamed: it never goes
  // over a target the journal has not kept.
  if (!source_exists && !NothingThere(errno)) return Failed(from);
  if (source_exists) {
    struct stat target;
    const bool target_seen = Fs().PathStat(to, &target) == 0;
    const Status unchanged = CheckUnchangedAfterLook(to, target_seen, target, errno);
    if (!unchanged.ok()) return unchanged;
    const Status synced = SyncFile(from);
    if (!synced.ok()) return synced;
    if (target_seen) TakePermissionsOf(from, source, target);
    const Status announced = BeforeRenaming(from, to);
    if (!announced.ok()) return announced;
  }
  bool renamed = false;
  const Status moved = MoveOnto(from, to, &renamed, true, source_exists ? &source : nullptr);
  if (renamed) SyncDirectoryOf(to);
  return moved;
}

int32_t ReplaceFile(std::string_view old_name, std::string_view new_name) {
  return MoveFile(old_name, new_name).code();
}

Status LinkFile(std::string_view existing, std::string_view new_name) {
  const std::string from = CutName(existing);
  const std::string to = CutName(new_name);
  if (HoldsNul(from) || HoldsNul(to)) return Status::Code(kFileNotFound);
  // A name left over from an earlier run goes first: link makes no name
  // that is taken.
  if (PathExists(to)) {
    const Status erased = RemoveFile(to);
    if (!erased.ok()) return erased;
  }
  const Status announced = BeforeRewriting(to);
  if (!announced.ok()) return announced;
  NameChanged(to);
  if (Fs().Link(from, to) != 0) return Failed(to);
  // The file has a name more: it stands as the step leaves it.
  AfterChanging(from);
  return {};
}

namespace {

// Moves made per round of flushes, keeping and renames: what a batch holds
// in memory stays the same however many files it moves.
constexpr size_t kMovesPerRound = 1024;

// One round of ReplaceFiles; each move's status goes to `results`.
void ReplaceRound(std::span<const FileMove> moves, std::vector<Status>* results) {
  std::vector<PendingMove> pending = PendingMoves(moves);
  RefuseChangedTargets(pending);
  FlushSources(pending);
  KeepTargets(pending);
  std::map<std::string, std::string> renamed_in;  // directory -> a target in it
  for (PendingMove& move : pending) {
    if (move.result.ok() && move.source_exists) {
      const Status announced = BeforeRenaming(move.from, move.to);
      if (!announced.ok()) move.result = announced;
    }
    if (!move.result.ok()) continue;
    bool renamed = false;
    move.result = MoveOnto(move.from, move.to, &renamed, move.source.st_nlink <= 1,
                           move.source_exists ? &move.source : nullptr);
    if (renamed) renamed_in.emplace(DirectoryOf(move.to), move.to);
  }
  for (const auto& [directory, target] : renamed_in) SyncDirectoryOf(target);
  // A source with more than one name (a second name of a new file, linked
  // for another name of the file it replaces) changed with every rename.
  for (const PendingMove& move : pending) {
    if (move.result.ok() && move.source_exists && move.source.st_nlink > 1) {
      RememberAsLeft(move.to);
    }
  }
  for (PendingMove& move : pending) results->push_back(std::move(move.result));
}

}  // namespace

Status ReplaceFiles(const std::vector<FileMove>& moves, std::vector<Status>* results) {
  std::vector<Status> statuses;
  statuses.reserve(moves.size());
  const std::span<const FileMove> all(moves);
  for (size_t first = 0; first < all.size(); first += kMovesPerRound) {
    ReplaceRound(all.subspan(first, std::min(kMovesPerRound, all.size() - first)), &statuses);
  }
  Status first_failure;
  for (const Status& status : statuses) {
    if (!status.ok()) {
      first_failure = status;
      break;
    }
  }
  if (results) *results = std::move(statuses);
  return first_failure;
}

void WrittenFiles::Add(const std::string& path, dev_t device) {
  OnFileSystem& files = file_systems_[device];
  if (files.whole) return;
  files.names.push_back(path);
  if (files.names.size() >= WholeFileSystemFlushFrom) {
    files.names.resize(1);
    files.whole = true;
  }
}

Status CloseRewrittenInPlace(RecordFile& file, int32_t bytes, WrittenFiles& to_flush,
                             bool* size_unread) {
  int32_t now = 0;
  dev_t device = 0;
  Status status;
  if (file.Size(&now) != kOk) status = file.failure();
  if (size_unread) *size_unread = !status.ok();
  const bool grown = status.ok() && now != bytes;
  if (grown) status = NoteChangedMeanwhile(file.name());
  if (status.ok() && file.Device(&device) != kOk) status = file.failure();
  const bool closed = file.Close() == kOk;
  // Past the step's bytes, the file holds another program's.
  if (grown) AfterChanging(file.name(), nullptr, Left::kWrittenByAnother);
  if (status.ok() && !closed) status = file.failure();
  if (status.ok()) to_flush.Add(file.name(), device);
  return status;
}

Status WrittenFiles::Flush() {
  for (const auto& [device, files] : file_systems_) {
    for (const std::string& name : files.names) {
      Status status = files.whole ? SyncFileSystemOf(name) : SyncFile(name);
      if (!status.ok()) return status;
    }
  }
  file_systems_.clear();
  return {};
}

}  // namespace orvane
