// ReplacingFile: the new file takes its target's place only when committed,
// in a batch or alone; one that is not, whatever stopped it, is gone when it
// is destroyed, and the target keeps its bytes; one released is left for
// the step to put in place.
#include "support/replacing_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "support/file_system.h"
#include "tests/fault_file_system.h"
#include "tests/temporary_directory.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;

class ReplacingFileTest : public testing::TemporaryDirectoryTest {
 protected:
  ReplacingFileTest() : TemporaryDirectoryTest("orvane-replacing") {}
  void SetUp() override { std::ofstream(Target()) << "old"; }

  std::string Target() const { return dir_ + "/file.dat"; }
  std::string Temporary() const { return dir_ + "/file.new"; }
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Makes the temporary of `file` and writes "new" into it.
  static void Write(ReplacingFile& file) {
    ASSERT_EQ(file.Create(1), kOk);
    ASSERT_EQ(file.file().WriteExact("new", 3), kOk);
  }
};

TEST_F(ReplacingFileTest, OnlyACommittedFileTakesItsTargetsPlace) {
  enum class End { kCommitted, kDestroyedOpen, kDestroyedFinished, kReleased };
  for (const End end : {End::kCommitted, End::kDestroyedOpen, End::kDestroyedFinished,
                        End::kReleased}) {
    SCOPED_TRACE(static_cast<int>(end));
    std::ofstream(Target()) << "old";
    {
      ReplacingFile file(Temporary(), Target());
      Write(file);
      if (end != End::kDestroyedOpen) {
        ASSERT_EQ(file.Finish(), kOk);
      }
      if (end == End::kCommitted) {
        ASSERT_EQ(file.Commit(), kOk);
      }
      if (end == End::kReleased) {
        const FileMove move = file.Release();
        EXPECT_EQ(move, FileMove(Temporary(), Target()));
      }
    }
    EXPECT_EQ(Read(Target()), end == End::kCommitted ? "new" : "old");
    EXPECT_EQ(fs::exists(Temporary()), end == End::kReleased);
    fs::remove(Temporary());
  }
}

// A move that fails leaves the target as it was and the new file is removed;
// the others of the batch take their places.
TEST_F(ReplacingFileTest, ABatchCommitRemovesWhatCouldNotTakeItsPlace) {
  const std::string other = dir_ + "/other.dat";
  std::ofstream(other) << "old";
  std::vector<std::unique_ptr<ReplacingFile>> files;
  files.push_back(std::make_unique<ReplacingFile>(Temporary(), Target()));
  files.push_back(std::make_unique<ReplacingFile>(dir_ + "/other.new", other));
  for (const auto& file : files) {
    Write(*file);
    ASSERT_EQ(file->Finish(), kOk);
  }
  std::vector<Status> results;
  {
    FaultFileSystem faults;
    // Neither the rename nor the copy beside the target gets there.
    faults.Fail(Call::kRename, "other.new", EIO);
    faults.Fail(Call::kRename, ".orvane-replace.tmp", EIO);
    ScopedFileSystem scoped(&faults);
    ReplacingFile::CommitAll({files[0].get(), files[1].get()}, &results);
  }
  files.clear();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0], kOk);
  EXPECT_NE(results[1], kOk);
  EXPECT_EQ(results[1].error(), EIO);
  EXPECT_EQ(Read(Target()), "new");
  EXPECT_EQ(Read(other), "old");
  EXPECT_FALSE(fs::exists(dir_ + "/other.new"));
  EXPECT_FALSE(fs::exists(Temporary()));
}

}  // namespace
}  // namespace orvane::testing
