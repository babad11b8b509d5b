// Whole runs of the executable on boards whose files are laid out in ways
// that once cost data: files named by more than one base, a users.dat that
// cannot be read, data files that are symbolic links, and files the run
// creates on a board owned by another user.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/file_identity.h"
#include "support/file_system.h"
#include "support/ownership.h"
#include "tests/fault_file_system.h"
#include "tests/installation.h"
#include "tests/sample_board.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;

// A sample board whose message bases are followed by `extra`.
void WriteBoardWithBases(Installation& board, const std::vector<ByteVector>& extra) {
  WriteSampleBoard(board);
  std::vector<ByteVector> bases = {board.ReadDataFile("mbases.dat")};
  bases.insert(bases.end(), extra.begin(), extra.end());
  board.WriteDataFile("mbases.dat", Join(bases));
}

// ------------------------------------------------------- shared files

// A base listed twice under another spelling of its folder: its lastread
// and scan files are converted once, so every file but the list of bases
// ends as on the board without the second listing.
TEST(SharedFiles, AFileNamedByTwoBasesIsConvertedOnce) {
  Installation clean("1.10 A11");
  WriteSampleBoard(clean);
  ASSERT_EQ(clean.Run().status, 0);
  Installation board("1.10 A11");
  WriteBoardWithBases(board, {OldMessageBase(board.root() + "/MSGS/./", "general")});

  RunResult check = board.Run({"--check"});
  RunResult run = board.Run();

  ASSERT_EQ(run.status, 0) << run.output;
  ASSERT_EQ(board.Revision(), "1.12 A40");
  // orvane.dat and servers.dat name each board's own folder.
  EXPECT_EQ(Differing(Contents(board), Contents(clean)), kNamingTheirFolder);
  const std::string msgs = board.Path("MSGS/");
  for (const char* extension : {".jlr", ".scn"}) {
    const std::string problem =
        "\n  - message base 1 (general) and message base 6 (general) share "
        "one file, " +
        msgs + "general" + extension +
        ": the upgrade converts it once, as the file of message base 1 "
        "(general), and the others leave it so\n";
    EXPECT_TRUE(Contains(check.output, problem)) << problem << "\nin:\n" << check.output;
  }
}

// Bases far apart in the list that name one file, with more bases between
// them than the check keeps the files of: the file is told as the first one
// saw it, its trailing bytes once, and the two are found to share it.
TEST(SharedFiles, BasesFarApartThatNameOneFileAreToldAsNeighboursAre) {
  Installation board("1.10 A11");
  const std::string msgs = board.Path("MSGS/");
  std::vector<ByteVector> after;
  for (int i = 0; i < 600; ++i) after.push_back(OldMessageBase(msgs, "filler" + std::to_string(i)));
  after.push_back(OldMessageBase(msgs, "general"));
  WriteBoardWithBases(board, after);
  for (int i = 0; i < 600; ++i) {
    board.WriteFile("MSGS/filler" + std::to_string(i) + ".jlr", {});
    board.WriteFile("MSGS/filler" + std::to_string(i) + ".scn", {});
  }
  ByteVector lastreads = board.ReadFile("MSGS/general.jlr");
  lastreads.push_back(7);
  board.WriteFile("MSGS/general.jlr", lastreads);

  RunResult check = board.Run({"--check"});

  const std::string line =
      "rewrites " + msgs + "general.jlr: 4 records of 16 bytes and 1 byte more\n";
  size_t lines = 0, told = 0;
  for (size_t at = check.output.find(line); at != std::string::npos;
       at = check.output.find(line, at + 1)) {
    ++lines;
  }
  for (size_t at = check.output.find("general.jlr ends in"); at != std::string::npos;
       at = check.output.find("general.jlr ends in", at + 1)) {
    ++told;
  }
  EXPECT_EQ(lines, 2u) << check.output;
  EXPECT_EQ(told, 1u) << check.output;
  for (const char* extension : {".jlr", ".scn"}) {
    const std::string problem =
        "\n  - message base 1 (general) and message base 606 (general) "
        "share one file, " +
        msgs + "general" + extension;
    EXPECT_TRUE(Contains(check.output, problem)) << problem << "\nin:\n" << check.output;
  }
}

