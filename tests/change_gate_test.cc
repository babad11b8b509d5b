#include "support/change_gate.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "support/journal.h"
#include "support/read_guard.h"
#include "support/record_file.h"
#include "tests/fault_file_system.h"
#include "tests/installation.h"

namespace orvane::testing {
namespace {

// What the gate hands up when it refuses a change: the file as its caller
// named it, and why, in the words of the cause line the operator reads.
class ChangeGateTest : public ::testing::Test {
 public:
  void SetUp() override {
    inst.WriteDataFile("a.dat", {'a'});
    inst.WriteDataFile("b.dat", {'b'});
  }
  void TearDown() override { ClearStopRequest(); }
  std::string Data(const std::string& name) const { return inst.DataFilePath(name); }

  Installation inst{"1.12 A37"};
};

TEST_F(ChangeGateTest, AStopNamesTheFileWhoseChangeItRefused) {
  StepJournal journal;
  ASSERT_TRUE(journal.Begin(JournalFolderFor(inst.data()), "1.12 A37").ok());
  RequestStop();
  const std::string stopped = ": the run was asked to stop";
  const Status rewrite = BeforeRewriting(Data("a.dat"));
  EXPECT_EQ(rewrite.code(), kWriteFailed);
  EXPECT_EQ(CauseLine(rewrite), "  " + Data("a.dat") + stopped);
  // A rename is refused for the name it would go over; its caller may tell
  // it of the other name.
  const Status rename = BeforeRenaming(Data("a.dat"), Data("b.dat"));
  EXPECT_EQ(CauseLine(rename), "  " + Data("b.dat") + stopped);
  EXPECT_EQ(CauseLine(RefusalOf(Data("a.dat"), rename)), "  " + Data("a.dat") + stopped);
  EXPECT_EQ(BeforeWriting(Data("a.dat")).code(), kWriteFailed);
  EXPECT_FALSE(journal.failed()) << "a stop is no refusal of the journal's";
  {
    UnjournaledScope stamp;
    EXPECT_TRUE(BeforeRewriting(Data("a.dat")).ok());
  }
  ASSERT_TRUE(journal.RollBack().ok());
}

TEST_F(ChangeGateTest, TheJournalsFirstRefusalIsToldForEveryLaterChange) {
  FaultFileSystem faults;
  faults.Fail(Call::kSync, kManifestName, ENOSPC, 1);  // the header goes through
  ScopedFileSystem scope(&faults);
  StepJournal journal;
  ASSERT_TRUE(journal.Begin(JournalFolderFor(inst.data()), "1.12 A37").ok());
  const std::string why =
      std::string(": the rollback journal could not keep it: ") + std::strerror(ENOSPC);
  const Status first = BeforeRemoving(Data("b.dat"));
  EXPECT_FALSE(first.ok());
  EXPECT_EQ(CauseLine(first), "  " + Data("b.dat") + why);
  EXPECT_EQ(CauseLine(journal.refusal()), "  " + Data("b.dat") + why);
  // Refused for the first refusal's cause, though nothing failed for it.
  const Status later = BeforeRewriting(Data("a.dat"));
  EXPECT_EQ(later.code(), first.code());
  EXPECT_EQ(CauseLine(later), "  " + Data("a.dat") + why);
  EXPECT_EQ(journal.refusal().path(), Data("b.dat"));
  ASSERT_TRUE(journal.RollBack().ok());
}

TEST_F(ChangeGateTest, AFileTheStepReadIsRefusedWhenChangedOrWhenItCannotBeLookedAt) {
  ReadGuard reads;
  {
    RecordFile file(Data("a.dat"));
    ASSERT_EQ(file.OpenExisting(1), kOk);
  }
  EXPECT_TRUE(CheckUnchanged(Data("a.dat")).ok());
  {
    FaultFileSystem faults;
    faults.Fail(Call::kPathStat, "a.dat", EIO);
    ScopedFileSystem scope(&faults);
    const Status unlooked = CheckUnchanged(Data("a.dat"));
    EXPECT_EQ(unlooked.code(), kNotLookedAt);
    EXPECT_EQ(CauseLine(unlooked), "  " + Data("a.dat") + ": " + std::strerror(EIO));
    // A refusal told of another name keeps the file that could not be looked at.
    EXPECT_EQ(RefusalOf(Data("b.dat"), unlooked).path(), Data("a.dat"));
  }
  EXPECT_EQ(reads.unlooked().path(), Data("a.dat"));
  std::ofstream(Data("a.dat"), std::ios::app) << "written by the board";
  const Status changed = CheckUnchanged(Data("a.dat"));
  EXPECT_EQ(changed.code(), kChangedMeanwhile);
  EXPECT_EQ(CauseLine(changed), "  " + Data("a.dat") + ": it changed while the upgrade ran");
  EXPECT_EQ(reads.changed(), Data("a.dat"));
}

}  // namespace
}  // namespace orvane::testing
