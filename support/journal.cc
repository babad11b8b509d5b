#include "support/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "support/crc64.h"
#include "support/file_identity.h"
#include "support/file_ops.h"
#include "support/file_system.h"
#include "support/journal_folder.h"
#include "support/journal_manifest.h"
#include "support/journal_recovery.h"
#include "support/read_guard.h"
#include "support/record_file.h"

namespace orvane {

using journal_folder::DropFolder;
using journal_folder::Failed;
using journal_folder::FlushFolder;
using journal_folder::FormatEntry;
using journal_folder::kCreatedTag;
using journal_folder::KeptName;
using journal_folder::KeptText;
using journal_folder::kKeptTag;
using journal_folder::kKindTag;
using journal_folder::kLeftTag;
using journal_folder::kPackedFileBytes;
using journal_folder::kPackedTag;
using journal_folder::PackedText;
using journal_folder::kRestoreKind;
using journal_folder::kRevisionTag;
using journal_folder::kStampTag;
using journal_folder::LeftName;
using journal_folder::ManifestName;
using journal_folder::RemoveName;
using journal_folder::WriteWhole;

namespace {

// "left" is written to at its end, and emptied where an earlier step's is found.
constexpr int kLeftFlags = O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_NOFOLLOW;

// Inside a DeferredJournalDrop: the folder a step committed in, still holding
// its kept files, and the number the next kept file there takes.
int deferred_drop_depth = 0;
std::string committed_folder;
int committed_kept_count = 0;

// Why a change of a file was refused: the journal could not keep the file,
// for the system's reason `error` where one is known.
std::string JournalRefusalReason(int error) {
  std::string reason = "the rollback journal could not keep it";
  if (error != 0) reason += ": " + SystemReason(error);
  return reason;
}

}  // namespace

DeferredJournalDrop::DeferredJournalDrop() { ++deferred_drop_depth; }

DeferredJournalDrop::~DeferredJournalDrop() {
  if (--deferred_drop_depth == 0) static_cast<void>(Drop());
}

Status DeferredJournalDrop::Drop() {
  if (committed_folder.empty()) return {};
  const Status dropped = DropFolder(committed_folder);
  committed_folder.clear();
  return dropped;
}

StepJournal::~StepJournal() { CloseManifest(); }

// Ends the recording of changes; the journal on the disk stays as it is.
void StepJournal::CloseManifest() {
  if (manifest_fd_ >= 0) Fs().Close(manifest_fd_);
  manifest_fd_ = -1;
  if (pack_fd_ >= 0) Fs().Close(pack_fd_);
  pack_fd_ = -1;
  if (left_fd_ >= 0) Fs().Close(left_fd_);
  left_fd_ = -1;
  if (CurrentChangeObserver() == this) SetChangeObserver(nullptr);
}

Status StepJournal::Begin(const std::string& folder, const std::string& revision,
                          const std::string& to, JournalKind kind) {
  CloseManifest();
  begun_ = false;
  folder_ = folder;
  kept_count_ = 0;
  pack_index_ = -1;
  pack_size_ = 0;
  refusal_ = {};
  noted_.Clear();
  noted_links_.clear();
  noted_ahead_.clear();
  noted_left_.clear();
  left_names_.clear();
  crc_ = Crc64Update(nullptr, 0, 0);
  const bool made = folder != committed_folder;
  if (!made) {
    // The kept files of this run's committed step stay until the run ends.
    kept_count_ = committed_kept_count;
  } else {
    // The start of the run has dealt with any journal; one found here is
    // dropped only when it notes nothing to undo.
    Status failure;
    if (RecoverJournal(folder, revision, JournalReach{}, &failure) == Recovery::kFailed) {
      return failure;
    }
    if (Fs().MakeDirectory(folder, 0700) != 0) return Status::FromErrno(folder, errno);
  }
  const std::string manifest = ManifestName(folder);
  std::string failed = made ? folder : manifest;
  int fd = -1;
  if (!made || SyncDirectoryOf(folder)) {
    // Emptied before the manifest is made: what a committed step left is
    // none of this journal's.
    failed = LeftName(folder);
    left_fd_ = made ? -1 : OpenRepeating(failed, kLeftFlags & ~O_CREAT, 0);
    if (left_fd_ >= 0 || made || NothingThere(errno)) {
      failed = manifest;
      fd = OpenRepeating(manifest, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_NOFOLLOW, 0600);
    }
  }
  std::string header = FormatEntry(kRevisionTag, 0, revision, &crc_);
  if (!to.empty()) header += FormatEntry(kStampTag, 0, to, &crc_);
  if (kind == JournalKind::kRestore) header += FormatEntry(kKindTag, 0, kRestoreKind, &crc_);
  bool written = fd >= 0 && WriteAll(fd, header.data(), header.size()) && Fs().Sync(fd) == 0;
  if (written && !SyncDirectoryOf(manifest)) {
    failed = folder;
    written = false;
  }
  if (!written) {
    // Nothing of the journal that could not be made stays behind.
    const int error = errno;
    if (fd >= 0) Fs().Close(fd);
    CloseManifest();
    if (made) {
      static_cast<void>(DropFolder(folder));
    } else {
      static_cast<void>(RemoveName(manifest));
    }
    return Status::FromErrno(failed, error);
  }
  // Only now are the committed step's kept files this journal's: one that
  // could not be begun leaves them to the end of the run.
  committed_folder.clear();
  manifest_fd_ = fd;
  begun_ = true;
  SetChangeObserver(this);
  return {};
}

void StepJournal::MarkNoted(const std::string& path, int link, bool puts_back) {
  const uint32_t index = noted_.Add(path);
  if (index == noted_links_.size()) {
    noted_links_.push_back(link);
    noted_ahead_.push_back(kNotAhead);
    noted_left_.push_back(puts_back ? kPutBack : kNothingBack);
  }
  noted_links_[index] = link;
}

// Writes the line of `path` in "left": `marks` as the step left it, or a
// size of kLeftChangingAgain or kLeftWrittenByAnother. A line cut short by
// a failed write holds no check and says nothing; the journal refuses every
// change from then on all the same, so that no line stays that a change of
// the step's would make untrue.
Status StepJournal::WriteLeft(const std::string& path, const ChangeMarks& marks) {
  uint64_t crc = Crc64Update(nullptr, 0, 0);
  const std::string line =
      FormatEntry(kLeftTag, 0,
                  std::to_string(marks.size) + ' ' + std::to_string(marks.modified) + ' ' +
                      std::to_string(marks.changed) + ' ' + std::to_string(marks.links) + ' ' +
                      PlainPath(path),
                  &crc);
  // Made at its first line: a step that puts nothing back needs none.
  const std::string left = LeftName(folder_);
  if (left_fd_ < 0) {
    left_fd_ = OpenRepeating(left, kLeftFlags, 0600);
    if (left_fd_ < 0) return Refuse(Failed(left, errno), left);
  }
  const Status written = WriteWhole(left, left_fd_, line.data(), line.size());
  return written.ok() ? written : Refuse(written, left);
}

void StepJournal::NoteLeft(const std::string& path, const struct stat* now, Left left) {
  if (manifest_fd_ < 0 || failed()) return;
  // Noted by the name its links lead to where it is rewritten through them.
  uint32_t index = noted_.Find(path);
  std::string noted = path;
  if (index == PathTable::kAbsent) {
    noted = ResolveLinks(path);
    index = noted_.Find(noted);
  }
  if (index == PathTable::kAbsent || noted_left_[index] == kNothingBack) return;
  ChangeMarks marks{kLeftWrittenByAnother, 0, 0, 0};
  struct stat looked;
  if (left == Left::kAsItStands) {
    // One that cannot be looked at gets no line: the undo puts it back
    // without a copy, as the step's.
    if (!now && Fs().PathStat(noted, &looked) != 0) return;
    if (!now) now = &looked;
    marks = ChangeMarksOf(*now);
  }
  if (!WriteLeft(noted, marks).ok()) return;
  noted_left_[index] = kPutBackLeft;
  if (left == Left::kAsItStands && now->st_nlink > 1) LeaveNamesOf(*now, index, marks);
}

// The file `file`, of several names, was left at the noted path `index` as
// `marks` show: so are its other names that "left" says it was left at.
void StepJournal::LeaveNamesOf(const struct stat& file, uint32_t index, const ChangeMarks& marks) {
  std::vector<uint32_t>& names =
      left_names_[{static_cast<uint64_t>(file.st_dev), static_cast<uint64_t>(file.st_ino)}];
  for (uint32_t other : names) {
    if (other == index || noted_left_[other] != kPutBackLeft) continue;
    // Only where that name still leads to the file.
    const std::string path = noted_.Path(other);
    struct stat info;
    if (Fs().PathStat(path, &info) == 0 && info.st_dev == file.st_dev &&
        info.st_ino == file.st_ino) {
      static_cast<void>(WriteLeft(path, marks));
    }
  }
  if (std::find(names.begin(), names.end(), index) == names.end()) names.push_back(index);
}

// The refusal names the file whose change could not be covered, and the
// system's reason of the failed call (a file found changed is none).
Status StepJournal::Refuse(const Status& failure, const std::string& path) {
  if (!failed()) {
    refusal_ = Status::Refused(path, JournalRefusalReason(failure.error()), failure.code());
  }
  return failure;
}

Status StepJournal::Refused(const Status& failure) const {
  if (failure.ok()) return {};
  return Status::Refused(refusal_.path(), failed() ? refusal_.reason() : JournalRefusalReason(0),
                         failure.code());
}

// A file kept under a second name that is about to be written in place
// (its unlink or the rename over it failed) would change its kept bytes too:
// it is kept again, by a copy, and the second name goes once the copy's
// entry is on the disk. An undo passes over an entry whose kept file is gone.
Status StepJournal::SeparateKept(const std::string& path, int index) {
  const std::string kept = KeptName(folder_, index);
  struct stat file, kept_file;
  if (Fs().PathStat(path, &file) != 0 || Fs().PathStat(kept, &kept_file) != 0 ||
      file.st_dev != kept_file.st_dev || file.st_ino != kept_file.st_ino) {
    MarkNoted(path, -1, true);
    return {};
  }
  Batch batch;
  Status status = Keep(path, true, &batch);
  if (status.ok()) status = Flush(batch);
  if (!status.ok()) return status;
  NameChanged(kept);
  status = RemoveName(kept);
  return status.ok() ? FlushNames() : status;
}

// `regular`: the caller has just found a regular file at `path`.
Status StepJournal::Note(const std::string& path, Need need, Batch* batch, bool regular) {
  const bool rewrites = need == Need::kRewrite || need == Need::kRewriteIfThere;
  const uint32_t noted = noted_.Find(path);
  if (noted != PathTable::kAbsent) {
    const int link = noted_links_[noted];
    // A change again: what the step left there is no longer so.
    if (need != Need::kRewriteIfThere && noted_left_[noted] == kPutBackLeft) {
      const Status written = WriteLeft(path, {kLeftChangingAgain, 0, 0, 0});
      if (!written.ok()) return written;
      noted_left_[noted] = kPutBack;
    }
    // Any change but the note ahead itself makes the file the step's.
    if (need != Need::kRewriteIfThere && noted_ahead_[noted] == kAheadUnwritten) {
      noted_ahead_[noted] = kAheadWritten;
    }
    return rewrites && link >= 0 ? SeparateKept(path, link) : Status();
  }
  if (batch->listed.contains(path)) return {};
  // Where the name cannot be kept so after all (the file went meanwhile, or
  // lies on another file system), the file is looked at as any other.
  if (regular && !rewrites) {
    const Status linked = KeepByLink(path, batch);
    if (linked.code() != kNotLinked) return linked;
  }
  struct stat info;
  if (Fs().PathStat(path, &info) != 0) {
    if (!NothingThere(errno)) return Failed(path, errno);
    // Nothing to lose; a file that comes into being is removed by an undo.
    if (need == Need::kRemove || need == Need::kRewriteIfThere) return {};
    batch->entries.push_back({kCreatedTag, 0, path});
    batch->Add(path, -1, false);
    return {};
  }
  // The layer itself refuses to erase or rewrite a directory.
  if (!S_ISREG(info.st_mode)) return {};
  if (rewrites && info.st_size <= kPackedFileBytes) {
    const Status packed = Pack(path, batch);
    if (packed.code() == kFileNotFound && need == Need::kRewriteIfThere) return {};
    // Changed kind since the look: kept by a copy.
    return packed.code() == kNotPacked ? Keep(path, true, batch) : packed;
  }
  return Keep(path, rewrites, batch);
}

// Brings the batch's entries and the kept files' names to the disk; only
// then are its paths noted, so that a failed flush leaves nothing unkept.
Status StepJournal::Flush(Batch& batch) {
  if (batch.entries.empty()) return {};
  const std::string& first = batch.paths.empty() ? folder_ : batch.paths.front();
  // The kept bytes, and a new pack's name, are on the disk before an entry
  // names them: an undo finds every byte its entries name.
  if (batch.packs) {
    Status packed = WritePacked(&batch);
    if (packed.ok() && Fs().Sync(pack_fd_) != 0) {
      packed = Failed(KeptName(folder_, pack_index_), errno);
    }
    if (packed.ok() && batch.pack_made) packed = FlushNames();
    if (!packed.ok()) return Refuse(packed, first);
  }
  std::string bytes;
  for (const Batch::Pending& entry : batch.entries) {
    // A recovery acts on no path with a ".." part: each is noted plain.
    const std::string path = PlainPath(entry.path);
    const std::string text = entry.tag == kPackedTag ? PackedText(entry.place, path)
                             : entry.tag == kKeptTag ? KeptText(entry.kept, path)
                                                     : path;
    bytes += FormatEntry(entry.tag, entry.index, text, &crc_);
  }
  const std::string manifest = ManifestName(folder_);
  Status written = WriteWhole(manifest, manifest_fd_, bytes.data(), bytes.size());
  if (written.ok() && Fs().Sync(manifest_fd_) != 0) written = Failed(manifest, errno);
  if (written.ok() && batch.named) written = FlushNames();
  if (!written.ok()) return Refuse(written, first);
  for (size_t i = 0; i < batch.paths.size(); ++i) {
    MarkNoted(batch.paths[i], batch.links[i], batch.puts_back[i]);
  }
  for (const Batch::Pending& entry : batch.entries) {
    if (entry.ahead) noted_ahead_[noted_.Find(entry.path)] = kAheadUnwritten;
  }
  return {};
}

// Brings the names made in the journal's folder to the disk.
Status StepJournal::FlushNames() const {
  const std::string manifest = ManifestName(folder_);
  if (SyncDirectoryOf(manifest)) return {};
  return Status::FromErrno(folder_, errno, kWriteFailed);
}

Status StepJournal::NoteRewrite(const std::string& path) {
  if (failed()) return refusal_;
  Batch batch;
  // Bytes written through a symbolic link change the file it points to.
  const Status noted = Note(ResolveLinks(path), Need::kRewrite, &batch);
  return Refused(noted.ok() ? Flush(batch) : Refuse(noted, path));
}

Status StepJournal::NoteRemoval(const std::string& path) {
  if (failed()) return refusal_;
  Batch batch;
  const Status noted = Note(path, Need::kRemove, &batch);
  return Refused(noted.ok() ? Flush(batch) : Refuse(noted, path));
}

Status StepJournal::NoteRename(const std::string& from, const std::string& to) {
  if (failed()) return refusal_;
  Batch batch;
  Status noted = Note(to, Need::kReplace, &batch);
  if (!noted.ok()) return Refused(Refuse(noted, to));
  noted = Note(from, Need::kRemove, &batch);
  return Refused(noted.ok() ? Flush(batch) : Refuse(noted, from));
}

Status StepJournal::KeepBeforeReplacing(const std::vector<std::string>& paths,
                                        const std::vector<bool>& regular) {
  if (manifest_fd_ < 0) return Refused(Status::Code(kNotOpen));
  if (failed()) return refusal_;
  Batch batch;
  for (size_t i = 0; i < paths.size(); ++i) {
    const Status noted =
        Note(paths[i], Need::kReplace, &batch, i < regular.size() && regular[i]);
    if (!noted.ok()) return Refused(Refuse(noted, paths[i]));
  }
  return Refused(Flush(batch));
}

// Keeps the bytes of `target`, a path whose links were followed, ahead of
// its rewriting in place: from `read` where they are the whole file as its
// caller read it, else as the journal finds them.
Status StepJournal::KeepAhead(const std::string& target, const FileAsRead* read,
                              Batch* batch) {
  if (noted_.Find(target) != PathTable::kAbsent || batch->listed.contains(target)) return {};
  const size_t first = batch->entries.size();
  Status kept = read ? PackAsRead(target, *read, batch) : Status::Code(kNotPacked);
  // Else packed at once where it can be: the pack's own look at the file
  // tells all the rest needs.
  if (kept.code() == kNotPacked) kept = Pack(target, batch);
  if (kept.code() == kFileNotFound) return {};
  if (kept.code() == kNotPacked) kept = Note(target, Need::kRewriteIfThere, batch);
  if (!kept.ok()) return kept;
  // Packed or copied, the bytes kept here wait for writes that may not come.
  for (size_t i = first; i < batch->entries.size(); ++i) batch->entries[i].ahead = true;
  return {};
}

Status StepJournal::NoteBeforeRewriting(const std::vector<std::string>& paths) {
  if (manifest_fd_ < 0) return Refused(Status::Code(kNotOpen));
  if (failed()) return refusal_;
  Batch batch;
  for (const std::string& path : paths) {
    const Status kept = KeepAhead(ResolveLinks(path), nullptr, &batch);
    if (!kept.ok()) return Refused(Refuse(kept, path));
  }
  return Refused(Flush(batch));
}

Status StepJournal::NoteBeforeRewritingAsRead(const std::vector<FileAsRead>& files) {
  if (manifest_fd_ < 0) return Refused(Status::Code(kNotOpen));
  if (failed()) return refusal_;
  Batch batch;
  for (const FileAsRead& file : files) {
    const Status kept = KeepAhead(ResolveLinks(file.path), &file, &batch);
    if (!kept.ok()) return Refused(Refuse(kept, file.path));
  }
  return Refused(Flush(batch));
}

Status StepJournal::NoteBeforeCreating(const std::vector<std::string>& paths) {
  if (manifest_fd_ < 0) return Refused(Status::Code(kNotOpen));
  if (failed()) return refusal_;
  Batch batch;
  std::set<std::string> in_batch;
  for (const std::string& path : paths) {
    if (noted_.Find(path) != PathTable::kAbsent || !in_batch.insert(path).second) continue;
    struct stat info;
    if (Fs().PathStat(path, &info) == 0 || !NothingThere(errno)) continue;
    batch.entries.push_back({kCreatedTag, 0, path});
    batch.Add(path, -1, false);
  }
  return Refused(Flush(batch));
}

Status StepJournal::Commit() {
  if (!active()) return Status::Code(kNotOpen);
  CloseManifest();
  // Without its manifest the journal holds nothing to undo, so its removal
  // reaches the disk first. Until it does, the step can still be rolled back.
  const Status removed = RemoveName(ManifestName(folder_));
  if (!removed.ok()) return removed;
  // Nothing is left to roll back: a failure from here on is the folder's.
  begun_ = false;
  const Status flushed = FlushFolder(folder_);
  if (!flushed.ok()) return flushed;
  // What is left is no more than litter, which the next start also removes.
  if (deferred_drop_depth > 0) {
    committed_folder = folder_;
    committed_kept_count = kept_count_;
    return {};
  }
  return DropFolder(folder_);
}

Status StepJournal::RollBack(std::vector<KeptAside>* kept_aside) {
  if (!active()) return Status::Code(kNotOpen);
  CloseManifest();
  // The journal this run wrote in a folder of its own: every path in it is the step's.
  JournalReach own;
  own.anywhere = true;
  // A file kept ahead that the step never wrote into holds no bytes of the
  // step's: a board left running may have written there since.
  // (Known by its path as noted: one noted through ".." is written back.)
  const auto untouched = [this](const std::string& path) {
    const uint32_t kept = noted_.Find(path);
    return kept != PathTable::kAbsent && noted_ahead_[kept] == kAheadUnwritten;
  };
  Status undone = UndoJournal(folder_, own, untouched, kept_aside);
  if (undone.ok()) undone = DropFolder(folder_);
  if (undone.ok()) begun_ = false;
  return undone;
}

}  // namespace orvane
