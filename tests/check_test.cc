// --check through the executable: the steps, files and record counts it
// reports, the problems it finds, and that it leaves every byte and every
// time stamp of the installation as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "driver/check_looks.h"
#include "support/bytes.h"
#include "support/file_identity.h"
#include "support/file_system.h"
#include "tests/fault_file_system.h"
#include "tests/installation.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;

ByteVector Users(int count) {
  std::vector<ByteVector> users;
  for (int i = 0; i < count; ++i) {
    ByteVector user = Record(1536);
    PutInt32(user, 0, 100 + i);
    PutStr(user, 8, 30, std::string_view("user"));
    users.push_back(user);
  }
  return Join(users);
}

ByteVector FileList(int count) {
  std::vector<ByteVector> records;
  for (int i = 0; i < count; ++i) {
    ByteVector record = Record(121);
    PutStr(record, 0, 120, std::string_view("file" + std::to_string(i) + ".zip"));
    records.push_back(record);
  }
  return Join(records);
}

// A board whose files every revision's check reads cleanly: three users,
// message bases "general" and "local" in MSGS/, file base "uploads".
void WriteBoard(Installation& inst) {
  inst.MakeDirectory("MSGS");
  inst.WriteDataFile("users.dat", Users(3));
  inst.WriteDataFile("mbases.dat", Join({OldMessageBase(inst.Path("MSGS/"), "general"),
                                         OldMessageBase(inst.Path("MSGS/"), "local")}));
  inst.WriteDataFile("fbases.dat", OldFileBase("uploads"));
  for (const char* base : {"general", "local"}) {
    inst.WriteFile(std::string("MSGS/") + base + ".jlr", Record(2 * 16, 1));
    inst.WriteFile(std::string("MSGS/") + base + ".scn", Record(3 * 2, 0));
  }
  inst.WriteDataFile("uploads.dir", FileList(4));
  inst.WriteDataFile("uploads.scn", Record(3 * 5, 0));
  inst.WriteDataFile("groups_g.dat", Record(2 * 63));
  inst.WriteDataFile("groups_f.dat", Record(63));
  inst.WriteDataFile("theme.dat", Record(768));
  inst.WriteDataFile("event.dat", Record(2 * 412));
  inst.WriteDataFile("servers.dat", Record(128));
}

// Puts every file and folder a day back, so that any write shows.
void AgeEverything(const Installation& inst) {
  const auto day_ago = fs::file_time_type::clock::now() - std::chrono::hours(24);
  for (const auto& entry : fs::recursive_directory_iterator(inst.root())) {
    fs::last_write_time(entry.path(), day_ago);
  }
  fs::last_write_time(inst.root(), day_ago);
}

std::vector<std::pair<std::string, fs::file_time_type>> Times(const Installation& inst) {
  std::vector<std::pair<std::string, fs::file_time_type>> times = {
      {".", fs::last_write_time(inst.root())}};
  for (const auto& entry : fs::recursive_directory_iterator(inst.root())) {
    times.emplace_back(entry.path().string(), fs::last_write_time(entry.path()));
  }
  std::sort(times.begin(), times.end());
  return times;
}

// Runs the check and asserts that it wrote nothing.
RunResult CheckUntouched(const Installation& inst, std::function<RunResult()> run) {
  AgeEverything(inst);
  const auto bytes = inst.Snapshot();
  const auto times = Times(inst);
  RunResult result = run();
  EXPECT_EQ(inst.Snapshot(), bytes);
  EXPECT_EQ(Times(inst), times);
  return result;
}

RunResult Check(const Installation& inst, const std::vector<std::string>& more = {}) {
  std::vector<std::string> args = {"--check"};
  args.insert(args.end(), more.begin(), more.end());
  return CheckUntouched(inst, [&] { return inst.Run(args); });
}

// At 1.12 A40 the board is the one the upgrade made of it, whose files the
// check verifies.
TEST(Check, CompleteBoardIsCleanAtEveryRevision) {
  for (const char* revision : {"1.10 A11", "1.12 A3", "1.12 A19", "1.12 A37", "1.12 A39"}) {
    SCOPED_TRACE(revision);
    Installation inst(revision);
    WriteBoard(inst);
    RunResult run = Check(inst);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(Contains(run.output, "\nNo problems found: the upgrade would run cleanly.\n"));
  }
  Installation upgraded("1.10 A11");
  WriteBoard(upgraded);
  ASSERT_EQ(upgraded.Run().status, 0);
  RunResult run = Check(upgraded);
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(Contains(
      run.output, "\nNo problems found: the data files are consistent with revision 1.12 A40.\n"));
}

// A report nobody could read is no clean check: standard output full, or
// closed (then no data file may take its number either).
TEST(Check, ReportThatCannotBeWrittenEndsWithStatusOne) {
  Installation inst("1.10 A11");
  WriteBoard(inst);
  for (const char* redirect : {">/dev/full", ">&-"}) {
    SCOPED_TRACE(redirect);
    const std::string command = "cd '" + inst.root() +
                                "' && '" ORVANE_UPDATE_EXECUTABLE "' --check " + redirect +
                                " 2>/dev/null";
    const auto bytes = inst.Snapshot();
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(inst.Snapshot(), bytes);
  }
  EXPECT_EQ(Check(inst).status, 0);
}

