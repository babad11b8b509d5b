#include "driver/backup.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iostream>
#include <optional>

#include "convert/catalogue.h"
#include "convert/chain_files.h"
#include "convert/config.h"
#include "convert/installation.h"
#include "driver/amounts.h"
#include "driver/board_paths.h"
#include "driver/progress.h"
#include "driver/restore_plan.h"
#include "driver/run_lines.h"
#include "support/change_gate.h"
#include "support/file_identity.h"
#include "support/file_ops.h"
#include "support/file_system.h"
#include "support/journal.h"
#include "support/left_names.h"
#include "support/read_guard.h"
#include "support/record_file.h"
#include "support/result.h"
#include "support/status.h"

namespace orvane {

namespace {

constexpr const char* kManifestTempName = "manifest.tmp";
constexpr mode_t kBackupDirectoryMode = 0700;

using Kind = BackupEntry::Kind;

// A stopped backup goes on removing its copies a moment, within which a
// small one is gone whole, then leaves the rest, so that a large one does
// not keep the operator waiting. The stop reaches the removal only at the
// end of the file being copied or checked, and the run's end after it
// frees what a large board made it hold: the grace leaves room for both.
constexpr auto kRemovalGrace = std::chrono::milliseconds(150);
// About how long one call that removes a batch of copies should take: a
// batch quicker than this is doubled, a slower one halved, so that the
// grace is overrun by about a batch at most, and the calls that free many
// files at once still get many.
constexpr auto kRemovalBatchTime = std::chrono::milliseconds(20);

// Removes `paths`, a batch at a time; once a stop is asked for, only until
// `stop_by`, when given. The number of names not removed.
size_t RemoveUntilStopped(const std::vector<std::string>& paths,
                          std::optional<std::chrono::steady_clock::time_point> stop_by) {
  using Clock = std::chrono::steady_clock;
  size_t tried = 0, left = 0, batch = 1;
  std::vector<int> errors;
  while (tried < paths.size() && !(stop_by && StopRequested() && Clock::now() > *stop_by)) {
    const auto first = paths.begin() + static_cast<std::ptrdiff_t>(tried);
    const size_t count = std::min(batch, paths.size() - tried);
    const std::vector<std::string> some(first, first + static_cast<std::ptrdiff_t>(count));
    const auto batch_began = Clock::now();
    Fs().UnlinkAll(some, &errors);
    for (int error : errors) left += error != 0 && !NothingThere(error) ? 1 : 0;
    tried += count;
    const bool quick = Clock::now() - batch_began < kRemovalBatchTime;
    batch = quick ? batch * 2 : std::max<size_t>(1, batch / 2);
  }
  return left + paths.size() - tried;
}

// Copies `from` into the new file `to`, made with `mode`; `copied` receives
// what went through. The copy reaches the disk with its whole file system
// (FlushFileSystemOf): one flush for all the copies of a backup.
bool CopyToNewFile(const std::string& from, const std::string& to, mode_t mode, ContentSum* copied,
                   Progress* progress, std::string* why) {
  ScopedFd out(Fs().Open(to, O_WRONLY | O_CREAT | O_EXCL, mode));
  if (!out.ok()) {
    *why = "cannot create " + to + ": " + SystemError();
    return false;
  }
  const CopyFailure failed = CopyIntoOpen(from, out.get(), copied, TallyOf(progress));
  if (failed != CopyFailure::kNone) {
    *why = (failed == CopyFailure::kSource ? "cannot read " + from : "cannot write " + to) + ": " +
           SystemError();
    return false;
  }
  if (!out.Close()) {
    *why = "cannot write " + to + ": " + SystemError();
    return false;
  }
  return true;
}

// The facts of a copied file: what was copied, with the file's status.
void NoteFacts(const struct stat& info, const ContentSum& copied, BackupEntry* entry) {
  entry->size = copied.size;
  entry->crc = copied.crc;
  entry->mode = info.st_mode & 07777;
  entry->modified = info.st_mtim.tv_sec;
  entry->modified_nanos = static_cast<uint32_t>(info.st_mtim.tv_nsec);
  entry->owner = info.st_uid;
  entry->group = info.st_gid;
}

// Makes `directory`, or accepts an empty one; `made` tells which.
bool PrepareDirectory(const std::string& directory, bool* made, std::string* why) {
  *made = Fs().MakeDirectory(directory, kBackupDirectoryMode) == 0;
  if (*made) return true;
  if (errno != EEXIST) {
    *why = "cannot make the directory " + directory + ": " + SystemError();
    return false;
  }
  std::vector<std::string> names;
  if (!IsFolder(directory)) {
    *why = directory + " exists and is not a directory";
    return false;
  }
  if (Fs().ReadDirectory(directory, &names) != 0 || !names.empty()) {
    *why = directory + " is not empty: give a new or empty directory";
    return false;
  }
  return true;
}

std::string CurrentDirectory() {
  std::string path;
  return Fs().CurrentDirectory(&path) == 0 ? path : std::string(".");
}

// Everything one backup writes, so that a failed one can take it back.
class BackupWriter {
 public:
  BackupWriter(std::string directory, Progress* progress)
      : directory_(std::move(directory)), progress_(progress) {}

