#include "driver/restore.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <iostream>
#include <set>

#include "convert/chain_files.h"
#include "convert/config.h"
#include "convert/console.h"
#include "convert/data_files.h"
#include "convert/installation.h"
#include "convert/run_context.h"
#include "driver/amounts.h"
#include "driver/backup_text.h"
#include "driver/board_paths.h"
#include "driver/progress.h"
#include "driver/recovery.h"
#include "driver/restore_plan.h"
#include "driver/run_lines.h"
#include "support/change_gate.h"
#include "support/file_ops.h"
#include "support/file_system.h"
#include "support/installation_lock.h"
#include "support/journal.h"
#include "support/record_file.h"
#include "support/status.h"

namespace orvane {

namespace {

using Kind = BackupEntry::Kind;

void RestoreError(const std::string& why) {
  std::cerr << "orvane-update: restore: " << why << '\n' << std::flush;
}

// A restore that does not start says so where every mode says why it did not start.
void RestoreRefused(const std::string& why) {
  std::cout << "orvane-update: restore: " << why << '\n' << std::flush;
}

// True when the board already holds exactly what the backup holds.
bool AlreadyInPlace(const RestorePlan& plan, const BackupEntry& entry) {
  const std::string path = Destination(plan, entry);
  struct stat info;
  if (Fs().PathStat(path, &info) != 0 || !S_ISREG(info.st_mode)) return false;
  if ((info.st_mode & 07777) != entry.mode || info.st_mtim.tv_sec != entry.modified ||
      info.st_mtim.tv_nsec != static_cast<long>(entry.modified_nanos) ||
      info.st_uid != entry.owner || info.st_gid != entry.group ||
      static_cast<uint64_t>(info.st_size) != entry.size) {
    return false;
  }
  ContentSum contents;
  return SumOfFile(path, &contents) && contents.crc == entry.crc;
}

// Writes the copy beside where its bytes go, with the owner, permission bits
// and modification time the file had.
bool WriteSibling(const RestorePlan& plan, const BackupEntry& entry, const std::string& temp,
                  Progress* progress, std::string* why) {
  if (!BeforeRewriting(temp).ok()) {
    *why = "the rollback journal cannot note " + temp;
    return false;
  }
  int fd = -1;
  const Status made =
      CreateNotThroughLink(temp, O_WRONLY | O_CREAT | O_TRUNC, kBackupFileMode, &fd);
  ScopedFd out(fd);
  ContentSum copied;
  if (!made.ok()) {
    *why = "cannot create " + temp + ": " + (made.reason().empty() ? SystemError() : made.reason());
    return false;
  }
  const std::string copy = JoinPath(plan.directory, entry.copy);
  const CopyFailure failed = CopyIntoOpen(copy, out.get(), &copied, progress->Tally());
  if (failed != CopyFailure::kNone) {
    *why = (failed == CopyFailure::kSource ? "cannot read " + copy : "cannot write " + temp) +
           ": " + SystemError();
    return false;
  }
  if (copied.size != entry.size || copied.crc != entry.crc) {
    *why = "the copy of " + entry.path + " changed while it was restored";
    return false;
  }
  // Only a privileged process may give a file away; otherwise it stays ours.
  Fs().ChangeOwner(out.get(), entry.owner, entry.group);
  struct timespec modified;
  modified.tv_sec = static_cast<time_t>(entry.modified);
  modified.tv_nsec = static_cast<long>(entry.modified_nanos);
  if (Fs().ChangeMode(out.get(), entry.mode) != 0 || Fs().SetModified(out.get(), modified) != 0 ||
      !out.Close()) {
    *why = "cannot write " + temp + ": " + SystemError();
    return false;
  }
  return true;
}

struct RestoreCounts {
  size_t restored = 0;
  size_t unchanged = 0;
  size_t removed = 0;
  std::vector<std::string> folders_left;  // absent at backup time, not empty now
};

// One file to put back: the sibling written, then renamed over its place.
struct Replacement {
  const BackupEntry* entry;
  std::string temp, destination;
};

bool IsJournalFolder(const RunContext& run, const std::string& path) {
  const std::vector<std::string> folders = JournalFolders(run);
  return std::find(folders.begin(), folders.end(), path) != folders.end();
}

// Why a change was refused: a stop asked for, or the journal.
std::string Refusal(const std::string& change) {
  return StopRequested() ? "interrupted" : "the rollback journal cannot keep " + change;
}

bool MakeFolders(const RunContext& run, const RestorePlan& plan, std::string* why) {
  for (const BackupEntry& entry : plan.manifest.entries) {
    if (entry.kind != Kind::kFolder || IsJournalFolder(run, entry.path) || IsFolder(entry.path)) {
      continue;
    }
    if (Fs().MakeDirectory(entry.path, entry.mode) != 0) {
      *why = "cannot make the folder " + entry.path + ": " + SystemError();
      return false;
    }
  }
  return true;
}

// Brings the folders of `paths` to the disk, each once.
void SyncFolders(const std::vector<std::string>& paths) {
  std::set<std::string> folders;
  for (const std::string& path : paths) {
    if (folders.insert(DirectoryOf(path)).second) SyncDirectoryOf(path);
  }
}

// Brings the written siblings to the disk, one flush per file system.
bool SyncSiblings(const std::vector<Replacement>& replacements, std::string* why) {
  std::set<dev_t> synced;
  for (const Replacement& r : replacements) {
    struct stat info;
    if (Fs().PathStat(r.temp, &info) == 0 && synced.contains(info.st_dev)) continue;
    if (!FlushFileSystemOf(r.temp)) {
      *why = "cannot bring " + r.temp + " to the disk: " + SystemError();
      return false;
    }
    synced.insert(info.st_dev);
  }
  return true;
}

// Writes every sibling, then renames them over their places: the journal
// notes the siblings and keeps the replaced files, one flush each batch.
bool ReplaceAll(const RestorePlan& plan, const std::vector<Replacement>& replacements,
                Progress* progress, std::string* why) {
  std::vector<std::string> temps, destinations;
  for (const Replacement& r : replacements) {
    temps.push_back(r.temp);
    destinations.push_back(r.destination);
  }
  if (!BeforeCreatingAll(temps).ok()) {
    *why = Refusal("the files it writes");
    return false;
  }
  for (const Replacement& r : replacements) {
    if (!WriteSibling(plan, *r.entry, r.temp, progress, why)) {
      if (StopRequested()) *why = "interrupted";
      return false;
    }
  }
  if (!SyncSiblings(replacements, why)) return false;
  if (!BeforeReplacingAll(destinations).ok()) {
    *why = Refusal("the files it replaces");
    return false;
  }
  for (const Replacement& r : replacements) {
    if (!BeforeRenaming(r.temp, r.destination).ok()) {
      *why = Refusal(r.destination);
      return false;
    }
    if (Fs().Rename(r.temp, r.destination) != 0) {
      *why = "cannot put " + r.destination + " back in place: " + SystemError();
      return false;
    }
    AfterChanging(r.destination);
  }
  SyncFolders(destinations);
  return true;
}

// Removes the files listed as absent, then each folder listed as absent
// once it is empty; never a file the manifest does not list.
bool RemoveWhatTheRunMade(const RunContext& run, const RestorePlan& plan, RestoreCounts* counts,
                          std::string* why) {
  std::vector<std::string> removed;
  for (const BackupEntry& entry : plan.manifest.entries) {
    if (entry.kind == Kind::kAbsent && PathExists(entry.path)) removed.push_back(entry.path);
  }
  // The journal keeps them all under second names with one flush.
  if (!BeforeReplacingAll(removed).ok()) {
    *why = Refusal("the files it removes");
    return false;
  }
  for (const std::string& path : removed) {
    if (!BeforeRemoving(path).ok()) {
      *why = Refusal(path);
      return false;
    }
    if (Fs().Unlink(path) != 0) {
      *why = "cannot remove " + path + ", which the upgrade made: " + SystemError();
      return false;
    }
    ++counts->removed;
  }
  SyncFolders(removed);
  for (const BackupEntry& entry : plan.manifest.entries) {
    // The journal folders go with the restore's own journal.
    if (entry.kind != Kind::kAbsentFolder || IsJournalFolder(run, entry.path) ||
        !IsFolder(entry.path)) {
      continue;
    }
    if (Fs().RemoveDirectory(entry.path) != 0) counts->folders_left.push_back(entry.path);
  }
  return true;
}

// Puts every file back, the configuration last: once it is back, the restore is
// done, and until then the next start undoes what the restore did.
bool PutBack(const RunContext& run, const RestorePlan& plan, RestoreCounts* counts,
             std::string* why) {
  std::vector<Replacement> files, config;
  uint64_t bytes = 0;
  for (const BackupEntry& entry : plan.manifest.entries) {
    if (Stopped(why)) return false;
    if (!HoldsBytes(entry)) continue;
    if (AlreadyInPlace(plan, entry)) {
      ++counts->unchanged;
      continue;
    }
    const std::string destination = Destination(plan, entry);
    (entry.path == kConfigFileName ? config : files)
        .push_back({&entry, destination + kRestoreEnding, destination});
    bytes += entry.size;
  }
  Progress progress("Restore", bytes);
  if (!MakeFolders(run, plan, why) || !ReplaceAll(plan, files, &progress, why) ||
      !RemoveWhatTheRunMade(run, plan, counts, why)) {
    return false;
  }
  if (Stopped(why)) return false;
  if (!ReplaceAll(plan, config, &progress, why)) return false;
  counts->restored = files.size() + config.size();
  return true;
}

// The revision the configuration says now, with the directories it names; "" when
// it cannot be read (the backed-up directories stand in then).
std::string LiveRevision(RunContext& run, const RestorePlan& plan) {
  std::string ignored;
  if (LoadConfigHeadReadOnly(run, &ignored)) return DataFileVersion(run);
  run.data_path = plan.data_path;
  run.system_path = plan.system_path;
  return "";
}

// A step or a restore that a crash or a kill left half done is undone first.
bool RecoverLeftovers(RunContext& run, const RestorePlan& plan, std::string* revision,
                      std::string* why) {
  *revision = LiveRevision(run, plan);
  bool rolled_back = false;
  for (const std::string& folder : JournalFolders(run)) {
    const JournalReach reach = ReachOfJournal(run, folder);
    const FoundJournal found = ReadJournal(folder, reach);
    std::vector<KeptAside> kept_aside;
    const Recovery recovery = RecoverJournal(folder, *revision, reach, nullptr, &kept_aside);
    SayKeptAside(kept_aside);
    if (recovery == Recovery::kFailed) {
      *why = "the journal in " + folder +
             " of an interrupted run cannot be dealt with here; run orvane-update, which "
             "finishes or undoes it, then the restore again; nothing was restored";
      return false;
    }
    // Said as an upgrade that starts by undoing it says it.
    if (recovery == Recovery::kRolledBack) {
      std::cout << InterruptedWork(found) << " was undone\n" << std::flush;
    }
    rolled_back = rolled_back || recovery == Recovery::kRolledBack;
  }
  if (rolled_back) *revision = LiveRevision(run, plan);
  return true;
}

// Runs the restore as one step under a rollback journal that begins at the
// board's revision: interrupted before the configuration is back, the next start
// finds the journal of a step that never reached its stamp and undoes it.
RestoreOutcome RestoreUnderJournal(const RunContext& run, const RestorePlan& plan,
                                   const std::string& revision, RestoreCounts* counts) {
  StepJournal journal;
  std::string why;
  const Status begun =
      journal.Begin(RunJournalFolder(run), revision, {}, JournalKind::kRestore);
  if (!begun.ok()) {
    RestoreError(WithCause("cannot create the rollback journal; nothing was restored", begun));
    return RestoreOutcome::kRefused;
  }
  if (PutBack(run, plan, counts, &why) && !journal.failed()) {
    const Status committed = journal.Commit();
    if (committed.ok()) return RestoreOutcome::kRestored;
    RestoreError(WithCause("every file is back, but the rollback journal in " +
                               RunJournalFolder(run) +
                               " cannot be removed: remove it by hand before the next run",
                           committed));
    return RestoreOutcome::kFailed;
  }
  const bool stopped = StopRequested();
  // A change the journal refused is told with the cause of its call that failed.
  const Status cause = journal.failed() && !stopped ? journal.refusal() : Status();
  std::vector<KeptAside> kept_aside;
  const Status undone = journal.RollBack(&kept_aside);
  SayKeptAside(kept_aside);
  if (!undone.ok()) {
    RestoreError(WithCause(why + "; the restore cannot be undone now: its journal stays in " +
                               RunJournalFolder(run) + " and the next run undoes it",
                           cause));
    return stopped ? RestoreOutcome::kInterrupted : RestoreOutcome::kFailed;
  }
  if (stopped) {
    RestoreError("interrupted; undone, every file is as it was before the restore");
    return RestoreOutcome::kInterrupted;
  }
  RestoreError(WithCause(why + "; undone, every file is as it was before the restore", cause));
  return RestoreOutcome::kFailed;
}

RestoreOutcome RestoreHoldingSignals(RunContext& run, const std::string& directory, bool force) {
  InstallationLock hold;
  if (!hold.Acquire(true)) {
    std::cout << kHeldElsewhere << '\n' << std::flush;
    return RestoreOutcome::kRefused;
  }
  RestorePlan plan;
  plan.directory = directory;
  std::string why, revision;
  const bool checked = PlanRestore(run, &plan, &why) &&
                       RecoverLeftovers(run, plan, &revision, &why) && VerifyCopies(plan, &why) &&
                       (force || BoardUnchangedSinceTheRun(plan, &why));
  if (!checked) {
    const bool stopped = StopRequested();
    RestoreRefused(stopped ? "interrupted; nothing was restored" : why);
    return stopped ? RestoreOutcome::kInterrupted : RestoreOutcome::kRefused;
  }
  RestoreCounts counts;
  const RestoreOutcome outcome = RestoreUnderJournal(run, plan, revision, &counts);
  if (outcome != RestoreOutcome::kRestored) return outcome;
  for (const RestorePlan::NarrowedMode& narrowed : plan.narrowed_modes) {
    std::cerr << "orvane-update: restore: gave " << narrowed.path << " the mode "
              << Octal(narrowed.given) << ", not the " << Octal(narrowed.backed_up)
              << " of the backup: it was no longer on the board, and set-user-id, set-group-id "
                 "and write for others go back only to a file that has them\n";
  }
  for (const std::string& folder : counts.folders_left) {
    std::cerr << "orvane-update: restore: left the folder " << folder
              << ": it holds files the backup does not list\n";
  }
  std::cout << "Restored the backup of revision " << plan.manifest.revision << " from " << directory
            << ": " << CountOf(counts.restored, "file") << " put back, " << counts.unchanged
            << " unchanged, " << counts.removed << " made by the upgrade removed\n"
            << std::flush;
  return RestoreOutcome::kRestored;
}

}  // namespace

RestoreOutcome RestoreBackup(RunContext& run, const std::string& directory, bool force) {
  ClearStopRequest();
  RestoreOutcome outcome;
  {
    StopSignals signals;
    outcome = RestoreHoldingSignals(run, directory, force);
  }
  ClearStopRequest();
  return outcome;
}

}  // namespace orvane
