// --check on a board at 1.12 A40 through the executable: every data file
// read against its layout and the other files, each disagreement a problem
// that names its file (status 3), what the board lacks or keeps as the
// upgrade leaves it a warning (status 0), and not a byte written.
#include "driver/verify.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "convert/data_files.h"
#include "convert/file_bases.h"
#include "convert/message_bases.h"
#include "convert/run_context.h"
#include "convert/users.h"
#include "support/bytes.h"
#include "tests/fault_file_system.h"
#include "tests/installation.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr const char* kConsistent =
    "\nNo problems found: the data files are consistent with revision 1.12 A40.\n";
constexpr const char* kWarnings = "\nWarnings (none of them is a disagreement): ";

constexpr int kUsers = 30;
constexpr int kFilesPerBase = 12;
constexpr int kLastReadsPerBase = 12;

// A small board of every file, at `revision`, with `more` options.
std::unique_ptr<Installation> SmallBoard(const std::string& revision,
                                         std::vector<std::string> more = {}) {
  std::vector<std::string> options = {"--users",
                                      std::to_string(kUsers),
                                      "--message-bases",
                                      "3",
                                      "--file-bases",
                                      "3",
                                      "--files-per-base",
                                      std::to_string(kFilesPerBase),
                                      "--lastreads-per-base",
                                      std::to_string(kLastReadsPerBase)};
  options.insert(options.end(), more.begin(), more.end());
  return MadeInstallation(revision, options);
}

// Runs the check and expects it to leave every byte as it was.
RunResult CheckUnchanged(const Installation& board) {
  const auto before = board.Snapshot();
  RunResult run = board.Run({"--check"});
  EXPECT_EQ(board.Snapshot(), before);
  return run;
}

// The stem of message base `number` (from 1), as mbases.dat names it.
std::string MessageBaseStem(const Installation& board, int number) {
  const ByteVector bases = board.ReadDataFile(kMessageBasesFileName);
  const ConstBytes record(bases.data() + (number - 1) * kMessageBaseRecordSize,
                          kMessageBaseRecordSize);
  return StrText(record, kMessageBasePathOffset, kMessageBasePathCapacity) +
         StrText(record, kMessageBaseFileNameOffset, kMessageBaseFileNameCapacity);
}

// The file base files are named after their topic: the first of each ending in DATA.
std::string FileBaseFile(const Installation& board, const std::string& ending) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(board.data())) {
    if (entry.path().extension() == ending) found.push_back(entry.path().string());
  }
  std::sort(found.begin(), found.end());
  return found.empty() ? std::string() : found.front();
}