  bool Start(std::string* why) { return PrepareDirectory(directory_, &made_directory_, why); }

  /// Adds `path` to the manifest, copying it when it exists. A link is kept
  /// as a link, with the bytes of the file it leads to.
  bool AddFile(const std::string& path, std::string* why) {
    BackupEntry entry;
    entry.path = path;
    struct stat info;
    if (Fs().LinkStat(path, &info) != 0) {
      // A path whose folder is a file names no file.
      if (!NothingThere(errno)) {
        *why = "cannot look at " + path + ": " + SystemError();
        return false;
      }
      NoteFolderOf(path);
      manifest_.entries.push_back(entry);
      return true;
    }
    std::string source = path;
    NoteFolderOf(path);
    entry.kind = Kind::kFile;
    if (S_ISLNK(info.st_mode)) {
      entry.kind = Kind::kLink;
      if (Fs().ReadLink(path, &entry.target) != 0 || !FileBehindLink(path, &source, why)) {
        if (why->empty()) *why = "cannot read the link " + path + ": " + SystemError();
        return false;
      }
      if (Fs().PathStat(source, &info) != 0) {
        *why = path + " is a link to " + source + ", which cannot be looked at: " + SystemError();
        return false;
      }
      NoteFolderOf(source);
    }
    if (!S_ISREG(info.st_mode)) {
      *why = path + " is not a regular file";
      return false;
    }
    entry.copy = CopyName(++copies_, path);
    const std::string copy = JoinPath(directory_, entry.copy);
    written_.push_back(copy);
    ContentSum copied;
    if (!CopyToNewFile(source, copy, kBackupFileMode, &copied, progress_, why)) return false;
    // A copy of a file that was written meanwhile is no backup of it; a look
    // that fails but for the file being gone tells no change.
    struct stat after;
    const bool looked = Fs().PathStat(source, &after) == 0;
    if (!looked && !NothingThere(errno)) {
      *why = "cannot look at " + source + ": " + SystemError();
      return false;
    }
    if (copied.size != static_cast<uint64_t>(info.st_size) || !looked ||
        !StandsAsBefore(ChangeMarksOf(info), ChangeMarksOf(after))) {
      *why =
          path + " changed while it was copied: the board must be stopped while orvane-update runs";
      return false;
    }
    NoteFacts(info, copied, &entry);
    manifest_.entries.push_back(entry);
    return true;
  }

  /// Adds a temporary's name the run leaves alone: nothing of it is copied.
  bool AddLeftAlone(const std::string& path) {
    BackupEntry entry;
    entry.kind = Kind::kLeftAlone;
    entry.path = path;
    manifest_.entries.push_back(entry);
    return true;
  }

  /// Adds a folder the run may make: absent, or there with every file in it.
  bool AddFolder(const std::string& path, std::string* why) {
    BackupEntry entry;
    entry.path = path;
    NoteFolderOf(path);
    struct stat info;
    if (Fs().PathStat(path, &info) != 0) {
      if (errno != ENOENT) {
        *why = "cannot look at " + path + ": " + SystemError();
        return false;
      }
      entry.kind = Kind::kAbsentFolder;
      manifest_.entries.push_back(entry);
      return true;
    }
    std::vector<std::string> names;
    if (!S_ISDIR(info.st_mode) || Fs().ReadDirectory(path, &names) != 0) {
      *why = "cannot read the folder " + path;
      return false;
    }
    entry.kind = Kind::kFolder;
    entry.mode = info.st_mode & 07777;
    manifest_.entries.push_back(entry);
    for (const std::string& name : names) {
      if (!AddFile(JoinPath(path, name), why)) return false;
    }
    return true;
  }

