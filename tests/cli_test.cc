// The command line through the real executable: help, version, refused
// options, and the exit status of every way a run can end.
#include "driver/cli.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/file_system.h"
#include "tests/fault_file_system.h"
#include "tests/installation.h"

namespace orvane::testing {
namespace {

TEST(CommandLine, HelpShowsTheChainEveryOptionAndEveryStatus) {
  // An upgrade has steps to run from this revision, so a help flag that started a run would show
  // in the Revision() check at the end.
  Installation inst("1.12 A37");
  for (const char* flag : {"--help", "-h"}) {
    RunResult run = inst.Run({flag});
    EXPECT_EQ(run.status, 0) << flag;
    EXPECT_EQ(run.errors, "") << flag;
    // The status numbers are sought with their line break, indent and padding, so that a digit
    // elsewhere in the text, as in a revision, cannot pass for a line of the status table.
    for (const char* part :
         {"Orvane BBS Data File Updater v1.12 A43\n", "Usage: orvane-update [PASSWORD]",
          "1.10 A11 -> 1.12 A3 -> 1.12 A19 -> 1.12 A37 -> 1.12 A39 -> 1.12 A40", "PASSWORD",
          "--check", "--backup DIR", "--restore DIR", "-h, --help", "-V, --version", "\n  0    ",
          "\n  1    ", "\n  2    ", "\n  3    ", "\n  4    ", "\n  130  "}) {
      EXPECT_TRUE(Contains(run.output, part)) << flag << " lacks " << part;
    }
  }
  EXPECT_EQ(inst.Revision(), "1.12 A37");
}

// --help and the manual page give the lines that end a failed run, as the
// run prints them.
TEST(CommandLine, HelpAndManualPageGiveTheLinesOfAFailedRun) {
  Installation inst;
  RunResult help = inst.Run({"--help"});
  std::string undone = testing::UndoneLines("<revision>");
  // Indents the expected text as the help prints it. Each line break grows from one character to
  // three, and stepping on by 3 passes what was just inserted; a smaller step could find the same
  // break again and loop for ever. With "a\nb\n" the breaks are found at 1 and 5, and the text
  // becomes "a\n  b\n  ".
  for (size_t at = 0; (at = undone.find('\n', at)) != std::string::npos; at += 3) {
    undone.replace(at, 1, "\n  ");
  }
  // The last line break was indented as well, which leaves two spaces with no line after them.
  // Cutting them turns "a\n  b\n  " into "a\n  b\n", so the match does not depend on what follows
  // in the help.
  EXPECT_TRUE(Contains(help.output, "\n  " + undone.substr(0, undone.size() - 2))) << help.output;
  EXPECT_TRUE(Contains(help.output, "No step converts revision <revision>: nothing was changed"));
  EXPECT_TRUE(Contains(help.output, "\n  4    a step failed and was undone"));

  // If the page cannot be opened the string stays empty and every part below is reported as
  // lacking.
  std::ifstream file(ORVANE_MAN_PAGE);
  const std::string man((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The page is compared as roff source, not as rendered text: \fI, \fR and \fB switch fonts and
  // \- is a literal minus sign. A change of markup in these sentences therefore fails the test
  // even when the wording stays the same.
  for (const char* part :
       {"The step from \\fIrevision\\fR failed and was undone: the data files are still at "
        "revision \\fIrevision\\fR\n",
        "Mend what the line above names (orvane-update \\-\\-check lists every problem), then "
        "run orvane-update again\n",
        "The password migration failed and was undone: users.dat is as it was\n",
        "No step converts revision \\fIrevision\\fB: nothing was changed\n",
        ".B 4\nA step failed and was undone"}) {
    EXPECT_TRUE(Contains(man, part)) << "the manual page lacks " << part;
  }
}

TEST(CommandLine, VersionShowsTheTitle) {
  Installation inst;
  for (const char* flag : {"--version", "-V"}) {
    RunResult run = inst.Run({flag});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(
        run.output,
        "Orvane BBS Data File Updater v1.12 A43\nBrings data files up to revision 1.12 A40\n");
  }
}

// Help or a version nobody could read was not shown: standard output full,
// or closed. Like the check's report, it ends with status 1.
TEST(CommandLine, HelpOrVersionThatCannotBeWrittenEndsWithStatusOne) {
  Installation inst;
  for (const char* flag : {"--help", "--version"}) {
    for (const char* redirect : {">/dev/full", ">&-"}) {
      SCOPED_TRACE(std::string(flag) + " " + redirect);
      // Goes through the shell because the redirections are the point: writes to /dev/full fail
      // with no space left, and >&- starts the program with standard output closed. The
      // executable's macro must expand to a string literal, since it is joined to its neighbours
      // at compile time.
      const std::string command = "cd '" + inst.root() + "' && '" ORVANE_UPDATE_EXECUTABLE "' " +
                                  flag + " " + redirect + " 2>/dev/null";
      // system() returns a wait status, not an exit status, so it is unpacked with the two macros
      // below. A run ended by a signal has no exit status to compare, hence the assertion first.
      const int status = std::system(command.c_str());
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 1);
    }
  }
}

// Shows an argument list in failure messages. The quotes keep an empty argument visible: {"",
// "--check"} gives '' '--check'. They also make the line non-empty after the first argument, so
// the separating space is right even when that argument is empty.
std::string Joined(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& arg : args) line += (line.empty() ? "'" : " '") + arg + "'";
  return line;
}

// A typo must never start a real upgrade, wherever it stands: each of these
// is refused before anything is opened, on an installation the upgrade
// would change and on one where PASSWORD would run the migration.
TEST(CommandLine, RefusedLinesTouchNothing) {
  const std::vector<std::vector<std::string>> refused = {
      {"--bogus"},
      {"-x"},
      {"-"},
      {"--"},
      {"-password"},
      {"--Check"},
      {"--check=yes"},
      {"--check", "--backup", "dir"},
      {"--check", "--check"},
      {"--check", "-v"},
      {"--backup"},
      {"--backup="},
      {"--backup=-x"},
      {"--backup", "--check"},
      {"--restore"},
      {"--restore", "dir", "more"},
      {"--restore", "dir", "password"},
      {"--restore", "dir", "--force", "--force"},
      {"--force"},
      {"--backup", "dir", "--force"},
      {"--check", "--force"},
      {"--backup", "dir", "--bogus"},
      {"--help=yes"},
      {"--help", "--bogus"},
      {"--version", "password"},
      {"foo"},
      {""},
      {"foo", "--check"},
      {"", "--check"},
      {"--check", "foo"},
      {"--backup", "dir", "foo"},
      {"password", "--bogus"},
      {"password", "-x"},
      {"password", "--"},
      {"password", "foo"},
      {"password", "password"},
      {"password", "--restore", "dir"},
      {"password", "--help"},
  };
  for (const char* revision : {"1.12 A37", "1.12 A40"}) {
    Installation inst(revision);
    inst.WriteDataFile("users.dat", testing::Record(1536, 1));
    auto before = inst.Snapshot();
    for (const auto& args : refused) {
      RunResult run = inst.Run(args);
      const std::string line = std::string(revision) + ": " + Joined(args);
      EXPECT_EQ(run.status, 2) << line;
      EXPECT_EQ(run.output, "") << line;
      // Searching backwards from position 0 can match only at the very start, so this tests for a
      // prefix; any other text gives npos.
      EXPECT_EQ(run.errors.rfind("orvane-update: ", 0), 0u) << line << ": " << run.errors;
      EXPECT_TRUE(Contains(run.errors, "\nUsage: orvane-update [--check")) << line;
    }
    // One installation serves the whole list and is compared once at the end, so a failure here
    // tells the revision but not which line made the change.
    EXPECT_EQ(inst.Snapshot(), before) << revision;
    EXPECT_FALSE(std::filesystem::exists(inst.Path("dir"))) << revision;
  }
}

std::string Repeated(const std::string& text, int times) {
  std::string repeated;
  for (int i = 0; i < times; ++i) repeated += text;
  return repeated;
}

TEST(CommandLine, RefusalNamesTheArgument) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"password", "--bogus"}, "unknown option '--bogus'"},
      {{"foo", "--check"}, "unexpected argument 'foo' (the only word the tool takes is PASSWORD)"},
      {{"", "--check"}, "unexpected argument '' (the only word the tool takes is PASSWORD)"},
      {{"--check", "--backup", "d"}, "unexpected option '--backup' (give one option at a time)"},
      {{"password", "PassWord"}, "PASSWORD given twice"},
      {{"password", "--restore", "d"}, "--restore takes nothing but its directory"},
      {{"--backup", "--check"}, "--backup needs a directory"},
      {{"--check", "--force"}, "--force goes with --restore only"},
      // A long argument (a file pasted by mistake, say) by its first 80
      // characters, never cut inside one.
      {{std::string(100000, 'x')},
       "unexpected argument '" + std::string(80, 'x') +
           "\u2026' (the only word the tool takes is PASSWORD)"},
      {{"--" + std::string(100000, 'y')}, "unknown option '--" + std::string(78, 'y') + "\u2026'"},
      {{"--check", "--backup=" + std::string(100000, 'z')},
       "unexpected option '--backup=" + std::string(71, 'z') +
           "\u2026' (give one option at a time)"},
      {{Repeated("\u00e9", 81)},
       "unexpected argument '" + Repeated("\u00e9", 80) +
           "\u2026' (the only word the tool takes is PASSWORD)"},
      {{Repeated("\u00e9", 80)},
       "unexpected argument '" + Repeated("\u00e9", 80) +
           "' (the only word the tool takes is PASSWORD)"},
  };
  Installation inst;
  for (const auto& [args, error] : cases) {
    RunResult run = inst.Run(args);
    EXPECT_EQ(run.errors.substr(0, run.errors.find('\n')), "orvane-update: " + error)
        << Joined(args).substr(0, 200);
  }
}

