#include "convert/base_lists.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

class BaseListsTest : public testing::TemporaryDirectoryTest {
 protected:
  BaseListsTest() : TemporaryDirectoryTest("orvane-lists") {}

  // A list of message bases in the layout the conversions read, base n
  // named "base<n>" in folder "/f<n>/", with `extra` bytes after the last.
  std::string WriteMessageList(int bases, size_t extra) const {
    std::string bytes;
    for (int n = 1; n <= bases; ++n) {
      std::vector<uint8_t> record(kOldMessageBaseRecordSize, 0);
      PutStr(record, kOldMessageBaseFileNameOffset, kMessageBaseFileNameCapacity,
             "base" + std::to_string(n));
      PutStr(record, kOldMessageBasePathOffset, kMessageBasePathCapacity,
             "/f" + std::to_string(n) + "/");
      bytes.append(record.begin(), record.end());
    }
    bytes.append(extra, 'z');
    const std::string path = dir_ + "/mbases.dat";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return path;
  }
};

// Every base of the list comes once, numbered from 1, whatever its length
// against the bases one read holds; bytes after the last whole record are
// no base.
TEST_F(BaseListsTest, EveryWholeRecordIsOneBase) {
  const int per_read = kReadBatchBytes / kOldMessageBaseRecordSize;
  struct Case {
    const char* name;
    int bases;
    size_t extra;
  };
  const Case cases[] = {
      {"empty", 0, 0},
      {"half a record alone", 0, kOldMessageBaseRecordSize / 2},
      {"one base", 1, 0},
      {"as many as one read holds", per_read, 0},
      {"one more, then half a record", per_read + 1, kOldMessageBaseRecordSize / 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = WriteMessageList(c.bases, c.extra);
    Status unread;
    const std::vector<BaseFiles> bases = ReadBaseList(path, kOldMessageBaseList, "", &unread);
    EXPECT_TRUE(unread.ok());
    ASSERT_EQ(bases.size(), static_cast<size_t>(c.bases));
    for (int n = 1; n <= c.bases; ++n) {
      const BaseFiles& base = bases[static_cast<size_t>(n) - 1];
      EXPECT_EQ(base.number, n);
      EXPECT_EQ(base.file_name, "base" + std::to_string(n));
      EXPECT_EQ(base.folder, "/f" + std::to_string(n) + "/");
      EXPECT_EQ(base.stem, base.folder + base.file_name);
    }
  }
}

// A list that is not there holds no base and is whole; one that cannot be
// read to its end gives the bases before the failed read and is not.
TEST_F(BaseListsTest, AListReadPartWayIsNotWhole) {
  {
    Status unread;
    EXPECT_TRUE(ReadBaseList(dir_ + "/mbases.dat", kOldMessageBaseList, "", &unread).empty());
    EXPECT_TRUE(unread.ok());
  }
  const int per_read = kReadBatchBytes / kOldMessageBaseRecordSize;
  const std::string path = WriteMessageList(per_read + 3, 0);
  FaultFileSystem failing;
  failing.Fail(Call::kRead, "mbases.dat", EIO, 1);
  ScopedFileSystem scoped(&failing);
  Status unread;
  const std::vector<BaseFiles> bases = ReadBaseList(path, kOldMessageBaseList, "", &unread);
  EXPECT_FALSE(unread.ok());
  EXPECT_EQ(bases.size(), static_cast<size_t>(per_read));
}

// The reader's runs stop at the list's count and its record at an index
// leaves them where they were, as the conversions walking a list in
// batches need.
TEST_F(BaseListsTest, RunsAndARecordAtAnIndex) {
  const std::string path = WriteMessageList(9, 5);
  RecordFile file(path);
  ASSERT_EQ(file.OpenForReading(kOldMessageBaseList.record_size), kOk);
  BaseListReader reader(file, kOldMessageBaseList, "");
  int32_t count = 0;
  ASSERT_EQ(reader.Count(&count), kOk);
  EXPECT_EQ(count, 9);
  RecordRun run;
  ASSERT_EQ(reader.Next(4, &run), kOk);
  ASSERT_EQ(run.count, 4);
  std::vector<uint8_t> record(kOldMessageBaseRecordSize);
  ASSERT_EQ(reader.At(7, record), kOk);
  EXPECT_EQ(reader.BaseOf(7, record).file_name, "base8");
  ASSERT_EQ(reader.Next(100, &run), kOk);
  ASSERT_EQ(run.count, 5);
  EXPECT_EQ(reader.BaseOf(run.first, run[0]).number, 5);
  EXPECT_EQ(reader.BaseOf(run.first, run[0]).file_name, "base5");
  ASSERT_EQ(reader.Next(100, &run), kOk);
  EXPECT_TRUE(run.empty());
}

}  // namespace
}  // namespace orvane::testing
