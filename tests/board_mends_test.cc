// Whole runs of the executable on boards whose files are laid out in ways
// that once cost data: files named by more than one base, a users.dat that
// cannot be read, data files that are symbolic links, and files the run
// creates on a board owned by another user.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "tests/installation.h"
#include "tests/sample_board.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A sample board whose message bases are followed by `extra`.
void WriteBoardWithBases(Installation& board, const std::vector<ByteVector>& extra) {
  WriteSampleBoard(board);
  std::vector<ByteVector> bases = {board.ReadDataFile("mbases.dat")};
  bases.insert(bases.end(), extra.begin(), extra.end());
  board.WriteDataFile("mbases.dat", Join(bases));
}

// The paths whose bytes differ between `a` and `b`, or that only one holds.
std::vector<std::string> Differing(const FileMap& a, const FileMap& b) {
  std::vector<std::string> paths;
  for (const auto& [path, bytes] : a) {
    auto other = b.find(path);
    if (other == b.end() || other->second != bytes) paths.push_back(path);
  }
  for (const auto& [path, bytes] : b) {
    if (!a.contains(path)) paths.push_back(path);
  }
  return paths;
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
  EXPECT_EQ(Differing(Contents(board), Contents(clean)),
            (std::vector<std::string>{"DATA/mbases.dat", "DATA/servers.dat", "orvane.dat"}));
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
    RunResult run = board.Run();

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

}  // namespace
}  // namespace orvane::testing