TEST(Check, ReportsTheStepsAndEveryFileWithItsRecordCount) {
  Installation inst("1.10 A11");
  WriteBoard(inst);
  RunResult run = Check(inst);
  ASSERT_EQ(run.status, 0) << run.output;
  const std::string data = inst.data();
  const std::string msgs = inst.Path("MSGS/");
  for (const std::string& line : std::vector<std::string>{
           "\nCheck only: no file is written\n",
           "Current data file version.....: v1.10 A11\n",
           "Steps that would run: 1.10 A11 -> 1.12 A3 -> 1.12 A19 -> 1.12 A37 -> 1.12 A39 -> "
           "1.12 A40\n",
           "\nStep 1.10 A11 -> 1.12 A3\n  Lastread pointers\n",
           "    reads    " + data + "mbases.dat: 2 records of 640 bytes\n",
           "    rewrites " + msgs + "general.jlr: 2 records of 16 bytes\n",
           "    reads    " + data + "groups_f.dat: 1 record of 63 bytes\n",
           "    writes   " + data + "groups_f.dat: 1 record of 67 bytes (through newgroups.temp)\n",
           "    reads    " + data + "uploads.dir: 4 records of 121 bytes\n",
           "    writes   " + data + "uploads.dfx: 4 records of 8 bytes\n",
           "    writes   " + data + "theme.dat: 1 record of 576 bytes (through theme.new)\n",
           "    reads    " + msgs + "local.scn: 3 records of 2 bytes\n",
           "    writes   " + msgs + "local.scn: 3 records of 6 bytes (through .newscn)\n",
           "    writes   " + data + "uploads.scn: 3 records of 9 bytes (through .newscn)\n",
           "    reads    " + data + "event.dat: 2 records of 412 bytes\n",
           "    writes   " + data + "event.new: 2 records of 640 bytes\n",
           // Later steps read what the earlier ones write.
           "  Password migration\n    reads    " + data +
               "users.dat: 3 records of 1536 bytes, as step 1.12 A37 leaves it\n",
           "\nDisk space on the file system of " + inst.root() + "/DATA: ",
       }) {
    EXPECT_TRUE(Contains(run.output, line)) << "missing: " << line << "\nin:\n" << run.output;
  }
}

// The block size of the file system holding `directory`.
int64_t BlockSize(const std::string& directory) {
  struct stat info;
  EXPECT_EQ(stat(directory.c_str(), &info), 0) << directory;
  return info.st_blksize;
}

// The "1.12 A37" step writes orvane.dat's new copy and the five .new files
// (5282, 3 x 1536, 640, 2 x 768, 384 and 2 x 640 bytes), the "1.12 A39" step
// orvane.dat again (users.dat went through the migration already); what each
// replaces stays until the run ends, and each step holds a journal, a folder
// and a manifest: all of it in whole blocks.
TEST(Check, DiskSpaceIsWhatTheStepsOfTheRunHoldTogether) {
  Installation inst("1.12 A37");
  WriteBoard(inst);
  const int64_t block = BlockSize(inst.data());
  // The manifest of each step, some hundred bytes, fits one block.
  ASSERT_GE(block, 2048);
  int64_t needed = 2 * 2 * block;
  for (int64_t bytes : {5282, 3 * 1536, 640, 2 * 768, 384, 2 * 640, 5282}) {
    needed += (bytes + block - 1) / block * block;
  }
  RunResult run = Check(inst);
  EXPECT_TRUE(Contains(run.output, "\nDisk space on the file system of " + inst.root() +
                                       "/DATA: " + std::to_string(needed) + " bytes ("))
      << run.output;
}

// Room for the bytes of the files a step writes is not room for the files:
// each takes whole blocks, and the step's journal takes some too. A disk with
// a byte more than the files hold keeps the upgrade from starting.
TEST(Check, ADiskWithRoomForTheBytesButNotTheBlocksRefusesTheUpgrade) {
  class RoomForTheBytes : public FaultFileSystem {
   public:
    int FreeBytes(const std::string&, uint64_t* bytes) override {
      *bytes = 5282 + 3 * 1536 + 640 + 2 * 768 + 384 + 2 * 640 + 1;
      return 0;
    }
  };
  Installation inst("1.12 A37");
  WriteBoard(inst);
  const auto before = inst.Snapshot();
  RoomForTheBytes disk;
  ScopedFileSystem scope(&disk);
  RunResult run = inst.RunInProcess();
  EXPECT_EQ(run.status, 3) << run.output;
  EXPECT_TRUE(Contains(run.output, "/DATA has 13731 bytes (13.7 kB) free; the upgrade needs "))
      << run.output;
  EXPECT_EQ(inst.Snapshot(), before);
}

