#include "support/record_cursor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/file_system.h"
#include "tests/fault_file_system.h"
#include "tests/temporary_directory.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;

constexpr int32_t kSize = 5;

// Hands out at most `most` bytes a read, as a file system over a network or
// in user space may, and counts the calls.
class PieceReads : public FaultFileSystem {
 public:
  explicit PieceReads(size_t most) : most_(most) {}
  ssize_t Read(int fd, void* buffer, size_t count) override {
    return FaultFileSystem::Read(fd, buffer, std::min(count, most_));
  }

 private:
  size_t most_;
};

class RecordCursorTest : public testing::TemporaryDirectoryTest {
 protected:
  RecordCursorTest() : TemporaryDirectoryTest("orvane-cursor") {}

  // A file of `bytes` bytes, byte i holding i modulo 251.
  std::string Make(size_t bytes) const {
    const std::string path = dir_ + "/records.dat";
    std::string content(bytes, '\0');
    for (size_t i = 0; i < bytes; ++i) content[i] = static_cast<char>(i % 251);
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  static std::vector<uint8_t> Expected(int64_t index) {
    std::vector<uint8_t> record(kSize);
    for (int32_t i = 0; i < kSize; ++i) record[i] = static_cast<uint8_t>((index * kSize + i) % 251);
    return record;
  }
};

struct Walk {
  const char* name;
  size_t bytes;
  int32_t bound;
  int32_t open_units;  // the record size the file is open with
  bool counted;
  size_t most_per_read;  // of the system
};

// Every whole record comes once, in order, numbered from 0, and a trailing
// partial record never comes, however the runs are bounded, the file opened
// or the reads of the system cut.
TEST_F(RecordCursorTest, GivesEveryWholeRecordOnceAndNoPartialOne) {
  const Walk walks[] = {
      {"empty, uncounted", 0, 4, 1, false, 1 << 20},
      {"empty, counted", 0, 4, kSize, true, 1 << 20},
      {"a partial record alone", 3, 4, 1, false, 1 << 20},
      {"runs that end with the file", 40, 4, 1, false, 1 << 20},
      {"a last run short, then a partial record", 47, 3, 1, false, 1 << 20},
      {"counted, a partial record after", 47, 3, kSize, true, 1 << 20},
      {"counted, open as bytes", 47, 3, 1, true, 1 << 20},
      {"uncounted, reads of 7 bytes", 47, 3, 1, false, 7},
      {"counted, reads of 2 bytes", 47, 4, kSize, true, 2},
      {"runs of one record", 13, 1, 1, false, 1 << 20},
  };
  for (const Walk& walk : walks) {
    SCOPED_TRACE(walk.name);
    const std::string path = Make(walk.bytes);
    PieceReads pieces(walk.most_per_read);
    ScopedFileSystem scoped(&pieces);
    RecordFile file(path);
    ASSERT_EQ(file.OpenForReading(walk.open_units), kOk);
    RecordCursor cursor(file, kSize);
    if (walk.counted) {
      int32_t count = -1;
      ASSERT_EQ(cursor.Count(&count), kOk);
      EXPECT_EQ(count, static_cast<int32_t>(walk.bytes / kSize));
    }
    int64_t seen = 0;
    for (RecordRun run;;) {
      ASSERT_EQ(cursor.Next(walk.bound, &run), kOk);
      if (run.empty()) break;
      EXPECT_LE(run.count, walk.bound);
      EXPECT_EQ(run.first, seen);
      for (int32_t i = 0; i < run.count; ++i) {
        const Bytes record = run[i];
        EXPECT_EQ(std::vector<uint8_t>(record.begin(), record.end()), Expected(seen + i));
      }
      seen += run.count;
    }
    EXPECT_EQ(seen, static_cast<int64_t>(walk.bytes / kSize));
    EXPECT_EQ(cursor.position(), seen);
    // The end, once found, is no new read.
    const int reads = pieces.Count(Call::kRead);
    RecordRun after;
    EXPECT_EQ(cursor.Next(walk.bound, &after), kOk);
    EXPECT_TRUE(after.empty());
    EXPECT_EQ(pieces.Count(Call::kRead), reads);
  }
}

// The system calls of a walk are those a benchmarked run counts on: one read
// per run and no look at the file uncounted, one more read only where the
// runs end with the file; counted, one look (none where the open's look is
// still current) and no read past the count.
TEST_F(RecordCursorTest, ReadsOncePerRunAndLooksOnlyToCount) {
  struct Case {
    const char* name;
    size_t bytes;
    bool counted;
    int reads;
    int looks;
  };
  const Case cases[] = {
      {"uncounted, runs ending with the file", 40, false, 3, 0},
      {"uncounted, a last run short, read on to the end", 42, false, 4, 0},
      {"counted, runs ending with the file", 40, true, 2, 1},
      {"counted, a partial record after", 42, true, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Make(c.bytes);
    FaultFileSystem counting;
    ScopedFileSystem scoped(&counting);
    RecordFile file(path);
    ASSERT_EQ(file.OpenForReading(1), kOk);
    const int looks = counting.Count(Call::kFileStat);
    RecordCursor cursor(file, kSize);
    int32_t count = 0;
    if (c.counted) {
      ASSERT_EQ(cursor.Count(&count), kOk);
    }
    for (RecordRun run; cursor.Next(4, &run) == kOk && !run.empty();) {
    }
    EXPECT_EQ(counting.Count(Call::kRead), c.reads);
    EXPECT_EQ(counting.Count(Call::kFileStat) - looks, c.looks);
    EXPECT_EQ(counting.Count(Call::kSeek), 0);
  }
}

// A file that ends before its count was read fails the read, and so does a
// failed read of the system, whose code comes back; a file that grew since
// it was counted gives its counted records alone.
TEST_F(RecordCursorTest, AFileEndingBeforeItsCountOrAFailedReadFailsTheRun) {
  {
    SCOPED_TRACE("cut after the count");
    const std::string path = Make(40);
    RecordFile file(path);
    ASSERT_EQ(file.OpenForReading(kSize), kOk);
    RecordCursor cursor(file, kSize);
    int32_t count = 0;
    ASSERT_EQ(cursor.Count(&count), kOk);
    ASSERT_EQ(truncate(path.c_str(), 22), 0);
    RecordRun run;
    EXPECT_EQ(cursor.Next(100, &run), kReadPastEnd);
  }
  {
    SCOPED_TRACE("grown after the count");
    const std::string path = Make(20);
    RecordFile file(path);
    ASSERT_EQ(file.OpenForReading(kSize), kOk);
    RecordCursor cursor(file, kSize);
    int32_t count = 0;
    ASSERT_EQ(cursor.Count(&count), kOk);
    std::ofstream(path, std::ios::binary | std::ios::app) << std::string(10, 'y');
    RecordRun run;
    ASSERT_EQ(cursor.Next(100, &run), kOk);
    EXPECT_EQ(run.count, 4);
    ASSERT_EQ(cursor.Next(100, &run), kOk);
    EXPECT_TRUE(run.empty());
  }
  for (const bool counted : {false, true}) {
    SCOPED_TRACE(counted ? "a failed read, counted" : "a failed read, uncounted");
    const std::string path = Make(40);
    FaultFileSystem failing;
    failing.Fail(Call::kRead, "records.dat", EIO, 1);
    ScopedFileSystem scoped(&failing);
    RecordFile file(path);
    ASSERT_EQ(file.OpenForReading(1), kOk);
    RecordCursor cursor(file, kSize);
    int32_t count = 0;
    if (counted) {
      ASSERT_EQ(cursor.Count(&count), kOk);
    }
    RecordRun run;
    ASSERT_EQ(cursor.Next(4, &run), kOk);
    EXPECT_EQ(run.count, 4);
    EXPECT_EQ(cursor.Next(4, &run), ResultFromErrno(EIO));
  }
}

// The record at an index is read apart from the runs: the next run goes on
// where the last one stopped, and a record past the end fails the read.
TEST_F(RecordCursorTest, ARecordAtAnIndexLeavesTheRunsWhereTheyWere) {
  const std::string path = Make(50);
  RecordFile file(path);
  ASSERT_EQ(file.OpenForReading(kSize), kOk);
  RecordCursor cursor(file, kSize);
  RecordRun run;
  ASSERT_EQ(cursor.Next(3, &run), kOk);
  std::vector<uint8_t> record(kSize);
  for (const int64_t index : {int64_t{0}, int64_t{7}, int64_t{3}}) {
    ASSERT_EQ(cursor.At(index, record), kOk);
    EXPECT_EQ(record, Expected(index));
  }
  EXPECT_EQ(cursor.At(10, record), kReadPastEnd);
  ASSERT_EQ(cursor.Next(3, &run), kOk);
  EXPECT_EQ(run.first, 3);
  EXPECT_EQ(std::vector<uint8_t>(run[0].begin(), run[0].end()), Expected(3));
  // Moved, the runs start at the record moved to.
  ASSERT_EQ(cursor.MoveTo(8), kOk);
  ASSERT_EQ(cursor.Next(3, &run), kOk);
  EXPECT_EQ(run.first, 8);
  EXPECT_EQ(run.count, 2);
}

}  // namespace
}  // namespace orvane::testing
