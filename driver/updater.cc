#include "driver/updater.h"

#include <iostream>

#include "convert/conversions.h"
#include "convert/installation.h"
#include "driver/config.h"
#include "support/bytes.h"
#include "support/record_file.h"

namespace orvane {

namespace {

constexpr const char* kTitle = "Orvane BBS Data File Updater v1.12 A43";
constexpr const char* kNotice = "Brings the data files of an Orvane BBS installation up to date";

// The files the "1.12 A37" step swaps, in the order it erases and replaces them.
constexpr const char* kA37Files[] = {"fbases", "mbases", "users", "event", "servers"};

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

void ReplaceInData(const std::string& from, const std::string& to) {
  ReplaceFile(DataFile(from), DataFile(to));
}

void RunA11Step() {
  ConvertLastReads();
  ConvertGroups();
  BuildFileListIndexes();
  StampRevision("1.12 A3");
}

// False when the run must end at once (theme.dat could not be converted).
bool RunA3Step() {
  if (ConvertThemes() == ThemeResult::kStopRun) return false;
  StampRevision("1.12 A19");
  return true;
}

void RunA19Step() {
  if (ConvertScanSettings()) {
    StampRevision("1.12 A37");
    return;
  }
  Line("An error occured during conversion.");
  Line("You may need to delete *.scn in the DATA directory");
  Line("and MSGS directory");
}

void RunA37Step() {
  bool done = ConfigToA39() && ConvertUsers() && ConvertFileBases() && ConvertMessageBases() &&
              ConvertServers() && ConvertEvents();
  if (!done) return;
  // Each rename replaces its target whole, so no data file is ever missing.
  for (const char* base : kA37Files) {
    ReplaceInData(std::string(base) + ".new", std::string(base) + ".dat");
  }
  StampRevision("1.12 A39");
}

void RunA39Step() {
  if (!MigratePasswords() || !ConfigToA40()) return;
  ReplaceInData("users.new", "users.dat");
  StampRevision(kLatestRevision);
}

// Walks the chain from the revision in ConfigHead; false when the run must
// end at once, without the closing lines.
bool RunChain() {
  if (DataFileVersion() == "1.10 A11") RunA11Step();
  if (DataFileVersion() == "1.12 A3" && !RunA3Step()) return false;
  if (DataFileVersion() == "1.12 A19") RunA19Step();
  if (DataFileVersion() == "1.12 A37") RunA37Step();
  if (DataFileVersion() == "1.12 A39") RunA39Step();
  return true;
}

void PrintClosingLines() {
  Line("");
  Line("Complete!");
  Line("");
  Line("NOTE: Steps from UPGRADE.TXT must also be followed. You may need to perform");
  Line("      additional steps depending on the version you are upgrading from.");
}

}  // namespace

bool StampRevision(const std::string& revision) {
  PutStr(ConfigHead, kDataFileVersionOffset, kDataFileVersionCapacity, revision);
  RecordFile config(kConfigFileName);
  bool written = config.OpenExisting(1) == kOk &&
                 config.WriteExact(ConfigHead.data(), kRevisionStampSize) == kOk &&
                 config.Sync() == kOk;
  written = config.Close() == kOk && written;
  if (!written) Line("UNABLE TO WRITE ORVANE.DAT");
  return written;
}

RunOutcome RunUpgrade(const std::vector<std::string>& args) {
  Line("");
  Line(kTitle);
  Line(kNotice);
  Line("");
  if (!ReadConfigHead()) return RunOutcome::kConfigUnusable;
  Line("Current data file version.....: v" + DataFileVersion());
  Line(std::string("Latest data file revision is..: v") + kLatestRevision);
  Line("");
  if (UpperArgument(args) == "PASSWORD" && DataFileVersion() == kLatestRevision) {
    if (!MigratePasswords()) return RunOutcome::kPasswordFailed;
    ReplaceInData("users.new", "users.dat");
    return RunOutcome::kPasswordMigrated;
  }
  if (DataFileVersion() == kLatestRevision) {
    Line("No actions to take, your data files are up to date");
    return RunOutcome::kUpToDate;
  }
  bool go_on = RunChain();
  if (go_on) PrintClosingLines();
  return DataFileVersion() == kLatestRevision ? RunOutcome::kReachedLatest
                                              : RunOutcome::kStoppedShort;
}


}  // namespace orvane