TEST(Check, FindsEveryProblemOfADamagedBoard) {
  Installation inst("1.10 A11");
  WriteBoard(inst);
  const std::string data = inst.data();
  const std::string msgs = inst.Path("MSGS/");
  // Two bases on one lastread file, a third whose lastread file is missing.
  inst.WriteDataFile("mbases.dat",
                     Join({OldMessageBase(msgs, "general"), OldMessageBase(msgs, "general"),
                           OldMessageBase(msgs, "gone")}));
  fs::remove(inst.DataFilePath("groups_f.dat"));
  inst.WriteDataFile("groups_g.dat", Record(2 * 63 + 5));
  ByteVector users = Users(3);
  users[1536 + 8] = 200;  // Text1 of the second user, a Str(30)
  inst.WriteDataFile("users.dat", users);
  fs::remove(inst.DataFilePath("uploads.dir"));

  RunResult run = Check(inst);
  EXPECT_EQ(run.status, 3);
  for (const std::string& problem : std::vector<std::string>{
           data + "groups_f.dat is missing: the group data conversion passes it over",
           data + "groups_g.dat ends in 5 bytes that are not a whole record of 63 bytes: they "
                  "are dropped",
           data + "users.dat: 1 record with a length byte beyond its field (first: record 2, "
                  "offset 8: 200 characters in a field of 30)",
           "message base 1 (general) and message base 2 (general) share one file, " + msgs +
               "general.jlr",
           msgs + "gone.jlr is missing: the lastread conversion passes over message base 3 (gone)",
           msgs + "gone.scn is missing: every user of message base 3 (gone) gets the base's "
                  "default settings",
           data + "uploads.dir is missing: file base 1 (uploads) gets no index",
       }) {
    EXPECT_TRUE(Contains(run.output, "\n  - " + problem)) << "missing: " << problem << "\nin:\n"
                                                          << run.output;
  }
  EXPECT_TRUE(Contains(run.output, "\nProblems found: 8\n")) << run.output;
}

