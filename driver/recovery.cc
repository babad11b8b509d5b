#include "driver/recovery.h"

#include "convert/chain_files.h"
#include "convert/config.h"
#include "convert/installation.h"
#include "driver/board_paths.h"
#include "driver/run_lines.h"
#include "driver/stamp.h"
#include "support/change_gate.h"
#include "support/journal.h"

namespace orvane {

void SayUndoStopped(const std::string& what, const std::string& folder, const Status& failure) {
  Line(what + ": its journal in " + folder + " keeps every file, and the next run finishes it");
  Line(CauseLine(failure));
}

void SayKeptAside(const std::vector<KeptAside>& kept_aside) {
  for (const KeptAside& aside : kept_aside) Line(KeptAsideLine(aside));
}

std::string InterruptedWork(const FoundJournal& found) {
  return found.restore ? std::string("An interrupted restore")
                       : "An interrupted step from " + found.from;
}


namespace {

// Completes a torn stamp: the step's every change is on the disk.
bool CompleteStamp(RunContext& run, const FoundJournal& found) {
  UnjournaledScope unjournaled;
  if (StampRevision(run, found.to)) return true;
  Line("An interrupted step from " + found.from + " could not be completed: its journal in " +
       RunJournalFolder(run) + " stays; run orvane-update again once orvane.dat can be written");
  return false;
}

// Deals with the journal in `folder` as PlanRecovery says, and says what it
// did; false when the run must not go on. `*undone` tells an undo, which
// may have put back an earlier orvane.dat.
bool RecoverJournalIn(RunContext& run, const std::string& folder, bool* undone) {
  const JournalReach reach = ReachOfJournal(run, folder);
  const FoundJournal found = ReadJournal(folder, reach);
  switch (found.state) {
    case FoundJournal::State::kNone: return true;
    case FoundJournal::State::kNotAFolder:
      Line(folder + " is not the updater's journal folder, and no step can run without one: " +
           "move it away, then run orvane-update again; nothing was changed");
      Line(CauseLine(found.failure));
      return false;
    case FoundJournal::State::kUnreadable:
      Line("The journal in " + folder +
           " cannot be read, so its step can be neither undone nor completed: mend the cause "
           "below, then run orvane-update again; nothing was changed");
      Line(CauseLine(found.failure));
      return false;
    case FoundJournal::State::kRefused:
      Line("The journal in " + folder +
           " is damaged or not the updater's own, so nothing of it was undone: restore the "
           "board from its backup (orvane-update --restore DIR), or move the journal away "
           "once the files are known to be whole, then run orvane-update again; nothing was "
           "changed");
      Line(CauseLine(found.failure));
      return false;
    case FoundJournal::State::kReadable: break;
  }
  const std::string interrupted = InterruptedWork(found);
  std::string done;
  switch (PlanRecovery(found, DataFileVersion(run))) {
    case RecoveryPlan::kDrop: break;
    case RecoveryPlan::kUndo: {
      std::vector<KeptAside> kept_aside;
      const Status failure = UndoJournal(folder, reach, {}, &kept_aside);
      SayKeptAside(kept_aside);
      if (!failure.ok()) {
        SayUndoStopped(interrupted + " could not be undone", folder, failure);
        // A stop cut it short: nothing to mend, the next run goes on with it.
        if (!StopRequested()) Line(kMendLine);
        return false;
      }
      *undone = true;
      done = interrupted + " was undone";
      break;
    }
    case RecoveryPlan::kCompleteStamp:
      if (!CompleteStamp(run, found)) return false;
      done = interrupted + " was completed";
      break;
    case RecoveryPlan::kRefuse:
      Line("The journal in " + folder + " belongs to the step from " + found.from + " to " +
           found.to + ", but orvane.dat is at " + DataFileVersion(run) +
           ": put back the orvane.dat that step left, or move the journal away to keep the "
           "files as they are; nothing was changed");
      return false;
  }
  if (const Status failure = DropJournal(folder); !failure.ok()) {
    Line("The journal in " + folder +
         " could not be removed: mend the cause below, then run orvane-update again");
    Line(CauseLine(failure));
    return false;
  }
  if (!done.empty()) Line(done);
  return true;
}

}  // namespace

bool RecoverInterruptedStep(RunContext& run) {
  bool undone = false;
  for (const std::string& folder : JournalFolders(run)) {
    if (!RecoverJournalIn(run, folder, &undone)) return false;
  }
  return !undone || ReadConfigHead(run);
}


}  // namespace orvane
