// Each operation of the file layer tells the cause of its own failure: the
// path it met it on and why, with the code it returned, and nothing that
// another file, or a later call, met.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/left_names.h"
#include "support/record_cursor.h"
#include "support/record_file.h"
#include "support/replace_files.h"
#include "support/status.h"
#include "tests/fault_file_system.h"
#include "tests/temporary_directory.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;

class FailureStatusTest : public testing::TemporaryDirectoryTest {
 protected:
  FailureStatusTest() : TemporaryDirectoryTest("orvane-fs") {}
  void SetUp() override { DefaultOpenMode = 2; }
  void TearDown() override { DefaultOpenMode = 2; }
  std::string Write(const std::string& name, size_t size) const {
    std::ofstream(Path(name), std::ios::binary) << std::string(size, 'x');
    return Path(name);
  }
};

void ExpectCause(const Status& status, ResultCode code, const std::string& path,
                 const std::string& reason) {
  EXPECT_EQ(status.code(), code);
  EXPECT_EQ(status.path(), path);
  EXPECT_EQ(status.reason(), reason);
  EXPECT_EQ(CauseLine(status), "  " + path + ": " + reason);
}

// The failure a file keeps is that of its own last failed call: a success
// after it leaves it, a failure of another file does not reach it, and a
// call that fails for it (a close of a file left closed) keeps its cause.
TEST_F(FailureStatusTest, AFileKeepsTheCauseOfItsOwnFailure) {
  const std::string first = Write("first.dat", 32);
  const std::string second = Write("second.dat", 32);
  FaultFileSystem faults;
  faults.Fail(Call::kRead, "first.dat", EIO, 0, 1);
  faults.Fail(Call::kWrite, "second.dat", ENOSPC, 0, 1);
  ScopedFileSystem scoped(&faults);
  RecordFile a(first), b(second);
  ASSERT_EQ(a.OpenExisting(16), kOk);
  ASSERT_EQ(b.OpenExisting(16), kOk);
  EXPECT_TRUE(a.failure().ok());
  char record[16] = {};
  EXPECT_EQ(a.ReadRecord(record), kWriteFailed);
  EXPECT_EQ(b.WriteRecord(record), kWriteFailed);
  EXPECT_EQ(a.ReadRecord(record), kOk);
  ExpectCause(a.failure(), kWriteFailed, first, std::strerror(EIO));
  ExpectCause(b.failure(), kWriteFailed, second, std::strerror(ENOSPC));

  RecordFile missing(Path("missing.dat"));
  EXPECT_EQ(missing.OpenExisting(16), kFileNotFound);
  EXPECT_EQ(missing.Close(), kNotOpen);
  ExpectCause(missing.failure(), kNotOpen, Path("missing.dat"), std::strerror(ENOENT));
  EXPECT_EQ(missing.failure().error(), ENOENT);
}

// The layer's own reasons, and failures it knows no cause of.
TEST_F(FailureStatusTest, TheLayersOwnFailuresSayWhyOrNothing) {
  const std::string path = Write("short.dat", 20);
  RecordFile file(path);
  ASSERT_EQ(file.OpenExisting(16), kOk);
  char records[32] = {};
  EXPECT_EQ(file.ReadExact(records, 2), kReadPastEnd);
  ExpectCause(file.failure(), kReadPastEnd, path, "the file ends inside the records to read");

  fs::create_directory(Path("folder"));
  RecordFile folder(Path("folder"));
  EXPECT_EQ(folder.Erase(), kFileNotFound);
  EXPECT_FALSE(folder.failure().has_cause());
  EXPECT_EQ(folder.failure().code(), kFileNotFound);
  EXPECT_EQ(CauseLine(folder.failure()), "");
  const Status removed = RemoveFile(Path("folder"));
  EXPECT_EQ(removed.code(), kFileNotFound);
  EXPECT_FALSE(removed.has_cause());
}

// The operations that return a status hand up the cause of the call that
// failed under them, as the conversions tell it.
TEST_F(FailureStatusTest, OperationsReturnTheCauseOfTheCallThatFailed) {
  const std::string records = Write("records.dat", 64);
  const std::string left = Write("left.new", 8);
  {
    FaultFileSystem faults;
    faults.Fail(Call::kRead, "records.dat", EIO, 0, 1);
    ScopedFileSystem scoped(&faults);
    RecordFile file(records);
    ASSERT_EQ(file.OpenExisting(16), kOk);
    RecordCursor cursor(file, 16);
    RecordRun run;
    ExpectCause(cursor.Next(4, &run), kWriteFailed, records, std::strerror(EIO));
  }
  {
    FaultFileSystem faults;
    faults.Fail(Call::kUnlink, "left.new", EIO, 0, 1);
    ScopedFileSystem scoped(&faults);
    ExpectCause(ClearLeftName(left), kWriteFailed, left, std::strerror(EIO));
  }
  {
    FaultFileSystem faults;
    faults.Fail(Call::kRename, "records.dat", EIO);
    faults.Fail(Call::kRename, kReplaceStagingName, EIO);
    ScopedFileSystem scoped(&faults);
    const std::string target = Write("target.dat", 16);
    const Status moved = MoveFile(records, target);
    EXPECT_FALSE(moved.ok());
    EXPECT_TRUE(moved.has_cause());
    EXPECT_EQ(moved.error(), EIO);
    EXPECT_EQ(moved.reason(), std::strerror(EIO));
  }
}

}  // namespace
}  // namespace orvane::testing
