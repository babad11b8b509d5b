// --backup and --restore: a backup, an upgrade and a restore end byte for
// byte where the installation started; a backup that cannot be completed
// converts nothing; a restore checks the whole backup before it touches a file.
#include "driver/backup.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/file_system.h"
#include "tests/fault_file_system.h"
#include "tests/installation.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using testing::ByteVector;
using testing::Call;
using testing::FaultFileSystem;
using testing::Installation;
using testing::Join;
using testing::OldFileBase;
using testing::OldMessageBase;
using testing::Record;
using testing::RunResult;

// What a run prints before it reads orvane.dat.
const std::string kTitleLines =
    "\nOrvane BBS Data File Updater v1.12 A43\n"
    "Brings the data files of an Orvane BBS installation up to date\n\n";
using Kind = BackupEntry::Kind;

// A backup directory beside the installation, removed with the test.
class BackupDirectory {
 public:
  explicit BackupDirectory(const Installation& inst) : path_(inst.root() + "-backup") {}
  ~BackupDirectory() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

ByteVector Users(int count) {
  std::vector<ByteVector> users;
  for (int i = 0; i < count; ++i) {
    ByteVector user = Record(1536, static_cast<uint8_t>(i));
    PutInt32(user, 0, 100 + i);
    PutStr(user, 70, 15, std::string_view("Secret"));
    users.push_back(user);
  }
  return Join(users);
}

// A small board with a file of every kind the chain converts.
void WriteBoard(Installation& inst) {
  inst.MakeDirectory("MSGS");
  inst.WriteDataFile("users.dat", Users(3));
  inst.WriteDataFile("mbases.dat", OldMessageBase(inst.Path("MSGS/"), "general"));
  inst.WriteDataFile("fbases.dat", OldFileBase("uploads"));
  ByteVector lastreads = Record(2 * 16);
  PutInt32(lastreads, 4, 2);
  PutInt32(lastreads, 16 + 4, 3);
  inst.WriteFile("MSGS/general.jlr", lastreads);
  inst.WriteFile("MSGS/general.scn", Record(2 * 2, 1));
  ByteVector list = Record(121);
  PutStr(list, 0, 120, std::string_view("readme.txt"));
  inst.WriteDataFile("uploads.dir", list);
  inst.WriteDataFile("uploads.scn", Record(5, 1));
  inst.WriteDataFile("groups_g.dat", Record(63, 2));
  inst.WriteDataFile("groups_f.dat", Record(63, 3));
  inst.WriteDataFile("theme.dat", Record(768, 4));
  inst.WriteDataFile("event.dat", Record(412, 5));
  inst.WriteDataFile("servers.dat", Record(128, 6));
  // Permission bits a restore must give back.
  fs::permissions(inst.DataFilePath("users.dat"), fs::perms(0640));
}

std::map<std::string, std::pair<mode_t, time_t>> ModesAndTimes(const Installation& inst) {
  std::map<std::string, std::pair<mode_t, time_t>> all;
  for (const auto& entry : fs::recursive_directory_iterator(inst.root())) {
    struct stat info;
    if (stat(entry.path().c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      all[entry.path().string()] = {info.st_mode & 07777, info.st_mtime};
    }
  }
  return all;
}

// Runs the executable in the installation, standard error after standard output.
RunResult RunWithErrors(const Installation& inst, const std::vector<std::string>& args) {
  RunResult run = inst.Run(args);
  run.output += run.errors;
  return run;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(BackupManifest, EveryKindOfEntryAndNameSurvivesTheText) {
  BackupManifest manifest;
  manifest.root = "/srv/my board";
  manifest.revision = "1.12 A3";
  BackupEntry file;
  file.kind = Kind::kFile;
  file.path = "DATA/odd name%20\n\xff.dat";
  file.copy = "0001-odd_name_20__.dat";
  file.size = 1536;
  file.mode = 0640;
  file.modified = -1;
  file.owner = 1000;
  file.group = 100;
  file.crc = 0xFEDCBA9876543210;
  BackupEntry absent;
  absent.path = "DATA/users.new";
  BackupEntry folder;
  folder.kind = Kind::kFolder;
  folder.path = "DATA/.orvane-journal";
  folder.mode = 0700;
  BackupEntry absent_folder;
  absent_folder.kind = Kind::kAbsentFolder;
  absent_folder.path = ".orvane-journal";
  manifest.entries = {file, absent, folder, absent_folder};

  const std::string text = FormatBackupManifest(manifest);
  BackupManifest parsed;
  ASSERT_TRUE(ParseBackupManifest(text, &parsed)) << text;
  EXPECT_EQ(parsed, manifest);
  EXPECT_TRUE(Contains(text,
                       "\nfile 0001-odd_name_20__.dat 1536 640 -1 1000 100 FEDCBA9876543210 "
                       "DATA/odd%20name%2520%0A%FF.dat\n"))
      << text;
}

TEST(BackupManifest, TextThatIsNoWholeManifestIsRefused) {
  const std::string good =
      "orvane-update backup 1\nroot /srv\nrevision 1.12%20A37\n"
      "file 0001-users.dat 3 644 5 0 0 00000000000000AB DATA/users.dat\nabsent DATA/x\nend\n";
  BackupManifest manifest;
  ASSERT_TRUE(ParseBackupManifest(good, &manifest));
  const std::vector<std::string> bad = {
      "",
      good.substr(0, good.size() - 4),  // cut before its last line
      good + "absent DATA/y\n",         // something after the end
      "orvane-update backup 2\nend\n",
      "orvane-update backup 1\nfile 0001-users.dat 3 644 5 0 0 XYZ DATA/users.dat\nend\n",
      "orvane-update backup 1\nfile 0001-users.dat -3 644 5 0 0 AB DATA/users.dat\nend\n",
      "orvane-update backup 1\nfile 0001-users.dat 3 99999 5 0 0 AB DATA/users.dat\nend\n",
      "orvane-update backup 1\nfile 0001-users.dat 3 644 5 0 0 AB\nend\n",
      "orvane-update backup 1\nabsent DATA/%G0\nend\n",
      "orvane-update backup 1\nabsent DATA/%4\nend\n",
      "orvane-update backup 1\nsomething else\nend\n",
  };
  for (const std::string& text : bad) {
    EXPECT_FALSE(ParseBackupManifest(text, &manifest)) << text;
  }
}

// The whole cycle at revisions whose runs change different files.
TEST(BackupAndRestore, EndWhereTheInstallationStarted) {
  struct Case {
    const char* revision;
    std::vector<std::string> run_args;
  };
  for (const Case& c : {Case{"1.10 A11", {}}, Case{"1.12 A19", {}}, Case{"1.12 A37", {}},
                        Case{"1.12 A40", {"password"}}}) {
    SCOPED_TRACE(c.revision);
    Installation inst(c.revision);
    WriteBoard(inst);
    Installation twin(c.revision);
    WriteBoard(twin);
    BackupDirectory backup(inst);
    const auto bytes = inst.Snapshot();
    const auto modes = ModesAndTimes(inst);

    std::vector<std::string> args = {"--backup", backup.path()};
    args.insert(args.end(), c.run_args.begin(), c.run_args.end());
    RunResult upgrade = inst.Run(args);
    ASSERT_EQ(upgrade.status, 0) << upgrade.output;
    // The upgrade's own output stays as a run without the backup gives it.
    EXPECT_EQ(upgrade.output, twin.Run(c.run_args).output);
    EXPECT_EQ(inst.Revision(), "1.12 A40");
    EXPECT_NE(inst.Snapshot(), bytes);
    EXPECT_TRUE(fs::exists(backup.path() + "/manifest"));

    RunResult restore = inst.Run({"--restore", backup.path()});
    EXPECT_EQ(restore.status, 0) << restore.output;
    EXPECT_TRUE(Contains(restore.output, "Restored the backup of revision " +
                                             std::string(c.revision) + " from " + backup.path()))
        << restore.output;
    EXPECT_EQ(inst.Snapshot(), bytes);
    EXPECT_EQ(ModesAndTimes(inst), modes);
    // Once more changes nothing.
    EXPECT_EQ(inst.Run({"--restore", backup.path()}).status, 0);
    EXPECT_EQ(inst.Snapshot(), bytes);
  }
}

TEST(BackupAndRestore, RestoreRemovesWhatAnInterruptedRunLeft) {
  Installation inst("1.12 A37");
  WriteBoard(inst);
  BackupDirectory backup(inst);
  const auto bytes = inst.Snapshot();
  ASSERT_EQ(inst.Run({"--backup", backup.path()}).status, 0);
  // What a run cut short may leave: a .new file and its step's journal.
  inst.WriteDataFile("users.new", Record(1536));
  inst.MakeDirectory("DATA/.orvane-journal");
  inst.WriteDataFile(".orvane-journal/0", Record(10));
  EXPECT_EQ(inst.Run({"--restore", backup.path()}).status, 0);
  EXPECT_EQ(inst.Snapshot(), bytes);
  EXPECT_FALSE(fs::exists(inst.DataFilePath(".orvane-journal")));
}

TEST(Backup, ThatCannotBeMadeConvertsNothing) {
  struct Case {
    const char* name;
    void (*prepare)(const std::string& directory);
    const char* words;
  };
  const std::vector<Case> cases = {
      {"a file in the way", [](const std::string& d) { std::ofstream(d) << "x"; },
       "exists and is not a directory"},
      {"a directory in use",
       [](const std::string& d) {
         fs::create_directory(d);
         std::ofstream(d + "/earlier") << "x";
       },
       "is not empty"},
      {"no parent directory", [](const std::string&) {}, "cannot make the directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation inst("1.12 A37");
    WriteBoard(inst);
    BackupDirectory backup(inst);
    std::string directory = backup.path();
    if (std::string(c.name) == "no parent directory") directory += "/not/there";
    c.prepare(directory);
    const auto bytes = inst.Snapshot();
    RunResult run = RunWithErrors(inst, {"--backup", directory});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(Contains(run.output, "orvane-update: backup not made, nothing converted: "))
        << run.output;
    EXPECT_TRUE(Contains(run.output, c.words)) << run.output;
    // The title comes first; no revision line, so no step was started.
    EXPECT_FALSE(Contains(run.output, "Current data file version")) << run.output;
    EXPECT_EQ(inst.Snapshot(), bytes);
  }
}

// A full disk while copying, and a copy that reads back wrong: the
// installation stays as it was and the backup directory goes again.
TEST(Backup, FailedCopyOrVerificationLeavesNothingBehind) {
  struct Case {
    const char* name;
    Call call;
    int error;
  };
  for (const Case& c :
       {Case{"disk full", Call::kWrite, ENOSPC}, Case{"copy unreadable", Call::kRead, EIO}}) {
    SCOPED_TRACE(c.name);
    Installation inst("1.12 A37");
    WriteBoard(inst);
    BackupDirectory backup(inst);
    const auto bytes = inst.Snapshot();
    FaultFileSystem faults;
    faults.Fail(c.call, backup.path() + "/", c.error);
    ScopedFileSystem scope(&faults);
    RunResult run = inst.RunInProcess({"--backup", backup.path()});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, kTitleLines);
    EXPECT_EQ(inst.Snapshot(), bytes);
    EXPECT_EQ(inst.Revision(), "1.12 A37");
    EXPECT_FALSE(fs::exists(backup.path()));
  }
}

TEST(Restore, ChecksTheWholeBackupBeforeTouchingAFile) {
  struct Case {
    const char* name;
    void (*spoil)(const std::string& backup, Installation& inst);
    const char* words;
  };
  const std::vector<Case> cases = {
      {"damaged copy",
       [](const std::string& b, Installation&) {
         for (const auto& entry : fs::directory_iterator(b)) {
           if (entry.path().filename().string().find("users.dat") == std::string::npos) continue;
           std::fstream copy(entry.path(), std::ios::in | std::ios::out | std::ios::binary);
           copy.seekp(100);
           copy.put('\x55');
         }
       },
       "does not match the manifest; nothing was restored"},
      {"missing copy",
       [](const std::string& b, Installation&) {
         for (const auto& entry : fs::directory_iterator(b)) {
           if (entry.path().filename().string().find("event.dat") != std::string::npos) {
             fs::remove(entry.path());
           }
         }
       },
       "nothing was restored"},
      {"no manifest", [](const std::string& b, Installation&) { fs::remove(b + "/manifest"); },
       "no backup in"},
      {"cut manifest",
       [](const std::string& b, Installation&) {
         fs::resize_file(b + "/manifest", fs::file_size(b + "/manifest") - 4);
       },
       "is not a complete backup manifest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation inst("1.12 A37");
    WriteBoard(inst);
    BackupDirectory backup(inst);
    ASSERT_EQ(inst.Run({"--backup", backup.path()}).status, 0);
    c.spoil(backup.path(), inst);
    const auto upgraded = inst.Snapshot();
    RunResult run = RunWithErrors(inst, {"--restore", backup.path()});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(Contains(run.output, "orvane-update: restore: ")) << run.output;
    EXPECT_TRUE(Contains(run.output, c.words)) << run.output;
    EXPECT_EQ(inst.Snapshot(), upgraded);
  }
}

TEST(Restore, OnlyInTheInstallationTheBackupCameFrom) {
  Installation inst("1.12 A37");
  WriteBoard(inst);
  Installation other("1.12 A37");
  BackupDirectory backup(inst);
  ASSERT_EQ(inst.Run({"--backup", backup.path()}).status, 0);
  const auto upgraded = inst.Snapshot();
  RunResult run = RunWithErrors(other, {"--restore", backup.path()});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(Contains(run.output, "the backup was made in " + inst.root())) << run.output;
  EXPECT_EQ(inst.Snapshot(), upgraded);
}

TEST(Backup, CoversTheFilesOfTheStepsFromTheCurrentRevision) {
  Installation inst("1.12 A37");
  WriteBoard(inst);
  BackupDirectory backup(inst);
  ASSERT_EQ(inst.Run({"--backup", backup.path()}).status, 0);
  std::ifstream in(backup.path() + "/manifest");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  BackupManifest manifest;
  ASSERT_TRUE(ParseBackupManifest(text, &manifest));
  std::map<std::string, Kind> kinds;
  for (const BackupEntry& entry : manifest.entries) kinds[entry.path] = entry.kind;
  EXPECT_EQ(kinds["orvane.dat"], Kind::kFile);
  for (const char* name : {"users.dat", "fbases.dat", "mbases.dat", "servers.dat", "event.dat"}) {
    EXPECT_EQ(kinds[inst.DataFilePath(name)], Kind::kFile) << name;
  }
  EXPECT_EQ(kinds[inst.DataFilePath("users.new")], Kind::kAbsent);
  EXPECT_EQ(kinds[inst.DataFilePath(".orvane-journal")], Kind::kAbsentFolder);
  // The earlier steps' files are not the business of a run from 1.12 A37.
  EXPECT_EQ(kinds.count(inst.DataFilePath("theme.dat")), 0u);
  EXPECT_EQ(kinds.count(inst.Path("MSGS/general.jlr")), 0u);
  struct stat info;
  ASSERT_EQ(stat((backup.path() + "/manifest").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace orvane
