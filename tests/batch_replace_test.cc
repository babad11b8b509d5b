// ReplaceFiles: a batch of files put in place with one flush of the sources,
// one note to the journal for all targets, and one flush per directory; a
// move that fails leaves its target as it was. Then the conversions that
// use it, with a failed flush of the whole file system.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "convert/conversions.h"
#include "convert/installation.h"
#include "support/bytes.h"
#include "support/file_system.h"
#include "support/journal.h"
#include "support/record_file.h"
#include "support/replace_files.h"
#include "tests/fault_file_system.h"
#include "tests/installation.h"
#include "tests/sample_board.h"
#include "tests/still_clock.h"
#include "tests/temporary_directory.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 10;

std::vector<ResultCode> CodesOf(const std::vector<Status>& statuses) {
  std::vector<ResultCode> codes;
  for (const Status& status : statuses) codes.push_back(status.code());
  return codes;
}

// Sets the flush threshold for a scope.
class ScopedFlushThreshold {
 public:
  explicit ScopedFlushThreshold(uint16_t from) : saved_(WholeFileSystemFlushFrom) {
    WholeFileSystemFlushFrom = from;
  }
  ~ScopedFlushThreshold() { WholeFileSystemFlushFrom = saved_; }
  ScopedFlushThreshold(const ScopedFlushThreshold&) = delete;
  ScopedFlushThreshold& operator=(const ScopedFlushThreshold&) = delete;

 private:
  uint16_t saved_;
};

class BatchReplaceTest : public testing::TemporaryDirectoryTest {
 protected:
  BatchReplaceTest() : TemporaryDirectoryTest("orvane-batch") {}
  void SetUp() override {
    // Odd targets exist, even ones do not yet.
    for (int i = 0; i < kFiles; ++i) {
      Write(Source(i), "new " + std::to_string(i));
      if (i % 2) Write(Target(i), "old " + std::to_string(i));
      moves_.push_back({Source(i), Target(i)});
    }
  }