  /// Writes the manifest, checks it and every copy against it, and only then
  /// gives the manifest its name.
  bool Finish(std::string* why) {
    RecordFolders();
    // The copies are on the disk before a manifest names them.
    if (!FlushFileSystemOf(directory_)) {
      *why = "cannot bring the copies in " + directory_ + " to the disk: " + SystemError();
      return false;
    }
    const std::string temp = JoinPath(directory_, kManifestTempName);
    manifest_names_.push_back(temp);
    if (!WriteNewFileFlushed(temp, FormatBackupManifest(manifest_), kBackupFileMode)) {
      *why = "cannot write " + temp + ": " + SystemError();
      return false;
    }
    std::string text;
    BackupManifest reread;
    if (!ReadWhole(temp, &text) || !ParseBackupManifest(text, &reread) || !(reread == manifest_)) {
      *why = "the manifest read back from " + temp + " is not the one written";
      return false;
    }
    for (const BackupEntry& entry : reread.entries) {
      if (Stopped(why)) return false;
      if (entry.kind != Kind::kFile && entry.kind != Kind::kLink) continue;
      ContentSum contents;
      const std::string copy = JoinPath(directory_, entry.copy);
      if (!SumOfFile(copy, &contents, TallyOf(progress_)) || contents.size != entry.size ||
          contents.crc != entry.crc) {
        *why = "the copy " + copy + " of " + entry.path + " does not match the manifest";
        return false;
      }
    }
    const std::string final_name = JoinPath(directory_, kBackupManifestName);
    if (Fs().Rename(temp, final_name) != 0) {
      *why = "cannot name the manifest " + final_name + ": " + SystemError();
      return false;
    }
    manifest_names_.push_back(final_name);
    SyncDirectoryOf(final_name);
    return true;
  }

  /// Removes what a failed backup wrote: the manifest first, so that what
  /// a stop leaves is plainly no backup, which no restore takes, then the
  /// copies, in a stop only for a moment (kRemovalGrace). The number of
  /// files left.
  size_t Discard() {
    const auto stop_by = std::chrono::steady_clock::now() + kRemovalGrace;
    // A manifest that stays makes what is left look like a backup: then
    // every copy goes, however long it takes.
    const bool no_manifest = RemoveUntilStopped(manifest_names_, std::nullopt) == 0;
    const size_t left =
        RemoveUntilStopped(written_, no_manifest ? std::optional(stop_by) : std::nullopt);
    if (left == 0 && made_directory_) Fs().RemoveDirectory(directory_);
    return left;
  }

  BackupManifest& manifest() { return manifest_; }
  size_t copies() const { return copies_; }

  uint64_t CopiedBytes() const {
    uint64_t bytes = 0;
    for (const BackupEntry& entry : manifest_.entries) bytes += entry.size;
    return bytes;
  }

 private:
  // The folder that holds `path`, for the manifest to record it.
  void NoteFolderOf(const std::string& path) {
    const std::string folder = DirectoryOf(path);
    if (std::find(folders_.begin(), folders_.end(), folder) == folders_.end()) {
      folders_.push_back(folder);
    }
  }

  // The identity of every noted folder that is one: a restore writes only
  // into the folders the backup found.
  void RecordFolders() {
    manifest_.folders.clear();
    for (const std::string& folder : folders_) {
      struct stat info;
      if (Fs().PathStat(folder, &info) != 0 || !S_ISDIR(info.st_mode)) continue;
      manifest_.folders.push_back(
          {folder, static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)});
    }
  }

