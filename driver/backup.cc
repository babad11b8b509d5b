#include "driver/backup.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>

#include "convert/catalogue.h"
#include "convert/chain_files.h"
#include "convert/config.h"
#include "convert/installation.h"
#include "driver/amounts.h"
#include "driver/board_paths.h"
#include "driver/progress.h"
#include "driver/restore_plan.h"
#include "support/change_gate.h"
#include "support/file_identity.h"
#include "support/file_ops.h"
#include "support/file_system.h"
#include "support/journal.h"
#include "support/left_names.h"
#include "support/read_guard.h"
#include "support/record_file.h"
#include "support/result.h"

namespace orvane {

namespace {

constexpr const char* kManifestTempName = "manifest.tmp";
constexpr mode_t kBackupDirectoryMode = 0700;

using Kind = BackupEntry::Kind;

std::string SystemError() { return std::strerror(errno); }

// True, with the reason in `why`, once a stop is asked for: each file of a
// long list is a moment more the operator waits.
bool Stopped(std::string* why) {
  if (!StopRequested()) return false;
  *why = "interrupted";
  return true;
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
    written_.push_back(temp);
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
    written_.push_back(final_name);
    SyncDirectoryOf(final_name);
    return true;
  }

  /// Removes what a failed backup wrote.
  void Discard() {
    // Removed together: freeing a copy may wait for the disk, and a stop
    // waits for the removal.
    std::vector<int> errors;
    Fs().UnlinkAll(written_, &errors);
    if (made_directory_) Fs().RemoveDirectory(directory_);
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
  std::vector<std::string> written_;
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
bool Restorable(const std::string& directory, std::string* why) {
  const std::string data_path = DataPath(), system_path = SystemPath();
  RestorePlan plan;
  plan.directory = directory;
  const bool restorable = PlanRestore(&plan, why);
  // The plan reckons with the backed-up configuration's directories.
  SetInstallationPaths(data_path, system_path);
  if (!restorable) *why = "its restore would refuse it: " + *why;
  return restorable;
}

// Writes the whole backup; `summary` tells what it holds.
bool WriteBackup(const std::string& directory, const std::vector<std::string>& run_args,
                 std::string* summary, std::string* why) {
  bool whole = true;
  const bool password = IsPasswordRun(run_args, DataFileVersion());
  const RunFiles run = WhatTheRunMayTouch(DataFileVersion(), password, {}, &whole);
  const std::vector<std::string>& paths = run.files;
  if (!whole) {
    // The files of the bases not read would be missing from the backup.
    const FileFailure cause = TakeLastFailure();
    *why = "the list of bases cannot be read to its end";
    if (!cause.path.empty()) *why += ": " + cause.path + ": " + cause.reason;
    return false;
  }
  const uint64_t bytes = BytesToCopy(paths);
  // Every byte is copied, then read back.
  Progress progress("Backup", 2 * bytes);
  BackupWriter writer(directory, &progress);
  bool written = writer.Start(why);
  writer.manifest().root = CurrentDirectory();
  writer.manifest().revision = DataFileVersion();
  writer.manifest().run = password ? BackedUpRun::kPassword : BackedUpRun::kChain;
  written = written && RoomFor(directory, bytes, why);
  for (size_t i = 0; written && i < paths.size(); ++i) {
    written = !Stopped(why) && (LeftAloneByTheRun(run, paths[i]) ? writer.AddLeftAlone(paths[i])
                                                                 : writer.AddFile(paths[i], why));
  }
  for (const std::string& folder : run.folders) written = written && writer.AddFolder(folder, why);
  written = written && writer.Finish(why) && Restorable(directory, why);
  if (!written) {
    writer.Discard();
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

bool MakeBackup(const std::string& directory, const std::vector<std::string>& run_args) {
  std::string why;
  if (!LoadConfigHeadReadOnly(&why)) {
    BackupError(why);
    return false;
  }
  std::string summary;
  if (!WriteBackup(directory, run_args, &summary, &why)) {
    // A stop asked for while copying: what was copied is gone again.
    BackupError(StopRequested() ? "interrupted; the incomplete backup is removed" : why);
    return false;
  }
  // Standard output stays the upgrade's own.
  std::cerr << "Backup in " << directory << ": " << summary << '\n' << std::flush;
  return true;
}

}  // namespace orvane
