#include "driver/cli.h"

#include <iostream>

#include "convert/installation.h"
#include "convert/run_context.h"
#include "driver/backup.h"
#include "driver/check.h"
#include "driver/check_json.h"
#include "driver/updater.h"

namespace orvane {

namespace {

constexpr const char* kShortUsage =
    "Usage: orvane-update [--check [--json] | --backup DIR | --restore DIR | --help | --version] "
    "[PASSWORD]\n";

constexpr const char* kHelp = R"(Usage: orvane-update [PASSWORD]
       orvane-update --check [--json] [PASSWORD]
       orvane-update --backup DIR [PASSWORD]
       orvane-update --restore DIR [--force]
       orvane-update --help | --version

Run in the root directory of an Orvane BBS installation, where orvane.dat
lives. Reads the data-file revision recorded there and brings every data file
up to revision 1.12 A40, one step after the other, in one run:

  1.10 A11 -> 1.12 A3 -> 1.12 A19 -> 1.12 A37 -> 1.12 A39 -> 1.12 A40

Before the first step the upgrade runs the check (below) and does not start,
with status 3 and the problems listed as --check lists them, when a step is
known to fail or to lose data: too little free disk space, a file that is
there but cannot be opened, a file a step cannot do without. Damaged or
partial records and other problems the steps handle do not stop it.

A step stops at its first failed conversion and is undone whole: the
revision stays where it was and the next run starts again at that step.
Each failure line is followed by an indented line with the path it met and
the system's reason; the run then ends with these two lines (status 4):

  The step from <revision> failed and was undone: the data files are still at revision <revision>
  Mend what the line above names (orvane-update --check lists every problem), then run orvane-update again

  PASSWORD        at revision 1.12 A40, run the password migration alone
                  (any case; before or after the option); at any other
                  revision the chain runs as without it
  --check         read every file the chain from the current revision would
                  read, report the steps, the files and their record counts,
                  the disk space needed and every problem found; writes nothing.
                  At 1.12 A40 it verifies every data file against that
                  revision's layout and the other files instead
  --json          with --check: the report as one JSON document on standard
                  output instead of its lines, the same exit status (the
                  fields are in the manual page); refused (status 2) by a
                  build without nlohmann-json
  --backup DIR    copy every file the run may change into DIR (a new or empty
                  directory) with a manifest, verify the copies, then upgrade
  --restore DIR   check the backup in DIR, put every file back in place and
                  remove the files the upgrade created; refused when files
                  changed after the upgrade ended, unless --force follows
  -h, --help      show this help
  -V, --version   show the title and version

Order to follow: --check, --backup DIR, then --restore DIR if needed.

Every argument must be one of the above, each at most once: an unknown
option, a second option or any other word is refused (status 2) before
anything is opened.

Exit status:
  0    the data files are at 1.12 A40 (or were already), a PASSWORD run
       succeeded, --check found nothing (at 1.12 A40: the data files are
       consistent), or --restore succeeded
  1    nothing could be done: orvane.dat missing, unreadable or damaged,
       another run holds the installation, the backup or restore could
       not be completed, or the --check report, the help or the version
       could not be written
  2    usage error: nothing was opened
  3    --check found problems, or they kept the upgrade from starting
       (nothing was written)
  4    a step failed and was undone (the two lines above), a PASSWORD run
       failed and was undone, or no step converts the revision found
       ("No step converts revision <revision>: nothing was changed")
  130  interrupted
)";

// The empty test comes first, so an empty argument is no option and is judged as a word; a lone
// "-" does count as one.
bool LooksLikeOption(const std::string& arg) { return !arg.empty() && arg[0] == '-'; }

// Splits "--name=value"; false when `arg` is not `name` in either form.
bool TakeOption(const std::string& arg, const std::string& name,
                std::optional<std::string>* value) {
  // `value` stays untouched in this form, which tells TakeDirectory to take the next argument
  // instead.
  if (arg == name) return true;
  // Searching back from position 0 can match only at the start, so this is a prefix test.
  // "--backup=a=b" gives "a=b", "--backup=" gives an empty value, and "--backups" matches neither
  // form.
  if (arg.rfind(name + "=", 0) == 0) {
    *value = arg.substr(name.size() + 1);
    return true;
  }
  return false;
}

// An argument as a refusal quotes it: a long one (a file pasted by mistake)
// by its first characters and an ellipsis, never cut inside a character.
constexpr size_t kQuotedCharacters = 80;
std::string Quoted(const std::string& arg) {
  size_t characters = 0;
  for (size_t at = 0; at < arg.size(); ++at) {
    const bool starts_character = (static_cast<unsigned char>(arg[at]) & 0xC0) != 0x80;
    if (starts_character && characters++ == kQuotedCharacters) {
      return "'" + arg.substr(0, at) + "\u2026'";
    }
  }
  return "'" + arg + "'";
}

// Walks a command line. Options and the PASSWORD word may come in any
// order, but every argument must be one of them: a typo, a second mode or a
// stray word is refused, never passed over, since a run it did not mean to
// start cannot be taken back.
class Parser {
 public:
  // Both arguments are kept by reference or pointer, so they must outlive the parser, and `error`
  // must not be null.
  Parser(const std::vector<std::string>& args, std::string* error) : args_(args), error_(error) {}