  std::string Source(int i) const { return dir_ + "/file" + std::to_string(i) + ".new"; }
  std::string Target(int i) const { return dir_ + "/file" + std::to_string(i) + ".dat"; }
  static void Write(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The target of move i holds the new bytes and the source is gone, or the
  // target is as it was and the source still there.
  void ExpectMoved(int i, bool moved) const {
    SCOPED_TRACE("move " + std::to_string(i));
    const std::string old_bytes = i % 2 ? "old " + std::to_string(i) : "";
    EXPECT_EQ(Read(Target(i)), moved ? "new " + std::to_string(i) : old_bytes);
    EXPECT_EQ(fs::exists(Source(i)), !moved);
  }

  std::vector<FileMove> moves_;
};

// Many sources take one flush of their file system; few, one flush each.
TEST_F(BatchReplaceTest, EveryTargetGetsItsSourceWithOneFlushPerFileSystemAndDirectory) {
  struct Case {
    uint16_t threshold;
    int file_syncs;  // the directory's flush included
    int file_system_syncs;
  };
  for (const Case& c : {Case{1, 1, 1}, Case{kFiles + 1, kFiles + 1, 0}}) {
    SCOPED_TRACE("threshold " + std::to_string(c.threshold));
    TearDown();
    moves_.clear();
    SetUp();
    ScopedFlushThreshold threshold(c.threshold);
    FaultFileSystem counting;
    std::vector<Status> results;
    {
      ScopedFileSystem scoped(&counting);
      EXPECT_EQ(ReplaceFiles(moves_, &results), kOk);
    }
    EXPECT_EQ(CodesOf(results), std::vector<ResultCode>(kFiles, kOk));
    for (int i = 0; i < kFiles; ++i) ExpectMoved(i, true);
    EXPECT_EQ(counting.Count(Call::kSync), c.file_syncs);
    EXPECT_EQ(counting.Count(Call::kSyncFileSystem), c.file_system_syncs);
    EXPECT_EQ(counting.Count(Call::kRename), kFiles);
  }
}

// A batch of thousands is made in rounds, each with its own flushes, so what
// it holds in memory does not grow with it; every move is made.
TEST_F(BatchReplaceTest, AManyThousandMoveBatchGoesInRounds) {
  constexpr int kMany = 2500;
  for (int i = kFiles; i < kMany; ++i) {
    Write(Source(i), "new " + std::to_string(i));
    moves_.push_back({Source(i), Target(i)});
  }
  FaultFileSystem counting;
  std::vector<Status> results;
  {
    ScopedFileSystem scoped(&counting);
    EXPECT_EQ(ReplaceFiles(moves_, &results), kOk);
  }
  EXPECT_EQ(CodesOf(results), std::vector<ResultCode>(kMany, kOk));
  EXPECT_EQ(counting.Count(Call::kRename), kMany);
  EXPECT_EQ(counting.Count(Call::kSyncFileSystem), 3);
  for (int i = 0; i < kFiles; ++i) ExpectMoved(i, true);
  EXPECT_EQ(Read(Target(kMany - 1)), "new " + std::to_string(kMany - 1));
}

// A failed flush of the whole file system makes no move; a failed flush of
// one source, a failed rename or a missing source fails that move alone.
TEST_F(BatchReplaceTest, AFailedMoveLeavesItsTargetAsItWas) {
  struct Case {
    const char* name;
    uint16_t threshold;
    Call call;
    int error;
    bool others_moved;
  };
  const Case cases[] = {
      {"FileSystemSyncFails", 1, Call::kSyncFileSystem, EIO, false},
      {"SourceSyncFails", kFiles + 1, Call::kSync, EIO, true},
      {"RenameFails", 1, Call::kRename, EIO, true},
      {"SourceMissing", 1, Call::kPathStat, ENOENT, true},
  };
  constexpr int kFailing = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    moves_.clear();
    SetUp();
    ScopedFlushThreshold threshold(c.threshold);
    FaultFileSystem faults;
    // Whichever source the flush of the file system is asked through.
    faults.Fail(c.call, c.call == Call::kSyncFileSystem ? ".new" : Source(kFailing), c.error);
    if (c.call == Call::kRename) faults.Fail(c.call, ".orvane-replace.tmp", c.error);
    if (c.call == Call::kPathStat) fs::remove(Source(kFailing));
    std::vector<Status> results;
    int32_t code;
    {
      ScopedFileSystem scoped(&faults);
      code = ReplaceFiles(moves_, &results).code();
    }
    EXPECT_NE(code, kOk);
    ASSERT_EQ(results.size(), static_cast<size_t>(kFiles));
    for (int i = 0; i < kFiles; ++i) {
      const bool moved = i != kFailing && c.others_moved;
      EXPECT_EQ(results[i] == kOk, moved) << i;
      if (i == kFailing && c.call == Call::kPathStat) {
        EXPECT_EQ(Read(Target(i)), "old 3");
      } else {
        ExpectMoved(i, moved);
      }
    }
  }
}