// A message base whose scan file is a file base's: it is converted once, in
// the layout of the message base, which comes first.
TEST(SharedFiles, AScanFileOfAMessageBaseAndAFileBaseIsConvertedAsTheFirstBases) {
  Installation board("1.10 A11");
  WriteBoardWithBases(board, {OldMessageBase(board.data(), "uploads")});
  const ByteVector old_scans = board.ReadDataFile("uploads.scn");

  RunResult check = board.Run({"--check"});
  RunResult run = board.Run();

  ASSERT_EQ(run.status, 0) << run.output;
  // Three users, each with the UserId and the first two bytes of the old
  // 5-byte record of the same number, read as 2-byte records.
  ByteVector expected;
  for (int u = 0; u < kSampleUsers; ++u) {
    ByteVector record(6);
    PutInt32(record, 0, 1001 + 17 * u);
    record[4] = old_scans[2 * u];
    record[5] = old_scans[2 * u + 1];
    expected.insert(expected.end(), record.begin(), record.end());
  }
  EXPECT_EQ(board.ReadDataFile("uploads.scn"), expected);
  const std::string problem =
      "\n  - message base 6 (uploads) and file base 1 (uploads) share one "
      "file, " +
      board.data() +
      "uploads.scn: the upgrade converts it once, as the file of message "
      "base 6 (uploads), and the others leave it so\n";
  EXPECT_TRUE(Contains(check.output, problem)) << check.output;
}

// ------------------------------------------------------- users.dat

// Without users.dat the lastread step would give every pointer to nobody,
// and putting users.dat back could not undo that: the step fails, is undone
// and names users.dat, and the check says so. A dangling link (a disk that
// is not mounted) is the same.
TEST(MissingUsers, TheLastreadStepFailsAndEveryFileStays) {
  for (const bool dangling : {false, true}) {
    SCOPED_TRACE(dangling ? "dangling link" : "missing");
    Installation board("1.10 A11");
    WriteSampleBoard(board);
    fs::remove(board.DataFilePath("users.dat"));
    if (dangling)
      fs::create_symlink(board.Path("unmounted/users.dat"), board.DataFilePath("users.dat"));
    const FileMap before = Contents(board);

    RunResult check = board.Run({"--check"});
    // The upgrade refuses to start; the step itself, past the pre-flight, fails.
    EXPECT_EQ(board.Run().status, 3);
    RunResult run = board.RunStepsInProcess();

    EXPECT_NE(run.status, 0);
    EXPECT_TRUE(Contains(run.output,
                         "Updating Lastread pointers: 1.10 -> 1.12 : UNABLE TO OPEN "
                         "USERS.DAT\n"))
        << run.output;
    EXPECT_EQ(board.Revision(), "1.10 A11");
    EXPECT_EQ(Contents(board), before);
    EXPECT_TRUE(Contains(check.output, "\n  - " + board.data() +
                                           "users.dat is missing: the lastread conversion fails "
                                           "and the run stops at 1.10 A11\n"))
        << check.output;
  }
}

// ------------------------------------------------------- symbolic links

// A folder for link targets on another file system than the board's, or
// empty when there is none to use.
std::string OtherFileSystemFolder(const Installation& board) {
  struct stat shm, root;
  if (stat("/dev/shm", &shm) != 0 || stat(board.root().c_str(), &root) != 0 ||
      shm.st_dev == root.st_dev) {
    return {};
  }
  char name[] = "/dev/shm/orvane-links-XXXXXX";
  return mkdtemp(name) ? name : "";
}

// Data files of the sample board that become links into another folder, and
// an index that does not exist yet whose link already points there.
constexpr const char* kLinkedFiles[] = {"DATA/users.dat", "MSGS/general.jlr", "DATA/uploads.scn",
                                        "DATA/theme.dat", "DATA/groups_g.dat"};
constexpr const char* kLinkedNewFile = "DATA/uploads.dfx";

// Moves each linked file into `store` and links its name there: relative
// links for the message files, absolute ones for the others.
std::map<std::string, std::string> LinkInto(const Installation& board, const std::string& store,
                                            bool relative) {
  std::map<std::string, std::string> links;  // path -> link text
  for (const char* path : kLinkedFiles) {
    const std::string target = store + "/" + fs::path(path).filename().string();
    fs::copy_file(board.Path(path), target);
    fs::remove(board.Path(path));
    links[path] = relative && std::string(path).starts_with("MSGS/")
                      ? "../STORE/" + fs::path(path).filename().string()
                      : target;
  }
  links[kLinkedNewFile] = store + "/uploads.dfx";
  for (const auto& [path, text] : links) fs::create_symlink(text, board.Path(path));
  return links;
}