  // Good for one call per Parser: only `next_` is reset here, not the mode, the password or the
  // command gathered so far.
  std::optional<Command> Parse() {
    for (next_ = 0; next_ < args_.size();) {
      // `next_` moves on before the argument is examined, so TakeDirectory finds the following
      // word there and can consume it. In "--backup PASSWORD" the word is therefore the directory
      // and never reaches the PASSWORD test.
      if (!TakeArgument(args_[next_++])) return std::nullopt;
    }
    if (!Fits()) return std::nullopt;
    // Only the PASSWORD word is handed on to the run, spelled as it was typed; options never are.
    if (password_) command_.run_args = {*password_};
    return command_;
  }

 private:
  bool TakeArgument(const std::string& arg) {
    std::optional<std::string> value;
    if (arg == "-h" || arg == "--help") return SetMode(Command::Mode::kHelp, arg);
    if (arg == "-V" || arg == "--version") return SetMode(Command::Mode::kVersion, arg);
    if (arg == "--check") return SetMode(Command::Mode::kCheck, arg);
    if (TakeOption(arg, "--backup", &value)) {
      return SetMode(Command::Mode::kBackup, arg) && TakeDirectory("--backup", value);
    }
    if (TakeOption(arg, "--restore", &value)) {
      return SetMode(Command::Mode::kRestore, arg) && TakeDirectory("--restore", value);
    }
    if (arg == "--json") {
      if (command_.json) return Fail("--json given twice");
      command_.json = true;
      return true;
    }
    if (arg == "--force") {
      if (command_.force) return Fail("--force given twice");
      command_.force = true;
      return true;
    }
    if (LooksLikeOption(arg)) return Fail("unknown option " + Quoted(arg));
    if (UpperName(arg) != "PASSWORD") {
      return Fail("unexpected argument " + Quoted(arg) +
                  " (the only word the tool takes is PASSWORD)");
    }
    if (password_) return Fail("PASSWORD given twice");
    password_ = arg;
    return true;
  }

  bool SetMode(Command::Mode mode, const std::string& arg) {
    if (mode_given_) {
      return Fail("unexpected option " + Quoted(arg) + " (give one option at a time)");
    }
    mode_given_ = true;
    command_.mode = mode;
    return true;
  }

  // "--backup DIR" or "--backup=DIR".
  bool TakeDirectory(const std::string& name, const std::optional<std::string>& inline_value) {
    if (inline_value) {
      command_.directory = *inline_value;
    } else if (next_ < args_.size()) {
      command_.directory = args_[next_++];
    }
    // Refusing a leading dash keeps "--backup --check" from taking "--check" as a folder name. It
    // holds for the "=" form too; a folder really named "-old" can be given as "./-old".
    if (command_.directory.empty() || LooksLikeOption(command_.directory)) {
      return Fail(name + " needs a directory");
    }
    return true;
  }

