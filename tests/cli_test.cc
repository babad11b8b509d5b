// The command line through the real executable: help, version, refused
// options, and the exit status of every way a run can end.
#include "driver/cli.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/installation.h"

namespace orvane {
namespace {

using testing::ByteVector;
using testing::Header;
using testing::Installation;
using testing::RunResult;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(CommandLine, HelpShowsTheChainEveryOptionAndEveryStatus) {
  Installation inst("1.12 A37");
  for (const char* flag : {"--help", "-h"}) {
    RunResult run = inst.Run({flag});
    EXPECT_EQ(run.status, 0) << flag;
    EXPECT_EQ(run.errors, "") << flag;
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

// A typo must never start a real upgrade: each of these is refused before
// anything is opened, on an installation the upgrade would change.
TEST(CommandLine, RefusedLinesTouchNothing) {
  const std::vector<std::vector<std::string>> refused = {
      {"--bogus"},
      {"-x"},
      {"-"},
      {"--"},
      {"-password"},
      {"--Check"},
      {"--check", "--backup", "dir"},
      {"--check", "-v"},
      {"--backup"},
      {"--backup="},
      {"--backup", "--check"},
      {"--restore"},
      {"--restore", "dir", "more"},
      {"--backup", "dir", "--bogus"},
      {"--help=yes"},
  };
  Installation inst("1.12 A37");
  inst.WriteDataFile("users.dat", testing::Record(1536, 1));
  auto before = inst.Snapshot();
  for (const auto& args : refused) {
    RunResult run = inst.Run(args);
    std::string line = args[0] + (args.size() > 1 ? " " + args[1] : "");
    EXPECT_EQ(run.status, 2) << line;
    EXPECT_EQ(run.output, "") << line;
    EXPECT_EQ(run.errors.rfind("orvane-update: ", 0), 0u) << line << ": " << run.errors;
    EXPECT_TRUE(Contains(run.errors, "\nUsage: orvane-update [--check")) << line;
  }
  EXPECT_EQ(inst.Snapshot(), before);
  EXPECT_FALSE(std::filesystem::exists(inst.Path("dir")));
}

TEST(CommandLine, UnknownOptionNamesItself) {
  Installation inst;
  RunResult run = inst.Run({"--bogus"});
  EXPECT_EQ(run.errors.substr(0, run.errors.find('\n')), "orvane-update: unknown option '--bogus'");
}

TEST(CommandLine, ArgumentsThatAreNoOptionsGoToTheRunAsTheyAre) {
  struct Case {
    std::vector<std::string> args;
    std::string revision;
    std::string tail;  // what the run prints after the header
  };
  const std::vector<Case> cases = {
      {{"anything"}, "1.12 A40", "No actions to take, your data files are up to date\n"},
      {{"PassWord"}, "1.12 A40", "Updating User records to 1.12 : No database found\n"},
      {{"PASSWORD", "-x"}, "1.12 A40", "Updating User records to 1.12 : No database found\n"},
  };
  for (const Case& c : cases) {
    Installation inst(c.revision);
    RunResult run = inst.Run(c.args);
    EXPECT_EQ(run.output, Header(c.revision) + c.tail) << c.args[0];
    EXPECT_EQ(run.status, 0) << c.args[0];
  }
}

TEST(ExitStatus, EveryOutcomeHasItsStatus) {
  const std::vector<std::pair<RunOutcome, int>> cases = {
      {RunOutcome::kConfigUnusable, 1}, {RunOutcome::kLocked, 1},
      {RunOutcome::kUpToDate, 0},       {RunOutcome::kReachedLatest, 0},
      {RunOutcome::kStoppedShort, 4},   {RunOutcome::kPasswordMigrated, 0},
      {RunOutcome::kPasswordFailed, 4}, {RunOutcome::kInterrupted, 130},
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
    void (*prepare)(Installation&);
    int status;
  };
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
      {"theme.dat missing ends the run", "1.12 A3", {}, nullptr, 4},
      {"a conversion fails",
       "1.12 A37",
       {},
       [](Installation& i) { i.MakeDirectory("DATA/users.dat"); },
       4},
      {"password mode fails",
       "1.12 A40",
       {"PASSWORD"},
       [](Installation& i) { i.MakeDirectory("DATA/users.dat"); },
       4},
  };
  for (const Case& c : cases) {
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
  ASSERT_EQ(inst.Run({"--backup", backup}).status, 0);
  inst.SetRevision("1.12 A37");
  const auto before = inst.Snapshot();
  int held = open(inst.root().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
  const std::vector<std::vector<std::string>> runs = {
      {}, {"--check"}, {"--backup", backup + "2"}, {"--restore", backup}};
  for (const auto& args : runs) {
    RunResult run = inst.Run(args);
    EXPECT_EQ(run.status, 1) << (args.empty() ? "upgrade" : args[0]);
    EXPECT_TRUE(
        Contains(run.output + run.errors, "Another orvane-update is running in this installation"))
        << run.output << run.errors;
  }
  close(held);
  EXPECT_EQ(inst.Snapshot(), before);
  EXPECT_FALSE(std::filesystem::exists(backup + "2"));
  std::filesystem::remove_all(backup);
}

TEST(ParseCommandLine, ModesDirectoriesAndRunArguments) {
  using Mode = Command::Mode;
  struct Case {
    std::vector<std::string> args;
    Mode mode;
    std::string directory;
    std::vector<std::string> run_args;
  };
  const std::vector<Case> cases = {
      {{}, Mode::kUpgrade, "", {}},
      {{"password", "extra"}, Mode::kUpgrade, "", {"password", "extra"}},
      {{"--check"}, Mode::kCheck, "", {}},
      {{"--check", "PASSWORD"}, Mode::kCheck, "", {"PASSWORD"}},
      {{"--backup", "/b"}, Mode::kBackup, "/b", {}},
      {{"--backup=/b", "password"}, Mode::kBackup, "/b", {"password"}},
      {{"--backup", "/b", "password"}, Mode::kBackup, "/b", {"password"}},
      {{"--restore", "b"}, Mode::kRestore, "b", {}},
      {{"--restore=b"}, Mode::kRestore, "b", {}},
      {{"-V"}, Mode::kVersion, "", {}},
  };
  for (const Case& c : cases) {
    std::string error;
    std::optional<Command> command = ParseCommandLine(c.args, &error);
    ASSERT_TRUE(command.has_value()) << error;
    EXPECT_EQ(command->mode, c.mode);
    EXPECT_EQ(command->directory, c.directory);
    EXPECT_EQ(command->run_args, c.run_args);
  }
}

}  // namespace
}  // namespace orvane
