#include "convert/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "support/bytes.h"
#include "tests/fault_file_system.h"
#include "tests/installation.h"

namespace orvane::testing {
namespace {

// Filling with 0xFF makes a cleared byte stand out from one the conversion never touched. The text
// takes four bytes of its field, a length of 3 and then "ABC".
ByteVector AllOnesWithAbc() {
  ByteVector record(kConfigRecordSize, 0xFF);
  PutStr(record, kSourceTextOffset, 80, "ABC");
  return record;
}

// Both ends are inclusive and the indexing is unchecked, so confirm the record's size before
// calling this.
bool IsZero(const ByteVector& r, size_t first, size_t last) {
  for (size_t i = first; i <= last; ++i) {
    if (r[i] != 0) return false;
  }
  return true;
}

class ConfigTest : public ::testing::Test {
 protected:
  std::string output;
  template <typename Conversion>
  bool Convert(Conversion conversion) {
    // The conversions take no path, so the working directory is what leads them to this
    // installation's orvane.dat. It is put back afterwards because it belongs to the whole
    // process.
    std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(inst.root());
    ::testing::internal::CaptureStdout();
    bool ok = conversion();
    output = ::testing::internal::GetCapturedStdout();
    std::filesystem::current_path(previous);
    return ok;
  }
  Installation inst;
};

TEST_F(ConfigTest, ToA39ClearsSetsAndCopiesItsFields) {
  inst.WriteFile("orvane.dat", AllOnesWithAbc());
  ASSERT_TRUE(Convert(ConfigToA39));
  EXPECT_EQ(output, "Updating Base configuration to 1.12 : Success\n");
  ByteVector r = inst.ReadFile("orvane.dat");
  ASSERT_EQ(r.size(), kConfigRecordSize);
  // The ranges 4391 to 4412 and 4414 to 4435 leave out byte 4413, which is checked below to have
  // kept its 0xFF.
  const std::pair<size_t, size_t> zeroed[] = {{2586, 2795}, {1137, 1157}, {4391, 4412},
                                              {4414, 4435}, {4471, 4503}, {4639, 4645},
                                              {4735, 4765}, {4883, 5281}, {13, 16}};
  for (auto [first, last] : zeroed) EXPECT_TRUE(IsZero(r, first, last)) << first;
  EXPECT_EQ(r[4525], 0);
  EXPECT_EQ(r[4727], 1);
  EXPECT_EQ(r[4728], 0);
  EXPECT_EQ(StrText(r, 4558, 80), "ABC");
  EXPECT_EQ(r[4558 + 4], 0xFF);  // bytes after the new length keep what they held
  EXPECT_EQ(r[4413], 0xFF);
  for (size_t i = 0; i <= 12; ++i) EXPECT_EQ(r[i], 0xFF) << i;
}

TEST_F(ConfigTest, ToA40FillsThePatternBlocks) {
  inst.WriteFile("orvane.dat", AllOnesWithAbc());
  // This first step zeroes 2586 to 2795, which covers all four blocks, so the nonzero bytes found
  // in them come from the second step.
  ASSERT_TRUE(Convert(ConfigToA39));
  ASSERT_TRUE(Convert(ConfigToA40));
  ByteVector r = inst.ReadFile("orvane.dat");
  // The last byte, 19, is the length of the pattern text that follows it at block offsets 10 to
  // 28.
  const ByteVector block_start = {0, 0, 9, 0, 0xE8, 3, 0, 0, 1, 19};
  for (size_t block : {2656u, 2691u, 2726u, 2761u}) {
    EXPECT_EQ(ByteVector(r.begin() + block, r.begin() + block + 10), block_start) << block;
    EXPECT_EQ(std::string(r.begin() + block + 10, r.begin() + block + 29), "YYYY.MM.DD HH:II:SS");
  }
  EXPECT_EQ(r[4124], 50);
  EXPECT_EQ(ByteVector(r.begin() + 4883, r.begin() + 4893),
            (ByteVector{1, 7, 0, 0, 0, 0, 0xE8, 3, 0, 0}));
}

TEST_F(ConfigTest, RunningAConversionTwiceChangesNothingMore) {
  inst.WriteFile("orvane.dat", AllOnesWithAbc());
  ASSERT_TRUE(Convert(ConfigToA39));
  ByteVector once = inst.ReadFile("orvane.dat");
  ASSERT_TRUE(Convert(ConfigToA39));
  EXPECT_EQ(inst.ReadFile("orvane.dat"), once);
}

TEST_F(ConfigTest, OverlongTextIsCutToEightyCharacters) {
  ByteVector record(kConfigRecordSize, 'x');
  // The length byte claims 200 characters in an 80-character field. Reading the result with a
  // limit of 255 lets a stored length above 80 show up instead of being hidden by the reader.
  record[kSourceTextOffset] = 200;
  inst.WriteFile("orvane.dat", record);
  ASSERT_TRUE(Convert(ConfigToA39));
  ByteVector r = inst.ReadFile("orvane.dat");
  EXPECT_EQ(StrText(r, 4558, 255), std::string(80, 'x'));
}

TEST_F(ConfigTest, ShortFileIsReadAsFarAsItGoesAndLongOneIsCut) {
  inst.WriteFile("orvane.dat", ByteVector(1000, 0xAA));
  ASSERT_TRUE(Convert(ConfigToA40));
  ByteVector r = inst.ReadFile("orvane.dat");
  ASSERT_EQ(r.size(), kConfigRecordSize);
  EXPECT_EQ(r[999], 0xAA);
  // The old file ended at byte 999, so this is the first byte it did not supply.
  EXPECT_EQ(r[1000], 0);
  inst.WriteFile("orvane.dat", ByteVector(6000, 0xAA));
  ASSERT_TRUE(Convert(ConfigToA40));
  EXPECT_EQ(inst.ReadFile("orvane.dat").size(), kConfigRecordSize);
}

TEST_F(ConfigTest, MissingFileIsReportedAndNotCreated) {
  std::filesystem::remove(inst.Path("orvane.dat"));
  EXPECT_FALSE(Convert(ConfigToA39));
  EXPECT_EQ(output, "Updating Base configuration to 1.12 : CANNOT OPEN ORVANE.DAT\n" +
                        testing::CauseLine("orvane.dat", ENOENT));
  EXPECT_FALSE(inst.Exists("orvane.dat"));
}

TEST_F(ConfigTest, FailedWriteLeavesTheFileWhole) {
  const ByteVector original = AllOnesWithAbc();
  struct Case {
    Call call;
    const char* path;
    int error;
    const char* failed_file;  // named by the cause line
  };
  // Between them the cases stop the replacement at each stage: opening, writing and syncing the
  // new file, then renaming it.
  const Case cases[] = {
      {Call::kWrite, "orvane.dat.new", ENOSPC, "orvane.dat.new"},
      {Call::kOpen, "orvane.dat.new", EACCES, "orvane.dat.new"},
      {Call::kSync, "orvane.dat.new", EIO, "orvane.dat.new"},
      // The copy fallback cannot rename either.
      {Call::kRename, "orvane", EIO, "orvane.dat"},
  };
  for (const Case& c : cases) {
    inst.WriteFile("orvane.dat", original);
    FaultFileSystem faults;
    faults.Fail(c.call, c.path, c.error);
    // Declared after faults so that it is destroyed first, while the object it points to still
    // exists.
    ScopedFileSystem scope(&faults);
    EXPECT_FALSE(Convert(ConfigToA39));
    EXPECT_EQ(output, "Updating Base configuration to 1.12 : UNABLE TO WRITE ORVANE.DAT\n" +
                          testing::CauseLine(c.failed_file, c.error));
    EXPECT_EQ(inst.ReadFile("orvane.dat"), original);
    EXPECT_FALSE(inst.Exists("orvane.dat.new"));
  }
}

TEST_F(ConfigTest, PermissionsAreKept) {
  // No record is written here, so the test relies on the orvane.dat that the installation starts
  // with.
  chmod(inst.Path("orvane.dat").c_str(), 0640);
  ASSERT_TRUE(Convert(ConfigToA39));
  struct stat info;
  ASSERT_EQ(stat(inst.Path("orvane.dat").c_str(), &info), 0);
  // The mask drops the file type bits from st_mode, leaving only the permission and set-ID bits to
  // compare.
  EXPECT_EQ(info.st_mode & 07777, 0640u);
}

}  // namespace
}  // namespace orvane::testing
