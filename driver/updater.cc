#include "driver/updater.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <utility>

#include "convert/chain_files.h"
#include "convert/config.h"
#include "convert/console.h"
#include "convert/conversions.h"
#include "convert/installation.h"
#include "convert/run_context.h"
#include "driver/board_paths.h"
#include "driver/progress.h"
#include "driver/recovery.h"
#include "driver/run_lines.h"
#include "driver/stamp.h"
#include "support/bytes.h"
#include "support/file_identity.h"
#include "support/file_system.h"
#include "support/installation_lock.h"
#include "support/journal.h"
#include "support/left_names.h"
#include "support/read_guard.h"
#include "support/record_file.h"
#include "support/replace_files.h"

namespace orvane {

namespace {

constexpr const char* kNotice = "Brings the data files of an Orvane BBS installation up to date";

// What the conversions of a step came to.
enum class StepResult {
  kConverted,  // every file of the step is converted and in place
  kFailed,     // a conversion, a swap or the stamp failed, or a stop came
  kStopRun,    // the run ends here (theme.dat could not be opened)
};

StepResult ResultOf(bool converted) {
  return converted ? StepResult::kConverted : StepResult::kFailed;
}

// A failure line of the journal's refusal, with its cause: the file the
// journal could not keep and the reason of the call that failed.
void JournalRefusalLine(const std::string& words, const StepJournal& journal) {
  Line(WithCause(words, journal.refusal()));
}

// Puts each temporary of `swaps` that was made in its target's place. The
// journal keeps all targets first with one flush. A missing temporary is no
// failure: its conversion found no database and made none, and what it left
// in the way under that name is no file of the step's. One that could not be
// looked at is taken as made; when it is not there after all, the failed
// look is the cause told: whether its conversion made one was never seen.
bool SwapIntoPlace(const RunContext& run, StepJournal& journal, std::span<const Swap> swaps) {
  std::vector<const Swap*> made;
  std::vector<Status> unseen;  // of each made swap, its look's failure
  std::vector<std::string> targets;
  for (const Swap& swap : swaps) {
    const std::string temporary = DataFile(run, swap.from);
    const LeftName there = LookAtLeftName(temporary);
    if (there == LeftName::kFree || there == LeftName::kInTheWay) continue;
    const int error = errno;
    made.push_back(&swap);
    unseen.push_back(there == LeftName::kUnseen ? Status::FromErrno(temporary, error) : Status());
    targets.push_back(DataFile(run, swap.to));
  }
  if (!journal.KeepBeforeReplacing(targets).ok()) {
    JournalRefusalLine("UNABLE TO KEEP THE FILES THE STEP REPLACES", journal);
    return false;
  }
  for (size_t i = 0; i < made.size(); ++i) {
    if (StopRequested()) return false;
    const Status moved = MoveFile(DataFile(run, made[i]->from), DataFile(run, made[i]->to));
    if (!moved.ok()) {
      const bool never_seen = unseen[i].has_cause() && NothingThere(moved.error());
      FailureLine(WithCause("UNABLE TO REPLACE " + UpperName(made[i]->to),
                            never_seen ? unseen[i] : moved));
      return false;
    }
  }
  return true;
}

// After a failed conversion: the step's own line, and the cause of a file
// the conversion could not open and said nothing of.
void ReportFailedConversion(RunContext& run, const Step& step) {
  const Status untold = std::exchange(run.untold, Status());
  if (!step.failure_line || StopRequested()) return;
  Line(step.failure_line);
  if (untold.has_cause()) Line(CauseLine(untold));
}

// The bytes of the files `conversion` reads, as they stand now. What the
// looks meet is no failure: the conversion meets it itself.
uint64_t BytesToRead(const RunContext& run, const Conversion& conversion) {
  uint64_t bytes = 0;
  for (const std::string& path : InputsOf(run, conversion)) {
    struct stat info;
    if (Fs().PathStat(path, &info) == 0 && S_ISREG(info.st_mode)) bytes += info.st_size;
  }
  return bytes;
}

// Runs `conversion`; on a terminal, one that takes long shows after its
// title how far it has read, and takes that off before its words.
ConversionResult RunShowingProgress(RunContext& run, const Conversion& conversion) {
  if (!Progress::ShowsAfterTitle()) return conversion.run(run);
  const uint64_t total = BytesToRead(run, conversion);
  const uint64_t start = RecordBytesRead();
  Progress progress([start, total] { return Amount{RecordBytesRead() - start, total}; });
  ClearAfterTitleWith([&progress] { progress.Clear(); });
  const ConversionResult result = conversion.run(run);
  ClearAfterTitleWith(nullptr);
  return result;
}

// Runs the conversions of `step` in their order, the first that fails
// ending the step (what comes after it would be undone), then puts the
// temporaries the step swaps in their places.
StepResult ConvertStep(RunContext& run, const Step& step, StepJournal& journal) {
  for (const Conversion* conversion : step.conversions) {
    if (StopRequested()) return StepResult::kFailed;
    switch (RunShowingProgress(run, *conversion)) {
      case ConversionResult::kConverted: break;
      case ConversionResult::kStopRun: return StepResult::kStopRun;
      case ConversionResult::kFailed: ReportFailedConversion(run, step); return StepResult::kFailed;
    }
  }
  const std::vector<Swap> swaps = SwapsOf(step);
  if (swaps.empty()) return StepResult::kConverted;
  return ResultOf(!StopRequested() && SwapIntoPlace(run, journal, swaps));
}

// A change the conversions took for a file to pass over was in truth refused
// because the journal could not keep what it would lose.
constexpr const char* kJournalRefusedLine = "UNABLE TO KEEP A CHANGED FILE IN THE ROLLBACK JOURNAL";

// Undoes the step; false after saying so when its changes could not all be
// undone. `work` names it ("The step from 1.12 A19").
bool UndoStep(const RunContext& run, StepJournal& journal, const std::string& work) {
  std::vector<KeptAside> kept_aside;
  const Status undone = journal.RollBack(&kept_aside);
  SayKeptAside(kept_aside);
  if (undone.ok()) return true;
  SayUndoStopped(work + (StopRequested() ? " was stopped" : " failed") +
                     " and its undo could not be completed",
                 RunJournalFolder(run), undone);
  return false;
}

// Ends the report of a failed step or PASSWORD run: where the data files are
// (when the undo completed, else its own message said it) and what to do.
void ReportUndone(bool undone, const std::string& undone_line) {
  if (undone) Line(undone_line);
  Line(kMendLine);
}

std::string StepUndoneLine(const Step& step) {
  if (step.undone_line) return step.undone_line;
  return std::string("The step from ") + step.from +
         " failed and was undone: the data files are still at revision " + step.from;
}

// False, after a line that names it, when a file the step read changed under
// it (all of them are looked at once the conversions succeeded): a board
// still running writes where the step has read or converted already.
bool ReadsHeld(ReadGuard& reads, bool converted) {
  if (converted) reads.AllUnchanged();
  const Status& unlooked = reads.unlooked();
  if (reads.changed().empty() && unlooked.ok()) return true;
  if (!reads.changed().empty()) {
    Line(reads.changed() +
         " changed while the upgrade ran: the board must be stopped while orvane-update runs");
  } else if (converted) {
    // Whether it changed cannot be told: the step fails with the look's
    // cause (a conversion that failed on it has told that already).
    const std::string name = unlooked.path().substr(unlooked.path().rfind('/') + 1);
    FailureLine(WithCause("UNABLE TO LOOK AT " + UpperName(name), unlooked));
  }
  return false;
}

StepResult ConvertGuarded(RunContext& run, const Step& step, StepJournal& journal) {
  ReadGuard reads;
  StepResult result = ConvertStep(run, step, journal);
  if (ReadsHeld(reads, result == StepResult::kConverted)) return result;
  return result == StepResult::kConverted ? StepResult::kFailed : result;
}

constexpr const char* kJournalNotMadeLine = "UNABLE TO CREATE THE ROLLBACK JOURNAL";
// A journal folder the end of a run could not remove: "<left line><folder><end>".
constexpr const char* kJournalLeftLine = "The rollback journal in ";
constexpr const char* kJournalLeftLineEnd =
    " could not be removed; the next run of orvane-update removes it";

// Temporaries noted per flush of the journal: what a note holds while it is
// made stays small on a board of many bases.
constexpr size_t kTemporariesPerNote = 4096;

// A link, or a second name of a file the step reads, at the name of a
// temporary goes before the step reads anything: gone later, it would move
// the change time of the file the step read (and the conversion would make
// its file anew all the same).
void DetachTemporaries(StepJournal& journal, const std::vector<std::string>& temporaries) {
  for (const std::string& temporary : temporaries) {
    if (journal.failed()) return;
    bool detached = false;
    // One that cannot go is met again by the conversion that makes the file.
    static_cast<void>(DetachName(temporary, &detached));
  }
}

// Notes the temporaries of `step` ahead of its conversions, a round at a
// time, but for those of the bases' files, which the conversions note a
// batch of bases at a time; a failure refuses every change after it.
void NoteTemporaries(const RunContext& run, StepJournal& journal, const Step& step) {
  const std::vector<std::string> temporaries = TemporariesOutsideBasesOf(run, step);
  for (size_t first = 0; first < temporaries.size() && !journal.failed();
       first += kTemporariesPerNote) {
    const size_t end = std::min(temporaries.size(), first + kTemporariesPerNote);
    static_cast<void>(
        journal.NoteBeforeCreating({temporaries.begin() + first, temporaries.begin() + end}));
  }
  DetachTemporaries(journal, temporaries);
}

// Runs the steps of `unit` as one: one journal, their conversions in turn and
// the stamp of the last, which commits them all. Unless it is written, every
// change of the unit is undone. `*left`, where it names a path, is why the
// journal of the unit before could not be removed: this one cannot be made
// over it. A unit whose journal stays so says why in `*left`.
StepResult RunStep(RunContext& run, std::span<const Step> unit, Status* left) {
  const Step& step = unit.front();
  StepJournal journal;
  const Status begun =
      left->ok() ? journal.Begin(RunJournalFolder(run), step.from, unit.back().to) : *left;
  if (!begun.ok()) {
    FailureLine(WithCause(kJournalNotMadeLine, begun));
    if (!StopRequested()) ReportUndone(true, StepUndoneLine(step));
    return StepResult::kFailed;
  }
  CarryUsersThroughPasswords(run, unit.size() > 1);
  StepResult result = StepResult::kConverted;
  for (const Step& part : unit) {
    // What would keep a step from its stamp keeps the unit from going on.
    if (result != StepResult::kConverted || StopRequested() || journal.failed()) break;
    // The temporaries the step writes, from the catalogue, with a flush per
    // round: an undo knows them all, also where a conversion is cut short
    // before it names its own. A failure here refuses every change after it.
    NoteTemporaries(run, journal, part);
    result = ConvertGuarded(run, part, journal);
  }
  CarryUsersThroughPasswords(run, false);
  if (result == StepResult::kConverted && !StopRequested() && journal.failed()) {
    JournalRefusalLine(kJournalRefusedLine, journal);
  }
  if (result == StepResult::kConverted && !StopRequested() && !journal.failed()) {
    const Stamp stamp = StampStep(run, unit.back().to);
    if (stamp == Stamp::kWritten) {
      // A journal that outlives its stamp is dropped by the next start.
      // Only a manifest that stays keeps the next step from its journal.
      const Status committed = journal.Commit();
      if (!committed.ok() && journal.active()) *left = committed;
      return result;
    }
    if (stamp == Stamp::kUnknown) {
      // Every change is on the disk: the next start finishes the step when
      // it finds the stamp there, whole or torn, and undoes it otherwise.
      Line(std::string("The step from ") + step.from +
           " is converted but orvane.dat could be neither stamped nor put back: its journal in " +
           RunJournalFolder(run) + " stays, and the next run completes or undoes the step");
      ReportUndone(false, "");
      return StepResult::kFailed;
    }
  }
  bool undone = UndoStep(run, journal, std::string("The step from ") + step.from);
  // A stop is reported by the run. The theme step that ends the run has
  // said its own line: where the data files are, and what to do, follow it
  // as they follow any failed step's.
  if (!StopRequested()) ReportUndone(undone, StepUndoneLine(step));
  return result == StepResult::kConverted ? StepResult::kFailed : result;
}

enum class ChainEnd { kReachedLatest, kFailed, kStopRun, kInterrupted };

// Walks the planned steps, the chain from the revision in ConfigHead; each
// step is tested against the revision the steps before it have left (one
// run as a unit with the step before it is passed over), and a failed step
// ends the walk.
ChainEnd RunChain(const RunState& state) {
  RunContext& run = state.context;
  Status journal_left;
  for (const Step& step : state.plan.steps) {
    if (DataFileVersion(run) != step.from) continue;
    if (StopRequested()) return ChainEnd::kInterrupted;
    StepResult result = RunStep(run, UnitFrom(step.from), &journal_left);
    if (StopRequested()) return ChainEnd::kInterrupted;
    if (result == StepResult::kStopRun) return ChainEnd::kStopRun;
    if (result == StepResult::kFailed) return ChainEnd::kFailed;
  }
  // The last step is stamped, so its manifest holds nothing to undo; but
  // --check counts the journal until the next run drops it: say so.
  if (!journal_left.ok()) {
    Line(WithCause(std::string(kJournalLeftLine) + RunJournalFolder(run) + kJournalLeftLineEnd,
                   journal_left));
  }
  return ChainEnd::kReachedLatest;
}

// The password migration alone, undone whole unless its swap is made;
// removing its journal commits it.
RunOutcome RunPasswordMode(RunContext& run) {
  StepJournal journal;
  const Status begun =
      journal.Begin(RunJournalFolder(run), DataFileVersion(run), DataFileVersion(run));
  if (!begun.ok()) {
    FailureLine(WithCause(kJournalNotMadeLine, begun));
    if (!StopRequested()) {
      ReportUndone(true, StepUndoneLine(PasswordRun()));
    }
    return RunOutcome::kPasswordFailed;
  }
  const std::vector<std::string> temporaries = TemporariesOf(run, PasswordRun());
  static_cast<void>(journal.NoteBeforeCreating(temporaries));
  DetachTemporaries(journal, temporaries);
  bool migrated = ConvertGuarded(run, PasswordRun(), journal) == StepResult::kConverted;
  if (migrated && !StopRequested() && journal.failed()) {
    JournalRefusalLine(kJournalRefusedLine, journal);
  }
  migrated = migrated && !journal.failed();
  // Once its manifest is gone the journal holds nothing to undo: the
  // migration stands, also where the rest of the journal's folder stays.
  if (migrated && (journal.Commit().ok() || !journal.active())) {
    return RunOutcome::kPasswordMigrated;
  }
  bool undone = UndoStep(run, journal, "The password migration");
  if (!StopRequested()) {
    ReportUndone(undone, StepUndoneLine(PasswordRun()));
  }
  return RunOutcome::kPasswordFailed;
}

RunOutcome Interrupted(const RunContext& run) {
  Line("Interrupted: the data files are at revision " + DataFileVersion(run));
  return RunOutcome::kInterrupted;
}

void PrintClosingLines() {
  Line("");
  Line("Complete!");
  Line("");
  Line("NOTE: Steps from UPGRADE.TXT must also be followed. You may need to perform");
  Line("      additional steps depending on the version you are upgrading from.");
}

// Removes what the committed steps kept. A folder that stays holds no
// manifest, so nothing to undo, but --check counts it until the next run
// removes it: it is named, with why.
void DropKeptFiles(const RunContext& run, DeferredJournalDrop& drop) {
  const Status dropped = drop.Drop();
  if (dropped.ok()) return;
  Line(std::string(kJournalLeftLine) + RunJournalFolder(run) + kJournalLeftLineEnd);
  Line(CauseLine(dropped));
}

RunOutcome RunLocked(RunContext& run, const std::vector<std::string>& args,
                     const BeforeFirstStep& before_first_step, const Preflight& preflight) {
  // The old files the committed steps kept go at the end, still under the lock.
  DeferredJournalDrop deferred_drop;
  if (!ReadConfigHead(run)) return RunOutcome::kConfigUnusable;
  if (!RecoverInterruptedStep(run)) {
    return StopRequested() ? Interrupted(run) : RunOutcome::kConfigUnusable;
  }
  if (StopRequested()) return Interrupted(run);
  // Only the run changes the board's names from here on: what the
  // pre-flight finds of links serves every step.
  LinkMemory names;
  // Under the run's own lock and after any recovery, so that what it plans
  // and sees is the installation the first step will find.
  const RunState state{run, PlanRun(args, DataFileVersion(run))};
  const RunPlan& plan = state.plan;
  if (preflight && !preflight(state)) return RunOutcome::kRefused;
  if (before_first_step && !before_first_step(state)) {
    return StopRequested() ? Interrupted(run) : RunOutcome::kNotStarted;
  }
  Line("Current data file version.....: v" + plan.revision);
  Line(std::string("Latest data file revision is..: v") + kLatestRevision);
  Line("");
  switch (plan.mode) {
    case RunPlan::Mode::kPassword: {
      RunOutcome outcome = RunPasswordMode(run);
      DropKeptFiles(run, deferred_drop);
      return StopRequested() ? Interrupted(run) : outcome;
    }
    case RunPlan::Mode::kUpToDate:
      Line("No actions to take, your data files are up to date");
      return RunOutcome::kUpToDate;
    case RunPlan::Mode::kNoStep:
      Line("No step converts revision " + plan.revision + ": nothing was changed");
      return RunOutcome::kStoppedShort;
    case RunPlan::Mode::kChain: break;
  }
  ChainEnd end = RunChain(state);
  // A stop asked for while the kept files go is an interruption as before.
  DropKeptFiles(run, deferred_drop);
  if (end == ChainEnd::kInterrupted || StopRequested()) return Interrupted(run);
  if (end != ChainEnd::kReachedLatest) return RunOutcome::kStoppedShort;
  PrintClosingLines();
  return RunOutcome::kReachedLatest;
}

RunOutcome RunHoldingSignals(RunContext& run, const std::vector<std::string>& args,
                             const BeforeFirstStep& before_first_step, const Preflight& preflight,
                             const AfterRun& after_run) {
  Line("");
  Line(kToolTitle);
  Line(kNotice);
  Line("");
  InstallationLock lock;
  if (!lock.Acquire(true)) {
    Line(kHeldElsewhere);
    return RunOutcome::kLocked;
  }
  const RunOutcome outcome = RunLocked(run, args, before_first_step, preflight);
  if (!after_run) return outcome;
  const bool stopped = StopRequested();
  after_run();
  // A stop that came while the end was recorded ends the run as one before it.
  return StopRequested() && !stopped && outcome != RunOutcome::kInterrupted ? Interrupted(run)
                                                                            : outcome;
}

}  // namespace

RunOutcome RunUpgrade(RunContext& run, const std::vector<std::string>& args,
                      const BeforeFirstStep& before_first_step, const Preflight& preflight,
                      const AfterRun& after_run) {
  ClearStopRequest();
  RunOutcome outcome;
  {
    StopSignals signals;
    outcome = RunHoldingSignals(run, args, before_first_step, preflight, after_run);
  }
  ClearStopRequest();
  return outcome;
}

}  // namespace orvane