// Inside a step the journal hears of all targets, and of all files about to
// be made, with one flush of its manifest each; an undo puts every target back.
TEST_F(BatchReplaceTest, OneManifestFlushCoversTheBatchAndTheUndoRestoresIt) {
  const std::string folder = dir_ + "/" + kJournalFolderName;
  FaultFileSystem counting;
  ScopedFileSystem scoped(&counting);
  StepJournal journal;
  ASSERT_EQ(journal.Begin(folder, "1.10 A11").code(), kOk);
  const int after_begin = counting.Count(Call::kSync);
  std::vector<std::string> created;
  for (int i = 0; i < kFiles; ++i) created.push_back(dir_ + "/made" + std::to_string(i));
  ASSERT_EQ(BeforeCreatingAll(created).code(), kOk);
  EXPECT_EQ(counting.Count(Call::kSync), after_begin + 1);
  for (const std::string& path : created) {
    RecordFile made(path);
    ASSERT_EQ(made.Create(1), kOk);
    ASSERT_EQ(made.WriteExact("x", 1), kOk);
    ASSERT_EQ(made.Close(), kOk);
  }
  EXPECT_EQ(counting.Count(Call::kSync), after_begin + 1) << "a creation flushed the manifest";
  ScopedFlushThreshold threshold(1);
  ASSERT_EQ(ReplaceFiles(moves_), kOk);
  // The manifest and the journal folder once for all targets, then their directory.
  EXPECT_EQ(counting.Count(Call::kSync), after_begin + 1 + 3);
  ASSERT_EQ(journal.RollBack().code(), kOk);
  for (int i = 0; i < kFiles; ++i) ExpectMoved(i, false);
  for (const std::string& path : created) EXPECT_FALSE(fs::exists(path)) << path;
}

// ---- The conversions -------------------------------------------------------------

struct FlushFault {
  const char* name;
  const char* title;
  const char* new_ending;   // of the files the conversion writes before the renames, or
                            // nullptr: it writes the files in place
  const char* kept_ending;  // of the files they replace
  const char* step;         // the revision the conversion's step begins at
};

const FlushFault kFlushFaults[] = {
    {"LastReads", "Updating Lastread pointers: 1.10 -> 1.12 : ", nullptr, ".jlr", "1.10 A11"},
    {"FileListIndexes", "Creating filebase list indexes           : ", ".newdfx", ".dfx",
     "1.10 A11"},
    // Small scan files take their new bytes where they stand.
    {"ScanSettings", "Updating Msg/File scan settings to 1.12 : ", nullptr, ".scn", "1.12 A19"},
};

// Every file of `files` whose name ends so.
FileMap Ending(const FileMap& files, const std::string& ending) {
  FileMap picked;
  for (const auto& [path, bytes] : files) {
    if (path.ends_with(ending)) picked[path] = bytes;
  }
  return picked;
}

// Every batch of the sample board flushes its whole file system here.
TEST(BatchedConversions, AFailedFlushOfTheFileSystemFailsTheConversionAndKeepsTheFiles) {
  ScopedFlushThreshold threshold(1);
  Installation board("1.10 A11");
  WriteSampleBoard(board);
  const FileMap before = Contents(board);
  board.RunInProcess();
  ASSERT_EQ(board.Revision(), "1.12 A40");
  const FileMap clean_end = Contents(board);
  for (const FlushFault& c : kFlushFaults) {
    SCOPED_TRACE(c.name);
    RestoreContents(board, before);
    FaultFileSystem faults;
    faults.Fail(Call::kSyncFileSystem, c.new_ending ? c.new_ending : c.kept_ending, EIO);
    RunResult run;
    {
      ScopedFileSystem scoped(&faults);
      run = board.RunInProcess();
    }
    SCOPED_TRACE(run.output);
    EXPECT_GT(faults.Count(Call::kSyncFileSystem), 0);
    const std::vector<std::string> words = ResultWords(run.output, c.title);
    ASSERT_FALSE(words.empty());
    for (const std::string& w : words) EXPECT_FALSE(SaysSuccess(w)) << w;
    EXPECT_EQ(board.Revision(), c.step);
    const FileMap now = Contents(board);
    EXPECT_TRUE(Ending(now, c.kept_ending) == Ending(before, c.kept_ending));
    if (c.new_ending) {
      EXPECT_TRUE(Ending(now, c.new_ending).empty());
    }
    board.RunInProcess();
    EXPECT_TRUE(Contents(board) == clean_end) << "the rerun did not end as a clean run";
  }
}

ByteVector LastReadsOf(const std::vector<int32_t>& user_fields) {
  ByteVector records(user_fields.size() * 16, 0x5A);
  for (size_t i = 0; i < user_fields.size(); ++i) PutInt32(records, i * 16 + 4, user_fields[i]);
  return records;
}

