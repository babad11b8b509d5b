#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "convert/config.h"
#include "convert/run_context.h"
#include "driver/stamp.h"
#include "driver/updater.h"
#include "tests/fault_file_system.h"
#include "tests/installation.h"

namespace orvane::testing {
namespace {

TEST(Driver, UpToDateInstallationNeedsNothing) {
  Installation inst("1.12 A40");
  auto before = inst.Snapshot();
  testing::RunResult run = inst.Run();
  EXPECT_EQ(run.output,
            Header("1.12 A40") + "No actions to take, your data files are up to date\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(inst.Snapshot(), before);
}

TEST(Driver, MissingConfigurationEndsWithStatusOne) {
  Installation inst;
  std::filesystem::remove(inst.Path("orvane.dat"));
  testing::RunResult run = inst.Run();
  EXPECT_EQ(run.output,
            kTitleLines + "Error opening ORVANE.DAT run this in root Orvane directory\n");
  EXPECT_EQ(run.status, 1);
}

// One that is there but cannot be opened says why, in the upgrade and the
// check: a directory, or a symbolic link to nothing (a name that is there
// although the file it names is not).
TEST(Driver, ConfigurationThatCannotBeOpenedSaysWhy) {
  struct Case {
    const char* what;
    void (*make)(const Installation&);
    int error;
  };
  const Case cases[] = {
      {"a directory", [](const Installation& inst) { inst.MakeDirectory("orvane.dat"); }, EISDIR},
      {"a dangling link",
       [](const Installation& inst) {
         // gone.dat is never created, so opening the link gives ENOENT, the same error as a
         // missing file, yet here a cause line is expected.
         std::filesystem::create_symlink(inst.Path("gone.dat"), inst.Path("orvane.dat"));
       },
       ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Installation inst;
    std::filesystem::remove(inst.Path("orvane.dat"));
    c.make(inst);
    const std::string lines = "Error opening ORVANE.DAT run this in root Orvane directory\n" +
                              testing::CauseLine("orvane.dat", c.error);
    testing::RunResult run = inst.Run();
    EXPECT_EQ(run.output, kTitleLines + lines);
    EXPECT_EQ(run.status, 1);
    testing::RunResult check = inst.Run({"--check"});
    // Only the end is compared, so the test does not depend on the title that --check prints.
    EXPECT_TRUE(check.output.ends_with("\n\n" + lines)) << check.output;
    EXPECT_EQ(check.status, 1);
  }
}

TEST(Driver, TruncatedConfigurationIsRefusedUntouched) {
  Installation inst("1.12 A37");
  ByteVector head(inst.config().begin(), inst.config().begin() + 340);
  inst.WriteFile("orvane.dat", head);
  testing::RunResult run = inst.Run();
  EXPECT_EQ(run.output, kTitleLines +
                            "Error reading ORVANE.DAT: the file is too short to hold a "
                            "configuration\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(inst.ReadFile("orvane.dat"), head);
}

TEST(Driver, UnknownRevisionConvertsNothing) {
  Installation inst("1.11 A5");
  auto before = inst.Snapshot();
  testing::RunResult run = inst.Run({"password"});
  EXPECT_EQ(run.output, Header("1.11 A5") + testing::NoStepLine("1.11 A5"));
  EXPECT_EQ(run.status, 4);
  EXPECT_EQ(inst.Snapshot(), before);
}

class StampTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(inst.root());
    std::copy(inst.config().begin(), inst.config().begin() + kConfigHeadSize,
              CurrentRun().ConfigHead.begin());
  }
  void TearDown() override { std::filesystem::current_path(previous_); }

  Installation inst{"1.10 A11"};
  std::filesystem::path previous_;
};

TEST_F(StampTest, WritesOnlyTheNewRevisionsBytes) {
  ASSERT_TRUE(StampRevision("1.12 A3"));
  ByteVector config = inst.ReadFile("orvane.dat");
  EXPECT_EQ(std::string(config.begin(), config.begin() + 9),
            "\x07"
            "1.12 A31");
  EXPECT_TRUE(std::equal(config.begin() + 9, config.end(), inst.config().begin() + 9));
  EXPECT_EQ(DataFileVersion(CurrentRun()), "1.12 A3");
}

TEST_F(StampTest, ReportsAFailedWrite) {
  FaultFileSystem faults;
  faults.Fail(Call::kWrite, "orvane.dat", EIO);
  // Declared after faults, so it is destroyed first and never outlives the object it points to.
  ScopedFileSystem scope(&faults);
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(StampRevision("1.12 A3"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "UNABLE TO WRITE ORVANE.DAT\n" + testing::CauseLine("orvane.dat", EIO));
  EXPECT_EQ(inst.ReadFile("orvane.dat"), inst.config());
}

}  // namespace
}  // namespace orvane::testing