  // PASSWORD goes with the upgrade, --check and --backup only.
  bool Fits() {
    if (command_.force && command_.mode != Command::Mode::kRestore) {
      return Fail("--force goes with --restore only");
    }
    if (command_.json && command_.mode != Command::Mode::kCheck) {
      return Fail("--json goes with --check only");
    }
    if (!password_) return true;
    switch (command_.mode) {
      case Command::Mode::kHelp: return Fail("--help takes no other argument");
      case Command::Mode::kVersion: return Fail("--version takes no other argument");
      case Command::Mode::kRestore: return Fail("--restore takes nothing but its directory");
      case Command::Mode::kUpgrade:
      case Command::Mode::kCheck:
      case Command::Mode::kBackup: return true;
    }
    return true;
  }

  bool Fail(const std::string& error) {
    *error_ = error;
    return false;
  }

  const std::vector<std::string>& args_;
  std::string* error_;
  size_t next_ = 0;
  bool mode_given_ = false;
  std::optional<std::string> password_;
  Command command_;
};

// Output that could not be written (standard output full or closed) told
// nobody anything: the mode that printed `what` counts as not done.
int Written(int status, const char* what) {
  // Buffered text may fail only when it is really written, so the flush has to come before the
  // stream is tested.
  std::cout.flush();
  if (std::cout) return status;
  std::cerr << "orvane-update: " << what << " could not be written to standard output\n"
            << std::flush;
  // Replaces even a status that reported problems: a check whose findings were lost does not
  // return them as its result.
  return kExitNothingDone;
}

// RunCheck runs as the argument of this call, so its report is already in the stream when Written
// flushes it.
int CheckReported(int status) { return Written(status, "the report of the check"); }

void PrintUsageError(const std::string& error) {
  std::cerr << "orvane-update: " << error << '\n'
            << kShortUsage << "Try 'orvane-update --help' for more information.\n"
            << std::flush;
}

}  // namespace

std::optional<Command> ParseCommandLine(const std::vector<std::string>& args, std::string* error) {
  return Parser(args, error).Parse();
}

// A refused restore counts as nothing done, unlike a refused run in the overload below, which
// returns the status for problems found.
int ExitStatusFor(RestoreOutcome outcome) {
  switch (outcome) {
    case RestoreOutcome::kRestored: return kExitDone;
    case RestoreOutcome::kRefused:
    case RestoreOutcome::kFailed: return kExitNothingDone;
    case RestoreOutcome::kInterrupted: return kExitInterrupted;
  }
  return kExitNothingDone;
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
    case RunOutcome::kRefused: return kExitProblems;
  }
  // Reached only by a value outside the enumerators; it then reports a failure rather than
  // success.
  return kExitStoppedShort;
}

int RunUpdater(const std::vector<std::string>& args) {
  RunContext run = NewRunContext();
  RunInForce in_force(run);
  std::string error;
  std::optional<Command> command = ParseCommandLine(args, &error);
  if (!command) {
    PrintUsageError(error);
    return kExitUsage;
  }
  switch (command->mode) {
    case Command::Mode::kHelp:
      std::cout << kToolTitle << "\n\n" << kHelp;
      return Written(kExitDone, "the help");
    case Command::Mode::kVersion:
      std::cout << kToolTitle << "\nBrings data files up to revision " << kLatestRevision << '\n';
      return Written(kExitDone, "the version");
    case Command::Mode::kCheck:
      if (command->json && !JsonReportAvailable()) {
        std::cerr << "orvane-update: " << kNoJsonReport << '\n' << std::flush;
        return kExitUsage;
      }
      return CheckReported(RunCheck(run, command->run_args, command->json));
    case Command::Mode::kBackup: {
      // Nothing may be converted unless every file it touches is safe first.
      bool made = false;
      const RunOutcome outcome = RunUpgrade(
          run, command->run_args,
          [&command, &made](const RunState& state) {
            made = MakeBackup(command->directory, state);
            return made;
          },
          PreflightPasses,
          // What the run left, so that a restore can tell what the board did since.
          [&command, &made] {
            if (made) RecordBoardAfterRun(command->directory);
          });
      return ExitStatusFor(outcome);
    }
    case Command::Mode::kRestore:
      return ExitStatusFor(RestoreBackup(run, command->directory, command->force));
    case Command::Mode::kUpgrade: break;
  }
  return ExitStatusFor(RunUpgrade(run, command->run_args, nullptr, PreflightPasses));
}

}  // namespace orvane
