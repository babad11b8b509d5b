// Whole runs on a board whose bases name one file under two names (hard
// links): every name a base gives ends holding the converted file, a name
// no base gives keeps the old bytes, and a failed or interrupted step puts
// every name back as it was, still one file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/file_system.h"
#include "support/journal.h"
#include "tests/fault_file_system.h"
#include "tests/installation.h"
#include "tests/sample_board.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;

// Each pair: a file of the sample board, and its second name, given by a
// base that copies the first one's record. KEEP/ is named by no base.
struct SecondName {
  const char* first;
  const char* second;
};
// In the order of the steps that convert them.
constexpr SecondName kSecondNames[] = {
    {"MSGS/general.jlr", "HL/general.jlr"},  {"DATA/uploads.dfx", "DATA/mirror.dfx"},
    {"MSGS/general.scn", "HL/general.scn"},  {"DATA/uploads.scn", "DATA/mirror.scn"},
    {"DATA/uploads.dir", "DATA/mirror.dir"},
};
constexpr SecondName kUnnamedLink = {"MSGS/general.jlr", "KEEP/general.jlr"};
constexpr SecondName kUnnamedDataLink = {"DATA/users.dat", "KEEP/users.dat"};

// The record of `bases` (of `size` bytes) whose FileName at `name_offset`
// is `name`.
ByteVector RecordNamed(const ByteVector& bases, size_t size, size_t name_offset,
                       const std::string& name) {
  for (size_t at = 0; at + size <= bases.size(); at += size) {
    ByteVector record(bases.begin() + static_cast<long>(at),
                      bases.begin() + static_cast<long>(at + size));
    ConstBytes chars = StrChars(record, name_offset, 40);
    if (std::string(chars.begin(), chars.end()) == name) return record;
  }
  ADD_FAILURE() << name << " not found";
  return ByteVector(size);
}

// The sample board with a message base in HL/ like "general" and a file
// base "mirror" like "uploads", whose files are hard links of theirs
// (`linked`) or copies; and an old index of "uploads".
void WriteBoard(Installation& board, bool linked) {
  WriteSampleBoard(board);
  board.WriteDataFile("uploads.dfx", Record(16, 7));
  ByteVector general = RecordNamed(board.ReadDataFile("mbases.dat"), 640, 116, "general");
  PutStr(general, 157, 80, board.root() + "/HL/");
  board.WriteDataFile("mbases.dat", Join({board.ReadDataFile("mbases.dat"), general}));
  ByteVector mirror = RecordNamed(board.ReadDataFile("fbases.dat"), 495, 104, "uploads");
  PutStr(mirror, 104, 40, "mirror");
  board.WriteDataFile("fbases.dat", Join({board.ReadDataFile("fbases.dat"), mirror}));
  board.MakeDirectory("HL");
  board.MakeDirectory("KEEP");
  std::vector<SecondName> names(std::begin(kSecondNames), std::end(kSecondNames));
  names.push_back(kUnnamedLink);
  names.push_back(kUnnamedDataLink);
  for (const SecondName& name : names) {
    if (linked) {
      fs::create_hard_link(board.Path(name.first), board.Path(name.second));
    } else {
      fs::copy_file(board.Path(name.first), board.Path(name.second));
    }
  }
}

bool SameFile(const Installation& board, const SecondName& name) {
  return fs::equivalent(board.Path(name.first), board.Path(name.second));
}