// PASSWORD may stand before or after the option it goes with.
TEST(CommandLine, PasswordBeforeOrAfterItsOption) {
  struct Case {
    std::vector<std::string> args;
    std::string revision;
    std::string tail;  // what the run prints after the header
    int status;
  };
  const std::string migration = "Updating User records to 1.12 : Success\n";
  // The revision decides what PASSWORD means: at 1.12 A40 it selects the migration alone, while
  // the last row, at 1.12 A39, expects the check to list the ordinary step.
  const std::vector<Case> cases = {
      {{"PassWord"}, "1.12 A40", migration, 0},
      {{"password"}, "1.12 A40", migration, 0},
      {{"--check", "password"}, "1.12 A40", "Password mode: the password migration alone\n", 0},
      {{"password", "--check"}, "1.12 A40", "Password mode: the password migration alone\n", 0},
      {{"PASSWORD", "--check"}, "1.12 A39", "Steps that would run: 1.12 A39 -> 1.12 A40\n", 0},
  };
  for (const Case& c : cases) {
    Installation inst(c.revision);
    inst.WriteDataFile("users.dat", testing::Record(1536));
    RunResult run = inst.Run(c.args);
    EXPECT_TRUE(Contains(run.output, c.tail)) << Joined(c.args) << ":\n" << run.output;
    EXPECT_EQ(run.status, c.status) << Joined(c.args) << ":\n" << run.output;
    EXPECT_EQ(run.errors, "") << Joined(c.args);
  }
  // At any other revision PASSWORD changes nothing: the chain runs.
  Installation chain("1.12 A39");
  RunResult run = chain.Run({"password"});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(chain.Revision(), "1.12 A40");
}