// A file that two bases name is converted once, by the first.
TEST(BatchedConversions, ALastreadFileOfTwoBasesIsConvertedOnce) {
  Installation board("1.10 A11");
  ByteVector users(3 * 1536, 0);
  // Record 1 is user 2, record 2 user 3, record 3 user 1.
  for (int32_t i = 0; i < 3; ++i) PutInt32(users, static_cast<size_t>(i) * 1536, (i + 1) % 3 + 1);
  board.WriteDataFile("users.dat", users);
  board.MakeDirectory("MSGS");
  const std::string msgs = board.Path("MSGS/");
  board.WriteDataFile("mbases.dat",
                      Join({OldMessageBase(msgs, "general"), OldMessageBase(msgs, "other"),
                            OldMessageBase(msgs, "general")}));
  board.WriteFile("MSGS/general.jlr", LastReadsOf({1, 2, 3}));
  board.WriteFile("MSGS/other.jlr", LastReadsOf({3, 1}));
  SetInstallationPaths(board.data(), board.root() + "/");
  std::ostringstream out;
  std::streambuf* saved = std::cout.rdbuf(out.rdbuf());
  const bool converted = ConvertLastReads();
  std::cout.rdbuf(saved);
  EXPECT_TRUE(converted) << out.str();
  EXPECT_EQ(board.ReadFile("MSGS/general.jlr"), LastReadsOf({2, 3, 1}));
  EXPECT_EQ(board.ReadFile("MSGS/other.jlr"), LastReadsOf({1, 2}));
  EXPECT_FALSE(board.Exists("MSGS/general.jlr.tmp"));
}

// A lastread file and a small scan file of one name take their new bytes
// where they stand: the same inode, owner and bits after the run. With the
// bound for scan files lowered, the scan file is replaced by a new file,
// and the bytes of the two runs are the same.
TEST(BatchedConversions, SmallFilesOfOneNameKeepTheirInode) {
  const auto inode = [](const Installation& board, const char* path) {
    struct stat info;
    return ::stat(board.Path(path).c_str(), &info) == 0 ? info.st_ino : ino_t{0};
  };
  FileMap ends[2];
  for (const bool scan_in_place : {true, false}) {
    SCOPED_TRACE(scan_in_place ? "scan files in place" : "scan files by rename");
    Installation board("1.10 A11");
    WriteSampleBoard(board);
    ::chmod(board.Path("MSGS/general.jlr").c_str(), 0604);
    const ino_t lastreads = inode(board, "MSGS/general.jlr");
    const ino_t scans = inode(board, "MSGS/general.scn");
    ASSERT_NE(lastreads, ino_t{0});
    ASSERT_NE(scans, ino_t{0});
    BatchLimits limits = CurrentRun().limits;
    if (!scan_in_place) limits.in_place_bytes = -1;
    RunResult run;
    {
      // The file bases' new scan records bear the time of the run.
      StillClock clock(2019, 3, 1, 12, 30, 58);
      ScopedFileSystem scoped(&clock);
      ScopedBatchLimits bounded(limits);
      run = board.RunInProcess();
    }
    ASSERT_EQ(board.Revision(), "1.12 A40") << run.output;
    EXPECT_EQ(inode(board, "MSGS/general.jlr"), lastreads);
    EXPECT_EQ(inode(board, "MSGS/general.scn") == scans, scan_in_place);
    struct stat info;
    ASSERT_EQ(::stat(board.Path("MSGS/general.jlr").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0604u);
    FileMap& end = ends[scan_in_place ? 0 : 1];
    end = Contents(board);
    // These name each board's own folder.
    for (const char* own : {"orvane.dat", "DATA/mbases.dat", "DATA/servers.dat"}) end.erase(own);
  }
  EXPECT_TRUE(ends[0] == ends[1]);
}

}  // namespace
}  // namespace orvane::testing