ByteVector ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return ByteVector(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
void WriteAll(const std::string& path, const ByteVector& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}
void Append(const std::string& path, size_t count) {
  ByteVector bytes = ReadAll(path);
  bytes.resize(bytes.size() + count, 0x5A);
  WriteAll(path, bytes);
}
void CutBy(const std::string& path, size_t count) {
  fs::resize_file(path, fs::file_size(path) - count);
}
void PutIntAt(const std::string& path, size_t offset, int32_t value) {
  ByteVector bytes = ReadAll(path);
  PutInt32(bytes, offset, value);
  WriteAll(path, bytes);
}
int32_t IntAt(const std::string& path, size_t offset) { return GetInt32(ReadAll(path), offset); }

// The UserId of user record `number` (from 1).
int32_t UserId(const Installation& board, int number) {
  return IntAt(board.DataFilePath(kUsersFileName), (number - 1) * kUserRecordSize);
}

TEST(Verify, ABoardTheToolUpgradedIsConsistentFromEveryRevision) {
  const std::vector<std::vector<std::string>> kinds = {
      {"--damage-one-in", "0"},
      {"--damage-one-in", "3", "--seed", "5"},
      {"--damage-one-in", "2", "--scan-users", "7", "--seed", "9"},
      {"--no-scan-files", "--damage-one-in", "4"},
  };
  for (const char* revision :
       {"1.10 A11", "1.12 A3", "1.12 A19", "1.12 A37", "1.12 A39", "1.12 A40"}) {
    for (const auto& kind : kinds) {
      SCOPED_TRACE(std::string(revision) + " " + ::testing::PrintToString(kind));
      auto board = SmallBoard(revision, kind);
      const RunResult upgrade = board->Run();
      ASSERT_EQ(upgrade.status, 0) << upgrade.output;
      const RunResult check = CheckUnchanged(*board);
      EXPECT_EQ(check.status, 0) << check.output;
      EXPECT_TRUE(check.output.ends_with(kConsistent)) << check.output;
      EXPECT_THAT(check.output, HasSubstr("\nNo actions to take, your data files are up to date\n"
                                          "\nVerifying the data files of revision 1.12 A40\n"));
    }
  }
}

// One change to a board the tool upgraded, and what the check says of it.
struct Damage {
  const char* what;
  std::function<void(const Installation&)> make;
  std::function<std::string(const Installation&)> said;  // the problem, or the warning
};

// The board as the upgrade left it, after a row that made a link or a folder.
void PutBackAsUpgraded(const Installation& board, const Snapshot& upgraded) {
  for (const char* name : {kUsersFileName, kEventsFileName}) {
    const fs::path path = board.DataFilePath(name);
    if (fs::is_symlink(path) || fs::is_directory(path)) fs::remove(path);
  }
  board.PutBack(upgraded);
}

// A board from "1.10 A11" brought to "1.12 A40" by the tool, put back for each row.
class VerifyDamage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    board_ = SmallBoard("1.10 A11", {"--damage-one-in", "0"}).release();
    ASSERT_EQ(board_->Run().status, 0);
    pristine_ = new Snapshot(board_->Snapshot());
  }
  static void TearDownTestSuite() {
    delete board_;
    delete pristine_;
  }
  void SetUp() override { PutBoardBack(); }
  static void PutBoardBack() { PutBackAsUpgraded(*board_, *pristine_); }

  static Installation* board_;
  static Snapshot* pristine_;
};
Installation* VerifyDamage::board_ = nullptr;
Snapshot* VerifyDamage::pristine_ = nullptr;

std::string Scan(const Installation& b) { return MessageBaseStem(b, 1) + ".scn"; }
std::string LastRead(const Installation& b) { return MessageBaseStem(b, 2) + ".jlr"; }
std::string Users(const Installation& b) { return b.DataFilePath(kUsersFileName); }

// A board at 1.12 A39 whose scan file, index or lastread file disagrees
// with users.dat or its list arrives so, since the step from there touches
// none of them: the disagreements stay problems, as they would be on a
// board changed after its upgrade.
TEST(Verify, DisagreementsABoardAt1_12A39BringsStayProblems) {
  auto board = SmallBoard("1.12 A39", {"--damage-one-in", "0"});
  CutBy(Scan(*board), 6);
  CutBy(FileBaseFile(*board, ".dfx"), 8);
  PutIntAt(LastRead(*board), 16 + kLastReadUserIdOffset, 99999);
  const RunResult upgrade = board->Run();
  ASSERT_EQ(upgrade.status, 0) << upgrade.output;
  const RunResult check = CheckUnchanged(*board);
  EXPECT_EQ(check.status, 3);
  EXPECT_THAT(check.output, HasSubstr("\nProblems found: 3\n"));
  for (const std::string& problem :
       {Scan(*board) + " holds 29 records, expected one for each user of " + Users(*board) +
            ": 30",
        FileBaseFile(*board, ".dfx") + " holds 11 entries, expected one for each whole record of " +
            FileBaseFile(*board, ".dir") + ": 12",
        LastRead(*board) + ": record 2 is for user 99999, expected a UserId of " + Users(*board) +
            " or -1"}) {
    EXPECT_THAT(check.output, HasSubstr("\n  - " + problem + "\n"));
  }
}

