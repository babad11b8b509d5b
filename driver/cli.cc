#include "driver/cli.h"

#include <iostream>

#include "driver/backup.h"
#include "driver/check.h"
#include "driver/updater.h"

namespace orvane {

namespace {

constexpr const char* kTitle = "Orvane BBS Data File Updater v1.12 A43";

constexpr const char* kShortUsage =
    "Usage: orvane-update [--check | --backup DIR | --restore DIR | --help | --version] "
    "[PASSWORD]\n";

constexpr const char* kHelp = R"(Usage: orvane-update [PASSWORD]
       orvane-update --check [PASSWORD]
       orvane-update --backup DIR [PASSWORD]
       orvane-update --restore DIR
       orvane-update --help | --version

Run in the root directory of an Orvane BBS installation, where orvane.dat
lives. Reads the data-file revision recorded there and brings every data file
up to revision 1.12 A40, one step after the other, in one run:

  1.10 A11 -> 1.12 A3 -> 1.12 A19 -> 1.12 A37 -> 1.12 A39 -> 1.12 A40

A step that fails leaves the revision where it was; the next run starts
again at that step.

  PASSWORD        at revision 1.12 A40, run the password migration alone
                  (any case)
  --check         read every file the chain from the current revision would
                  read, report the steps, the files and their record counts,
                  the disk space needed and every problem found; writes nothing
  --backup DIR    copy every file the run may change into DIR (a new or empty
                  directory) with a manifest, verify the copies, then upgrade
  --restore DIR   check the backup in DIR, put every file back in place and
                  remove the files the upgrade created
  -h, --help      show this help
  -V, --version   show the title and version

Order to follow: --check, --backup DIR, then --restore DIR if needed.

Exit status:
  0    the data files are at 1.12 A40 (or were already), a PASSWORD run
       succeeded, --check found nothing, or --restore succeeded
  1    nothing could be done: orvane.dat missing, unreadable or damaged,
       another run holds the installation, or the backup or restore could
       not be completed
  2    usage error
  3    --check found problems
  4    a step failed or the run stopped short of 1.12 A40
  130  interrupted
)";

bool LooksLikeOption(const std::string& arg) { return !arg.empty() && arg[0] == '-'; }

// Splits "--name=value"; false when `arg` is not `name` in either form.
bool TakeOption(const std::string& arg, const std::string& name,
                std::optional<std::string>* value) {
  if (arg == name) return true;
  if (arg.rfind(name + "=", 0) == 0) {
    *value = arg.substr(name.size() + 1);
    return true;
  }
  return false;
}

// The arguments after a mode option go to the run as its own; a first one
// that looks like an option is a typo or a second mode, never a run argument.
bool TakeRunArgs(const std::vector<std::string>& args, size_t from, Command* command,
                 std::string* error) {
  command->run_args.assign(args.begin() + static_cast<std::ptrdiff_t>(from), args.end());
  if (!command->run_args.empty() && LooksLikeOption(command->run_args[0])) {
    *error = "unexpected option '" + command->run_args[0] + "' (give one option at a time)";
    return false;
  }
  return true;
}

// "--backup DIR" or "--backup=DIR"; `*next` is the index after the directory.
bool TakeDirectory(const std::vector<std::string>& args, const std::string& name,
                   const std::optional<std::string>& inline_value, size_t* next,
                   std::string* directory, std::string* error) {
  *next = 1;
  if (inline_value) {
    *directory = *inline_value;
  } else if (args.size() > 1) {
    *directory = args[1];
    *next = 2;
  }
  if (directory->empty() || LooksLikeOption(*directory)) {
    *error = name + " needs a directory";
    return false;
  }
  return true;
}

void PrintUsageError(const std::string& error) {
  std::cerr << "orvane-update: " << error << '\n'
            << kShortUsage << "Try 'orvane-update --help' for more information.\n"
            << std::flush;
}

}  // namespace

std::optional<Command> ParseCommandLine(const std::vector<std::string>& args, std::string* error) {
  Command command;
  if (args.empty() || !LooksLikeOption(args[0])) {
    command.run_args = args;
    return command;
  }
  const std::string& first = args[0];
  std::optional<std::string> value;
  if (first == "-h" || first == "--help") {
    command.mode = Command::Mode::kHelp;
    return command;
  }
  if (first == "-V" || first == "--version") {
    command.mode = Command::Mode::kVersion;
    return command;
  }
  if (first == "--check") {
    command.mode = Command::Mode::kCheck;
    if (!TakeRunArgs(args, 1, &command, error)) return std::nullopt;
    return command;
  }
  size_t next = 1;
  if (TakeOption(first, "--backup", &value)) {
    command.mode = Command::Mode::kBackup;
    if (!TakeDirectory(args, "--backup", value, &next, &command.directory, error) ||
        !TakeRunArgs(args, next, &command, error)) {
      return std::nullopt;
    }
    return command;
  }
  if (TakeOption(first, "--restore", &value)) {
    command.mode = Command::Mode::kRestore;
    if (!TakeDirectory(args, "--restore", value, &next, &command.directory, error)) {
      return std::nullopt;
    }
    if (next < args.size()) {
      *error = "--restore takes nothing after its directory";
      return std::nullopt;
    }
    return command;
  }
  *error = "unknown option '" + first + "'";
  return std::nullopt;
}

int ExitStatusFor(RunOutcome outcome) {
  switch (outcome) {
    case RunOutcome::kUpToDate:
    case RunOutcome::kReachedLatest:
    case RunOutcome::kPasswordMigrated: return kExitDone;
    case RunOutcome::kConfigUnusable:
    case RunOutcome::kLocked:
    case RunOutcome::kNotStarted: return kExitNothingDone;
    case RunOutcome::kStoppedShort:
    case RunOutcome::kPasswordFailed: return kExitStoppedShort;
    case RunOutcome::kInterrupted: return kExitInterrupted;
  }
  return kExitStoppedShort;
}

int RunUpdater(const std::vector<std::string>& args) {
  std::string error;
  std::optional<Command> command = ParseCommandLine(args, &error);
  if (!command) {
    PrintUsageError(error);
    return kExitUsage;
  }
  switch (command->mode) {
    case Command::Mode::kHelp:
      std::cout << kTitle << "\n\n" << kHelp << std::flush;
      return kExitDone;
    case Command::Mode::kVersion:
      std::cout << kTitle << "\nBrings data files up to revision " << kLatestRevision << '\n'
                << std::flush;
      return kExitDone;
    case Command::Mode::kCheck: return RunCheck(command->run_args);
    case Command::Mode::kBackup:
      // Nothing may be converted unless every file it touches is safe first.
      return ExitStatusFor(RunUpgrade(command->run_args, [&command] {
        return MakeBackup(command->directory, command->run_args);
      }));
    case Command::Mode::kRestore:
      return RestoreBackup(command->directory) ? kExitDone : kExitNothingDone;
    case Command::Mode::kUpgrade: break;
  }
  return ExitStatusFor(RunUpgrade(command->run_args));
}

}  // namespace orvane