TEST(HardLinks, EveryNameTheBasesGiveHoldsTheConvertedFile) {
  Installation clean("1.10 A11");
  WriteBoard(clean, false);
  ASSERT_EQ(clean.Run().status, 0);
  Installation board("1.10 A11");
  WriteBoard(board, true);
  const ByteVector old_lastreads = board.ReadFile(kUnnamedLink.first);
  const ByteVector old_users = board.ReadFile(kUnnamedDataLink.first);

  RunResult check = board.Run({"--check"});
  RunResult run = board.Run();

  ASSERT_EQ(run.status, 0) << run.output;
  ASSERT_EQ(board.Revision(), "1.12 A40");
  FileMap ours = Contents(board);
  FileMap theirs = Contents(clean);
  // orvane.dat, mbases.dat and servers.dat name each board's own folder.
  for (const char* own : {"orvane.dat", "DATA/mbases.dat", "DATA/servers.dat"}) {
    ours.erase(own);
    theirs.erase(own);
  }
  EXPECT_EQ(ours, theirs);
  for (const SecondName& name : kSecondNames) EXPECT_TRUE(SameFile(board, name)) << name.second;
  // A name no base gives is the operator's copy: it keeps what it held.
  EXPECT_FALSE(SameFile(board, kUnnamedLink));
  EXPECT_EQ(board.ReadFile(kUnnamedLink.second), old_lastreads);
  EXPECT_FALSE(SameFile(board, kUnnamedDataLink));
  EXPECT_EQ(board.ReadFile(kUnnamedDataLink.second), old_users);
  EXPECT_TRUE(Contains(check.output, board.Path("HL/general.jlr") + ", another name of it, gets "
                                                                    "the converted file too"))
      << check.output;
  // Appended: GCC 12 at -O3 takes "(" + ... for an overlapping copy (-Wrestrict).
  std::string general_note = "(";
  general_note += board.Path("MSGS/general.jlr");
  general_note += " has 1 more name that no base gives: it keeps the old file)";
  EXPECT_TRUE(Contains(check.output, general_note))
      << check.output;
  std::string users_note = "(";
  users_note += board.DataFilePath("users.dat");
  users_note += " has 1 more name that no base gives: it keeps the old file)";
  const size_t at = check.output.find(users_note);
  EXPECT_NE(at, std::string::npos) << check.output;
  EXPECT_EQ(check.output.find(users_note, at + 1), std::string::npos) << "noted once";
}

// A fault at the second name, or a crash once it took the new file: the
// step is undone, each name holds its old bytes and the two are one file.
TEST(HardLinks, AFailedOrInterruptedStepPutsEveryNameBack) {
  struct Case {
    const char* name;
    Call call;
    const char* path_part;
    bool crash;              // every change fails from the call on; the next start undoes
    const char* stays_at;    // the revision the board is left at
    const char* first_kept;  // the first of the pairs the failed step converts
  };
  const Case cases[] = {
      {"no link for a lastread", Call::kLink, "HL/general.jlr.tmp", false, "1.10 A11",
       "MSGS/general.jlr"},
      {"no rename over a lastread", Call::kRename, "HL/general.jlr", false, "1.10 A11",
       "MSGS/general.jlr"},
      {"no rename over an index", Call::kRename, "DATA/mirror.dfx", false, "1.10 A11",
       "MSGS/general.jlr"},
      {"no link for a scan file", Call::kLink, "mirror.newscn", false, "1.12 A19",
       "MSGS/general.scn"},
      {"a crash past the lastread", Call::kRename, "HL/general.jlr.tmp", true, "1.10 A11",
       "MSGS/general.jlr"},
      {"a crash past the scan file", Call::kRename, "HL/general.newscn", true, "1.12 A19",
       "MSGS/general.scn"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation board("1.10 A11");
    WriteBoard(board, true);
    const FileMap before = Contents(board);
    FaultFileSystem faults;
    if (c.crash) {
      faults.ArmAfter(c.call, c.path_part);
      for (Call call : {Call::kOpen, Call::kRename, Call::kUnlink, Call::kLink, Call::kSync,
                        Call::kSyncFileSystem}) {
        faults.Fail(call, "", EIO);
      }
    } else {
      // A rename of a file with a second name is not tried again through a
      // copy, which would part the names.
      faults.Fail(c.call, c.path_part, EIO, 0, 1);
    }
    RunResult run;
    {
      ScopedFileSystem scoped(&faults);
      run = board.RunInProcess();
    }
    EXPECT_NE(run.status, 0) << run.output;
    if (c.crash) {
      EXPECT_TRUE(fs::exists(board.DataFilePath(kJournalFolderName)));
      EXPECT_EQ(RecoverJournal(board.DataFilePath(kJournalFolderName), board.Revision(),
                               JournalReach{{"", board.root() + "/"}}),
                Recovery::kRolledBack);
    }

    EXPECT_EQ(board.Revision(), c.stays_at) << run.output;
    if (c.stays_at == std::string("1.10 A11")) {
      EXPECT_EQ(Contents(board), before);
    }
    EXPECT_FALSE(fs::exists(board.DataFilePath(kJournalFolderName)));
    bool kept = false;
    for (const SecondName& name : kSecondNames) {
      kept = kept || name.first == std::string(c.first_kept);
      EXPECT_TRUE(SameFile(board, name)) << name.second;
      if (!kept) continue;
      EXPECT_EQ(board.ReadFile(name.first), before.at(name.first)) << name.first;
    }
    EXPECT_FALSE(board.Exists("HL/general.jlr.tmp"));
    EXPECT_FALSE(board.Exists("HL/general.newscn"));
    EXPECT_FALSE(board.DataExists("mirror.newdfx"));
  }
}

}  // namespace
}  // namespace orvane::testing
