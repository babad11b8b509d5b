#include "driver/updater.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <iostream>

#include "convert/conversions.h"
#include "convert/installation.h"
#include "driver/config.h"
#include "support/bytes.h"
#include "support/file_system.h"
#include "support/installation_lock.h"
#include "support/journal.h"
#include "support/record_file.h"

namespace orvane {

namespace {

constexpr const char* kTitle = "Orvane BBS Data File Updater v1.12 A43";
constexpr const char* kNotice = "Brings the data files of an Orvane BBS installation up to date";

// The files the "1.12 A37" step swaps, in the order it replaces them.
const std::vector<std::string> kA37Files = {"fbases", "mbases", "users", "event", "servers"};
const std::vector<std::string> kUserFiles = {"users"};

void Line(const std::string& text) { std::cout << text << '\n' << std::flush; }

std::string UpperArgument(const std::vector<std::string>& args) {
  return args.empty() ? std::string() : UpperName(args[0]);
}

}  // namespace

bool ReadConfigHead() {
  RecordFile config(kConfigFileName);
  if (config.OpenExisting(1) != kOk) {
    Line("Error opening ORVANE.DAT run this in root Orvane directory");
    return false;
  }
  ResultCode read = config.ReadExact(ConfigHead.data(), kConfigHeadSize);
  config.Close();
  if (read != kOk) {
    // The directories and the revision would be guesses: touch nothing.
    Line("Error reading ORVANE.DAT: the file is too short to hold a configuration");
    return false;
  }
  SetInstallationPaths(StrText(ConfigHead, kDataPathOffset, kPathCapacity),
                       StrText(ConfigHead, kSystemPathOffset, kPathCapacity));
  return true;
}

namespace {

// Writes the first bytes of ConfigHead, the revision, over those of orvane.dat.
bool WriteRevisionBytes() {
  RecordFile config(kConfigFileName);
  bool written = config.OpenExisting(1) == kOk &&
                 config.WriteExact(ConfigHead.data(), kRevisionStampSize) == kOk &&
                 config.Sync() == kOk;
  return config.Close() == kOk && written;
}

std::string JournalFolder() { return JournalFolderFor(DataPath()); }

// What the conversions of a step came to.
enum class StepResult {
  kConverted,  // every file of the step is converted and in place
  kFailed,     // a conversion, a swap or the stamp failed, or a stop came
  kStopRun,    // the run ends here (theme.dat could not be opened)
};

StepResult ResultOf(bool converted) {
  return converted ? StepResult::kConverted : StepResult::kFailed;
}

// Moves each converted "<base>.new" onto "<base>.dat". The journal keeps all
// targets first with one flush. A missing ".new" file is no failure: its
// conversion found no database and made none.
bool SwapIntoPlace(StepJournal& journal, const std::vector<std::string>& bases) {
  std::vector<std::string> swapped, targets;
  for (const std::string& base : bases) {
    if (!PathExists(DataFile(base + ".new"))) continue;
    swapped.push_back(base);
    targets.push_back(DataFile(base + ".dat"));
  }
  if (journal.KeepBeforeReplacing(targets) != kOk) {
    Line("UNABLE TO KEEP THE FILES THE STEP REPLACES");
    return false;
  }
  for (const std::string& base : swapped) {
    if (StopRequested()) return false;
    if (ReplaceFile(DataFile(base + ".new"), DataFile(base + ".dat")) != kOk) {
      Line("UNABLE TO REPLACE " + UpperName(base + ".dat"));
      return false;
    }
  }
  return true;
}

StepResult ConvertA11(StepJournal&) {
  // Each runs whatever the ones before it gave, so each reports its line.
  bool converted = ConvertLastReads();
  if (!StopRequested()) converted = ConvertGroups() && converted;
  if (!StopRequested()) converted = BuildFileListIndexes() && converted;
  return ResultOf(converted);
}

StepResult ConvertA3(StepJournal&) {
  switch (ConvertThemes()) {
    case ThemeResult::kConverted: return StepResult::kConverted;
    case ThemeResult::kFailed: return StepResult::kFailed;
    case ThemeResult::kStopRun: return StepResult::kStopRun;
  }
  return StepResult::kFailed;
}

StepResult ConvertA19(StepJournal&) { return ResultOf(ConvertScanSettings()); }

StepResult ConvertA37(StepJournal& journal) {
  for (bool (*convert)() : {ConfigToA39, ConvertUsers, ConvertFileBases, ConvertMessageBases,
                            ConvertServers, ConvertEvents}) {
    if (StopRequested() || !convert()) return StepResult::kFailed;
  }
  return ResultOf(!StopRequested() && SwapIntoPlace(journal, kA37Files));
}

StepResult ConvertA39(StepJournal& journal) {
  return ResultOf(MigratePasswords() && !StopRequested() && ConfigToA40() && !StopRequested() &&
                  SwapIntoPlace(journal, kUserFiles));
}

// The three lines after a failed scan-settings step.
const std::vector<std::string> kScanFailureLines = {
    "An error occured during conversion.",
    "You may need to delete *.scn in the DATA directory",
    "and MSGS directory",
};

struct Step {
  const char* from;
  const char* to;
  StepResult (*convert)(StepJournal&);
  const std::vector<std::string>* failure_lines;
};

const Step kChain[] = {
    {"1.10 A11", "1.12 A3", ConvertA11, nullptr},
    {"1.12 A3", "1.12 A19", ConvertA3, nullptr},
    {"1.12 A19", "1.12 A37", ConvertA19, &kScanFailureLines},
    {"1.12 A37", "1.12 A39", ConvertA37, nullptr},
    {"1.12 A39", kLatestRevision, ConvertA39, nullptr},
};

// Writes the step's revision: the moment the step counts as done. When the
// write fails, the earlier bytes go back, so that orvane.dat ends as the
// undo of the step expects it.
bool StampStep(const std::string& revision) {
  UnjournaledScope unjournaled;
  std::array<uint8_t, kRevisionStampSize> before;
  std::copy_n(ConfigHead.begin(), kRevisionStampSize, before.begin());
  if (StampRevision(revision)) return true;
  std::copy(before.begin(), before.end(), ConfigHead.begin());
  WriteRevisionBytes();
  return false;
}

void UndoStep(StepJournal& journal) {
  if (journal.RollBack() != kOk) Line("UNABLE TO UNDO THE STEP: RUN THE UPDATER AGAIN");
}

// Runs one step as a unit: its journal, its conversions and the stamp that
// commits it. Unless the stamp is written, every change of the step is undone.
StepResult RunStep(const Step& step) {
  StepJournal journal;
  if (journal.Begin(JournalFolder(), step.from) != kOk) {
    Line("UNABLE TO CREATE THE ROLLBACK JOURNAL");
    return StepResult::kFailed;
  }
  StepResult result = step.convert(journal);
  if (result == StepResult::kConverted && !StopRequested() && !journal.failed() &&
      StampStep(step.to)) {
    // A journal that outlives its stamp is dropped by the next start.
    journal.Commit();
    return result;
  }
  UndoStep(journal);
  return result == StepResult::kConverted ? StepResult::kFailed : result;
}

enum class ChainEnd { kGoOn, kStopRun, kInterrupted };

// Walks the chain from the revision in ConfigHead; each step is tested
// against the revision the steps before it have left.
ChainEnd RunChain() {
  for (const Step& step : kChain) {
    if (DataFileVersion() != step.from) continue;
    if (StopRequested()) return ChainEnd::kInterrupted;
    StepResult result = RunStep(step);
    if (StopRequested()) return ChainEnd::kInterrupted;
    if (result == StepResult::kStopRun) return ChainEnd::kStopRun;
    if (result == StepResult::kFailed && step.failure_lines) {
      for (const std::string& line : *step.failure_lines) Line(line);
    }
  }
  return ChainEnd::kGoOn;
}

// The password migration alone, undone whole unless users.dat is replaced;
// removing its journal commits it.
RunOutcome RunPasswordMode() {
  StepJournal journal;
  if (journal.Begin(JournalFolder(), DataFileVersion()) != kOk) {
    Line("UNABLE TO CREATE THE ROLLBACK JOURNAL");
    return RunOutcome::kPasswordFailed;
  }
  bool migrated = MigratePasswords() && !StopRequested() && SwapIntoPlace(journal, kUserFiles) &&
                  !journal.failed();
  if (migrated && journal.Commit() == kOk) return RunOutcome::kPasswordMigrated;
  UndoStep(journal);
  return RunOutcome::kPasswordFailed;
}

// Before anything else: a step that a crash, a kill or a failed undo left
// half done is undone, and the journal of a committed step is removed.
bool RecoverInterruptedStep() {
  const std::string revision = DataFileVersion();
  std::vector<std::string> folders = {JournalFolder()};
  // Where the journal went while the DATA directory was missing.
  if (folders[0] != kJournalFolderName) folders.push_back(kJournalFolderName);
  bool rolled_back = false;
  for (const std::string& folder : folders) {
    Recovery recovery = RecoverJournal(folder, revision);
    if (recovery == Recovery::kFailed) {
      Line("UNABLE TO UNDO THE INTERRUPTED STEP: ITS JOURNAL STAYS IN " + folder);
      return false;
    }
    rolled_back = rolled_back || recovery == Recovery::kRolledBack;
  }
  // The undo may have put back an earlier orvane.dat.
  return !rolled_back || ReadConfigHead();
}

RunOutcome Interrupted() {
  Line("Interrupted: the data files are at revision " + DataFileVersion());
  return RunOutcome::kInterrupted;
}

void PrintClosingLines() {
  Line("");
  Line("Complete!");
  Line("");
  Line("NOTE: Steps from UPGRADE.TXT must also be followed. You may need to perform");
  Line("      additional steps depending on the version you are upgrading from.");
}

RunOutcome RunHoldingSignals(const std::vector<std::string>& args,
                             const BeforeFirstStep& before_first_step) {
  Line("");
  Line(kTitle);
  Line(kNotice);
  Line("");
  InstallationLock lock;
  if (!lock.Acquire(true)) {
    Line("Another orvane-update is running in this installation");
    return RunOutcome::kLocked;
  }
  if (!ReadConfigHead() || !RecoverInterruptedStep()) return RunOutcome::kConfigUnusable;
  if (StopRequested()) return Interrupted();
  // Under the run's own lock and after any recovery, so that what it sees is
  // the installation the first step will find.
  if (before_first_step && !before_first_step()) return RunOutcome::kNotStarted;
  Line("Current data file version.....: v" + DataFileVersion());
  Line(std::string("Latest data file revision is..: v") + kLatestRevision);
  Line("");
  if (UpperArgument(args) == "PASSWORD" && DataFileVersion() == kLatestRevision) {
    RunOutcome outcome = RunPasswordMode();
    return StopRequested() ? Interrupted() : outcome;
  }
  if (DataFileVersion() == kLatestRevision) {
    Line("No actions to take, your data files are up to date");
    return RunOutcome::kUpToDate;
  }
  ChainEnd end = RunChain();
  if (end == ChainEnd::kInterrupted) return Interrupted();
  if (end == ChainEnd::kGoOn) PrintClosingLines();
  return DataFileVersion() == kLatestRevision ? RunOutcome::kReachedLatest
                                              : RunOutcome::kStoppedShort;
}

}  // namespace

bool StampRevision(const std::string& revision) {
  PutStr(ConfigHead, kDataFileVersionOffset, kDataFileVersionCapacity, revision);
  bool written = WriteRevisionBytes();
  if (!written) Line("UNABLE TO WRITE ORVANE.DAT");
  return written;
}

RunOutcome RunUpgrade(const std::vector<std::string>& args,
                      const BeforeFirstStep& before_first_step) {
  ClearStopRequest();
  RunOutcome outcome;
  {
    StopSignals signals;
    outcome = RunHoldingSignals(args, before_first_step);
  }
  ClearStopRequest();
  return outcome;
}

}  // namespace orvane