TEST_F(VerifyDamage, EachDisagreementIsAProblemNamingItsFile) {
  std::vector<Damage> damages = {
      {"orvane.dat a byte longer",
       [](const Installation& b) { Append(b.Path(kConfigFileName), 1); },
       [](const Installation&) {
         return std::string(
             "orvane.dat holds 5283 bytes, expected 5282 (its record at revision "
             "1.12 A40)");
       }},
      {"a scan file a record short", [](const Installation& b) { CutBy(Scan(b), 6); },
       [](const Installation& b) {
         return Scan(b) + " holds 29 records, expected one for each user of " + Users(b) + ": 30";
       }},
      {"a scan record of another user",
       [](const Installation& b) { PutIntAt(Scan(b), 2 * 6, UserId(b, 5)); },
       [](const Installation& b) {
         return Scan(b) + ": record 3 is for user " + std::to_string(UserId(b, 5)) +
                ", expected user " + std::to_string(UserId(b, 3)) + ", the UserId of record 3 of " +
                Users(b);
       }},
      {"two file scan records of other users",
       [](const Installation& b) {
         PutIntAt(FileBaseFile(b, ".scn"), 9 * 9, -7);
         PutIntAt(FileBaseFile(b, ".scn"), 20 * 9, 0);
       },
       [](const Installation& b) {
         return FileBaseFile(b, ".scn") + ": record 10 is for user -7, expected user " +
                std::to_string(UserId(b, 10)) + ", the UserId of record 10 of " + Users(b) +
                " (and 1 record more)";
       }},
      {"a file scan file with bytes after its last record",
       [](const Installation& b) { Append(FileBaseFile(b, ".scn"), 4); },
       [](const Installation& b) {
         return FileBaseFile(b, ".scn") +
                ": 4 bytes after record 30, the last whole record of 9 bytes; expected none";
       }},
      {"an index an entry short", [](const Installation& b) { CutBy(FileBaseFile(b, ".dfx"), 8); },
       [](const Installation& b) {
         return FileBaseFile(b, ".dfx") + " holds 11 entries, expected one for each whole record " +
                "of " + FileBaseFile(b, ".dir") + ": 12";
       }},
      {"an index entry that is not its name's",
       [](const Installation& b) {
         const std::string index = FileBaseFile(b, ".dfx");
         ByteVector bytes = ReadAll(index);
         bytes[8 * 4 + 7] ^= 0x80;
         WriteAll(index, bytes);
       },
       [](const Installation& b) {
         const ByteVector bytes = ReadAll(FileBaseFile(b, ".dfx"));
         char found[19], expected[19];
         std::snprintf(found, sizeof found, "0x%016llX",
                       static_cast<unsigned long long>(Get64(bytes, 8 * 4)));
         std::snprintf(expected, sizeof expected, "0x%016llX",
                       static_cast<unsigned long long>(Get64(bytes, 8 * 4) ^ (uint64_t{1} << 63)));
         return FileBaseFile(b, ".dfx") + ": entry 5 is " + found + ", expected " + expected +
                ", the check value of the upper-cased file name of its list's record 5";
       }},
      {"an index with bytes after its last entry",
       [](const Installation& b) { Append(FileBaseFile(b, ".dfx"), 3); },
       [](const Installation& b) {
         return FileBaseFile(b, ".dfx") +
                ": 3 bytes after record 12, the last whole record of 8 bytes; expected none";
       }},
      {"a lastread record of no user",
       [](const Installation& b) { PutIntAt(LastRead(b), 16 + kLastReadUserIdOffset, 99999); },
       [](const Installation& b) {
         return LastRead(b) + ": record 2 is for user 99999, expected a UserId of " + Users(b) +
                " or -1";
       }},
      {"event.dat a folder",
       [](const Installation& b) {
         fs::remove(b.DataFilePath(kEventsFileName));
         fs::create_directory(b.DataFilePath(kEventsFileName));
       },
       [](const Installation& b) {
         return b.DataFilePath(kEventsFileName) + " is not a regular file";
       }},
  };
  // users.dat, which every upgrade writes whole, with bytes after its last record.
  damages.push_back({"users.dat with half a record after its last",
                     [](const Installation& b) { Append(Users(b), kUserRecordSize / 2); },
                     [](const Installation& b) {
                       return Users(b) +
                              ": 768 bytes after record 30, the last whole record of 1536 bytes; " +
                              "expected none";
                     }});
  // On a board the tool upgraded from each revision, with damage it carries over.
  for (const char* revision :
       {"1.10 A11", "1.12 A3", "1.12 A19", "1.12 A37", "1.12 A39", "1.12 A40"}) {
    auto board = SmallBoard(revision, {"--damage-one-in", "3", "--seed", "4"});
    ASSERT_EQ(board->Run().status, 0);
    const Snapshot upgraded = board->Snapshot();
    for (const Damage& damage : damages) {
      SCOPED_TRACE(std::string(revision) + ": " + damage.what);
      PutBackAsUpgraded(*board, upgraded);
      damage.make(*board);
      const RunResult check = CheckUnchanged(*board);
      EXPECT_EQ(check.status, 3);
      EXPECT_THAT(check.output, HasSubstr("\nProblems found: 1\n  - " + damage.said(*board) +
                                          "\nThe data files disagree with revision 1.12 A40 "
                                          "where the problems say.\n"));
    }
  }
}

