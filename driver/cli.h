// The command line: what the operator asked for, and the exit status that
// tells a script how the run ended.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "driver/backup.h"
#include "driver/restore.h"
#include "driver/updater.h"

namespace orvane {

/// Exit statuses, the same in --help, the manual page and the README.
inline constexpr int kExitDone = 0;         // at "1.12 A40", or a PASSWORD run that succeeded
inline constexpr int kExitNothingDone = 1;  // orvane.dat unusable, locked, backup or restore failed
inline constexpr int kExitUsage = 2;        // the command line was refused
inline constexpr int kExitProblems = 3;     // --check found problems, or they refused the upgrade
inline constexpr int kExitStoppedShort = 4;  // a step failed or the run stopped before "1.12 A40"
inline constexpr int kExitInterrupted = 130;

/// What one command line asks for.
struct Command {
  enum class Mode { kUpgrade, kHelp, kVersion, kCheck, kBackup, kRestore };
  Mode mode = Mode::kUpgrade;
  std::string directory;              // of --backup and --restore
  bool force = false;                 // --restore DIR --force: lose what changed since the run
  bool json = false;                  // --check --json: the report as a JSON document
  std::vector<std::string> run_args;  // what the upgrade (or the check) takes as its arguments
};

/// The command of `args` (program name excluded); nullopt, with the reason in
/// `error`, when the line must be refused.
std::optional<Command> ParseCommandLine(const std::vector<std::string>& args, std::string* error);

/// The exit status of an upgrade that ended with `outcome`.
int ExitStatusFor(RunOutcome outcome);
/// The exit status of a restore that ended with `outcome`.
int ExitStatusFor(RestoreOutcome outcome);

/// Runs the tool with its command-line arguments (program name excluded) in
/// the current directory; returns the exit status.
int RunUpdater(const std::vector<std::string>& args);

}  // namespace orvane