// One problem at a time, at the revision where it matters. "DATA/" in a
// problem stands for the installation's DATA directory.
TEST(Check, EachProblemAtItsRevision) {
  struct Case {
    const char* name;
    const char* revision;
    std::function<void(Installation&)> spoil;
    std::string problem;
  };
  const std::vector<Case> cases = {
      {"theme.dat missing", "1.12 A3",
       [](Installation& i) { fs::remove(i.DataFilePath("theme.dat")); },
       "DATA/theme.dat is missing: the run ends at the theme step, the revision stays 1.12 A3 "
       "and no later step runs"},
      {"fbases.dat missing", "1.12 A19",
       [](Installation& i) { fs::remove(i.DataFilePath("fbases.dat")); },
       "DATA/fbases.dat is missing: the scan settings conversion fails and the run stops at "
       "1.12 A19"},
      {"event.dat missing", "1.12 A37",
       [](Installation& i) { fs::remove(i.DataFilePath("event.dat")); },
       "DATA/event.dat is missing: the conversion reports \"File not found\" and the step goes "
       "on without it"},
      {"users.dat a directory", "1.12 A37",
       [](Installation& i) {
         fs::remove(i.DataFilePath("users.dat"));
         i.MakeDirectory("DATA/users.dat");
       },
       "DATA/users.dat is not a regular file: the step fails and the run stops at 1.12 A37"},
      {"trailing bytes", "1.12 A37",
       [](Installation& i) { i.WriteDataFile("servers.dat", Record(128 + 1)); },
       "DATA/servers.dat ends in 1 byte that is not a whole record of 128 bytes: they are "
       "dropped"},
      {"orvane.dat too long", "1.12 A39",
       [](Installation& i) {
         i.config().resize(5300);
         i.WriteConfig();
       },
       "orvane.dat holds 5300 bytes, not 5282: the configuration conversion rewrites it as 5282 "
       "bytes"},
      {"pending password too long", "1.12 A39",
       [](Installation& i) {
         ByteVector users = Users(1);
         users[1412] = 20;
         i.WriteDataFile("users.dat", users);
       },
       "DATA/users.dat: 1 record with a length byte beyond its field (first: record 1, offset "
       "1412: 20 characters in a field of 15)"},
      {"revision no step names", "1.11 A5", nullptr,
       "revision \"1.11 A5\" is not one the chain names: nothing would be converted and the run "
       "ends with exit status 4"},
      {"journal of an interrupted run", "1.12 A37",
       [](Installation& i) { i.MakeDirectory("DATA/.orvane-journal"); },
       "DATA/.orvane-journal holds the journal of an interrupted run"},
      {"journal whose kept file cannot go back", "1.12 A37",
       [](Installation& i) {
         const std::string users = i.DataFilePath("users.dat");
         const std::string manifest = "R 0 8 1.12 A37\nS 0 8 1.12 A39\nK 0 " +
                                      std::to_string(users.size()) + " " + users + "\n";
         i.MakeDirectory("DATA/.orvane-journal");
         i.WriteDataFile(".orvane-journal/manifest", ByteVector(manifest.begin(), manifest.end()));
         i.WriteDataFile(".orvane-journal/0", Users(1));
         fs::remove(users);
         i.MakeDirectory("DATA/users.dat");
       },
       "DATA/.orvane-journal holds the journal of an interrupted step from 1.12 A37, which "
       "cannot be undone as things are"},
      {"journal name taken by a file", "1.12 A37",
       [](Installation& i) { i.WriteDataFile(".orvane-journal", Record(3)); },
       "DATA/.orvane-journal cannot be read as the journal of an interrupted step"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation inst(c.revision);
    WriteBoard(inst);
    if (c.spoil) c.spoil(inst);
    RunResult run = Check(inst);
    EXPECT_EQ(run.status, 3) << run.output;
    std::string problem = c.problem;
    if (size_t at = problem.find("DATA/"); at != std::string::npos) {
      problem.replace(at, 5, inst.data());
    }
    EXPECT_TRUE(Contains(run.output, "\n  - " + problem)) << "missing: " << problem << "\nin:\n"
                                                          << run.output;
  }
}

// A file that is there but cannot be opened fails its conversion, and so the
// step, even where a missing one is passed over: the two are said apart.
TEST(Check, AFileThatIsThereButCannotBeUsedFailsItsStep) {
  struct Case {
    const char* relative;  // made a directory
    const char* missing;   // what the check says when it is missing instead
    const char* unusable;
  };
  const Case cases[] = {
      {"MSGS/general.jlr", "the lastread conversion passes over message base 1 (general)",
       "the lastread conversion fails and the run stops at 1.10 A11"},
      {"DATA/groups_g.dat", "the group data conversion passes it over",
       "the group data conversion fails and the run stops at 1.10 A11"},
      {"DATA/uploads.dir", "file base 1 (uploads) gets no index",
       "the file list indexes fail and the run stops at 1.10 A11"},
      {"MSGS/local.scn", "every user of message base 2 (local) gets the base's default settings",
       "the scan settings conversion fails and the run stops at 1.12 A19"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    for (bool missing : {true, false}) {
      Installation inst("1.10 A11");
      WriteBoard(inst);
      fs::remove(inst.Path(c.relative));
      if (!missing) inst.MakeDirectory(c.relative);
      RunResult run = Check(inst);
      const std::string problem = inst.Path(c.relative) +
                                  (missing ? std::string(" is missing: ") + c.missing
                                           : std::string(" is not a regular file: ") + c.unusable);
      EXPECT_TRUE(Contains(run.output, "\n  - " + problem + "\n"))
          << "missing: " << problem << "\nin:\n" << run.output;
    }
  }
}

// The board joins a folder and a name as they stand, and so does the upgrade;
// the check names the field that makes the join land elsewhere, and lets the
// run go on. Each board here has its files where that join puts them.
TEST(Check, PathFieldsThatSendFilesAstray) {
  struct Case {
    const char* name;
    const char* revision;
    std::function<void(Installation&)> spoil;  // moves the files along with the field
    std::function<std::string(const Installation&)> warning;
  };
  const auto msgs = [](const Installation& i) { return i.Path("MSGS"); };
  const std::vector<Case> cases = {
      {"message base Path without its separator", "1.10 A11",
       [&](Installation& i) {
         i.WriteDataFile("mbases.dat", Join({OldMessageBase(i.Path("MSGS/"), "general"),
                                             OldMessageBase(msgs(i), "local")}));
         fs::rename(i.Path("MSGS/local.jlr"), msgs(i) + "local.jlr");
         fs::rename(i.Path("MSGS/local.scn"), msgs(i) + "local.scn");
       },
       [&](const Installation& i) {
         return "message base 2: Path \"" + msgs(i) +
                "\" has no trailing \"/\": its files are looked for as \"" + msgs(i) + "local.*\"";
       }},
      {"message base FileName climbing out", "1.12 A19",
       [](Installation& i) {
         i.MakeDirectory("MSGS/deep");
         i.WriteDataFile("mbases.dat", Join({OldMessageBase(i.Path("MSGS/deep/"), "../../local"),
                                             OldMessageBase(i.Path("MSGS/"), "general")}));
         fs::rename(i.Path("MSGS/local.scn"), i.Path("local.scn"));
       },
       [](const Installation& i) {
         return "message base 1: FileName \"../../local\" climbs out of its folder: its files "
                "are looked for as \"" +
                i.Path("MSGS/deep/../../local.*") + "\"";
       }},
      {"message base FileName absolute", "1.12 A19",
       [](Installation& i) {
         i.WriteDataFile("mbases.dat", Join({OldMessageBase("", i.Path("MSGS/general")),
                                             OldMessageBase(i.Path("MSGS/"), "local")}));
       },
       [](const Installation& i) {
         return "message base 1: FileName \"" + i.Path("MSGS/general") +
                "\" is absolute: its files are looked for as \"" + i.Path("MSGS/general.*") + "\"";
       }},
      {"file base FileName climbing out", "1.10 A11",
       [](Installation& i) {
         i.WriteDataFile("fbases.dat", OldFileBase("../uploads"));
         fs::rename(i.DataFilePath("uploads.dir"), i.Path("uploads.dir"));
         fs::rename(i.DataFilePath("uploads.scn"), i.Path("uploads.scn"));
       },
       [](const Installation& i) {
         return "file base 1: FileName \"../uploads\" climbs out of its folder: its files are "
                "looked for as \"" +
                i.data() + "../uploads.*\"";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation inst(c.revision);
    WriteBoard(inst);
    c.spoil(inst);
    RunResult run = Check(inst);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(Contains(
        run.output, "\nWarnings (the upgrade runs all the same): 1\n  - " + c.warning(inst) + "\n"))
        << "missing: " << c.warning(inst) << "\nin:\n"
        << run.output;
    EXPECT_TRUE(Contains(run.output, "\nNo problems found: the upgrade would run cleanly.\n"));
  }
}

// The upgrade joins a message base's Path and FileName as they stand: with
// no "/" between them it converts the file that join names, not the one in
// the folder, after a warning line from its pre-flight.
TEST(Check, UpgradeKeepsTheJoinOfPathAndFileName) {
  Installation inst("1.10 A11");
  WriteBoard(inst);
  const std::string msgs = inst.Path("MSGS");
  inst.WriteDataFile("mbases.dat",
                     Join({OldMessageBase(msgs + "/", "general"), OldMessageBase(msgs, "local")}));
  fs::copy_file(inst.Path("MSGS/local.jlr"), msgs + "local.jlr");
  const ByteVector in_folder = inst.ReadFile("MSGS/local.jlr");

  RunResult run = inst.Run();

  EXPECT_EQ(run.status, 0) << run.output;
  // Said before the steps, which go on.
  EXPECT_TRUE(Contains(run.output, "\nWarning: message base 2: Path \"" + msgs +
                                       "\" has no trailing \"/\": its files are looked for as \"" +
                                       msgs + "local.*\"\n"))
      << run.output;
  EXPECT_EQ(inst.ReadFile("MSGS/local.jlr"), in_folder);
  // Each lastread record names user 0x01010101, which is none: -1.
  const ByteVector joined = inst.ReadFile("MSGSlocal.jlr");
  ASSERT_EQ(joined.size(), 2u * 16);
  EXPECT_EQ(GetInt32(joined, 4), -1);
  EXPECT_EQ(GetInt32(joined, 16 + 4), -1);
}

// A DATA directory without its separator names every data file after it; the
// files it then misses are problems of their own.
TEST(Check, DataPathWithoutItsSeparator) {
  Installation inst("1.12 A37");
  WriteBoard(inst);
  const std::string data = inst.data().substr(0, inst.data().size() - 1);
  inst.SetDataPath(data);
  RunResult run = Check(inst);
  EXPECT_EQ(run.status, 3) << run.output;
  EXPECT_TRUE(Contains(run.output, "\n  - " + data + "users.dat is missing: ")) << run.output;
  EXPECT_TRUE(Contains(run.output,
                       "\nWarnings (the upgrade runs all the same): 1\n  - orvane.dat: "
                       "DataPath \"" +
                           data + "\" has no trailing \"/\": its files are looked for as \"" +
                           data + "users.dat\", \"" + data + "mbases.dat\" and the like\n"))
      << run.output;
}

TEST(Check, FilesTheSystemRefuses) {
  struct Case {
    Call call;
    const char* file;
    const char* words;
  };
  for (const Case& c :
       {Case{Call::kOpen, "event.dat", "cannot be opened: Permission denied"},
        Case{Call::kAccess, "servers.dat", "cannot be opened for reading and writing"}}) {
    SCOPED_TRACE(c.file);
    Installation inst("1.12 A37");
    WriteBoard(inst);
    FaultFileSystem faults;
    faults.Fail(c.call, c.file, EACCES);
    ScopedFileSystem scope(&faults);
    RunResult run = CheckUntouched(inst, [&] { return inst.RunInProcess({"--check"}); });
    EXPECT_EQ(run.status, 3);
    const std::string problem = "\n  - " + inst.DataFilePath(c.file) + " " + c.words +
                                ": the step fails and the run stops at 1.12 A37";
    EXPECT_TRUE(Contains(run.output, problem)) << run.output;
  }
}

// A lastread or scan file is not opened while the system says it may be read
// and written; one it refuses is, to tell the two refusals apart as before,
// and either keeps the upgrade from starting.
TEST(Check, BaseFilesTheSystemRefuseKeepTheUpgradeFromStarting) {
  struct Case {
    const char* file;
    std::vector<Call> refused;
    const char* words;
    const char* fails;
  };
  const char* const kLastreads = "the lastread conversion fails and the run stops at 1.10 A11";
  const char* const kScans = "the scan settings conversion fails and the run stops at 1.12 A19";
  const Case cases[] = {
      {"MSGS/general.jlr", {Call::kAccess}, "cannot be opened for reading and writing", kLastreads},
      {"MSGS/general.jlr",
       {Call::kAccess, Call::kOpen},
       "cannot be opened: Permission denied",
       kLastreads},
      {"MSGS/local.scn", {Call::kAccess}, "cannot be opened for reading and writing", kScans},
      {"DATA/uploads.scn",
       {Call::kAccess, Call::kOpen},
       "cannot be opened: Permission denied",
       kScans},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + ": " + c.words);
    Installation inst("1.10 A11");
    WriteBoard(inst);
    const std::string path = inst.Path(c.file);
    auto run_refused = [&](const std::vector<std::string>& args) {
      FaultFileSystem faults;
      for (Call call : c.refused) faults.Fail(call, path, EACCES);
      ScopedFileSystem scope(&faults);
      return inst.RunInProcess(args);
    };
    const std::string problem = "\n  - " + path + " " + c.words + ": " + c.fails + "\n";
    RunResult check = CheckUntouched(inst, [&] { return run_refused({"--check"}); });
    EXPECT_EQ(check.status, 3);
    EXPECT_TRUE(Contains(check.output, problem)) << check.output;

    const auto before = inst.Snapshot();
    RunResult upgrade = run_refused({});
    EXPECT_EQ(upgrade.status, 3) << upgrade.output;
    EXPECT_TRUE(Contains(upgrade.output, problem)) << upgrade.output;
    EXPECT_TRUE(Contains(upgrade.output, "\nThe upgrade did not start: ")) << upgrade.output;
    EXPECT_EQ(inst.Revision(), "1.10 A11");
    EXPECT_EQ(inst.Snapshot(), before);
  }
}

// A lastread file of one name is rewritten where it stands, so a leftover
// that takes its temporary's name is in no step's way; one of more names goes
// through that temporary, and the leftover keeps the upgrade from starting.
TEST(Check, ALeftoverLastreadTemporaryMattersOnlyToAFileOfMoreNames) {
  for (const bool more_names : {false, true}) {
    SCOPED_TRACE(more_names ? "more names" : "one name");
    Installation inst("1.10 A11");
    WriteBoard(inst);
    if (more_names) fs::create_hard_link(inst.Path("MSGS/general.jlr"), inst.Path("copy.jlr"));
    inst.MakeDirectory("MSGS/general.jlr.tmp");
    const std::string problem = "\n  - " + inst.Path("MSGS/general.jlr.tmp") +
                                " is not a regular file: it cannot be written, the step fails "
                                "and the run stops at 1.10 A11\n";
    RunResult check = Check(inst);
    EXPECT_EQ(check.status, more_names ? 3 : 0) << check.output;
    EXPECT_EQ(Contains(check.output, problem), more_names) << check.output;

    const auto before = inst.Snapshot();
    RunResult upgrade = inst.Run();
    EXPECT_EQ(upgrade.status, more_names ? 3 : 0) << upgrade.output;
    EXPECT_EQ(Contains(upgrade.output, problem), more_names) << upgrade.output;
    EXPECT_EQ(inst.Revision(), more_names ? "1.10 A11" : "1.12 A40");
    if (more_names) {
      EXPECT_EQ(inst.Snapshot(), before);
    }
  }
}

TEST(Check, PasswordModeAndUpToDate) {
  Installation inst("1.10 A11");
  WriteBoard(inst);
  ASSERT_EQ(inst.Run().status, 0);
  RunResult plain = Check(inst);
  EXPECT_EQ(plain.status, 0);
  EXPECT_TRUE(Contains(plain.output, "\nNo actions to take, your data files are up to date\n"));
  RunResult password = Check(inst, {"Password"});
  EXPECT_EQ(password.status, 0);
  EXPECT_TRUE(Contains(password.output,
                       "Password mode: the password migration alone\n  Password migration\n"
                       "    reads    " +
                           inst.data() + "users.dat: 3 records of 1536 bytes\n"));
}

TEST(Check, WithoutConfigurationNothingIsChecked) {
  Installation inst("1.12 A37");
  fs::remove(inst.Path("orvane.dat"));
  RunResult run = Check(inst);
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(Contains(run.output, "Error opening ORVANE.DAT run this in root Orvane directory\n"));
}

// ---- What the upgrade reads before it starts ---------------------------------------

// Before an upgrade the check reads only what decides whether it may start:
// a file it cannot read at all keeps the upgrade from starting, as --check
// says; a read that fails only further into a file fails the step that meets
// it, which is undone, while --check, which reads every record, names it.
TEST(Check, AFileThatCannotBeReadBeforeAndAfterItsFirstBlock) {
  constexpr int kUsers = 50;  // more than one read of the check's
  const std::string fails = " cannot be read: Input/output error: ";
  for (bool at_first_read : {true, false}) {
    SCOPED_TRACE(at_first_read ? "at the first read" : "after the first read");
    Installation inst("1.12 A37");
    WriteBoard(inst);
    inst.WriteDataFile("users.dat", Users(kUsers));
    const auto before = inst.Snapshot();
    const std::string problem = "\n  - " + inst.DataFilePath("users.dat") + fails;
    auto run_failing = [&](const std::vector<std::string>& args) {
      FaultFileSystem faults;
      faults.Fail(Call::kRead, "users.dat", EIO, at_first_read ? 0 : 1);
      ScopedFileSystem scope(&faults);
      return inst.RunInProcess(args);
    };
    RunResult check = CheckUntouched(inst, [&] { return run_failing({"--check"}); });
    EXPECT_EQ(check.status, 3);
    EXPECT_TRUE(Contains(check.output, problem)) << check.output;

    RunResult upgrade = run_failing({});
    EXPECT_EQ(Contains(upgrade.output, "\nThe upgrade did not start: "), at_first_read)
        << upgrade.output;
    EXPECT_EQ(Contains(upgrade.output, problem), at_first_read) << upgrade.output;
    EXPECT_NE(upgrade.status, 0) << upgrade.output;
    EXPECT_EQ(inst.Revision(), "1.12 A37");
    EXPECT_EQ(inst.Snapshot(), before) << upgrade.output;
  }
}

// A refused upgrade lists every problem --check finds, those it finds only by
// reading every record too; problems that do not block let the upgrade run.
TEST(Check, ARefusedUpgradeListsTheProblemsOfEveryRecord) {
  Installation inst("1.12 A37");
  WriteBoard(inst);
  ByteVector users = Users(3);
  users[1536 + 8] = 200;  // Text1 of the second user, a Str(30)
  inst.WriteDataFile("users.dat", users);
  const std::string damaged = "\n  - " + inst.DataFilePath("users.dat") +
                              ": 1 record with a length byte beyond its field (first: record 2, "
                              "offset 8: 200 characters in a field of 30)";
  inst.MakeDirectory("DATA/users.new");
  const auto before = inst.Snapshot();
  RunResult check = Check(inst);
  EXPECT_EQ(check.status, 3);
  const size_t listed = check.output.find("\nProblems found: ");
  ASSERT_NE(listed, std::string::npos) << check.output;
  const std::string problems =
      check.output.substr(listed, check.output.find("\nThe upgrade would not start: ") - listed);
  EXPECT_TRUE(Contains(problems, damaged)) << check.output;
  RunResult refused = inst.Run();
  EXPECT_EQ(refused.status, 3) << refused.output;
  EXPECT_TRUE(Contains(refused.output, problems + "\nThe upgrade did not start: "))
      << refused.output;
  EXPECT_EQ(inst.Snapshot(), before);

  fs::remove(inst.DataFilePath("users.new"));
  RunResult run = inst.Run();
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(inst.Revision(), "1.12 A40");
}

// `report` without the free space it found, which the other users of the
// disk change from one run to the next.
std::string WithoutFreeSpace(std::string report) {
  for (size_t at = report.find(" available\n"); at != std::string::npos;
       at = report.find(" available\n", at)) {
    const size_t from = report.rfind(", ", at);
    report.erase(from, at - from);
    at = from + 1;
  }
  return report;
}

// A board with more bases than are held at once is read again at every walk
// over its bases: the report is the same, line for line, shared files,
// other names, path warnings and damaged texts included.
TEST(Check, BasesReadAgainPastTheHeldBoundGiveTheSameReport) {
  Installation inst("1.10 A11");
  WriteBoard(inst);
  const std::string msgs = inst.Path("MSGS/");
  inst.WriteDataFile("mbases.dat", Join({OldMessageBase(msgs, "general"),
                                         OldMessageBase(msgs, "local"),
                                         OldMessageBase(inst.Path("MSGS"), "astray"),
                                         OldMessageBase(msgs, "general"),
                                         OldMessageBase(msgs + "./", "local")}));
  inst.WriteFile("MSGS/local.scn", Record(3 * 2 + 1, 0));
  fs::create_hard_link(msgs + "general.jlr", inst.Path("copy.jlr"));
  inst.WriteDataFile("fbases.dat", Join({OldFileBase("uploads"), OldFileBase("../uploads"),
                                         OldFileBase("uploads")}));
  const RunResult whole = CheckUntouched(inst, [&] { return inst.RunInProcess({"--check"}); });
  EXPECT_EQ(whole.status, 3) << whole.output;
  EXPECT_TRUE(Contains(whole.output, "share one file")) << whole.output;
  EXPECT_TRUE(Contains(whole.output, "more name that no base gives")) << whole.output;
  for (const BatchLimits& limits : testing::kSmallBatchLimits) {
    SCOPED_TRACE(limits.bases);
    testing::ScopedBatchLimits bounded(limits);
    const RunResult again =
        CheckUntouched(inst, [&] { return inst.RunInProcess({"--check"}); });
    EXPECT_EQ(again.status, whole.status);
    EXPECT_EQ(WithoutFreeSpace(again.output), WithoutFreeSpace(whole.output));
  }
}

// Counts, for each path, the calls that tell what the disk holds there; the
// looks at a name (stat, lstat, readlink) together.
class LookCounter : public FileSystem {
 public:
  int Open(const std::string& path, int flags, mode_t mode) override {
    ++counts["open " + path];
    return FileSystem::Open(path, flags, mode);
  }
  int PathStat(const std::string& path, struct stat* info) override {
    ++counts["look " + path];
    return FileSystem::PathStat(path, info);
  }
  int LinkStat(const std::string& path, struct stat* info) override {
    ++counts["look " + path];
    return FileSystem::LinkStat(path, info);
  }
  int ReadLink(const std::string& path, std::string* target) override {
    ++counts["look " + path];
    return FileSystem::ReadLink(path, target);
  }
  int Access(const std::string& path, int mode) override {
    ++counts["access " + path];
    return FileSystem::Access(path, mode);
  }
  std::map<std::string, int> counts;
};

// However many steps and bases name a file, the check opens it once and asks
// the system once about each thing it learns of a path: of a name that is no
// link, one look tells whether it is there, what it is and where it leads.
// A file none of whose bytes it reads is not opened.
TEST(Check, AsksAboutEachPathOnce) {
  Installation inst("1.10 A11");
  WriteBoard(inst);
  LookCounter counter;
  RunResult run;
  {
    ScopedFileSystem scope(&counter);
    run = CheckUntouched(inst, [&] { return inst.RunInProcess({"--check"}); });
  }
  EXPECT_EQ(run.status, 0) << run.output;
  ASSERT_TRUE(counter.counts.count("open " + inst.DataFilePath("mbases.dat")));
  for (const auto& [call, count] : counter.counts) EXPECT_EQ(count, 1) << call;
  for (const std::string& unread : {inst.Path("MSGS/general.jlr"), inst.Path("MSGS/local.scn"),
                                    inst.DataFilePath("uploads.scn")}) {
    EXPECT_EQ(counter.counts.count("look " + unread), 1u) << unread;
    EXPECT_EQ(counter.counts.count("open " + unread), 0u) << unread;
  }
}

// One look of the system at a name: its result, errno and what it gave.
struct Look {
  int result;
  int error;
  ino_t inode = 0;
  mode_t mode = 0;
  std::string target;
  bool operator==(const Look&) const = default;
};

enum class Asked { kStat, kLinkStat, kReadLink };

Look LookAt(FileSystem& system, Asked asked, const std::string& path) {
  struct stat info {};
  std::string target;
  errno = 0;
  const int result = asked == Asked::kStat       ? system.PathStat(path, &info)
                     : asked == Asked::kLinkStat ? system.LinkStat(path, &info)
                                                 : system.ReadLink(path, &target);
  if (result != 0) return {result, errno, 0, 0, ""};
  return {result, 0, info.st_ino, info.st_mode, target};
}

// A folder with a file, a link to each, and a link to nothing.
void WriteLinks(const Installation& inst) {
  const std::string root = inst.root() + "/";
  inst.MakeDirectory("folder");
  inst.WriteFile("folder/file", Record(3));
  fs::create_symlink("file", root + "folder/to-file");
  fs::create_symlink(root + "folder", root + "to-folder");
  fs::create_symlink("nowhere", root + "folder/dangling");
}

// The remembered looks answer stat and readlink from a name's own entry
// where it is no link: for every kind of name, in every order of asking,
// each answer is the system's own, and the system is asked once about a
// name that is no link (three times about a link: lstat, stat, readlink);
// so too for names asked again after more names than are remembered.
TEST(RememberedLooks, AnswerAsTheSystemDoes) {
  Installation inst("1.10 A11");
  const std::string root = inst.root() + "/";
  WriteLinks(inst);
  fs::create_symlink("loop", root + "folder/loop");
  std::vector<std::string> names = {
      "folder",         "folder/",           "folder/file",     "folder/file/",
      "folder/file/x",  "folder/to-file",    "folder/to-file/", "to-folder",
      "to-folder/",     "to-folder/file",    "folder/dangling", "folder/dangling/",
      "folder/loop",    "folder/loop/x",     "folder/missing",  "missing/file",
      "folder/./file",  "folder/../to-folder", std::string(300, 'n')};
  for (int i = 0; i < 300; ++i) {
    names.push_back("folder/" + std::to_string(i));
    if (i % 2 == 0) inst.WriteFile(names.back(), Record(1));
  }
  const std::vector<std::vector<Asked>> orders = {
      {Asked::kStat, Asked::kReadLink, Asked::kLinkStat},
      {Asked::kReadLink, Asked::kStat, Asked::kLinkStat},
      {Asked::kLinkStat, Asked::kReadLink, Asked::kStat}};
  const std::set<std::string> links = {"folder/to-file", "to-folder", "folder/dangling",
                                       "folder/loop", "folder/../to-folder"};
  FileSystem plain;
  for (const std::vector<Asked>& order : orders) {
    LookCounter below;
    ScopedFileSystem scope(&below);
    RememberedLooks looks;
    for (int pass = 0; pass < 2; ++pass) {
      for (const std::string& name : names) {
        SCOPED_TRACE(name + " in pass " + std::to_string(pass));
        int& asked_below = below.counts["look " + root + name];
        const int before = asked_below;
        for (const Asked asked : order) {
          for (int again = 0; again < 2; ++again) {
            SCOPED_TRACE(std::to_string(static_cast<int>(asked)) + (again ? " again" : ""));
            ASSERT_EQ(LookAt(looks, asked, root + name), LookAt(plain, asked, root + name));
          }
        }
        EXPECT_EQ(asked_below - before, links.count(name) ? 3 : 1);
      }
    }
  }
}

// Within a memory of links, what the looks find of a name's own entry
// tells the links followed later: ResolveLinks gives what it gives without
// them, and reads no link of a name found to be none, or nothing.
TEST(RememberedLooks, TellTheLinkMemoryOfNamesThatAreNoLinks) {
  Installation inst("1.10 A11");
  const std::string root = inst.root() + "/";
  WriteLinks(inst);
  const std::vector<std::string> no_links = {"folder",     "folder/",        "folder/file",
                                             "to-folder/", "to-folder/file", "folder/missing",
                                             "missing/file"};
  const std::vector<std::string> others = {"folder/to-file", "to-folder", "folder/dangling",
                                           "folder/file/",   "folder/file/x", "folder/to-file/",
                                           "folder/../to-folder"};
  std::map<std::string, std::string> resolved;
  for (const auto* list : {&no_links, &others}) {
    for (const std::string& name : *list) resolved[name] = ResolveLinks(root + name);
  }
  LookCounter below;
  ScopedFileSystem scope(&below);
  LinkMemory names;
  {
    RememberedLooks looks;
    struct stat info;
    for (const auto& [name, target] : resolved) looks.LinkStat(root + name, &info);
  }
  for (const std::string& name : no_links) {
    below.counts.clear();
    EXPECT_EQ(ResolveLinks(root + name), resolved[name]) << name;
    EXPECT_EQ(below.counts["look " + root + name], 0) << name;
  }
  for (const std::string& name : others) {
    EXPECT_EQ(ResolveLinks(root + name), resolved[name]) << name;
  }
}

// A name longer than the file layer takes is cut by it: what a look at the
// whole name found tells nothing of the link the cut name may be.
TEST(RememberedLooks, TellTheLinkMemoryNothingOfANameTheFileLayerCuts) {
  Installation inst("1.10 A11");
  inst.WriteFile("target", Record(3));
  const std::string cut =
      inst.root() + "/" + std::string(kMaxNameLength - inst.root().size() - 1, 'n');
  ASSERT_EQ(cut.size(), kMaxNameLength);
  fs::create_symlink("target", cut);
  const std::string whole = cut + "-more";
  const std::string resolved = ResolveLinks(whole);
  ASSERT_EQ(resolved, inst.root() + "/target");
  LinkMemory names;
  {
    RememberedLooks looks;
    struct stat info;
    EXPECT_NE(looks.LinkStat(whole, &info), 0);
  }
  EXPECT_EQ(ResolveLinks(whole), resolved);
}

}  // namespace
}  // namespace orvane::testing