// The files in the DATA directory that the step from 1.12 A39 does not
// rewrite: bytes after their last whole record stay through an upgrade
// from there.
const std::vector<std::pair<const char*, int>> kFilesTheLastStepKeeps = {
    {kMessageBasesFileName, kMessageBaseRecordSize},
    {kFileBasesFileName, kFileBaseRecordSize},
    {kServersFileName, kServerRecordSize},
    {kEventsFileName, kEventRecordSize},
    {kThemesFileName, kThemeRecordSize},
    {kGlobalGroupsFileName, kGroupRecordSize},
    {kFileGroupsFileName, kGroupRecordSize}};

// The warning of `count` bytes after the last whole record of `name`.
std::string CarriedOver(const Installation& board, const std::string& name, int size,
                        size_t count) {
  return board.DataFilePath(name) + " ends in " + std::to_string(count) +
         (count == 1 ? " byte that is" : " bytes that are") + " not a whole record of " +
         std::to_string(size) +
         " bytes: the upgrade carries them over, since its step from 1.12 A39 does not rewrite "
         "the file";
}

// A board at 1.12 A39 with bytes after the last record of each of its data
// files: the upgrade drops those of users.dat, which it rewrites, and keeps
// the others, which the check then tells as warnings of a consistent board.
TEST(Verify, BytesAnUpgradeFrom1_12A39CarriesOverAreAWarning) {
  auto board = SmallBoard("1.12 A39", {"--damage-one-in", "0"});
  Append(Users(*board), 100);
  for (size_t i = 0; i < kFilesTheLastStepKeeps.size(); ++i) {
    Append(board->DataFilePath(kFilesTheLastStepKeeps[i].first), i + 1);
  }
  const RunResult upgrade = board->Run();
  ASSERT_EQ(upgrade.status, 0) << upgrade.output;
  EXPECT_EQ(fs::file_size(Users(*board)) % kUserRecordSize, 0u);
  const RunResult check = CheckUnchanged(*board);
  EXPECT_EQ(check.status, 0) << check.output;
  EXPECT_THAT(check.output, HasSubstr(std::string(kWarnings) +
                                      std::to_string(kFilesTheLastStepKeeps.size()) + "\n"));
  for (size_t i = 0; i < kFilesTheLastStepKeeps.size(); ++i) {
    const auto& [name, size] = kFilesTheLastStepKeeps[i];
    EXPECT_THAT(check.output, HasSubstr("\n  - " + CarriedOver(*board, name, size, i + 1) + "\n"));
  }
  EXPECT_TRUE(check.output.ends_with(kConsistent)) << check.output;
}