TEST(ExitStatus, EveryOutcomeHasItsStatus) {
  // The table is kept by hand: a new RunOutcome is not tested until it gets a row here. 130
  // follows the shell convention of 128 plus the signal number, 2 for SIGINT.
  const std::vector<std::pair<RunOutcome, int>> cases = {
      {RunOutcome::kConfigUnusable, 1}, {RunOutcome::kLocked, 1},
      {RunOutcome::kUpToDate, 0},       {RunOutcome::kReachedLatest, 0},
      {RunOutcome::kStoppedShort, 4},   {RunOutcome::kPasswordMigrated, 0},
      {RunOutcome::kPasswordFailed, 4}, {RunOutcome::kInterrupted, 130},
      {RunOutcome::kRefused, 3},        {RunOutcome::kNotStarted, 1},
  };
  for (const auto& [outcome, status] : cases) {
    EXPECT_EQ(ExitStatusFor(outcome), status) << static_cast<int>(outcome);
  }
}

// The statuses a script sees, through the executable.
TEST(ExitStatus, ThroughTheExecutable) {
  struct Case {
    const char* name;
    std::string revision;
    std::vector<std::string> args;
    // Spoils the installation before the run; null leaves it as built. A plain function pointer is
    // enough because the lambdas below capture nothing.
    void (*prepare)(Installation&);
    int status;
  };
  // The rows separate three kinds of failure: 1 when orvane.dat cannot be used at all, 3 when the
  // check foresees a failing step, and 4 when no step starts from the revision found. A directory
  // standing where users.dat belongs is what makes a conversion or the migration foreseeably fail.
  const std::vector<Case> cases = {
      {"up to date", "1.12 A40", {}, nullptr, 0},
      {"chain reaches 1.12 A40", "1.12 A37", {}, nullptr, 0},
      {"password mode succeeds", "1.12 A40", {"password"}, nullptr, 0},
      {"no step names the revision", "1.11 A5", {}, nullptr, 4},
      {"orvane.dat missing",
       "1.12 A37",
       {},
       [](Installation& i) { std::filesystem::remove(i.Path("orvane.dat")); },
       1},
      {"orvane.dat too short",
       "1.12 A37",
       {},
       [](Installation& i) { i.WriteFile("orvane.dat", ByteVector(100, 0)); },
       1},
      // A step known to fail: the upgrade does not start.
      {"theme.dat missing would end the run", "1.12 A3", {}, nullptr, 3},
      {"a conversion would fail",
       "1.12 A37",
       {},
       [](Installation& i) { i.MakeDirectory("DATA/users.dat"); },
       3},
      {"password mode would fail",
       "1.12 A40",
       {"PASSWORD"},
       [](Installation& i) { i.MakeDirectory("DATA/users.dat"); },
       3},
  };
  for (const Case& c : cases) {
    // Each row gets its own installation, since a successful run moves the revision on.
    Installation inst(c.revision);
    if (c.prepare) c.prepare(inst);
    EXPECT_EQ(inst.Run(c.args).status, c.status) << c.name;
  }
}

