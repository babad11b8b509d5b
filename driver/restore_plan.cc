#include "driver/restore_plan.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <set>

#include "convert/catalogue.h"
#include "convert/chain_files.h"
#include "convert/data_files.h"
#include "convert/installation.h"
#include "driver/after_record.h"
#include "driver/backed_up_run.h"
#include "driver/backup_text.h"
#include "driver/board_paths.h"
#include "driver/progress.h"
#include "driver/run_lines.h"
#include "support/file_identity.h"
#include "support/file_ops.h"
#include "support/file_system.h"
#include "support/journal.h"
#include "support/result.h"
#include "support/status.h"

namespace orvane {

namespace {

// Bits a restore gives a file only when the file has them already.
constexpr uint32_t kRiskyModeBits = S_ISUID | S_ISGID | S_IWOTH;

using Kind = BackupEntry::Kind;

bool SameDirectory(const std::string& a, const std::string& b) {
  struct stat first, second;
  return Fs().PathStat(a, &first) == 0 && Fs().PathStat(b, &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// The entry that holds the bytes of `path` (a link's, those of its target).
const BackupEntry* FindFile(const BackupManifest& manifest, const std::string& path) {
  for (const BackupEntry& entry : manifest.entries) {
    if (HoldsBytes(entry) && entry.path == path) return &entry;
  }
  return nullptr;
}

// The top folder of the file system is no board's folder, whatever a
// configuration says.
void AddFolder(std::vector<std::string>* folders, const std::string& folder) {
  if (folder.find_first_not_of('/') == std::string::npos && !folder.empty()) return;
  if (std::find(folders->begin(), folders->end(), folder) == folders->end()) {
    folders->push_back(folder);
  }
}

// A copy is named after the file whose bytes it holds: entries given each
// other's copies would put one file's bytes in place of another's.
bool CopyNamedForItsFile(const BackupEntry& entry, std::string* why) {
  if (!HoldsBytes(entry) || IsCopyNameOf(entry.copy, entry.path)) return true;
  *why = "the manifest gives " + entry.path + " the copy " + entry.copy +
         ", which is named for and holds the bytes of another file";
  return false;
}

// Why the copy at `copy` is not the bytes the manifest gives `entry`; "" when it is.
std::string CopyMismatch(const std::string& copy, const BackupEntry& entry) {
  ContentSum contents;
  if (!SumOfFile(copy, &contents)) {
    return "cannot read " + copy + ": " + SystemError() + "; nothing was restored";
  }
  if (contents.size == entry.size && contents.crc == entry.crc) return "";
  return copy + " does not match the manifest; nothing was restored";
}

// The copy in the backup of the board's file `path`, once found to hold the
// bytes the manifest gives it: "" for none, and for one that does not,
// whose reason `*mismatch` keeps. The copies the plan reads (the
// configuration and the base lists) are never read as what they are not.
std::function<std::string(const std::string&)> CheckedCopyOf(const RestorePlan& plan,
                                                             std::string* mismatch) {
  return [&plan, mismatch](const std::string& path) {
    const BackupEntry* entry = FindFile(plan.manifest, path);
    if (!entry) return std::string();
    const std::string copy = JoinPath(plan.directory, entry->copy);
    std::string why;
    if (!CopyNamedForItsFile(*entry, &why)) why += "; nothing was restored";
    if (why.empty()) why = CopyMismatch(copy, *entry);
    if (why.empty()) return copy;
    if (mismatch->empty()) *mismatch = why;
    return std::string();
  };
}

// Why a manifest that does not list `path`, which the run may change, is refused.
std::string NotListed(const RestorePlan& plan, const std::string& path) {
  return JoinPath(plan.directory, kBackupManifestName) + " does not list " + path +
         ", which the run from revision " + plan.manifest.revision +
         " may change: the manifest was cut short or edited; nothing was restored";
}

// The folders a manifest may name: the root and those of the backed-up
// configuration and message bases, read from their copies.
bool NamedFolders(RestorePlan* plan, std::string* why) {
  const std::string& root = plan->manifest.root;
  plan->folders = {"", root.empty() || root.back() != '/' ? root + "/" : root};
  BackedUpFolders named;
  std::string mismatch;
  const bool read = ReadBackedUpFolders(CheckedCopyOf(*plan, &mismatch), &named);
  if (!mismatch.empty()) {
    *why = mismatch;
    return false;
  }
  if (!FindFile(plan->manifest, kConfigFileName)) {
    *why = NotListed(*plan, kConfigFileName);
    return false;
  }
  if (!read) {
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
      if (DirectoryOf(path) == "/") {
        // Where every other name of the system lies: never a board's folder.
        *why = "the manifest names " + path +
               ", in the top folder / of the file system, where a restore never writes or "
               "removes a file: no folder of the board (its DataPath, SystemPath or a message "
               "base's Path) may be /";
        return false;
      }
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
  // Never the restore's to write or remove, whatever stands there now.
  if (entry.kind == Kind::kLeftAlone) return true;
  struct stat info;
  if (Fs().LinkStat(entry.path, &info) != 0) {
    if (!NothingThere(errno)) {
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
  if (Fs().PathStat(path, &info) != 0 && NothingThere(errno)) {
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

// What the run from the backed-up revision may change or make, reckoned as
// --backup lists it from the backed-up configuration and base lists.
bool WhatTheBackedUpRunMayTouch(RunContext& context, const RestorePlan& plan, RunFiles* run,
                                std::string* why) {
  context.data_path = plan.data_path;
  context.system_path = plan.system_path;
  std::string mismatch;
  *run = WhatTheRunMayTouch(
      context, PlanOf(MadeForThePasswordRun(context, plan.manifest), plan.manifest.revision),
      CheckedCopyOf(plan, &mismatch));
  *why = mismatch;
  return mismatch.empty();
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

// A name left alone is one the run makes its files under, never a data file
// the restore would then not put back.
bool CheckLeftAlone(const BackupEntry& entry, const RunFiles& run, std::string* why) {
  if (entry.kind != Kind::kLeftAlone || run.temporaries.count(entry.path) != 0) return true;
  *why = "the manifest lists as left alone " + entry.path +
         ", under which the upgrade makes no file of its own; nothing was restored";
  return false;
}

// Every file and folder the run may have changed or made is listed, there
// or absent: a manifest cut short (and sealed anew) would put back part of
// the board and leave the rest as the run left it.
bool ListsEveryFileOfTheRun(const RestorePlan& plan, const RunFiles& run, std::string* why) {
  std::map<std::string, Kind> listed;
  for (const BackupEntry& entry : plan.manifest.entries) listed[entry.path] = entry.kind;
  const auto missing = [&](const std::string& path, bool folder) {
    const auto found = listed.find(path);
    if (found == listed.end()) return true;
    const bool listed_as_folder =
        found->second == Kind::kFolder || found->second == Kind::kAbsentFolder;
    return listed_as_folder != folder;
  };
  std::string left_out;
  for (const std::string& path : run.files) {
    if (left_out.empty() && missing(path, false)) left_out = path;
  }
  for (const std::string& folder : run.folders) {
    if (left_out.empty() && missing(folder, true)) left_out = folder;
  }
  if (left_out.empty()) return true;
  *why = NotListed(plan, left_out);
  return false;
}

bool CheckEntries(RunContext& context, RestorePlan* plan, std::string* why) {
  RunFiles run;
  if (!WhatTheBackedUpRunMayTouch(context, *plan, &run, why)) return false;
  std::set<std::string> may_make(run.files.begin(), run.files.end());
  may_make.insert(run.folders.begin(), run.folders.end());
  std::set<std::string> seen;
  for (BackupEntry& entry : plan->manifest.entries) {
    if (Stopped(why)) return false;
    if (!seen.insert(entry.path).second) {
      *why = "the manifest names " + entry.path + " twice";
      return false;
    }
    if (!InsideTheInstallation(entry.path, plan->folders, why) || !CheckPlace(entry, plan, why) ||
        !CheckMode(entry, plan, why) || !CheckOwner(entry, *plan, why)) {
      return false;
    }
    if (!CopyNamedForItsFile(entry, why)) {
      *why += "; nothing was restored";
      return false;
    }
  }
  // Once nothing reaches outside: what may be removed follows from the
  // backed-up records, which may name other folders, and a manifest that
  // leaves out a base list names none of its bases.
  if (!ListsEveryFileOfTheRun(*plan, run, why)) return false;
  for (const BackupEntry& entry : plan->manifest.entries) {
    if (!CheckAbsent(entry, may_make, why) || !CheckLeftAlone(entry, run, why)) return false;
  }
  return true;
}

// The folder the restore would write into for `entry` (a file put back, one
// removed, a folder made or removed); "" where it leaves the place alone.
std::string FolderWrittenFor(const RestorePlan& plan, const BackupEntry& entry) {
  struct stat info;
  switch (entry.kind) {
    case Kind::kFile:
    case Kind::kLink: return DirectoryOf(Destination(plan, entry));
    case Kind::kAbsent:
      return Fs().LinkStat(entry.path, &info) == 0 ? DirectoryOf(entry.path) : std::string();
    case Kind::kAbsentFolder: return IsFolder(entry.path) ? DirectoryOf(entry.path) : "";
    case Kind::kFolder: return IsFolder(entry.path) ? std::string() : DirectoryOf(entry.path);
    case Kind::kLeftAlone: return {};
  }
  return {};
}

// `folder`, where it is there now, is the one the backup recorded under its
// name: a folder swapped since (DATA made a link to another board's, say)
// is never written into, --force or not.
bool SameFolderAsBackedUp(const RestorePlan& plan, const std::string& folder, std::string* why) {
  struct stat info;
  if (Fs().PathStat(folder, &info) != 0) return true;  // nothing can be written there
  const auto& recorded = plan.manifest.folders;
  const auto found = std::find_if(recorded.begin(), recorded.end(),
                                  [&](const FolderIdentity& f) { return f.path == folder; });
  if (found == recorded.end()) {
    *why = "the manifest records no identity of " + folder +
           ", where the restore would write (it was no folder when the backup was made, or "
           "the manifest was edited); nothing was restored";
    return false;
  }
  if (found->device == static_cast<uint64_t>(info.st_dev) &&
      found->inode == static_cast<uint64_t>(info.st_ino)) {
    return true;
  }
  *why = folder + " is not the folder the backup was made from (device " +
         std::to_string(found->device) + ", inode " + std::to_string(found->inode) +
         " then, device " + std::to_string(info.st_dev) + ", inode " + std::to_string(info.st_ino) +
         " now): put that folder back in its place; nothing was restored";
  return false;
}

// Every folder the restore writes into, its own journal's included, is
// one it backed up. A manifest of the earlier format records none.
bool WritesOnlyIntoBackedUpFolders(const RunContext& run, const RestorePlan& plan,
                                   std::string* why) {
  if (!plan.manifest.folders_recorded) return true;
  std::set<std::string> folders = {DirectoryOf(RunJournalFolder(run))};
  for (const BackupEntry& entry : plan.manifest.entries) {
    if (Stopped(why)) return false;
    const std::string folder = FolderWrittenFor(plan, entry);
    if (!folder.empty()) folders.insert(folder);
  }
  for (const std::string& folder : folders) {
    if (!SameFolderAsBackedUp(plan, folder, why)) return false;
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
    if (Stopped(why)) return false;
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
bool PlanRestore(RunContext& run, RestorePlan* plan, std::string* why) {
  if (!LoadBackupManifest(plan->directory, &plan->manifest, why)) return false;
  if (!SameDirectory(plan->manifest.root, ".")) {
    *why = "the backup was made in " + plan->manifest.root + ": run the restore there";
    return false;
  }
  return NamedFolders(plan, why) && CheckEntries(run, plan, why) &&
         WritesOnlyIntoBackedUpFolders(run, *plan, why);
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
