#include "driver/restore_plan.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <set>

#include "convert/catalogue.h"
#include "convert/chain_files.h"
#include "convert/data_files.h"
#include "convert/installation.h"
#include "driver/after_record.h"
#include "driver/backup.h"
#include "driver/backup_text.h"
#include "driver/progress.h"
#include "support/file_identity.h"
#include "support/file_ops.h"
#include "support/file_system.h"

namespace orvane {

namespace {

// Bits a restore gives a file only when the file has them already.
constexpr uint32_t kRiskyModeBits = S_ISUID | S_ISGID | S_IWOTH;

using Kind = BackupEntry::Kind;

std::string SystemError() { return std::strerror(errno); }

bool SameDirectory(const std::string& a, const std::string& b) {
  struct stat first, second;
  return Fs().PathStat(a, &first) == 0 && Fs().PathStat(b, &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

const BackupEntry* FindFile(const BackupManifest& manifest, const std::string& path) {
  for (const BackupEntry& entry : manifest.entries) {
    if (entry.kind == Kind::kFile && entry.path == path) return &entry;
  }
  return nullptr;
}

// The folder part of a path field: up to its last "/", where the board
// looks for the files the field names; "" for none.
std::string FolderOf(const std::string& field) {
  const size_t slash = field.rfind('/');
  return slash == std::string::npos ? std::string() : field.substr(0, slash + 1);
}

// The top folder of the file system is no board's folder, whatever a
// configuration says.
void AddFolder(std::vector<std::string>* folders, const std::string& folder) {
  if (folder.find_first_not_of('/') == std::string::npos && !folder.empty()) return;
  if (std::find(folders->begin(), folders->end(), folder) == folders->end()) {
    folders->push_back(folder);
  }
}

// The copy in the backup of the board's file `path`; "" for none.
std::function<std::string(const std::string&)> CopyOf(const RestorePlan& plan) {
  return [&plan](const std::string& path) {
    const BackupEntry* entry = FindFile(plan.manifest, path);
    return entry ? JoinPath(plan.directory, entry->copy) : std::string();
  };
}

// The folders a manifest may name: the root and those of the backed-up
// configuration and message bases, read from their copies.
bool NamedFolders(RestorePlan* plan, std::string* why) {
  const std::string& root = plan->manifest.root;
  plan->folders = {"", root.empty() || root.back() != '/' ? root + "/" : root};
  BackedUpFolders named;
  if (!ReadBackedUpFolders(CopyOf(*plan), &named)) {
    *why = "the backup holds no readable copy of " + std::string(kConfigFileName);
    return false;
  }
  plan->data_path = named.data_path;
  plan->system_path = named.system_path;
  AddFolder(&plan->folders, FolderOf(plan->data_path));
  AddFolder(&plan->folders, FolderOf(plan->system_path));
  for (const std::string& folder : named.base_folders) AddFolder(&plan->folders, FolderOf(folder));
  return true;
}

// `path` lies in one of the named folders with no ".." and no link on the way.
bool InsideTheInstallation(const std::string& path, const std::vector<std::string>& folders,
                           std::string* why) {
  std::string link;
  switch (ReachOf(path, folders, &link)) {
    case PathReach::kInside: return true;
    case PathReach::kNoPlainPath:
      *why = "the manifest names \"" + path + "\", which is no plain path (a \"..\" or no name)";
      return false;
    case PathReach::kOutside:
      *why = "the manifest names " + path +
             ", outside the installation and the folders its configuration names";
      return false;
    case PathReach::kThroughLink:
      *why = "the manifest names " + path + ", which is reached through the link " + link;
      return false;
  }
  return false;
}

std::string WhatItIs(const struct stat& info) {
  if (S_ISLNK(info.st_mode)) return "a link";
  if (S_ISDIR(info.st_mode)) return "a folder";
  if (S_ISREG(info.st_mode)) return "a file";
  return "no regular file";
}

// What is at the entry's place on the board agrees with its kind: a restore
// writes and removes only regular files, and writes through a link only
// where the board's own link still leads.
bool CheckPlace(const BackupEntry& entry, RestorePlan* plan, std::string* why) {
  struct stat info;
  if (Fs().LinkStat(entry.path, &info) != 0) {
    if (!IsNoFile(errno)) {
      *why = "cannot look at " + entry.path + ": " + SystemError();
      return false;
    }
    if (entry.kind == Kind::kLink) {
      *why =
          entry.path + " was a link to " + entry.target + " and is gone; put the link back first";
      return false;
    }
    if (HoldsBytes(entry)) plan->destinations[entry.path] = entry.path;
    return true;
  }
  const bool folder = entry.kind == Kind::kFolder || entry.kind == Kind::kAbsentFolder;
  bool fits = folder ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode);
  std::string text;
  if (entry.kind == Kind::kLink) {
    fits = S_ISLNK(info.st_mode) && Fs().ReadLink(entry.path, &text) == 0 && text == entry.target;
  }
  if (!fits) {
    *why = entry.path + " is " + WhatItIs(info) + " on the board, " +
           (entry.kind == Kind::kLink ? "not the link to " + entry.target + " it was"
                                      : "not what the backup holds") +
           "; nothing was restored";
    return false;
  }
  if (!HoldsBytes(entry)) return true;
  std::string destination = entry.path;
  if (entry.kind == Kind::kLink && !FileBehindLink(entry.path, &destination, why)) return false;
  plan->destinations[entry.path] = destination;
  return true;
}

// A mode with set-user-id, set-group-id or write for others is given back
// only to a file (or folder) that has those bits on the board now: a file
// there without them refuses the restore; one that is gone is restored
// without them (nothing on the board vouches for them), and the plan keeps
// the mode it gets.
bool CheckMode(BackupEntry& entry, RestorePlan* plan, std::string* why) {
  const uint32_t risky = entry.mode & kRiskyModeBits;
  if (risky == 0 || entry.kind == Kind::kAbsent || entry.kind == Kind::kAbsentFolder) return true;
  const std::string path = Destination(*plan, entry);
  struct stat info;
  if (Fs().PathStat(path, &info) != 0 && IsNoFile(errno)) {
    const uint32_t backed_up = entry.mode;
    entry.mode &= ~kRiskyModeBits;
    plan->narrowed_modes.push_back({entry.path, backed_up, entry.mode});
    return true;
  }
  if ((info.st_mode & risky) == risky) return true;
  *why = "the manifest gives " + entry.path + " the mode " + Octal(entry.mode) +
         " (set-user-id, set-group-id or write for others), which it does not have";
  return false;
}

// A manifest's owner and group are given back only where the board's file
// has them now (its folder's, for a file no longer there): the CRC seals the
// manifest against accidents, not against an edit, and a restore run as root
// must not give the users' passwords away.
bool CheckOwner(const BackupEntry& entry, const RestorePlan& plan, std::string* why) {
  if (entry.kind != Kind::kFile && entry.kind != Kind::kLink) return true;
  const std::string path = Destination(plan, entry);
  struct stat info;
  if (Fs().PathStat(path, &info) != 0 && Fs().PathStat(DirectoryOf(path), &info) != 0) return true;
  if (info.st_uid == entry.owner && info.st_gid == entry.group) return true;
  *why = "the manifest gives " + entry.path + " the owner " + std::to_string(entry.owner) + ":" +
         std::to_string(entry.group) + ", which it does not have on the board";
  return false;
}

// What the run from the backed-up revision may make, reckoned from the
// backed-up configuration and base records: a restore removes nothing else.
// At the latest revision the run was the password migration or nothing.
std::set<std::string> WhatTheRunMayMake(const RestorePlan& plan) {
  SetInstallationPaths(plan.data_path, plan.system_path);
  const bool latest = plan.manifest.revision == kLatestRevision;
  const std::span<const Step> steps =
      latest ? std::span<const Step>(&PasswordRun(), 1) : StepsFrom(plan.manifest.revision);
  std::set<std::string> names;
  for (std::string& path : FilesOfBackedUpRun(steps, CopyOf(plan))) names.insert(std::move(path));
  for (std::string& folder : JournalFolders()) names.insert(std::move(folder));
  return names;
}

// An absent file or folder is one the run may have made, never another of the board's.
bool CheckAbsent(const BackupEntry& entry, const std::set<std::string>& may_make,
                 std::string* why) {
  if (entry.kind != Kind::kAbsent && entry.kind != Kind::kAbsentFolder) return true;
  if (may_make.count(entry.path) != 0) return true;
  *why = "the manifest lists as absent " + entry.path +
         ", which the upgrade never makes; nothing was restored";
  return false;
}

bool CheckEntries(RestorePlan* plan, std::string* why) {
  const std::set<std::string> may_make = WhatTheRunMayMake(*plan);
  std::set<std::string> seen;
  for (BackupEntry& entry : plan->manifest.entries) {
    if (!seen.insert(entry.path).second) {
      *why = "the manifest names " + entry.path + " twice";
      return false;
    }
    if (!InsideTheInstallation(entry.path, plan->folders, why) || !CheckPlace(entry, plan, why) ||
        !CheckMode(entry, plan, why) || !CheckOwner(entry, *plan, why)) {
      return false;
    }
  }
  // Once nothing reaches outside: what may be removed follows from the
  // backed-up records, which may name other folders.
  for (const BackupEntry& entry : plan->manifest.entries) {
    if (!CheckAbsent(entry, may_make, why)) return false;
  }
  return true;
}

uint64_t BytesInBackup(const BackupManifest& manifest) {
  uint64_t bytes = 0;
  for (const BackupEntry& entry : manifest.entries) bytes += HoldsBytes(entry) ? entry.size : 0;
  return bytes;
}

// The board as it is now against the state the run left: a file that has
// changed since and that the backup does not hold either would be lost.
bool ChangedSinceTheRun(const RestorePlan& plan, std::vector<std::string>* changed,
                        std::string* why) {
  BoardRecord record;
  if (!LoadBoardAfterRun(plan.directory, &record, why)) return false;
  std::map<std::string, const BackupEntry*> entries;
  for (const BackupEntry& entry : plan.manifest.entries) entries[entry.path] = &entry;
  for (const auto& [file, after] : record) {
    FileState now;
    if (!StateOf(file, &now, why)) return false;
    if (SameFile(now, after)) continue;
    const auto entry = entries.find(file);
    const bool as_backed_up =
        entry != entries.end() &&
        (entry->second->kind == Kind::kAbsent
             ? !now.present
             : now.present && now.size == entry->second->size && now.crc == entry->second->crc);
    if (!as_backed_up) changed->push_back(file);
  }
  return true;
}

}  // namespace

// Reads the manifest and checks it whole: nothing it names may reach outside
// the installation.
bool PlanRestore(RestorePlan* plan, std::string* why) {
  if (!LoadBackupManifest(plan->directory, &plan->manifest, why)) return false;
  if (!SameDirectory(plan->manifest.root, ".")) {
    *why = "the backup was made in " + plan->manifest.root + ": run the restore there";
    return false;
  }
  return NamedFolders(plan, why) && CheckEntries(plan, why);
}

// Every copy must be there and whole before anything is touched.
bool VerifyCopies(const RestorePlan& plan, std::string* why) {
  Progress progress("Checking the backup", BytesInBackup(plan.manifest));
  for (const BackupEntry& entry : plan.manifest.entries) {
    if (!HoldsBytes(entry)) continue;
    ContentSum contents;
    const std::string copy = JoinPath(plan.directory, entry.copy);
    if (!SumOfFile(copy, &contents, progress.Tally())) {
      *why = "cannot read " + copy + ": " + SystemError() + "; nothing was restored";
      return false;
    }
    if (contents.size != entry.size || contents.crc != entry.crc) {
      *why = copy + " does not match the manifest; nothing was restored";
      return false;
    }
  }
  return true;
}

std::string Destination(const RestorePlan& plan, const BackupEntry& entry) {
  const auto found = plan.destinations.find(entry.path);
  return found == plan.destinations.end() ? entry.path : found->second;
}

bool BoardUnchangedSinceTheRun(const RestorePlan& plan, std::string* why) {
  std::vector<std::string> changed;
  if (!ChangedSinceTheRun(plan, &changed, why)) {
    *why += "; give --restore " + plan.directory + " --force to restore all the same";
    return false;
  }
  if (changed.empty()) return true;
  *why = "these files changed after the upgrade ended; a restore would lose what changed:";
  for (const std::string& file : changed) *why += "\n  " + file;
  *why += "\ngive --restore " + plan.directory + " --force to restore all the same";
  return false;
}

}  // namespace orvane