// While another run holds the installation, nothing else may work in it.
TEST(ExitStatus, HeldInstallationIsLeftAlone) {
  Installation inst("1.12 A37");
  inst.WriteDataFile("users.dat", testing::Record(1536, 1));
  const std::string backup = inst.root() + "-backup";
  // The backup is made before the lock is taken, so that --restore below has a real one to work
  // from and the lock is the only reason left to refuse it.
  ASSERT_EQ(inst.Run({"--backup", backup}).status, 0);
  // Set after the --backup run, so that the plain upgrade below has steps it would run if the lock
  // did not stop it.
  inst.SetRevision("1.12 A37");
  const auto before = inst.Snapshot();
  // The lock is taken on the installation's root directory itself. flock() does not need write
  // access, so a read-only descriptor will do.
  int held = open(inst.root().c_str(), O_RDONLY | O_DIRECTORY);
  // LOCK_NB makes the test fail at once if the lock is already held, instead of hanging. A failed
  // open() is caught here too, as flock() then refuses the descriptor.
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
  const std::vector<std::vector<std::string>> runs = {
      {}, {"--check"}, {"--backup", backup + "2"}, {"--restore", backup}};
  for (const auto& args : runs) {
    RunResult run = inst.Run(args);
    EXPECT_EQ(run.status, 1) << (args.empty() ? "upgrade" : args[0]);
    // On standard output in every mode, where each says why it did not start.
    EXPECT_TRUE(Contains(run.output, "Another orvane-update is running in this installation\n"))
        << run.output << run.errors;
    EXPECT_EQ(run.errors, "");
  }
  // Closing the descriptor gives up the lock; until then it has to stay open through all the runs
  // above.
  close(held);
  EXPECT_EQ(inst.Snapshot(), before);
  EXPECT_FALSE(std::filesystem::exists(backup + "2"));
  // The backup stands beside the root, not under it, so the test removes it itself.
  std::filesystem::remove_all(backup);
}

// A disk with room for almost nothing.
class TinyDisk : public testing::FaultFileSystem {
 public:
  // Reports success with the same figure for every path. The message expected below, "1000 bytes
  // (1.0 kB) free", comes from this number.
  int FreeBytes(const std::string&, uint64_t* bytes) override {
    *bytes = 1000;
    return 0;
  }
};

// Before the first step the upgrade runs the check and refuses a run that a
// step is known to fail: status 3, the problems on standard output as
// --check lists them, nothing written, no backup made.
TEST(Preflight, RefusesADoomedUpgradeBeforeAnythingIsWritten) {
  Installation inst("1.12 A37");
  inst.WriteDataFile("users.dat", testing::Record(1536, 1));
  const auto before = inst.Snapshot();
  {
    // The replacement lives in this process only, so the run has to be in-process; the separate
    // executable would see the real disk. The disk is declared before the scope that points to it
    // and so outlives it.
    TinyDisk disk;
    ScopedFileSystem scoped(&disk);
    RunResult run = inst.RunInProcess();
    EXPECT_EQ(run.status, 3);
    // Lack of space must be the first of the five problems, as the match runs straight on from the
    // count. A change to the check that adds or drops a problem changes the number here.
    EXPECT_TRUE(Contains(run.output, "\nProblems found: 5\n  - the file system of " + inst.root() +
                                         "/DATA has 1000 bytes (1.0 kB) free; the upgrade needs "))
        << run.output;
    EXPECT_TRUE(Contains(run.output,
                         "\nThe upgrade did not start: the first problem makes a step fail or "
                         "lose data.\nNothing was written."))
        << run.output;
  }
  EXPECT_EQ(inst.Snapshot(), before);

  // The file has to go first, because a directory cannot be made under a name that is taken.
  std::filesystem::remove(inst.DataFilePath("users.dat"));
  inst.MakeDirectory("DATA/users.dat");
  // A new snapshot is needed, since the test itself has just changed the tree.
  const auto spoilt = inst.Snapshot();
  const std::string backup = inst.root() + "-backup";
  // The empty list is written with its type so that the loop has an element type to deduce; a bare
  // {} would give it none.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--backup", backup}}) {
    RunResult run = inst.Run(args);
    EXPECT_EQ(run.status, 3) << run.output;
    EXPECT_EQ(run.errors, "");
    EXPECT_TRUE(Contains(run.output, "/DATA/users.dat is not a regular file: the step fails"))
        << run.output;
    // The upgrade's own output must not have begun: the refusal comes before the line that reports
    // the current version.
    EXPECT_FALSE(Contains(run.output, "Current data file version")) << run.output;
  }
  EXPECT_EQ(inst.Snapshot(), spoilt);
  EXPECT_FALSE(std::filesystem::exists(backup));
}