TEST_F(VerifyDamage, WhatTheBoardLacksOrKeepsAsTheUpgradeLeavesItIsAWarning) {
  std::vector<Damage> damages = {
      {"no event.dat", [](const Installation& b) { fs::remove(b.DataFilePath(kEventsFileName)); },
       [](const Installation& b) { return b.DataFilePath(kEventsFileName) + " is missing"; }},
      {"a message base without its scan file", [](const Installation& b) { fs::remove(Scan(b)); },
       [](const Installation& b) {
         const std::string stem = MessageBaseStem(b, 1);
         return Scan(b) + " is missing: message base 1 (" + stem.substr(stem.rfind('/') + 1) +
                ") has no scan file";
       }},
      {"a lastread file with a fragment after its last record",
       [](const Installation& b) { Append(LastRead(b), 3); },
       [](const Installation& b) {
         return LastRead(b) +
                " ends in 3 bytes that are not a whole record of 16 bytes: they stay as they are";
       }},
      {"a file list with a fragment after its last record",
       [](const Installation& b) { Append(FileBaseFile(b, ".dir"), 7); },
       [](const Installation& b) {
         return FileBaseFile(b, ".dir") +
                " ends in 7 bytes that are not a whole record of 121 bytes: they are not indexed";
       }},
      {"users.dat a symbolic link",
       [](const Installation& b) {
         fs::rename(Users(b), b.Path("users.elsewhere"));
         fs::create_symlink(b.Path("users.elsewhere"), Users(b));
       },
       [](const Installation& b) {
         return Users(b) + " is a symbolic link to " + b.Path("users.elsewhere") +
                ": the file there is verified";
       }},
  };
  // The same bytes made after an upgrade from 1.10 A11 are told alike: at
  // 1.12 A40 nothing shows which revision the board came from.
  for (const auto& [name, size] : kFilesTheLastStepKeeps) {
    damages.push_back(
        {name, [name](const Installation& b) { Append(b.DataFilePath(name), 5); },
         [name, size](const Installation& b) { return CarriedOver(b, name, size, 5); }});
  }
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.what);
    PutBoardBack();
    damage.make(*board_);
    const RunResult check = CheckUnchanged(*board_);
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_THAT(check.output, HasSubstr(std::string(kWarnings) + "1\n  - " + damage.said(*board_) +
                                        "\n" + kConsistent));
  }
  PutBoardBack();
}

// Two message bases of one FileName share their lastread and scan files:
// each is read once, as the file of the first, and said once.
TEST_F(VerifyDamage, FilesTwoBasesShareAreVerifiedOnce) {
  const std::string mbases = board_->DataFilePath(kMessageBasesFileName);
  ByteVector bases = ReadAll(mbases);
  std::copy_n(bases.begin() + kMessageBaseFileNameOffset, kMessageBaseFileNameCapacity + 1,
              bases.begin() + kMessageBaseRecordSize + kMessageBaseFileNameOffset);
  WriteAll(mbases, bases);
  const std::string stem = MessageBaseStem(*board_, 1);
  const std::string name = stem.substr(stem.rfind('/') + 1);
  const RunResult check = CheckUnchanged(*board_);
  EXPECT_EQ(check.status, 0) << check.output;
  for (const char* ending : {".scn", ".jlr"}) {
    EXPECT_THAT(check.output,
                HasSubstr("  - message base 1 (" + name + ") and message base 2 (" + name +
                          ") share one file, " + stem + ending +
                          ": it is verified once, as the file of message base 1 (" + name + ")\n"));
  }
  EXPECT_THAT(check.output, HasSubstr(std::string(kWarnings) + "2\n"));
  EXPECT_TRUE(check.output.ends_with(kConsistent));
}

// A file that cannot be opened, or read part-way, is a problem naming it,
// and the check goes on with the other files.
TEST_F(VerifyDamage, AFileThatCannotBeOpenedOrReadIsAProblem) {
  const std::vector<std::pair<const char*, std::function<std::string(const Installation&)>>> files =
      {{"users.dat", Users},
       {"a scan file", Scan},
       {"a lastread file", LastRead},
       {"a file list", [](const Installation& b) { return FileBaseFile(b, ".dir"); }},
       {"an index", [](const Installation& b) { return FileBaseFile(b, ".dfx"); }},
       {"theme.dat", [](const Installation& b) { return b.DataFilePath(kThemesFileName); }}};
  for (const auto& [what, path_of] : files) {
    for (const Call call : {Call::kOpen, Call::kRead}) {
      SCOPED_TRACE(std::string(what) + (call == Call::kOpen ? " opened" : " read"));
      const std::string path = path_of(*board_);
      FaultFileSystem faults;
      faults.Fail(call, path.substr(path.rfind('/') + 1), call == Call::kOpen ? EACCES : EIO);
      RunResult check;
      {
        ScopedFileSystem scope(&faults);
        check = board_->RunInProcess({"--check"});
      }
      EXPECT_EQ(check.status, 3);
      EXPECT_THAT(check.output,
                  HasSubstr("\nProblems found: 1\n  - " + path +
                            (call == Call::kOpen ? " cannot be opened: Permission denied\n"
                                                 : " cannot be read: Input/output error\n")))
          << check.output;
      EXPECT_EQ(board_->Snapshot(), *pristine_);
    }
  }
}