// Each file reached through a link is converted where the link points and
// the link stays; nothing is left beside either. The check lists the links.
TEST(LinkedFiles, AreConvertedWhereTheyPointAndStayLinks) {
  Installation clean("1.10 A11");
  WriteSampleBoard(clean);
  ASSERT_EQ(clean.Run().status, 0);
  for (const bool other_file_system : {false, true}) {
    SCOPED_TRACE(other_file_system ? "another file system" : "the same file system");
    Installation board("1.10 A11");
    WriteSampleBoard(board);
    std::string store = board.Path("STORE");
    if (other_file_system) {
      store = OtherFileSystemFolder(board);
      if (store.empty()) continue;
    } else {
      board.MakeDirectory("STORE");
    }
    const auto links = LinkInto(board, store, !other_file_system);

    RunResult check = board.Run({"--check"});
    RunResult run = board.Run();

    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(board.Revision(), "1.12 A40");
    for (const auto& [path, text] : links) {
      ASSERT_TRUE(fs::is_symlink(board.Path(path))) << path;
      EXPECT_EQ(fs::read_symlink(board.Path(path)).string(), text);
      EXPECT_EQ(board.ReadFile(path), clean.ReadFile(path)) << path;
      const std::string line = "    (" + board.Path(path) + " is a symbolic link to " +
                               (text.starts_with("/") ? text : board.Path("MSGS/") + text) +
                               ": the upgrade converts the file there and the link stays)\n";
      EXPECT_TRUE(Contains(check.output, line)) << line << "\nin:\n" << check.output;
    }
    // Seen through its links the board is the clean one (but for the files
    // that name its folder); the folder of the targets holds them and
    // nothing else.
    // (The snapshot names a file reached through a link by its target.)
    FileMap seen;
    for (auto& [path, bytes] : Contents(board)) {
      if (!path.starts_with("STORE/") && !path.starts_with("../")) {
        seen.emplace(path, std::move(bytes));
      }
    }
    for (const auto& [path, text] : links) seen[path] = board.ReadFile(path);
    EXPECT_EQ(Differing(seen, Contents(clean)), kNamingTheirFolder);
    EXPECT_EQ(static_cast<size_t>(std::distance(fs::directory_iterator(store), {})), links.size());
    if (other_file_system) fs::remove_all(store);
  }
}