  std::string directory_;
  Progress* progress_;
  bool made_directory_ = false;
  BackupManifest manifest_;
  size_t copies_ = 0;
  std::vector<std::string> written_;         // the copies made
  std::vector<std::string> manifest_names_;  // the manifest's, temporary or final
  std::vector<std::string> folders_;  // noted, in the order first met
};

// True for a temporary's name taken by what the run leaves alone (a folder,
// a pipe): where a conversion would make its file there, the pre-flight has
// refused the run before the backup; elsewhere the run never touches it,
// and neither does a restore.
bool LeftAloneByTheRun(const RunFiles& run, const std::string& path) {
  return run.temporaries.count(path) != 0 && LookAtLeftName(path) == LeftName::kInTheWay;
}

uint64_t BytesToCopy(const std::vector<std::string>& paths) {
  uint64_t bytes = 0;
  for (const std::string& path : paths) {
    // The copy that follows says why it stops.
    if (StopRequested()) break;
    struct stat info;
    if (Fs().PathStat(path, &info) == 0 && S_ISREG(info.st_mode)) bytes += info.st_size;
  }
  return bytes;
}

bool RoomFor(const std::string& directory, uint64_t bytes, std::string* why) {
  uint64_t available = 0;
  if (!AvailableBytes(directory, &available) || available >= bytes) return true;
  *why = directory + " has " + SpaceAmount(available) + " free; the backup needs " +
         SpaceAmount(bytes);
  return false;
}

// A backup its restore would refuse is none: the restore's own checks, on
// the board as it stands before the first step.
bool Restorable(RunContext& run, const std::string& directory, std::string* why) {
  const std::string data_path = run.data_path, system_path = run.system_path;
  RestorePlan plan;
  plan.directory = directory;
  const bool restorable = PlanRestore(run, &plan, why);
  // The plan reckons with the backed-up configuration's directories.
  run.data_path = data_path;
  run.system_path = system_path;
  if (!restorable) *why = "its restore would refuse it: " + *why;
  return restorable;
}

// What a stop during the backup says of what it wrote: all removed, or the
// files left, which no restore takes for a backup.
std::string InterruptedBackup(const std::string& directory, size_t left) {
  if (left == 0) return "interrupted; the incomplete backup is removed";
  return "interrupted; " + directory + " holds an incomplete backup (" + CountOf(left, "file") +
         "), which no restore takes: it may be removed";
}

// Writes the whole backup; `summary` tells what it holds.
bool WriteBackup(const RunState& state, const std::string& directory, std::string* summary,
                 std::string* why) {
  const RunPlan& plan = state.plan;
  Status unread;
  const RunFiles run = WhatTheRunMayTouch(state.context, plan, {}, &unread);
  const std::vector<std::string>& paths = run.files;
  if (!unread.ok()) {
    // The files of the bases not read would be missing from the backup.
    *why = "the list of bases cannot be read to its end";
    if (unread.has_cause()) *why += ": " + unread.path() + ": " + unread.reason();
    return false;
  }
  const uint64_t bytes = BytesToCopy(paths);
  // Every byte is copied, then read back.
  Progress progress("Backup", 2 * bytes);
  BackupWriter writer(directory, &progress);
  bool written = writer.Start(why);
  writer.manifest().root = CurrentDirectory();
  writer.manifest().revision = plan.revision;
  writer.manifest().run =
      plan.mode == RunPlan::Mode::kPassword ? BackedUpRun::kPassword : BackedUpRun::kChain;
  written = written && RoomFor(directory, bytes, why);
  for (size_t i = 0; written && i < paths.size(); ++i) {
    written = !Stopped(why) && (LeftAloneByTheRun(run, paths[i]) ? writer.AddLeftAlone(paths[i])
                                                                 : writer.AddFile(paths[i], why));
  }
  for (const std::string& folder : run.folders) written = written && writer.AddFolder(folder, why);
  written = written && writer.Finish(why) && Restorable(state.context, directory, why);
  if (!written) {
    const size_t left = writer.Discard();
    if (StopRequested()) *why = InterruptedBackup(directory, left);
    return false;
  }
  *summary = CountOf(writer.copies(), "file") + ", " + CountOf(writer.CopiedBytes(), "byte") +
             ", verified";
  return true;
}

// A refused start: on standard output, where every mode says why it did not start.
void BackupError(const std::string& why) {
  std::cout << "orvane-update: backup not made, nothing converted: " << why << '\n' << std::flush;
}
}  // namespace

bool MakeBackup(const std::string& directory, const RunState& state) {
  std::string why;
  if (!LoadConfigHeadReadOnly(state.context, &why)) {
    BackupError(why);
    return false;
  }
  std::string summary;
  if (!WriteBackup(state, directory, &summary, &why)) {
    BackupError(why);
    return false;
  }
  // Standard output stays the upgrade's own.
  std::cerr << "Backup in " << directory << ": " << summary << '\n' << std::flush;
  return true;
}

}  // namespace orvane