// What the verification holds at once, set for a test run in this process.
class ScopedVerifyBounds {
 public:
  explicit ScopedVerifyBounds(const VerifyBounds& bounds) : saved_(CurrentRun().verify_limits) {
    CurrentRun().verify_limits = bounds;
  }
  ~ScopedVerifyBounds() { CurrentRun().verify_limits = saved_; }

 private:
  VerifyBounds saved_;
};

// Users matched against the scan files a few at a time, and lastread
// records against windows of a few UserIds, each window a pass of its own:
// the same report as in one pass, for the records of no user of any window,
// of a gap between users, and of a user far from the others.
TEST_F(VerifyDamage, SmallBoundsGiveTheSameReport) {
  PutIntAt(Scan(*board_), 6 * 7, UserId(*board_, 3));
  PutIntAt(FileBaseFile(*board_, ".scn"), 9 * 29, 12345);
  const std::string lastread = LastRead(*board_);
  PutIntAt(lastread, 0 * 16 + kLastReadUserIdOffset, UserId(*board_, kUsers) + 1);
  PutIntAt(lastread, 3 * 16 + kLastReadUserIdOffset, 1 << 30);
  PutIntAt(lastread, 5 * 16 + kLastReadUserIdOffset, UserId(*board_, 17));
  PutIntAt(lastread, 6 * 16 + kLastReadUserIdOffset, -5);
  // A user far off, and a lastread record of them.
  ByteVector far_user(kUserRecordSize, 0);
  PutInt32(far_user, kUserIdOffset, 1 << 29);
  ByteVector users = ReadAll(Users(*board_));
  users.insert(users.end(), far_user.begin(), far_user.end());
  WriteAll(Users(*board_), users);
  PutIntAt(lastread, 8 * 16 + kLastReadUserIdOffset, 1 << 29);
  const RunResult whole = board_->RunInProcess({"--check"});
  EXPECT_EQ(whole.status, 3);
  // Every scan file lacks the user added; two scan records and three
  // lastread records disagree with their users.
  EXPECT_THAT(whole.output, HasSubstr("\nProblems found: 9\n"));
  EXPECT_THAT(
      whole.output,
      HasSubstr(lastread + ": record 1 is for user " + std::to_string(UserId(*board_, kUsers) + 1) +
                ", expected a UserId of " + Users(*board_) + " or -1 (and 2 records more)\n"));
  for (const VerifyBounds bounds : {VerifyBounds{1, 1}, VerifyBounds{2, 2}, VerifyBounds{7, 4},
                                    VerifyBounds{29, 29}, VerifyBounds{30, 3}}) {
    SCOPED_TRACE(std::to_string(bounds.users_per_pass) + " " + std::to_string(bounds.window_bits));
    ScopedVerifyBounds small(bounds);
    const RunResult run = board_->RunInProcess({"--check"});
    EXPECT_EQ(run.status, whole.status);
    EXPECT_EQ(run.output, whole.output);
  }
}

// The manual page gives the line a consistent board's check ends with.
TEST(Verify, ManualPageGivesTheLastLineOfAConsistentBoard) {
  std::ifstream page(ORVANE_MAN_PAGE);
  const std::string text((std::istreambuf_iterator<char>(page)), std::istreambuf_iterator<char>());
  std::string line = kConsistent;
  line = line.substr(1, line.size() - 2);
  EXPECT_THAT(text, HasSubstr("\n.B " + line + "\n"));
}

}  // namespace
}  // namespace orvane::testing