// A step that fails after it replaced a file reached through a link is
// undone where the link points: the target gets its bytes back, the link
// stays, and nothing is left beside either.
TEST(LinkedFiles, AFailedStepIsUndoneWhereTheLinksPoint) {
  struct Case {
    const char* linked;
    const char* stops_at;
    Call call;
    const char* path_part;
  };
  const Case cases[] = {
      // The lastread pointers are converted, then the group data fails.
      {"MSGS/general.jlr", "1.10 A11", Call::kOpen, "newgroups.temp"},
      // users.dat takes its new place, then servers.dat cannot take its own.
      {"DATA/users.dat", "1.12 A37", Call::kRename, "servers.dat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.linked);
    Installation board("1.10 A11");
    WriteSampleBoard(board);
    const ByteVector bytes = board.ReadFile(c.linked);
    const std::string target = MoveBehindALink(board, c.linked);
    FaultFileSystem faults;
    faults.Fail(c.call, c.path_part, EIO);
    RunResult run;
    {
      ScopedFileSystem scoped(&faults);
      run = board.RunInProcess();
    }

    EXPECT_EQ(board.Revision(), c.stops_at) << run.output;
    ASSERT_TRUE(fs::is_symlink(board.Path(c.linked)));
    EXPECT_EQ(fs::read_symlink(board.Path(c.linked)).string(), target);
    EXPECT_EQ(board.ReadFile(c.linked), bytes) << run.output;
    EXPECT_EQ(std::distance(fs::directory_iterator(board.Path("STORE")), {}), 1);
  }
}

// A symbolic link at a name the run makes its new files under (left there,
// or put there) is never written through: the file it points to keeps its
// bytes, the link is replaced by the new file, and the run ends as on the
// board without the links.
TEST(LinkedFiles, ANewFileNameThatIsALinkIsNeverWrittenThrough) {
  Installation clean("1.10 A11");
  WriteSampleBoard(clean);
  ASSERT_EQ(clean.Run().status, 0);
  Installation board("1.10 A11");
  WriteSampleBoard(board);
  board.MakeDirectory("STORE");
  const char* const kNewNames[] = {"orvane.dat.new",     "DATA/newgroups.temp", "DATA/theme.new",
                                   "DATA/uploads.newdfx", "DATA/users.new",      "DATA/fbases.new",
                                   "DATA/mbases.new",    "DATA/servers.new",    "DATA/event.new"};
  const ByteVector kept = {'k', 'e', 'e', 'p'};
  for (const char* name : kNewNames) {
    const std::string target = board.Path("STORE/") + fs::path(name).filename().string();
    board.WriteFile("STORE/" + fs::path(name).filename().string(), kept);
    fs::create_symlink(target, board.Path(name));
  }

  RunResult run = board.Run();

  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(board.Revision(), "1.12 A40");
  for (const char* name : kNewNames) {
    EXPECT_EQ(board.ReadFile("STORE/" + fs::path(name).filename().string()), kept) << name;
    EXPECT_FALSE(fs::is_symlink(board.Path(name))) << name;
  }
  // But for the files that name its folder, the board is the clean one.
  FileMap seen = Contents(board);
  std::erase_if(seen, [](const auto& file) { return file.first.starts_with("STORE/"); });
  EXPECT_EQ(Differing(seen, Contents(clean)), kNamingTheirFolder);
}

// A name the run makes a new file under that is a second name of the file
// it converts (a hard link left there, or put there) is never truncated: the
// file keeps its bytes under its own name, is converted, and the run ends
// as on the board without the second names.
TEST(LinkedFiles, ANewFileNameThatIsASecondNameOfTheOldFileIsNeverTruncated) {
  Installation clean("1.10 A11");
  WriteSampleBoard(clean);
  ASSERT_EQ(clean.Run().status, 0);
  Installation board("1.10 A11");
  WriteSampleBoard(board);
  const std::pair<const char*, const char*> kSecondNames[] = {
      {"orvane.dat", "orvane.dat.new"},       {"DATA/groups_g.dat", "DATA/newgroups.temp"},
      {"DATA/theme.dat", "DATA/theme.new"},   {"DATA/users.dat", "DATA/users.new"},
      {"DATA/fbases.dat", "DATA/fbases.new"}, {"DATA/mbases.dat", "DATA/mbases.new"},
      {"DATA/event.dat", "DATA/event.new"},   {"DATA/servers.dat", "DATA/servers.new"}};
  for (const auto& [file, second] : kSecondNames) {
    fs::create_hard_link(board.Path(file), board.Path(second));
  }

  RunResult run = board.Run();

  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(board.Revision(), "1.12 A40");
  // But for the files that name its folder, the board is the clean one.
  EXPECT_EQ(Differing(Contents(board), Contents(clean)), kNamingTheirFolder);
}

// A scan file reached through a link whose target's name leaves no room for
// the name of its new file beside it (a longer one, cut, could name the
// target itself) fails the step with a line that says why.
TEST(LinkedFiles, ATargetWithNoRoomForANewNameBesideItFailsTheStepSayingWhy) {
  Installation board("1.10 A11");
  WriteSampleBoard(board);
  // A target of exactly the longest name: folders of up to 100 characters.
  std::string target = board.Path("STORE");
  const std::string ending = ".scn";
  while (target.size() + 1 + ending.size() < kMaxNameLength) {
    fs::create_directories(target);
    target += "/" + std::string(std::min<size_t>(100, kMaxNameLength - target.size() - 1 -
                                                          ending.size()),
                                'd');
  }
  fs::create_directories(fs::path(target).parent_path());
  target += ending;
  ASSERT_EQ(target.size(), kMaxNameLength);
  fs::rename(board.Path("MSGS/general.scn"), target);
  fs::create_symlink(target, board.Path("MSGS/general.scn"));
  const auto before = fs::file_size(target);
  BatchLimits by_new_files = CurrentRun().limits;
  by_new_files.in_place_bytes = -1;
  RunResult run;
  {
    ScopedBatchLimits limits(by_new_files);
    run = board.RunInProcess();
  }

  EXPECT_TRUE(Contains(run.output, "CANNOT CREATE NEW SCAN FILE\n  " + target +
                                       ": a new file beside it would have a name of more than "
                                       "255 characters\n"))
      << run.output;
  EXPECT_EQ(run.status, 4);
  EXPECT_EQ(board.Revision(), "1.12 A19");
  EXPECT_EQ(fs::file_size(target), before);
  fs::remove_all(board.Path("STORE"));
}

// What one run in a process found of a name's links goes with it: a scan
// file that a run's check found no link, before it refused to start, made
// a link before the next run, is converted where the link points by that
// run, which renames its new file there (the bound for rewriting in place
// lowered).
TEST(LinkedFiles, WhatARunFoundOfANameIsNotTheNextRunsInTheSameProcess) {
  Installation board("1.10 A11");
  WriteSampleBoard(board);
  const ByteVector events = board.ReadDataFile("event.dat");
  fs::remove(board.DataFilePath("event.dat"));
  board.MakeDirectory("DATA/event.dat");
  const auto before = board.Snapshot();
  const RunResult refused = board.RunInProcess();
  ASSERT_NE(refused.status, 0);
  ASSERT_EQ(board.Snapshot(), before) << refused.output;
  fs::remove(board.DataFilePath("event.dat"));
  board.WriteDataFile("event.dat", events);
  const std::string target = MoveBehindALink(board, "MSGS/general.scn");
  BatchLimits limits = CurrentRun().limits;
  limits.in_place_bytes = -1;
  ScopedBatchLimits renamed(limits);

  const RunResult run = board.RunInProcess();

  EXPECT_EQ(board.Revision(), "1.12 A40") << run.output;
  ASSERT_TRUE(fs::is_symlink(board.Path("MSGS/general.scn")));
  EXPECT_EQ(fs::read_symlink(board.Path("MSGS/general.scn")).string(), target);
  EXPECT_EQ(std::distance(fs::directory_iterator(board.Path("STORE")), {}), 1);
}

// ------------------------------------------------------- ownership

struct Owner {
  uid_t uid;
  gid_t gid;
  mode_t mode;
  bool operator==(const Owner&) const = default;
};

Owner OwnerOf(const std::string& path) {
  struct stat info {};
  stat(path.c_str(), &info);
  return {info.st_uid, info.st_gid, static_cast<mode_t>(info.st_mode & 07777)};
}

void Give(const std::string& path, const Owner& owner) {
  ASSERT_EQ(chown(path.c_str(), owner.uid, owner.gid), 0) << path;
  ASSERT_EQ(chmod(path.c_str(), owner.mode), 0) << path;
}

std::ostream& operator<<(std::ostream& out, const Owner& o) {
  return out << o.uid << ":" << o.gid << " " << std::oct << o.mode << std::dec;
}

// Run by root on a board that belongs to its own users, the run leaves every
// file it makes to the board: a new index takes its list's owner, group and
// bits, a new scan file its base's lastread file's or list's, and one with
// nothing to be derived from its folder's owner and group, with 0666 less
// the mask. Files that replace others keep the owners of those.
TEST(Ownership, NewFilesBelongToTheBoard) {
  if (geteuid() != 0) GTEST_SKIP() << "giving files away needs root";
  Installation board("1.10 A11");
  WriteBoardWithBases(board, {OldMessageBase(board.Path("MSGS/"), "lonely")});
  fs::remove(board.Path("MSGS/local.scn"));
  fs::remove(board.DataFilePath("archive.scn"));
  const Owner board_owner{4321, 4322, 0640};
  for (const auto& [path, bytes] : Contents(board)) Give(board.Path(path), board_owner);
  Give(board.Path("DATA"), {4321, 4322, 0755});
  Give(board.Path("MSGS"), {4341, 4342, 0755});
  const Owner uploads_list{4351, 4352, 0604};
  const Owner archive_list{4361, 4362, 0660};
  const Owner local_lastreads{4371, 4372, 0600};
  Give(board.DataFilePath("uploads.dir"), uploads_list);
  Give(board.DataFilePath("archive.dir"), archive_list);
  Give(board.Path("MSGS/local.jlr"), local_lastreads);

  RunResult run = board.Run();

  ASSERT_EQ(run.status, 0) << run.output;
  const mode_t mask = umask(0);
  umask(mask);
  const std::pair<const char*, Owner> expected[] = {
      {"DATA/uploads.dfx", uploads_list},
      {"DATA/archive.dfx", archive_list},
      {"DATA/archive.scn", archive_list},
      {"MSGS/local.scn", local_lastreads},
      {"MSGS/lonely.scn", {4341, 4342, static_cast<mode_t>(0666 & ~mask)}},
      {"DATA/users.dat", board_owner},
      {"MSGS/general.jlr", board_owner},
      {"MSGS/general.scn", board_owner},
      {"DATA/uploads.scn", board_owner},
  };
  for (const auto& [path, owner] : expected) EXPECT_EQ(OwnerOf(board.Path(path)), owner) << path;
}

}  // namespace
}  // namespace orvane::testing
