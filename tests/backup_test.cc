// --backup and --restore: a backup, an upgrade and a restore end byte for
// byte where the installation started; a backup that cannot be completed
// converts nothing; a restore checks the whole backup before it touches a file.
#include "driver/backup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "convert/config.h"
#include "support/bytes.h"
#include "support/change_gate.h"
#include "support/crc64.h"
#include "support/file_system.h"
#include "tests/fault_file_system.h"
#include "tests/installation.h"
#include "tests/running_executable.h"
#include "tests/sample_board.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;

using Kind = BackupEntry::Kind;

// A backup directory beside the installation, removed with the test.
class BackupDirectory {
 public:
  // Builds the path only. The directory must not exist yet in the normal case, because --backup
  // makes it and refuses one that holds anything. It is a sibling of the root, so its files never
  // show up in a Snapshot of the installation. The destructor accepts a directory that was never
  // made or that a failed backup already took away.
  explicit BackupDirectory(const Installation& inst) : path_(inst.root() + "-backup") {}
  ~BackupDirectory() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Joins count records of 1536 bytes, each with its own number at offset 0: 100, 101, 102 and so
// on. The byte passed to Record is i cut to eight bits, so it repeats from the 257th user on,
// while the number still tells the users of the large boards apart.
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

void SetModified(const std::string& path, time_t seconds, long nanos) {
  // The first element is the access time and the second the modification time. UTIME_NOW sits in
  // the nanosecond field, where utimensat looks for it, and makes the seconds beside it
  // irrelevant.
  struct timespec times[2] = {{0, UTIME_NOW}, {seconds, nanos}};
  // With flags 0 a symbolic link is followed, so the time lands on the file it points to. A failed
  // assertion leaves only this helper, and the calling test goes on.
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// A small board with a file of every kind the chain converts.
void WriteBoard(Installation& inst) {
  // The folder has to be there before the files of the message base are written into it below.
  inst.MakeDirectory("MSGS");
  inst.WriteDataFile("users.dat", Users(3));
  inst.WriteDataFile("mbases.dat", OldMessageBase(inst.Path("MSGS/"), "general"));
  inst.WriteDataFile("fbases.dat", OldFileBase("uploads"));
  ByteVector lastreads = Record(2 * 16);
  PutInt32(lastreads, 4, 2);
  // The second record starts at 16, so this is the same field as the one set at offset 4 of the
  // first record.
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
  // Permission bits and a time to the nanosecond that a restore must give back.
  fs::permissions(inst.DataFilePath("users.dat"), fs::perms(0640));
  // Comes after the write, since writing a file sets its modification time anew. The odd
  // nanoseconds expose a restore that keeps whole seconds or microseconds only.
  SetModified(inst.DataFilePath("users.dat"), 1234567890, 123456789);
}

// Permission bits and modification time, to the nanosecond, of every file.
std::map<std::string, std::tuple<mode_t, time_t, long>> ModesAndTimes(const Installation& inst) {
  std::map<std::string, std::tuple<mode_t, time_t, long>> all;
  for (const auto& entry : fs::recursive_directory_iterator(inst.root())) {
    struct stat info;
    // stat follows links, so a data file that is a link is listed under the link's path with the
    // mode and time of its target. Folders are left out, and a file that cannot be examined is
    // skipped instead of failing the test.
    if (stat(entry.path().c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      // The mask 07777 keeps the set-user-id, set-group-id and sticky bits beside the nine
      // permission bits, so a restore that drops or adds one of them is noticed.
      all[entry.path().string()] = {info.st_mode & 07777, info.st_mtim.tv_sec,
                                    info.st_mtim.tv_nsec};
    }
  }
  return all;
}

// Runs the executable in the installation, standard error after standard output.
RunResult RunWithErrors(const Installation& inst, const std::vector<std::string>& args) {
  RunResult run = inst.Run(args);
  // The two streams are joined one after the other, so a test can search both at once but cannot
  // conclude from a position which message was printed first.
  run.output += run.errors;
  return run;
}

// The manifest's text ended by its checksum line, as the backup seals it.
std::string Sealed(const std::string& body) {
  // The checksum covers all bytes before the end line, including the last newline of the body, and
  // not the end line itself.
  const uint64_t crc = Crc64Update(reinterpret_cast<const uint8_t*>(body.data()),
                                   uint32_t(body.size()), kCrc64Initial);
  // The line needs 22 bytes: "end " takes 4, the sixteen hexadecimal digits 16, the newline and
  // the closing zero one each.
  char line[32];
  std::snprintf(line, sizeof line, "end %016llX\n", static_cast<unsigned long long>(crc));
  return body + line;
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
  file.modified_nanos = 5;
  file.owner = 1000;
  file.group = 100;
  file.crc = 0xFEDCBA9876543210;
  BackupEntry link = file;
  link.kind = Kind::kLink;
  link.path = "DATA/users.dat";
  link.copy = "0002-users.dat";
  link.modified_nanos = 999999999;
  link.target = "../../other disk/users.dat";
  BackupEntry absent;
  absent.path = "DATA/users.new";
  BackupEntry folder;
  folder.kind = Kind::kFolder;
  folder.path = "DATA/.orvane-journal";
  folder.mode = 0700;
  BackupEntry absent_folder;
  absent_folder.kind = Kind::kAbsentFolder;
  absent_folder.path = ".orvane-journal";
  BackupEntry left_alone;
  left_alone.kind = Kind::kLeftAlone;
  left_alone.path = "DATA/event new.new";
  manifest.entries = {file, link, absent, folder, absent_folder, left_alone};
  manifest.run = BackedUpRun::kPassword;
  manifest.folders = {{"DATA", 2049, 1234567}, {"/srv/my board/odd %", 18446744073709551615u, 2}};

  const std::string text = FormatBackupManifest(manifest);
  BackupManifest parsed;
  ASSERT_TRUE(ParseBackupManifest(text, &parsed)) << text;
  EXPECT_EQ(parsed, manifest);
  EXPECT_TRUE(Contains(text,
                       "\nfile 0001-odd_name_20__.dat 1536 640 -1.000000005 1000 100 "
                       "FEDCBA9876543210 DATA/odd%20name%2520%0A%FF.dat\n"
                       "link 0002-users.dat 1536 640 -1.999999999 1000 100 FEDCBA9876543210 "
                       "DATA/users.dat ../../other%20disk/users.dat\n"))
      << text;
  EXPECT_TRUE(Contains(text,
                       "\nrun password\nidentity 2049 1234567 DATA\n"
                       "identity 18446744073709551615 2 /srv/my%20board/odd%20%25\nfile "))
      << text;
  EXPECT_TRUE(Contains(text, "\nleft-alone DATA/event%20new.new\nend ")) << text;
  EXPECT_EQ(text, Sealed(text.substr(0, text.rfind("end "))));
}

TEST(BackupManifest, TextThatIsNoWholeManifestIsRefused) {
  const std::string head = "orvane-update backup 2\nroot /srv\nrevision 1.12%20A37\n";
  const std::string body =
      head + "file 0001-users.dat 3 644 5.000000000 0 0 00000000000000AB DATA/users.dat\n";
  const std::string good = Sealed(body);
  BackupManifest manifest;
  // The sound text must parse first, otherwise the refusals below could come from the shared head
  // and would prove nothing.
  ASSERT_TRUE(ParseBackupManifest(good, &manifest));
  std::string changed = good;
  // A position found in body is valid in good as well, because good begins with body. The mode
  // turns from 644 into 744, still a well-formed octal number, so only the checksum can give the
  // edit away.
  changed[body.find("644")] = '7';  // a mode edited by hand, the checksum left
  // The texts passed through Sealed carry a matching checksum, so their refusal has to come from
  // what they say: an unknown version or keyword, a malformed or missing field, a copy name that
  // leaves the backup directory, or a broken escape. The others are damaged at the end line or
  // after it.
  const std::vector<std::string> bad = {
      "",
      body,  // no end line
      good.substr(0, good.size() - 1),
      good + "absent DATA/y\n",  // something after the end
      changed,
      "orvane-update backup 1\nroot /srv\nrevision 1.12%20A37\nend\n",  // no checksum
      Sealed("orvane-update backup 3\n"),
      Sealed(head + "file 0001-users.dat 3 644 5.000000000 0 0 XYZ DATA/users.dat\n"),
      Sealed(head + "file 0001-users.dat -3 644 5.000000000 0 0 AB DATA/users.dat\n"),
      Sealed(head + "file 0001-users.dat 3 99999 5.000000000 0 0 AB DATA/users.dat\n"),
      Sealed(head + "file 0001-users.dat 3 644 5 0 0 AB DATA/users.dat\n"),
      Sealed(head + "file 0001-users.dat 3 644 5.00000000 0 0 AB DATA/users.dat\n"),
      Sealed(head + "file 0001-users.dat 3 644 5.000000000 0 0 AB\n"),
      Sealed(head + "file ../../etc/shadow 3 644 5.000000000 0 0 AB DATA/users.dat\n"),
      Sealed(head + "file .. 3 644 5.000000000 0 0 AB DATA/users.dat\n"),
      Sealed(head + "link 0001-users.dat 3 644 5.000000000 0 0 AB DATA/users.dat\n"),
      Sealed(head + "absent DATA/%G0\n"),
      Sealed(head + "absent DATA/%4\n"),
      Sealed(head + "something else\n"),
  };
  for (const std::string& text : bad) {
    EXPECT_FALSE(ParseBackupManifest(text, &manifest)) << text;
  }
}

// The format that records the run and the folders' identities, against the
// one before it, which records neither.
TEST(BackupManifest, TheRunAndTheFoldersAreRecordedInTheCurrentFormatOnly) {
  const std::string head = "orvane-update backup 3\nroot /srv\nrevision 1.12%20A37\n";
  const std::string entry = "absent DATA/users.new\n";
  BackupManifest manifest;
  ASSERT_TRUE(
      ParseBackupManifest(Sealed(head + "run chain\nidentity 1 2 DATA\n" + entry), &manifest));
  EXPECT_EQ(manifest.run, BackedUpRun::kChain);
  EXPECT_TRUE(manifest.folders_recorded);
  EXPECT_EQ(manifest.folders, (std::vector<FolderIdentity>{{"DATA", 1, 2}}));
  ASSERT_TRUE(ParseBackupManifest(
      Sealed("orvane-update backup 2\nroot /srv\nrevision 1.12%20A37\n" + entry), &manifest));
  EXPECT_EQ(manifest.run, BackedUpRun::kUnknown);
  EXPECT_FALSE(manifest.folders_recorded);
  const std::vector<std::string> bad = {
      Sealed(head + entry),                                   // no run
      Sealed(head + "run chain\nrun password\n" + entry),     // two
      Sealed(head + "run upgrade\n" + entry),                 // no run there is
      Sealed(head + "run chain\nidentity 1 DATA\n" + entry),  // no inode
      Sealed(head + "run chain\nidentity x 2 DATA\n" + entry),
      Sealed(head + "run chain\nidentity 1 2 DATA extra\n" + entry),
      Sealed("orvane-update backup 2\nroot /srv\nrevision 1.12%20A37\nrun chain\n"),
      Sealed("orvane-update backup 2\nroot /srv\nrevision 1.12%20A37\nidentity 1 2 DATA\n"),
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
    // Two installations with equal boards are needed: inst runs with --backup and twin without it,
    // so that their outputs can be compared word for word.
    Installation inst(c.revision);
    WriteBoard(inst);
    Installation twin(c.revision);
    WriteBoard(twin);
    BackupDirectory backup(inst);
    const auto bytes = inst.Snapshot();
    const auto modes = ModesAndTimes(inst);

    std::vector<std::string> args = {"--backup", backup.path()};
    // The arguments of the run follow the backup option and its directory, so the last case
    // becomes --backup, the path, password. That case starts at the final revision already, and
    // the argument is what gives the run something to change.
    args.insert(args.end(), c.run_args.begin(), c.run_args.end());
    RunResult upgrade = inst.Run(args);
    ASSERT_EQ(upgrade.status, 0) << upgrade.output;
    // The upgrade's own output stays as a run without the backup gives it.
    EXPECT_EQ(upgrade.output, twin.Run(c.run_args).output);
    EXPECT_EQ(inst.Revision(), "1.12 A40");
    // Guards the test itself: if the upgrade had changed nothing, the comparison after the restore
    // would hold even for a restore that does nothing.
    EXPECT_NE(inst.Snapshot(), bytes);
    EXPECT_TRUE(fs::exists(backup.path() + "/manifest"));

    RunResult restore = inst.Run({"--restore", backup.path()});
    EXPECT_EQ(restore.status, 0) << restore.output;
    EXPECT_TRUE(Contains(restore.output, "Restored the backup of revision " +
                                             std::string(c.revision) + " from " + backup.path()))
        << restore.output;
    EXPECT_EQ(inst.Snapshot(), bytes);
    // Checked apart from the bytes, since a restore could bring back the right contents with fresh
    // times or default permissions.
    EXPECT_EQ(ModesAndTimes(inst), modes);
    // Once more changes nothing.
    EXPECT_EQ(inst.Run({"--restore", backup.path()}).status, 0);
    // The second restore runs on a board that no longer matches the state the upgrade left, but
    // the backup instead. It must be accepted without --force and change no byte.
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
  // The .new file came after the run ended, as the board's own would.
  EXPECT_EQ(inst.Run({"--restore", backup.path(), "--force"}).status, 0);
  // The snapshot taken before the backup has no users.new, so equality shows that the file was
  // removed as well as that the old bytes are back.
  EXPECT_EQ(inst.Snapshot(), bytes);
  // The folder is looked for separately, because a snapshot pairs file names with bytes and an
  // emptied folder would not stand out in it.
  EXPECT_FALSE(fs::exists(inst.DataFilePath(".orvane-journal")));
}

// Each case spoils the place for the backup in another way and expects status 1, the reason in
// words and an untouched board. The backup must be complete before the first conversion, so a
// directory that cannot be used stops the run early.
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
    // This case names a directory two levels below one that does not exist. Making a single
    // directory fails there, and the run is not expected to create the parents.
    if (std::string(c.name) == "no parent directory") directory += "/not/there";
    c.prepare(directory);
    // Taken after the preparation, which works beside the installation, so whatever differs later
    // is the doing of the run.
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
  // The write error strikes while copies are made, the read error when a copy in the backup
  // directory is read back. Both must end alike, with no manifest left that a later restore might
  // take for a whole backup.
  for (const Case& c :
       {Case{"disk full", Call::kWrite, ENOSPC}, Case{"copy unreadable", Call::kRead, EIO}}) {
    SCOPED_TRACE(c.name);
    Installation inst("1.12 A37");
    WriteBoard(inst);
    BackupDirectory backup(inst);
    const auto bytes = inst.Snapshot();
    FaultFileSystem faults;
    // The path ends in a slash, so it stands for what lies in the backup directory. The board's
    // own files stay readable and writable, and a failure there cannot be mistaken for the one
    // under test.
    faults.Fail(c.call, backup.path() + "/", c.error);
    // The replaced file system exists in this process only, so the run has to be made with
    // RunInProcess. An executable started as a child would use the real disk and meet no fault.
    ScopedFileSystem scope(&faults);
    RunResult run = inst.RunInProcess({"--backup", backup.path()});
    EXPECT_EQ(run.status, 1);
    // The refusal follows the title, where every mode says why it did not start.
    EXPECT_EQ(run.output.substr(0, kTitleLines.size()), kTitleLines);
    EXPECT_TRUE(Contains(run.output.substr(kTitleLines.size()),
                         "orvane-update: backup not made, nothing converted: "))
        << run.output;
    EXPECT_EQ(inst.Snapshot(), bytes);
    EXPECT_EQ(inst.Revision(), "1.12 A37");
    EXPECT_FALSE(fs::exists(backup.path()));
  }
}

// Each case makes a full backup and damages it in one way. The board must stay byte for byte as
// the upgrade left it, even where the damaged copy is only one of many: checking and restoring
// file by file would leave a mixture of old and new data.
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
           // Copies carry a number before the name, as in 0001-users.dat, so the file is found by
           // a part of its name and not by a fixed one.
           if (entry.path().filename().string().find("users.dat") == std::string::npos) continue;
           // Opening for input and output together keeps the contents. The copy has the same size
           // afterwards, so comparing sizes would not reveal the changed byte and the checksum has
           // to.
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
         // Four bytes are the newline and the last three of the sixteen checksum digits. The
         // entries are still complete, and only the unfinished end line shows that the text was
         // cut.
         fs::resize_file(b + "/manifest", fs::file_size(b + "/manifest") - 4);
       },
       "is cut short"},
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

// Entries name files of one particular root, so running the restore from another installation must
// not write there, nor reach back into the first one. The second installation has the same
// revision, which leaves the root as what tells them apart.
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

// Reads the manifest of a real backup and checks which files are listed and how. Files the steps
// change must have copies, files and folders they may create must be listed as absent so that a
// restore can remove them, and files of earlier steps must not be listed.
TEST(Backup, CoversTheFilesOfTheStepsFromTheCurrentRevision) {
  Installation inst("1.12 A37");
  WriteBoard(inst);
  BackupDirectory backup(inst);
  ASSERT_EQ(inst.Run({"--backup", backup.path()}).status, 0);
  std::ifstream in(backup.path() + "/manifest");
  // The extra parentheses around the first iterator are needed: without them the line would
  // declare a function and not a string.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  BackupManifest manifest;
  ASSERT_TRUE(ParseBackupManifest(text, &manifest));
  std::map<std::string, Kind> kinds;
  // If a path came twice the later entry would win here. Looking up a missing path with brackets
  // adds it with a zero kind, which is why the files that must be left out are checked with count.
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
  // The manifest may be read and written by its owner and by nobody else.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// ------------------------------------------------------ what a manifest may name

std::string ReadWhole(const std::string& path) {
  // A file that cannot be opened gives an empty string and no failure, so a caller that depends on
  // the file has to check for it or for its contents.
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteWhole(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

BackupManifest ReadManifest(const BackupDirectory& backup) {
  BackupManifest manifest;
  // A failure is recorded without stopping, because an assertion that returns early is not
  // possible in a function with a result. The caller then continues with whatever was parsed.
  EXPECT_TRUE(ParseBackupManifest(ReadWhole(backup.path() + "/manifest"), &manifest));
  return manifest;
}

// Rewrites the manifest as an editor who also mends its checksum would.
void EditManifest(const BackupDirectory& backup, const std::function<void(BackupManifest&)>& edit) {
  // The text goes through the parser and back through the formatter, which computes a new
  // checksum. The restore therefore gets past the checksum test, and a refusal must come from its
  // checks of the entries themselves.
  BackupManifest manifest = ReadManifest(backup);
  edit(manifest);
  WriteWhole(backup.path() + "/manifest", FormatBackupManifest(manifest));
}

// Returns a reference into the entries, so changing it changes the manifest. Adding an entry may
// move the vector's storage, so the reference must not be used after a push_back. For an unknown
// path the test is marked as failed and the first entry is returned, which requires a manifest
// with at least one.
BackupEntry& EntryFor(BackupManifest& manifest, const std::string& path) {
  for (BackupEntry& entry : manifest.entries) {
    if (entry.path == path) return entry;
  }
  ADD_FAILURE() << "no entry for " << path;
  return manifest.entries.front();
}

// Sets only kind and path, the two things an absent entry says. For a restore such an entry means
// that whatever stands at the path now was made later and has to go.
BackupEntry Absent(const std::string& path, Kind kind = Kind::kAbsent) {
  BackupEntry entry;
  entry.kind = kind;
  entry.path = path;
  return entry;
}

// A folder beside the installation that a manifest must never reach.
class Outside {
 public:
  // Its files have known contents, and one lies in a folder of its own, so that both the removal
  // of a file and the removal of a folder can be detected.
  explicit Outside(const Installation& inst) : path_(inst.root() + "-outside") {
    fs::create_directories(path_ + "/folder");
    WriteWhole(path_ + "/important.txt", "keep me");
    WriteWhole(path_ + "/folder/file.txt", "and me");
  }
  ~Outside() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
  // Maps each path to its text. Comparing two of these maps reveals a changed file as well as one
  // that was added or removed.
  std::map<std::string, std::string> Contents() const {
    std::map<std::string, std::string> all;
    for (const auto& entry : fs::recursive_directory_iterator(path_)) {
      if (entry.is_regular_file()) all[entry.path().string()] = ReadWhole(entry.path().string());
    }
    return all;
  }

 private:
  std::string path_;
};

// Every case edits a valid manifest, seals it again and expects the restore to refuse it with the
// given words. The board, its modes and times and the folder outside must be the same afterwards,
// so the refusal has to come before the first change.
TEST(Restore, RefusesAManifestThatReachesOutsideTheInstallation) {
  struct Case {
    const char* name;
    std::function<void(BackupManifest&, const Installation&, const Outside&)> edit;
    const char* words;
  };
  const std::vector<Case> cases = {
      {"a file put back elsewhere",
       [](BackupManifest& m, const Installation& inst, const Outside& out) {
         // The copy and its checksum remain valid, and only the destination moves. Without a check
         // of the path the restore would overwrite the text outside with user records.
         EntryFor(m, inst.DataFilePath("users.dat")).path = out.path() + "/important.txt";
       },
       "outside the installation"},
      {"a file removed elsewhere",
       [](BackupManifest& m, const Installation&, const Outside& out) {
         m.entries.push_back(Absent(out.path() + "/important.txt"));
       },
       "outside the installation"},
      {"a folder removed elsewhere",
       [](BackupManifest& m, const Installation&, const Outside& out) {
         m.entries.push_back(Absent(out.path() + "/folder", Kind::kAbsentFolder));
       },
       "outside the installation"},
      {"a path that climbs out",
       [](BackupManifest& m, const Installation& inst, const Outside& out) {
         // From DATA the first step up leads to the root and the second to its parent, where the
         // outside folder lies. The path begins inside the installation, so a comparison of its
         // beginning with the root would accept it.
         m.entries.push_back(Absent(inst.Path("DATA/../../") +
                                    fs::path(out.path()).filename().string() + "/important.txt"));
       },
       "no plain path"},
      {"a link on the way",
       [](BackupManifest& m, const Installation& inst, const Outside& out) {
         // The spelling of this path is blameless, since it has no steps up and starts below the
         // root. Only looking at each folder on the way shows that one is a link leading out.
         fs::create_directory_symlink(out.path(), inst.Path("DATA/away"));
         m.entries.push_back(Absent(inst.Path("DATA/away/important.txt")));
       },
       "reached through the link "},
      {"write for others",
       [](BackupManifest& m, const Installation& inst, const Outside&) {
         // The file on the board has no write permission for others, so the manifest would grant
         // one that nobody set there.
         EntryFor(m, inst.DataFilePath("users.dat")).mode = 0777;
       },
       "the mode 777"},
      {"set-user-id",
       [](BackupManifest& m, const Installation& inst, const Outside&) {
         EntryFor(m, inst.DataFilePath("users.dat")).mode = 04640;
       },
       "the mode 4640"},
      {"another owner",
       [](BackupManifest& m, const Installation& inst, const Outside&) {
         BackupEntry& users = EntryFor(m, inst.DataFilePath("users.dat"));
         // The numbers only have to differ from those of the file on the board. Shifting the
         // current ones works whatever user runs the test.
         users.owner += 4321;
         users.group += 4321;
       },
       "the owner "},
      {"a path named twice",
       [](BackupManifest& m, const Installation& inst, const Outside&) {
         // The path already has a file entry, so the manifest would ask for the same file to be
         // put back and removed, and the outcome would depend on the order.
         m.entries.push_back(Absent(inst.DataFilePath("users.dat")));
       },
       "twice"},
      {"an absent file that is a folder",
       [](BackupManifest& m, const Installation& inst, const Outside&) {
         m.entries.push_back(Absent(inst.Path("MSGS")));
       },
       "is a folder on the board"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation inst("1.12 A37");
    WriteBoard(inst);
    BackupDirectory backup(inst);
    Outside outside(inst);
    ASSERT_EQ(inst.Run({"--backup", backup.path()}).status, 0);
    EditManifest(backup, [&](BackupManifest& m) { c.edit(m, inst, outside); });
    // Taken after the edit, because one case also puts a link on the board, which would otherwise
    // count as a change made by the restore.
    const auto upgraded = inst.Snapshot();
    const auto modes = ModesAndTimes(inst);
    const auto outside_files = outside.Contents();
    // With --force the comparison with the state after the upgrade cannot be the reason for the
    // refusal. It also shows that the option does not lift the checks of paths, modes and owners.
    RunResult run = RunWithErrors(inst, {"--restore", backup.path(), "--force"});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(Contains(run.output, "orvane-update: restore: ")) << run.output;
    EXPECT_TRUE(Contains(run.output, c.words)) << run.output;
    EXPECT_EQ(inst.Snapshot(), upgraded);
    EXPECT_EQ(ModesAndTimes(inst), modes);
    EXPECT_EQ(outside.Contents(), outside_files);
  }
}

// A backed-up configuration that names the top folder opens nothing up.
TEST(Restore, TheTopFolderIsNoFolderOfTheBoard) {
  Installation inst("1.12 A37");
  WriteBoard(inst);
  BackupDirectory backup(inst);
  Outside outside(inst);
  ASSERT_EQ(inst.Run({"--backup", backup.path()}).status, 0);
  EditManifest(backup, [&](BackupManifest& m) {
    BackupEntry& config = EntryFor(m, "orvane.dat");
    const std::string copy = backup.path() + "/" + config.copy;
    std::string bytes = ReadWhole(copy);
    // The path is stored as a length byte followed by its characters, so 1 and a slash make the
    // path "/". If the restore took the folders of the board from this copy without question,
    // every file on the machine would lie inside one of them.
    bytes[kDataPathOffset] = 1;  // DataPath "/"
    bytes[kDataPathOffset + 1] = '/';
    WriteWhole(copy, bytes);
    // The checksum has to fit the changed copy, otherwise the restore would stop at a damaged copy
    // and never get to judge the path. It is also set before the entry below is added, as adding
    // one may invalidate the config reference.
    config.crc = Crc64Update(reinterpret_cast<const uint8_t*>(bytes.data()), uint32_t(bytes.size()),
                             kCrc64Initial);
    m.entries.push_back(Absent(outside.path() + "/important.txt"));
  });
  RunResult run = RunWithErrors(inst, {"--restore", backup.path(), "--force"});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(Contains(run.output, "outside the installation")) << run.output;
  EXPECT_TRUE(fs::exists(outside.path() + "/important.txt"));
}

TEST(Restore, RefusesAManifestWhoseChecksumDoesNotMatch) {
  Installation inst("1.12 A37");
  WriteBoard(inst);
  BackupDirectory backup(inst);
  ASSERT_EQ(inst.Run({"--backup", backup.path()}).status, 0);
  std::string text = ReadWhole(backup.path() + "/manifest");
  // The spaces around the number make it match a whole field, not digits within a size or a
  // checksum.
  const size_t users = text.find(" 640 ");
  ASSERT_NE(users, std::string::npos) << text;
  // The replacement is as long as the original and equally well formed. The text is written back
  // without a new seal, so nothing but the checksum line contradicts it.
  text.replace(users, 5, " 666 ");
  WriteWhole(backup.path() + "/manifest", text);
  const auto upgraded = inst.Snapshot();
  RunResult run = RunWithErrors(inst, {"--restore", backup.path()});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(Contains(run.output, "does not match its own checksum")) << run.output;
  EXPECT_EQ(inst.Snapshot(), upgraded);
}

// Only the files the manifest lists go, and a folder only once it is empty.
TEST(Restore, RemovesOnlyListedFilesAndEmptyFolders) {
  Installation inst("1.12 A37");
  WriteBoard(inst);
  BackupDirectory backup(inst);
  ASSERT_EQ(inst.Run({"--backup", backup.path()}).status, 0);
  // What an interrupted run may leave: a temporary and empty journal folders.
  const BackupManifest manifest = ReadManifest(backup);
  // The names are taken from the manifest instead of being written out here, so the test follows
  // the list of files the steps may leave behind.
  std::vector<std::string> temporaries;
  for (const BackupEntry& entry : manifest.entries) {
    if (entry.kind == Kind::kAbsent) temporaries.push_back(entry.path);
  }
  ASSERT_FALSE(temporaries.empty());
  // Puts a file where the manifest says there was none. It appears after the upgrade has ended,
  // which is why the restore below needs --force.
  inst.WriteFile(temporaries.front(), Record(4));
  inst.MakeDirectory(".orvane-journal");
  inst.MakeDirectory("DATA/.orvane-journal");
  RunResult run = RunWithErrors(inst, {"--restore", backup.path(), "--force"});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_FALSE(inst.Exists(temporaries.front()));
  EXPECT_FALSE(inst.Exists(".orvane-journal"));
  EXPECT_FALSE(inst.Exists("DATA/.orvane-journal"));
}

// A manifest may call absent only what the run may make: the files of its
// steps and of the bases the backed-up records name, and its journal folders.
TEST(Restore, RefusesToRemoveWhatTheRunNeverMakes) {
  Installation inst("1.12 A37");
  WriteBoard(inst);
  BackupDirectory backup(inst);
  ASSERT_EQ(inst.Run({"--backup", backup.path()}).status, 0);
  // This file and the folder below exist on the board but belong to no step: no base is called x.
  // A restore that believed the edited manifest would delete them.
  inst.WriteFile("MSGS/x.jdt", Record(4));
  inst.MakeDirectory("empty");
  const auto before = inst.Snapshot();
  const std::pair<std::string, Kind> lines[] = {
      {inst.Path("MSGS/x.jdt"), Kind::kAbsent},
      {inst.Path("MSGS/general.jdt"), Kind::kAbsent},
      {"DATA/users.dat.old", Kind::kAbsent},
      {inst.Path("empty"), Kind::kAbsentFolder},
  };
  for (const auto& [path, kind] : lines) {
    SCOPED_TRACE(path);
    // Each round must start from the genuine manifest, otherwise the refusal could be due to the
    // entry of the round before. The rename at the end of the loop also frees the name for this
    // copy, which fails if its target exists.
    fs::copy_file(backup.path() + "/manifest", backup.path() + "/manifest.saved");
    EditManifest(backup, [&](BackupManifest& m) { m.entries.push_back(Absent(path, kind)); });
    RunResult run = RunWithErrors(inst, {"--restore", backup.path(), "--force"});
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_TRUE(Contains(run.output, path + ", which the upgrade never makes")) << run.output;
    EXPECT_TRUE(inst.Snapshot() == before);
    // Asked for separately, since an empty folder has no bytes in the snapshot that could be
    // missed.
    EXPECT_TRUE(inst.Exists("empty"));
    fs::rename(backup.path() + "/manifest.saved", backup.path() + "/manifest");
  }
}

// A name the restore leaves alone is one the run makes its files under: a
// data file listed so would not be put back, and a name of no run is none
// the backup could have found.
TEST(Restore, LeavesAloneOnlyANameTheRunMakesItsFilesUnder) {
  Installation inst("1.12 A37");
  WriteBoard(inst);
  BackupDirectory backup(inst);
  ASSERT_EQ(inst.Run({"--backup", backup.path()}).status, 0);
  const auto before = inst.Snapshot();
  const std::string users = inst.DataFilePath("users.dat");
  const std::string stranger = inst.Path("MSGS/x.jdt");
  const std::pair<std::string, std::function<void(BackupManifest&)>> edits[] = {
      {users, [&](BackupManifest& m) { EntryFor(m, users) = Absent(users, Kind::kLeftAlone); }},
      {stranger,
       [&](BackupManifest& m) { m.entries.push_back(Absent(stranger, Kind::kLeftAlone)); }},
  };
  for (const auto& [path, edit] : edits) {
    SCOPED_TRACE(path);
    fs::copy_file(backup.path() + "/manifest", backup.path() + "/manifest.saved");
    EditManifest(backup, edit);
    RunResult run = RunWithErrors(inst, {"--restore", backup.path(), "--force"});
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_TRUE(Contains(run.output, "the manifest lists as left alone " + path +
                                         ", under which the upgrade makes no file of its own"))
        << run.output;
    EXPECT_TRUE(inst.Snapshot() == before);
    fs::rename(backup.path() + "/manifest.saved", backup.path() + "/manifest");
  }
  EXPECT_EQ(inst.Run({"--restore", backup.path()}).status, 0);
}

// ------------------------------------------------ what the board did after the run

TEST(Restore, RefusesToLoseWhatTheBoardChangedAfterTheUpgrade) {
  Installation inst("1.12 A37");
  WriteBoard(inst);
  BackupDirectory backup(inst);
  const auto bytes = inst.Snapshot();
  ASSERT_EQ(inst.Run({"--backup", backup.path()}).status, 0);
  // Beside the manifest, which describes the board before the run, the backup holds a record of
  // the state after it. The restore compares the board with that record to find later changes.
  EXPECT_TRUE(fs::exists(backup.path() + "/after"));
  // A user signs up once the board runs again.
  ByteVector users = inst.ReadDataFile("users.dat");
  // Appends 1536 bytes to the file. Size and modification time both differ from the record now.
  users.resize(users.size() + 1536, 7);
  inst.WriteDataFile("users.dat", users);
  const auto changed = inst.Snapshot();

  RunResult refused = RunWithErrors(inst, {"--restore", backup.path()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(Contains(refused.output, "these files changed after the upgrade ended"))
      << refused.output;
  EXPECT_TRUE(Contains(refused.output, "\n  " + inst.DataFilePath("users.dat") + "\n"))
      << refused.output;
  // Only files that really changed may be listed, so the operator can see what --force would cost.
  // The upgrade converted this one too, but the board has not touched it since.
  EXPECT_FALSE(Contains(refused.output, inst.DataFilePath("event.dat"))) << refused.output;
  EXPECT_TRUE(Contains(refused.output, "--restore " + backup.path() + " --force"))
      << refused.output;
  // The refused restore must leave the new user in place, while the forced one below gives that
  // user up and returns to the bytes from before the upgrade.
  EXPECT_EQ(inst.Snapshot(), changed);

  RunResult forced = RunWithErrors(inst, {"--restore", backup.path(), "--force"});
  EXPECT_EQ(forced.status, 0) << forced.output;
  EXPECT_EQ(inst.Snapshot(), bytes);
}

TEST(Restore, WithoutARecordOfTheRunOnlyWithForce) {
  Installation inst("1.12 A37");
  WriteBoard(inst);
  BackupDirectory backup(inst);
  const auto bytes = inst.Snapshot();
  ASSERT_EQ(inst.Run({"--backup", backup.path()}).status, 0);
  // Without the record the restore cannot tell whether the board was used after the upgrade, so it
  // must refuse and not assume that nothing changed.
  fs::remove(backup.path() + "/after");
  RunResult refused = RunWithErrors(inst, {"--restore", backup.path()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(Contains(refused.output, "no record of the state the upgrade left"))
      << refused.output;
  EXPECT_EQ(inst.Run({"--restore", backup.path(), "--force"}).status, 0);
  EXPECT_EQ(inst.Snapshot(), bytes);
}

// --------------------------------------------------------------- symbolic links

TEST(BackupAndRestore, KeepADataFileThatIsALink) {
  Installation inst("1.12 A37");
  WriteBoard(inst);
  const std::string elsewhere = inst.root() + "-elsewhere";
  fs::create_directory(elsewhere);
  const std::string target = elsewhere + "/users.dat";
  // Moving the file keeps its mode and time, so the values set by WriteBoard are still there when
  // it is seen through the link.
  fs::rename(inst.DataFilePath("users.dat"), target);
  fs::create_symlink(target, inst.DataFilePath("users.dat"));
  BackupDirectory backup(inst);
  const ByteVector users = inst.ReadDataFile("users.dat");
  const auto modes = ModesAndTimes(inst);
  ASSERT_EQ(inst.Run({"--backup", backup.path()}).status, 0);
  BackupManifest manifest = ReadManifest(backup);
  const BackupEntry& link = EntryFor(manifest, inst.DataFilePath("users.dat"));
  EXPECT_EQ(link.kind, Kind::kLink);
  EXPECT_EQ(link.target, target);
  // The mode is that of the file behind the link, the same 0640 that WriteBoard gave it, and not
  // the mode of the link itself.
  EXPECT_EQ(link.mode, 0640u);
  if (!fs::is_symlink(inst.DataFilePath("users.dat"))) {
    // An upgrade that put a file in the link's place: the operator puts the link back.
    fs::remove(inst.DataFilePath("users.dat"));
    fs::create_symlink(target, inst.DataFilePath("users.dat"));
  }

  RunResult restore = RunWithErrors(inst, {"--restore", backup.path()});
  EXPECT_EQ(restore.status, 0) << restore.output;
  EXPECT_TRUE(fs::is_symlink(inst.DataFilePath("users.dat")));
  EXPECT_EQ(fs::read_symlink(inst.DataFilePath("users.dat")), target);
  EXPECT_EQ(inst.ReadDataFile("users.dat"), users);
  // These modes were read through the link before the upgrade, so equality means that the target
  // itself got its old mode and time back.
  EXPECT_EQ(ModesAndTimes(inst), modes);

  // A link that leads elsewhere now is not written through.
  fs::remove(inst.DataFilePath("users.dat"));
  // The new target does not exist, so opening the link for writing would create it. The check
  // further down that it is still missing proves that the restore refused before it opened
  // anything, even with --force.
  fs::create_symlink(elsewhere + "/other.dat", inst.DataFilePath("users.dat"));
  RunResult refused = RunWithErrors(inst, {"--restore", backup.path(), "--force"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(Contains(refused.output, "not the link to " + target)) << refused.output;
  EXPECT_FALSE(fs::exists(elsewhere + "/other.dat"));
  // This folder lies beside the root and is made by the test itself, so the test also has to
  // remove it.
  fs::remove_all(elsewhere);
}

// ----------------------------------------------------------- interruptions

// Every file below the root with its bytes, permission bits and time, to be
// put back exactly: a restore compares times with the state the run left.
// The folders stay the same folders, as a board's do: a restore writes only
// into the folders it backed up.
class SavedBoard {
 public:
  explicit SavedBoard(const Installation& inst) : inst_(inst), files_(inst.Snapshot()) {
    modes_ = ModesAndTimes(inst);
    for (const auto& entry : fs::recursive_directory_iterator(inst.root())) {
      if (entry.is_directory() && !entry.is_symlink()) folders_.insert(entry.path().string());
    }
  }
  const Snapshot& files() const { return files_; }

  void Put() const {
    std::vector<fs::path> gone;
    for (const auto& entry : fs::recursive_directory_iterator(inst_.root())) {
      const bool folder = entry.is_directory() && !entry.is_symlink();
      if (!folder || !folders_.contains(entry.path().string())) gone.push_back(entry.path());
    }
    for (const fs::path& path : gone) fs::remove_all(path);
    for (const auto& [name, bytes] : files_) {
      fs::create_directories(fs::path(inst_.Path(name)).parent_path());
      inst_.WriteFile(name, bytes);
    }
    for (const auto& [path, mode_and_time] : modes_) {
      const auto& [mode, seconds, nanos] = mode_and_time;
      fs::permissions(path, fs::perms(mode));
      SetModified(path, seconds, nanos);
    }
  }

 private:
  const Installation& inst_;
  Snapshot files_;
  std::map<std::string, std::tuple<mode_t, time_t, long>> modes_;
  std::set<std::string> folders_;
};

bool JournalLeft(const Installation& inst) {
  // A journal can lie in the data folder or directly in the root, and a leftover in either place
  // means that an undo is still to be done.
  return fs::exists(inst.DataFilePath(".orvane-journal")) ||
         fs::exists(inst.Path(".orvane-journal"));
}

// Passes every call to the disk, counting the changes; at the chosen one it
// raises SIGTERM just before making it (kSignal), or stops the disk for good
// (kCrash: that call and every later one fail, as if the machine had stopped).
// Flushes are counted as changes but not made, which keeps the runs fast; a
// crash here loses no cached data.
class StopAtChange : public FileSystem {
 public:
  enum class Mode { kCount, kSignal, kCrash };
  // The position counts from 1. With kCount it is not used, and the callers pass 0.
  StopAtChange(Mode mode, int at) : mode_(mode), at_(at) {}
  int changes() const { return changes_; }

  int Open(const std::string& path, int flags, mode_t mode) override {
    // Opening counts as a change only if it may create or empty a file. Opening for reading passes
    // uncounted but still fails once the disk has stopped.
    return Stops((flags & (O_CREAT | O_TRUNC)) != 0) ? -1 : FileSystem::Open(path, flags, mode);
  }
  ssize_t Read(int fd, void* buffer, size_t count) override {
    return Stops(false) ? -1 : FileSystem::Read(fd, buffer, count);
  }
  ssize_t Write(int fd, const void* buffer, size_t count) override {
    return Stops(true) ? -1 : FileSystem::Write(fd, buffer, count);
  }
  // Answers with success without flushing, yet goes through the count, so a stop can also fall
  // between a write and the flush that follows it.
  int Sync(int) override { return Stops(true) ? -1 : 0; }
  int SyncFileSystem(int) override { return Stops(true) ? -1 : 0; }
  int ChangeMode(int fd, mode_t mode) override {
    return Stops(true) ? -1 : FileSystem::ChangeMode(fd, mode);
  }
  int ChangeOwner(int fd, uid_t owner, gid_t group) override {
    return Stops(true) ? -1 : FileSystem::ChangeOwner(fd, owner, group);
  }
  int SetModified(int fd, const struct timespec& modification) override {
    return Stops(true) ? -1 : FileSystem::SetModified(fd, modification);
  }
  int PathStat(const std::string& path, struct stat* info) override {
    return Stops(false) ? -1 : FileSystem::PathStat(path, info);
  }
  int LinkStat(const std::string& path, struct stat* info) override {
    return Stops(false) ? -1 : FileSystem::LinkStat(path, info);
  }
  int Unlink(const std::string& path) override {
    return Stops(true) ? -1 : FileSystem::Unlink(path);
  }
  int Rename(const std::string& from, const std::string& to) override {
    return Stops(true) ? -1 : FileSystem::Rename(from, to);
  }
  int Link(const std::string& from, const std::string& to) override {
    return Stops(true) ? -1 : FileSystem::Link(from, to);
  }
  int MakeDirectory(const std::string& path, mode_t mode) override {
    return Stops(true) ? -1 : FileSystem::MakeDirectory(path, mode);
  }
  int RemoveDirectory(const std::string& path) override {
    return Stops(true) ? -1 : FileSystem::RemoveDirectory(path);
  }

 private:
  // Decides for each call whether it must fail, and counts it if it is a change. After a crash it
  // answers true at once, so the count stays where the crash came and reads fail as well as
  // writes.
  bool Stops(bool change) {
    if (crashed_) {
      errno = EIO;
      return true;
    }
    // The order matters: calls that change nothing are left out before the count goes up, and
    // kCount is tested last so that it counts like the other modes. With a position of 3 the first
    // two changes pass and the third goes on to the code below.
    if (!change || ++changes_ != at_ || mode_ == Mode::kCount) return false;
    if (mode_ == Mode::kSignal) {
      // raise returns only after a handler in this thread has run, so the program has noted the
      // signal before the change is made. The change itself then goes through, as a signal does
      // not make the disk fail.
      raise(SIGTERM);
      return false;
    }
    crashed_ = true;
    errno = EIO;
    return true;
  }

  Mode mode_;
  int at_;
  int changes_ = 0;
  bool crashed_ = false;
};

// Runs `args` in this process on a disk that counts the changes and stops
// at none; how many there were in `*changes`.
void CountChanges(const Installation& inst, const std::vector<std::string>& args, int* changes) {
  StopAtChange counter(StopAtChange::Mode::kCount, 0);
  ScopedFileSystem scope(&counter);
  ASSERT_EQ(inst.RunInProcess(args).status, 0);
  *changes = counter.changes();
}

// Runs in this process on a disk that makes no flushes.
RunResult RunQuickly(const Installation& inst, const std::vector<std::string>& args) {
  // The disk is declared before the scope that refers to it, so the scope ends first and the
  // program is never left with a pointer to a destroyed object.
  StopAtChange disk(StopAtChange::Mode::kCount, 0);
  ScopedFileSystem scope(&disk);
  return inst.RunInProcess(args);
}

// A restore stopped at any change is undone, or done, never half done; one
// cut short by a crash is undone by the next start, and an upgrade started
// then finds the board the restore found, never a half-restored one.
TEST(Restore, StoppedAtAnyChangeIsUndoneOrDone) {
  Installation inst("1.12 A37");
  WriteBoard(inst);
  BackupDirectory backup(inst);
  const SavedBoard original(inst);
  ASSERT_EQ(inst.Run({"--backup", backup.path()}).status, 0);
  const SavedBoard upgraded(inst);
  int changes = 0;
  ASSERT_NO_FATAL_FAILURE(CountChanges(inst, {"--restore", backup.path()}, &changes));
  ASSERT_EQ(inst.Snapshot(), original.files());
  ASSERT_GT(changes, 20);
  int restores_undone = 0;
  for (StopAtChange::Mode mode : {StopAtChange::Mode::kSignal, StopAtChange::Mode::kCrash}) {
    for (int at = 1; at <= changes; at += 1 + changes / 40) {
      const bool signal = mode == StopAtChange::Mode::kSignal;
      SCOPED_TRACE((signal ? "SIGTERM before change " : "crash at change ") + std::to_string(at));
      upgraded.Put();
      int status;
      {
        StopAtChange stop(mode, at);
        ScopedFileSystem scope(&stop);
        status = inst.RunInProcess({"--restore", backup.path()}).status;
      }
      if (signal) {
        EXPECT_TRUE(status == 130 || status == 0) << status;
        EXPECT_FALSE(JournalLeft(inst));
        EXPECT_EQ(inst.Snapshot(), status == 0 ? original.files() : upgraded.files());
      } else if (JournalLeft(inst) && inst.Revision() == "1.12 A40") {
        // The next start is an upgrade: it undoes the restore and finds nothing to do.
        RunResult next = RunQuickly(inst, {});
        EXPECT_EQ(next.status, 0) << next.output;
        EXPECT_TRUE(Contains(next.output, "No actions to take")) << next.output;
        // It says what it undid: the restore, no step.
        EXPECT_FALSE(Contains(next.output, "An interrupted step")) << next.output;
        restores_undone += Contains(next.output, "An interrupted restore was undone\n");
        EXPECT_EQ(inst.Snapshot(), upgraded.files());
      }
      RunResult again = RunQuickly(inst, {"--restore", backup.path()});
      EXPECT_EQ(again.status, 0) << again.output;
      EXPECT_EQ(inst.Snapshot(), original.files());
      EXPECT_FALSE(JournalLeft(inst));
    }
  }
  EXPECT_GT(restores_undone, 0);
}

// Passes every call to the disk, but the restore's rename of its copy onto
// orvane.dat, the last file it puts back, fails: just before, a board still
// running writes to a file the restore put back already (`meddle`).
class ConfigNotPutBack : public FileSystem {
 public:
  explicit ConfigNotPutBack(std::function<void()> meddle) : meddle_(std::move(meddle)) {}
  int Rename(const std::string& from, const std::string& to) override {
    if (!to.ends_with("orvane.dat") || !from.ends_with(".orvane-restore")) {
      return FileSystem::Rename(from, to);
    }
    meddle_();
    errno = EIO;
    return -1;
  }

 private:
  std::function<void()> meddle_;
};

// A restore that fails after it put users.dat back, a board still running
// having written to it meanwhile: the undo of the restore puts the upgraded
// users.dat back, and what the board wrote, the restored file with its
// records, is kept whole beside it, and said.
TEST(Restore, ItsUndoKeepsWhatABoardWroteMeanwhile) {
  Installation inst("1.12 A37");
  WriteBoard(inst);
  BackupDirectory backup(inst);
  ASSERT_EQ(inst.Run({"--backup", backup.path()}).status, 0);
  const Snapshot upgraded = inst.Snapshot();
  const std::string users = inst.DataFilePath("users.dat");
  ByteVector written;
  ConfigNotPutBack disk([&] {
    std::ofstream(users, std::ios::binary | std::ios::app) << std::string(1024, '\xEE');
    written = inst.ReadDataFile("users.dat");
  });
  RunResult run;
  {
    ScopedFileSystem scope(&disk);
    run = inst.RunInProcess({"--restore", backup.path()});
  }
  ASSERT_FALSE(written.empty());
  EXPECT_NE(run.status, 0);
  const std::string kept = users + ".written-during-upgrade";
  EXPECT_TRUE(Contains(run.output, "Kept what another program wrote to " + users +
                                       " while the restore ran (" + std::to_string(written.size()) +
                                       " bytes) as " + kept + "\n"))
      << run.output;
  EXPECT_TRUE(inst.ReadDataFile("users.dat.written-during-upgrade") == written);
  fs::remove(kept);
  EXPECT_EQ(inst.Snapshot(), upgraded);
  EXPECT_FALSE(JournalLeft(inst));
}

// A board whose copy takes long enough to be caught in the middle.
void WriteLargeBoard(Installation& inst, int users) {
  WriteBoard(inst);
  // Replaces the three users: 40000 records of 1536 bytes are about 61 MB, and 15000 about 23 MB.
  // The mode and time that WriteBoard set for the small file are of no concern to these tests.
  inst.WriteDataFile("users.dat", Users(users));
}

// Uses the real executable and a real signal, unlike the tests that count changes. The moment
// cannot be controlled exactly, so up to five attempts are made until one signal falls into the
// copying.
TEST(Backup, InterruptedStopsAtOnceAndLeavesNoBackup) {
  Installation inst("1.12 A37");
  WriteLargeBoard(inst, 40000);
  BackupDirectory backup(inst);
  const auto bytes = inst.Snapshot();
  // A busy machine may finish the copy before the signal lands: try again.
  bool caught = false;
  for (int attempt = 0; attempt < 5 && !caught; ++attempt) {
    // An attempt whose backup was finished leaves a full directory, which the next --backup would
    // refuse to use.
    fs::remove_all(backup.path());
    RunningExecutable child(inst, {"--backup", backup.path()},
                            RunningExecutable::Streams::kOutputAndErrors);
    // The directory appears when the backup starts, so a signal sent from here on cannot arrive
    // before the program has begun its work.
    ASSERT_TRUE(AwaitPath(backup.path())) << "the backup never started";
    // Even attempts send SIGINT and odd ones SIGTERM. Both must end the run with the same status
    // 130.
    child.Signal(attempt % 2 == 0 ? SIGINT : SIGTERM);
    EXPECT_EQ(child.Wait(), 130) << child.output();
    // A directory that is gone means the signal came during the copying, as an unfinished backup
    // is removed. If it is still there the backup was completed first, and the attempt shows
    // nothing about an interrupted copy.
    caught = !fs::exists(backup.path());
    if (caught) {
      EXPECT_TRUE(Contains(child.output(), "backup not made, nothing converted: interrupted"))
          << child.output();
      EXPECT_EQ(inst.Revision(), "1.12 A37");
    }
    EXPECT_FALSE(JournalLeft(inst));
  }
  EXPECT_TRUE(caught) << "the signal never came while the backup was copied";
  EXPECT_EQ(inst.Snapshot(), bytes);
}

TEST(Restore, SignalledAtManyMomentsIsUndoneOrDone) {
  Installation inst("1.12 A37");
  WriteLargeBoard(inst, 15000);
  BackupDirectory backup(inst);
  const auto original = inst.Snapshot();
  ASSERT_EQ(inst.Run({"--backup", backup.path()}).status, 0);
  const SavedBoard upgraded(inst);
  int undone = 0;
  // Different delays let the signal fall into different phases. Which phase it hits depends on the
  // machine, so each round accepts both outcomes and checks that the board fits the status.
  for (int delay_ms : {0, 2, 8, 25}) {
    SCOPED_TRACE("SIGTERM " + std::to_string(delay_ms) + " ms into the restore");
    RunningExecutable child(inst, {"--restore", backup.path()},
                            RunningExecutable::Streams::kOutputAndErrors);
    ASSERT_TRUE(AwaitPath(inst.DataFilePath(".orvane-journal")) || fs::exists(backup.path()));
    usleep(static_cast<useconds_t>(delay_ms) * 1000);
    child.Signal(SIGTERM);
    const int status = child.Wait();
    EXPECT_TRUE(status == 130 || status == 0) << status << child.output();
    EXPECT_FALSE(JournalLeft(inst));
    if (status == 130) {
      EXPECT_TRUE(Contains(child.output(), "interrupted; undone")) << child.output();
      EXPECT_EQ(inst.Snapshot(), upgraded.files());
      ++undone;
    } else {
      EXPECT_EQ(inst.Snapshot(), original);
      // An undone restore leaves the upgraded board, ready for the next round. A finished one does
      // not, so the upgraded state, including its times, has to be put back here.
      upgraded.Put();
    }
  }
  EXPECT_GT(undone, 0) << "no signal came while the restore ran";
  // Runs without --force, so the rounds before must have left the board in the state that the
  // backup's record describes.
  EXPECT_EQ(inst.Run({"--restore", backup.path()}).status, 0);
  EXPECT_EQ(inst.Snapshot(), original);
}

// ------------------------------------------------------ the end of a backup run

// Runs `run` in a child process; its exit status, or 128 + the signal that ended it.
int StatusInChild(const std::function<int()>& run) {
  // Output still waiting in buffers is copied by fork and could be printed by both processes, so
  // it is written out first.
  std::fflush(nullptr);
  const pid_t pid = fork();
  // _exit ends the child without destructors, exit handlers or the remaining tests. A failed
  // expectation in the child would not reach the parent, so only the status may be used as a
  // result.
  if (pid == 0) _exit(run());
  int status = 0;
  waitpid(pid, &status, 0);
  // A process ended by SIGTERM, which is 15, gives 143. This keeps a run that was simply killed
  // apart from one that cleaned up and returned 130.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A stop at any moment of a backup run, up to its last change (the record of
// what the run left), ends it with status 130 and leaves either no backup and
// the board as it was, or a backup that restores without --force. A stop
// before the record is made leaves it without checksums (size and times
// alone), which a restore accepts as well.
TEST(Backup, StoppedAtAnyChangeLeavesARestorableBoard) {
  Installation inst("1.12 A37");
  WriteBoard(inst);
  BackupDirectory backup(inst);
  const SavedBoard original(inst);
  int changes = 0;
  ASSERT_NO_FATAL_FAILURE(CountChanges(inst, {"--backup", backup.path()}, &changes));
  ASSERT_GT(changes, 20);
  int without_checksums = 0;
  for (int at = 1; at <= changes; at += at + 12 >= changes ? 1 : 1 + changes / 30) {
    SCOPED_TRACE("SIGTERM before change " + std::to_string(at) + " of " + std::to_string(changes));
    original.Put();
    fs::remove_all(backup.path());
    const int status = StatusInChild([&] {
      StopAtChange stop(StopAtChange::Mode::kSignal, at);
      ScopedFileSystem scope(&stop);
      return inst.RunInProcess({"--backup", backup.path()}).status;
    });
    EXPECT_EQ(status, 130);
    EXPECT_FALSE(JournalLeft(inst));
    if (!fs::exists(backup.path() + "/manifest")) {
      EXPECT_TRUE(inst.Snapshot() == original.files());
      continue;
    }
    without_checksums += Contains(ReadWhole(backup.path() + "/after"), "\nseen ") ? 1 : 0;
    RunResult restored = RunQuickly(inst, {"--restore", backup.path()});
    EXPECT_EQ(restored.status, 0) << restored.output;
    EXPECT_TRUE(inst.Snapshot() == original.files());
  }
  EXPECT_GT(without_checksums, 0);
}

// ------------------------------------------- bases whose folders are no folders

// A backup that is made can be restored: one its restore would refuse is
// not made, and nothing is converted.
TEST(Backup, RefusesWhatItsRestoreWouldRefuse) {
  Installation inst("1.10 A11");
  testing::WriteSampleBoard(inst);
  // The top folder of the file system is no folder of the board.
  ByteVector bases = inst.ReadDataFile("mbases.dat");
  const ByteVector top = OldMessageBase("/", "orvane-test-top");
  bases.insert(bases.end(), top.begin(), top.end());
  inst.WriteDataFile("mbases.dat", bases);
  BackupDirectory backup(inst);
  const auto bytes = inst.Snapshot();
  RunResult run = RunWithErrors(inst, {"--backup", backup.path()});
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_TRUE(Contains(run.output,
                       "backup not made, nothing converted: its restore would refuse "
                       "it: the manifest names /orvane-test-top.jlr, in the top folder / "
                       "of the file system"))
      << run.output;
  EXPECT_FALSE(fs::exists(backup.path()));
  EXPECT_TRUE(inst.Snapshot() == bytes);
}

// A base whose folder is a file has no files: the backup lists them as
// absent, as the upgrade finds them missing, and the restore puts the board back.
TEST(BackupAndRestore, ABaseWhoseFolderIsAFile) {
  Installation inst("1.10 A11");
  testing::WriteSampleBoard(inst);
  // The test depends on the sample board having a plain file where one base expects its folder. If
  // that changed, the rest would pass without testing anything.
  ASSERT_TRUE(fs::is_regular_file(inst.Path("afile")));
  BackupDirectory backup(inst);
  const auto bytes = inst.Snapshot();
  RunResult made = RunWithErrors(inst, {"--backup", backup.path()});
  ASSERT_EQ(made.status, 0) << made.output;
  EXPECT_EQ(inst.Revision(), "1.12 A40");
  BackupManifest manifest = ReadManifest(backup);
  // Looking up a path below a plain file fails because a part of it is no folder. This must be
  // taken as a missing file and not as an error that stops the backup.
  EXPECT_EQ(EntryFor(manifest, inst.Path("afile/inside.jlr")).kind, Kind::kAbsent);
  RunResult restored = RunWithErrors(inst, {"--restore", backup.path()});
  EXPECT_EQ(restored.status, 0) << restored.output;
  EXPECT_TRUE(inst.Snapshot() == bytes);
}

// ------------------------------------------------ modes of files that are gone

// A file no longer on the board gets its backed-up mode without the
// set-user-id, set-group-id and write-for-others bits, and the restore says
// so: nothing on the board vouches for them (a manifest can be edited).
TEST(Restore, AFileThatIsGoneGetsNoRiskyModeBits) {
  const std::tuple<mode_t, mode_t, const char*> modes[] = {{0666, 0664, "664, not the 666"},
                                                           {02640, 0640, "640, not the 2640"}};
  // Clearing the write bit for others turns 666 into 664, and clearing the set-group-id bit turns
  // 2640 into 640. The other bits stay as they were backed up.
  for (const auto& [backed_up, restored, said] : modes) {
    SCOPED_TRACE(said);
    Installation inst("1.12 A37");
    WriteBoard(inst);
    BackupDirectory backup(inst);
    ASSERT_EQ(chmod(inst.DataFilePath("users.dat").c_str(), backed_up), 0);
    const auto bytes = inst.Snapshot();
    ASSERT_EQ(inst.Run({"--backup", backup.path()}).status, 0);
    // With the file gone there is no present mode to compare with. Its disappearance is also a
    // change after the upgrade, hence the --force below.
    fs::remove(inst.DataFilePath("users.dat"));
    RunResult run = RunWithErrors(inst, {"--restore", backup.path(), "--force"});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(inst.Snapshot() == bytes);
    struct stat info;
    ASSERT_EQ(stat(inst.DataFilePath("users.dat").c_str(), &info), 0);
    // The wider mask is needed to see the set-group-id bit, which 0777 would hide.
    EXPECT_EQ(info.st_mode & 07777, restored);
    EXPECT_TRUE(
        Contains(run.output, "gave " + inst.DataFilePath("users.dat") + " the mode " + said))
        << run.output;
  }
}

// A symbolic link at the name a restore writes a file's copy under, beside
// it, is never written through: the file it points to keeps its bytes, and
// the restored file is a file of its own.
TEST(Restore, ALinkBesideAFileIsNeverWrittenThrough) {
  Installation inst("1.12 A37");
  WriteBoard(inst);
  BackupDirectory backup(inst);
  const auto bytes = inst.Snapshot();
  ASSERT_EQ(inst.Run({"--backup", backup.path()}).status, 0);
  const std::string elsewhere = backup.path() + "-elsewhere";
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // restore runs.
  std::ofstream(elsewhere) << "keep";
  // Stands where the restore wants to write its new users.dat before renaming it. Opening that
  // name without care would follow the link and overwrite the file elsewhere.
  fs::create_symlink(elsewhere, inst.DataFilePath("users.dat") + ".orvane-restore");

  RunResult run = RunWithErrors(inst, {"--restore", backup.path()});

  EXPECT_EQ(run.status, 0) << run.output;
  std::string kept;
  std::getline(std::ifstream(elsewhere), kept);
  EXPECT_EQ(kept, "keep");
  EXPECT_FALSE(fs::is_symlink(inst.DataFilePath("users.dat")));
  // The snapshot also shows that nothing was left under the temporary name, since the original
  // board had no such file.
  EXPECT_TRUE(inst.Snapshot() == bytes);
  // Lies beside the backup directory, not in it, so the removal of that directory does not cover
  // it.
  fs::remove(elsewhere);
}

// ---------------------------------------------- manifests cut short or swapped

// The body of a manifest (its lines before the end line).
std::vector<std::string> ManifestLines(const BackupDirectory& backup) {
  std::vector<std::string> lines;
  std::istringstream in(ReadWhole(backup.path() + "/manifest"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("end ", 0) != 0) lines.push_back(line);
  }
  return lines;
}

// Writes `lines` as the manifest, sealed anew as an editor would.
void WriteManifestLines(const BackupDirectory& backup, const std::vector<std::string>& lines) {
  std::string body;
  for (const std::string& line : lines) body += line + "\n";
  WriteWhole(backup.path() + "/manifest", Sealed(body));
}

// A manifest that leaves out a file the run from the backed-up revision may
// change (or make) would leave that file as the run left it: cut short and
// sealed again, or one entry taken out, it is refused, --force or not, and
// nothing is touched.
TEST(Restore, RefusesAManifestThatDoesNotListEveryFileOfTheRun) {
  struct Case {
    const char* name;
    const char* revision;
    std::vector<std::string> run_args;
    std::function<void(std::vector<std::string>&, const Installation&)> edit;
  };
  const auto without = [](const std::string& ending) {
    return [ending](std::vector<std::string>& lines, const Installation&) {
      const auto found = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.size() >= ending.size() &&
               line.compare(line.size() - ending.size(), ending.size(), ending) == 0;
      });
      ASSERT_NE(found, lines.end()) << ending;
      lines.erase(found);
    };
  };
  const auto cut_to = [](size_t count) {
    return [count](std::vector<std::string>& lines, const Installation&) {
      ASSERT_GT(lines.size(), count);
      lines.resize(count);
    };
  };
  const std::vector<Case> cases = {
      {"cut to its first ten lines", "1.10 A11", {}, cut_to(10)},
      {"cut to half",
       "1.10 A11",
       {},
       [](std::vector<std::string>& lines, const Installation&) {
         lines.resize(lines.size() / 2);
       }},
      {"its last line gone",
       "1.10 A11",
       {},
       [](std::vector<std::string>& lines, const Installation&) { lines.pop_back(); }},
      {"a base list left out", "1.10 A11", {}, without("/DATA/mbases.dat")},
      {"a base's lastread file left out", "1.10 A11", {}, without("/MSGS/local.jlr")},
      {"a temporary left out", "1.12 A37", {}, without("/DATA/users.new")},
      {"the configuration left out", "1.12 A37", {}, without(" orvane.dat")},
      {"the password run's users left out", "1.12 A40", {"password"}, without("/DATA/users.dat")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation inst(c.revision);
    if (std::string(c.revision) == "1.10 A11") {
      testing::WriteSampleBoard(inst);
    } else {
      WriteBoard(inst);
    }
    BackupDirectory backup(inst);
    std::vector<std::string> args = {"--backup", backup.path()};
    args.insert(args.end(), c.run_args.begin(), c.run_args.end());
    ASSERT_EQ(inst.Run(args).status, 0);
    std::vector<std::string> lines = ManifestLines(backup);
    c.edit(lines, inst);
    WriteManifestLines(backup, lines);
    const auto upgraded = inst.Snapshot();
    const auto modes = ModesAndTimes(inst);
    for (bool force : {false, true}) {
      std::vector<std::string> restore = {"--restore", backup.path()};
      if (force) restore.push_back("--force");
      RunResult run = RunWithErrors(inst, restore);
      EXPECT_EQ(run.status, 1) << run.output;
      EXPECT_TRUE(Contains(run.output,
                           "orvane-update: restore: " + backup.path() + "/manifest does not list "))
          << run.output;
      EXPECT_TRUE(Contains(
          run.output, "which the run from revision " + std::string(c.revision) + " may change"))
          << run.output;
      EXPECT_FALSE(Contains(run.output, "Restored")) << run.output;
      EXPECT_TRUE(inst.Snapshot() == upgraded);
      EXPECT_TRUE(ModesAndTimes(inst) == modes);
    }
  }
}

// The copies a restore reads before it checks the rest (the configuration
// and the base lists) are checked first: swapped, they are refused as copies
// that do not match, never read as what they are not.
TEST(Restore, RefusesCopiesOfTheBaseListsThatAreNotTheirFiles) {
  Installation inst("1.10 A11");
  testing::WriteSampleBoard(inst);
  BackupDirectory backup(inst);
  ASSERT_EQ(inst.Run({"--backup", backup.path()}).status, 0);
  BackupManifest manifest = ReadManifest(backup);
  const std::string users =
      backup.path() + "/" + EntryFor(manifest, inst.DataFilePath("users.dat")).copy;
  const std::string bases =
      backup.path() + "/" + EntryFor(manifest, inst.DataFilePath("mbases.dat")).copy;
  const std::string saved = backup.path() + "/saved";
  const auto swap = [&] {
    fs::rename(users, saved);
    fs::rename(bases, users);
    fs::rename(saved, bases);
  };
  const auto upgraded = inst.Snapshot();
  {
    SCOPED_TRACE("the copies swapped");
    swap();
    RunResult run = RunWithErrors(inst, {"--restore", backup.path(), "--force"});
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_TRUE(Contains(run.output, "does not match the manifest")) << run.output;
    EXPECT_FALSE(Contains(run.output, "never makes")) << run.output;
    EXPECT_TRUE(inst.Snapshot() == upgraded);
    swap();
  }
  {
    SCOPED_TRACE("their entries given each other's copies");
    EditManifest(backup, [&](BackupManifest& m) {
      std::swap(EntryFor(m, inst.DataFilePath("users.dat")).copy,
                EntryFor(m, inst.DataFilePath("mbases.dat")).copy);
    });
    RunResult run = RunWithErrors(inst, {"--restore", backup.path(), "--force"});
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_TRUE(Contains(run.output, "holds the bytes of another file")) << run.output;
    EXPECT_FALSE(Contains(run.output, "never makes")) << run.output;
    EXPECT_TRUE(inst.Snapshot() == upgraded);
  }
}

// A base list that is a link is read through its copy as any other.
TEST(BackupAndRestore, ABaseListThatIsALink) {
  Installation inst("1.10 A11");
  testing::WriteSampleBoard(inst);
  const std::string elsewhere = inst.root() + "-lists";
  fs::create_directory(elsewhere);
  fs::rename(inst.DataFilePath("mbases.dat"), elsewhere + "/mbases.dat");
  fs::create_symlink(elsewhere + "/mbases.dat", inst.DataFilePath("mbases.dat"));
  BackupDirectory backup(inst);
  const auto bytes = inst.Snapshot();
  RunResult made = RunWithErrors(inst, {"--backup", backup.path()});
  ASSERT_EQ(made.status, 0) << made.output;
  if (!fs::is_symlink(inst.DataFilePath("mbases.dat"))) {
    fs::remove(inst.DataFilePath("mbases.dat"));
    fs::create_symlink(elsewhere + "/mbases.dat", inst.DataFilePath("mbases.dat"));
  }
  RunResult restored = RunWithErrors(inst, {"--restore", backup.path()});
  EXPECT_EQ(restored.status, 0) << restored.output;
  EXPECT_TRUE(inst.Snapshot() == bytes);
  fs::remove_all(elsewhere);
}

// ------------------------------------------------ folders swapped since the backup

// A restore writes only into the folders it backed up: DATA (or a base's
// folder) that is another folder now, a link to one or one put in its
// place, is refused, --force or not, and neither folder is touched.
TEST(Restore, RefusesAFolderThatIsAnotherSinceTheBackup) {
  struct Case {
    const char* name;
    const char* revision;  // where the run changes the folder's files
    const char* folder;
    bool link;
  };
  const Case cases[] = {
      {"DATA a link to another folder", "1.12 A37", "DATA", true},
      {"DATA another folder in its place", "1.12 A37", "DATA", false},
      {"a base's folder a link to another", "1.10 A11", "MSGS", true},
      {"a base's folder another in its place", "1.10 A11", "MSGS", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation inst(c.revision);
    testing::WriteSampleBoard(inst);
    BackupDirectory backup(inst);
    ASSERT_EQ(inst.Run({"--backup", backup.path()}).status, 0);
    // The other folder holds what a run of another board left.
    const std::string folder = inst.Path(c.folder);
    const std::string other = c.link ? inst.root() + "-other" : folder;
    fs::rename(folder, folder + "-moved");
    fs::create_directory(other);
    for (const char* name : {"theme.new", "users.new", "newgroups.temp", "general.jlr"}) {
      WriteWhole(other + "/" + name, "another board's");
    }
    if (c.link) fs::create_directory_symlink(other, folder);
    std::map<std::string, std::string> others;
    for (const auto& entry : fs::directory_iterator(other)) {
      others[entry.path().string()] = ReadWhole(entry.path().string());
    }
    const auto board = ModesAndTimes(inst);
    for (bool force : {false, true}) {
      std::vector<std::string> restore = {"--restore", backup.path()};
      if (force) restore.push_back("--force");
      RunResult run = RunWithErrors(inst, restore);
      EXPECT_EQ(run.status, 1) << run.output;
      EXPECT_TRUE(Contains(run.output, "is not the folder the backup was made from")) << run.output;
      EXPECT_FALSE(Contains(run.output, "Restored")) << run.output;
      std::map<std::string, std::string> now;
      for (const auto& entry : fs::directory_iterator(other)) {
        now[entry.path().string()] = ReadWhole(entry.path().string());
      }
      EXPECT_TRUE(now == others);
      EXPECT_TRUE(ModesAndTimes(inst) == board);
    }
    // Put back where it was, the folder restores.
    fs::remove_all(folder);
    fs::rename(folder + "-moved", folder);
    RunResult restored = RunWithErrors(inst, {"--restore", backup.path()});
    EXPECT_EQ(restored.status, 0) << restored.output;
    if (c.link) fs::remove_all(other);
  }
}

// A manifest of the format before folders' identities were recorded
// restores as it always did.
TEST(Restore, ABackupWithoutFolderIdentitiesRestoresAsBefore) {
  for (const char* revision : {"1.12 A37", "1.12 A40"}) {
    SCOPED_TRACE(revision);
    Installation inst(revision);
    WriteBoard(inst);
    BackupDirectory backup(inst);
    const auto bytes = inst.Snapshot();
    std::vector<std::string> args = {"--backup", backup.path()};
    if (std::string(revision) == "1.12 A40") args.push_back("password");
    ASSERT_EQ(inst.Run(args).status, 0);
    std::vector<std::string> old;
    for (const std::string& line : ManifestLines(backup)) {
      if (line.rfind("orvane-update backup ", 0) == 0) {
        old.push_back("orvane-update backup 2");
      } else if (line.rfind("run ", 0) != 0 && line.rfind("identity ", 0) != 0) {
        old.push_back(line);
      }
    }
    ASSERT_NE(old.size(), ManifestLines(backup).size());
    WriteManifestLines(backup, old);
    RunResult run = RunWithErrors(inst, {"--restore", backup.path()});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(inst.Snapshot() == bytes);
  }
}

// ------------------------------------------------------------- leftovers

// A restore killed part-way leaves its journal; the next restore undoes it
// first and says so, as an upgrade does.
TEST(Restore, SaysThatItUndidAnInterruptedRestore) {
  Installation inst("1.12 A37");
  WriteBoard(inst);
  BackupDirectory backup(inst);
  const auto bytes = inst.Snapshot();
  ASSERT_EQ(inst.Run({"--backup", backup.path()}).status, 0);
  const SavedBoard upgraded(inst);
  int changes = 0;
  ASSERT_NO_FATAL_FAILURE(CountChanges(inst, {"--restore", backup.path()}, &changes));
  ASSERT_TRUE(inst.Snapshot() == bytes);
  bool seen = false;
  for (int at = changes / 3; at < changes && !seen; ++at) {
    upgraded.Put();
    {
      StopAtChange crash(StopAtChange::Mode::kCrash, at);
      ScopedFileSystem scope(&crash);
      inst.RunInProcess({"--restore", backup.path()});
    }
    if (!JournalLeft(inst) || inst.Revision() != "1.12 A40") continue;
    seen = true;
    RunResult again = inst.Run({"--restore", backup.path()});
    EXPECT_EQ(again.status, 0) << again.output;
    EXPECT_TRUE(Contains(again.output, "An interrupted restore was undone\n")) << again.output;
    EXPECT_TRUE(inst.Snapshot() == bytes);
  }
  EXPECT_TRUE(seen) << "no crash left a restore's journal";
}

// A message base in the top folder of the file system is refused by the
// backup for what it is, not as a folder outside the configuration's.
TEST(Backup, SaysWhyABaseInTheTopFolderIsRefused) {
  Installation inst("1.10 A11");
  testing::WriteSampleBoard(inst);
  ByteVector bases = inst.ReadDataFile("mbases.dat");
  const ByteVector top = OldMessageBase("/", "orvane-test-top");
  bases.insert(bases.end(), top.begin(), top.end());
  inst.WriteDataFile("mbases.dat", bases);
  BackupDirectory backup(inst);
  RunResult run = RunWithErrors(inst, {"--backup", backup.path()});
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_TRUE(Contains(run.output, "/orvane-test-top.jlr, in the top folder / of the file system"))
      << run.output;
  EXPECT_FALSE(Contains(run.output, "outside the installation")) << run.output;
  EXPECT_FALSE(fs::exists(backup.path()));
}

// ---------------------------------------------------------------- stopping

// Passes every call to the disk; raises SIGTERM just before the chosen
// change, and from a stop on makes each rename and unlink wait, as a slow
// disk does: an undo of many files then takes long.
class SlowOnceStopped : public FileSystem {
 public:
  using Clock = std::chrono::steady_clock;
  SlowOnceStopped(int at, std::chrono::milliseconds wait) : at_(at), wait_(wait) {}
  int changes() const { return changes_; }
  /// When the signal was raised.
  Clock::time_point signalled() const { return signalled_; }

  int Open(const std::string& path, int flags, mode_t mode) override {
    if ((flags & (O_CREAT | O_TRUNC)) != 0) Change();
    return FileSystem::Open(path, flags, mode);
  }
  ssize_t Write(int fd, const void* buffer, size_t count) override {
    Change();
    return FileSystem::Write(fd, buffer, count);
  }
  int Rename(const std::string& from, const std::string& to) override {
    Change();
    Wait();
    return FileSystem::Rename(from, to);
  }
  int Unlink(const std::string& path) override {
    Change();
    Wait();
    return FileSystem::Unlink(path);
  }
  int UnlinkAll(const std::vector<std::string>& paths, std::vector<int>* errors) override {
    errors->assign(paths.size(), 0);
    for (size_t i = 0; i < paths.size(); ++i) {
      if (Unlink(paths[i]) != 0) (*errors)[i] = errno;
    }
    return 0;
  }

 private:
  void Change() {
    if (++changes_ != at_) return;
    signalled_ = Clock::now();
    raise(SIGTERM);
  }
  void Wait() const {
    if (StopRequested()) std::this_thread::sleep_for(wait_);
  }

  int at_;
  std::chrono::milliseconds wait_;
  int changes_ = 0;
  Clock::time_point signalled_;
};

struct TimedRun {
  RunResult run;
  double seconds = 0;
};

// Runs `args` on a SlowOnceStopped disk; `seconds` counts from the signal.
TimedRun RunSlowOnceStopped(const Installation& inst, int at, const std::vector<std::string>& args,
                            std::chrono::milliseconds wait) {
  SlowOnceStopped disk(at, wait);
  ScopedFileSystem scope(&disk);
  TimedRun timed;
  timed.run = inst.RunInProcess(args);
  timed.seconds =
      std::chrono::duration<double>(SlowOnceStopped::Clock::now() - disk.signalled()).count();
  return timed;
}

// A stop that comes while a step runs ends the run soon even where the undo
// would take long: the undo stops a moment after it began, says that its
// journal keeps every file, and the next run finishes it; a stop during that
// undo at the start of a run ends it the same way (status 130, not 1). A
// small undo still ends within the moment, as before.
TEST(Stopping, ALongUndoStopsSoonAndTheNextRunFinishesIt) {
  Installation inst("1.12 A37");
  WriteBoard(inst);
  const SavedBoard original(inst);
  int changes = 0;
  {
    SlowOnceStopped counter(0, std::chrono::milliseconds(0));
    ScopedFileSystem scope(&counter);
    ASSERT_EQ(inst.RunInProcess().status, 0);
    changes = counter.changes();
  }
  const Snapshot upgraded = inst.Snapshot();
  // Each rename and unlink of the undo waits a fifth of a second: undone
  // whole, the step would take seconds to stop.
  const auto wait = std::chrono::milliseconds(200);
  bool cut = false;
  for (int at = changes * 3 / 4; at > 0 && !cut; at -= 1 + changes / 20) {
    SCOPED_TRACE("SIGTERM before change " + std::to_string(at) + " of " + std::to_string(changes));
    original.Put();
    const TimedRun stopped = RunSlowOnceStopped(inst, at, {}, wait);
    EXPECT_EQ(stopped.run.status, 130) << stopped.run.output;
    EXPECT_TRUE(
        stopped.run.output.ends_with("Interrupted: the data files are at revision 1.12 A37\n"))
        << stopped.run.output;
    EXPECT_LT(stopped.seconds, 1.2) << stopped.run.output;
    if (!JournalLeft(inst)) {
      EXPECT_TRUE(inst.Snapshot() == original.files()) << stopped.run.output;
      continue;
    }
    cut = true;
    EXPECT_TRUE(Contains(stopped.run.output,
                         "The step from 1.12 A37 was stopped and its undo could not be completed: "
                         "its journal in "))
        << stopped.run.output;
    EXPECT_TRUE(Contains(stopped.run.output, "the rest of the undo is left to the next run\n"))
        << stopped.run.output;

    // Stopped again in the undo the next run starts with.
    const TimedRun again = RunSlowOnceStopped(inst, 1, {}, wait);
    EXPECT_EQ(again.run.status, 130) << again.run.output;
    EXPECT_LT(again.seconds, 1.2) << again.run.output;
    EXPECT_TRUE(JournalLeft(inst));
    EXPECT_FALSE(Contains(again.run.output, "Mend what")) << again.run.output;

    RunResult finished = RunQuickly(inst, {});
    EXPECT_EQ(finished.status, 0) << finished.output;
    EXPECT_TRUE(Contains(finished.output, "An interrupted step from 1.12 A37 was undone\n"))
        << finished.output;
    EXPECT_TRUE(inst.Snapshot() == upgraded);
  }
  EXPECT_TRUE(cut) << "no stop left an undo to cut short";
}

// Raises SIGTERM at the first look at a name that ends with `ending`, and
// from then on makes each look wait, as a slow disk does.
class StopAtLook : public FileSystem {
 public:
  StopAtLook(std::string ending, std::chrono::milliseconds wait)
      : ending_(std::move(ending)), wait_(wait) {}
  SlowOnceStopped::Clock::time_point signalled() const { return signalled_; }

  int PathStat(const std::string& path, struct stat* info) override {
    Look(path);
    return FileSystem::PathStat(path, info);
  }
  int LinkStat(const std::string& path, struct stat* info) override {
    Look(path);
    return FileSystem::LinkStat(path, info);
  }

 private:
  void Look(const std::string& path) {
    if (StopRequested()) {
      std::this_thread::sleep_for(wait_);
    } else if (path.ends_with(ending_)) {
      signalled_ = SlowOnceStopped::Clock::now();
      raise(SIGTERM);
    }
  }

  std::string ending_;
  std::chrono::milliseconds wait_;
  SlowOnceStopped::Clock::time_point signalled_;
};

// A stop while the pre-flight looks at every base's files ends the run
// soon, as interrupted, nothing written: the bases not looked at yet are
// passed over, and nothing of the cut analysis is said. (Each look waits
// after the stop: the looks at a step's own files are few, those at the
// bases' files grow with the board.)
TEST(Stopping, APreflightStopsSoon) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"--backup", "BACKUP"}}) {
    SCOPED_TRACE(args.empty() ? "a run" : "a backup run");
    const auto made = testing::MadeInstallation(
        "1.10 A11", {"--message-bases", "400", "--file-bases", "400", "--users", "20"});
    const Installation& inst = *made;
    BackupDirectory backup(inst);
    std::vector<std::string> run_args = args;
    if (!run_args.empty()) run_args[1] = backup.path();
    const auto bytes = inst.Snapshot();
    StopAtLook disk(".jlr", std::chrono::milliseconds(5));
    RunResult run;
    {
      ScopedFileSystem scope(&disk);
      run = inst.RunInProcess(run_args);
    }
    const double seconds =
        std::chrono::duration<double>(SlowOnceStopped::Clock::now() - disk.signalled()).count();
    EXPECT_EQ(run.status, 130) << run.output;
    EXPECT_TRUE(run.output.ends_with("Interrupted: the data files are at revision 1.10 A11\n"))
        << run.output;
    EXPECT_FALSE(Contains(run.output, "Warning")) << run.output;
    EXPECT_LT(seconds, 1.0) << run.output;
    EXPECT_TRUE(inst.Snapshot() == bytes);
    EXPECT_FALSE(fs::exists(backup.path()));
  }
}

}  // namespace
}  // namespace orvane::testing