TEST(Preflight, RefusesAPasswordRunThatWouldFail) {
  Installation inst("1.12 A40");
  inst.WriteDataFile("users.dat", testing::Record(1536, 1));
  // users.dat itself is good here. The obstacle is a directory at users.new, a file the migration
  // has to write, so the check must look at its output as well as its input.
  inst.MakeDirectory("DATA/users.new");
  const auto before = inst.Snapshot();
  RunResult run = inst.Run({"password"});
  EXPECT_EQ(run.status, 3) << run.output;
  EXPECT_TRUE(Contains(run.output, "\n  - " + inst.DataFilePath("users.new") +
                                       " is not a regular file: it cannot be written, the "
                                       "password migration fails\n"))
      << run.output;
  EXPECT_EQ(inst.Snapshot(), before);
}

// Problems the steps handle do not keep the upgrade from starting.
TEST(Preflight, LetsWarningsThrough) {
  Installation inst("1.12 A37");
  // The size is seven more than the 1536 used for users.dat in the other tests. The upgrade must
  // still start and carry the revision all the way to 1.12 A40.
  inst.WriteDataFile("users.dat", testing::Record(1536 + 7, 0));
  RunResult run = inst.Run();
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(inst.Revision(), "1.12 A40");
}

TEST(ParseCommandLine, ModesDirectoriesAndRunArguments) {
  using Mode = Command::Mode;
  // Calls the parser directly, with no installation. force has a default so that only the rows
  // that give --force need to state it.
  struct Case {
    std::vector<std::string> args;
    Mode mode;
    std::string directory;
    std::vector<std::string> run_args;
    bool force = false;
  };
  // An option's directory may follow as the next word or after "=", with the same result, and a
  // relative one is passed on unchanged. The password word reaches run_args exactly as typed, so
  // "PassWord" is not folded to one case here. --force may stand on either side of --restore.
  const std::vector<Case> cases = {
      {{}, Mode::kUpgrade, "", {}},
      {{"password"}, Mode::kUpgrade, "", {"password"}},
      {{"password", "--check"}, Mode::kCheck, "", {"password"}},
      {{"PassWord", "--backup", "/b"}, Mode::kBackup, "/b", {"PassWord"}},
      {{"--check"}, Mode::kCheck, "", {}},
      {{"--check", "PASSWORD"}, Mode::kCheck, "", {"PASSWORD"}},
      {{"--backup", "/b"}, Mode::kBackup, "/b", {}},
      {{"--backup=/b", "password"}, Mode::kBackup, "/b", {"password"}},
      {{"--backup", "/b", "password"}, Mode::kBackup, "/b", {"password"}},
      {{"--restore", "b"}, Mode::kRestore, "b", {}},
      {{"--restore=b"}, Mode::kRestore, "b", {}},
      {{"--restore", "b", "--force"}, Mode::kRestore, "b", {}, true},
      {{"--force", "--restore=b"}, Mode::kRestore, "b", {}, true},
      {{"-V"}, Mode::kVersion, "", {}},
  };
  for (const Case& c : cases) {
    std::string error;
    std::optional<Command> command = ParseCommandLine(c.args, &error);
    // Asserts rather than expects, because the lines below dereference the optional, which is
    // undefined when it is empty.
    ASSERT_TRUE(command.has_value()) << error;
    EXPECT_EQ(command->mode, c.mode);
    EXPECT_EQ(command->directory, c.directory);
    EXPECT_EQ(command->run_args, c.run_args);
    EXPECT_EQ(command->force, c.force);
  }
}

}  // namespace
}  // namespace orvane::testing
