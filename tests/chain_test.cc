// Whole runs of the executable along the revision chain.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/file_system.h"
#include "tests/installation.h"
#include "tests/sample_board.h"

namespace orvane::testing {
namespace {

constexpr size_t kUserSize = 1536;

// A board at "1.10 A11" with one record in each of its data files: one user,
// one message base with its lastread file, one file base with its list, both
// group files, a theme, an event and a server.
void MakeSmallBoard(Installation& inst) {
  ByteVector user = Record(kUserSize);
  PutInt32(user, 0, 4242);          // UserId
  PutStr(user, 70, 15, "Secret1");  // Password
  inst.WriteDataFile("users.dat", user);

  inst.WriteDataFile("mbases.dat", testing::OldMessageBase(inst.data(), "general"));
  ByteVector lastread = Record(16);
  PutInt32(lastread, 4, 1);  // the first user record
  inst.WriteDataFile("general.jlr", lastread);

  inst.WriteDataFile("fbases.dat", testing::OldFileBase("uploads"));
  ByteVector listed = Record(121);
  PutStr(listed, 0, 120, "abc");
  inst.WriteDataFile("uploads.dir", listed);

  inst.WriteDataFile("groups_g.dat", Record(63));
  inst.WriteDataFile("groups_f.dat", Record(63));
  inst.WriteDataFile("theme.dat", Record(768));
  inst.WriteDataFile("event.dat", Record(412));
  inst.WriteDataFile("servers.dat", Record(128));
}

const std::string kChainLines =
    "Updating Lastread pointers: 1.10 -> 1.12 : DONE\n"
    "Updating group data       : 1.10 -> 1.12 : DONE\n"
    "Creating filebase list indexes           : DONE\n"
    "Updating Theme definitions: 1.10 -> 1.12 : DONE\n"
    "Updating Msg/File scan settings to 1.12 : OK\n" +
    A37StepLines("Success", "Success", "Success");

TEST(Chain, OneRunBringsTheOldestRevisionToTheLatest) {
  Installation inst("1.10 A11");
  MakeSmallBoard(inst);
  testing::RunResult run = inst.Run();
  EXPECT_EQ(run.output, Header("1.10 A11") + kChainLines + ClosingLines());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(inst.Revision(), "1.12 A40");

  // Every file ends in its newest layout, and the lastread names the user.
  EXPECT_EQ(inst.ReadDataFile("users.dat").size(), kUserSize);
  EXPECT_EQ(inst.ReadDataFile("mbases.dat").size(), 768u);
  EXPECT_EQ(inst.ReadDataFile("fbases.dat").size(), 640u);
  EXPECT_EQ(inst.ReadDataFile("event.dat").size(), 640u);
  EXPECT_EQ(inst.ReadDataFile("servers.dat").size(), 384u);
  EXPECT_EQ(inst.ReadDataFile("groups_g.dat").size(), 67u);
  EXPECT_EQ(inst.ReadDataFile("theme.dat").size(), 576u);
  EXPECT_EQ(inst.ReadDataFile("uploads.dfx"),
            (ByteVector{0xD4, 0xD0, 0x33, 0x79, 0x7E, 0x55, 0x7F, 0x15}));
  EXPECT_EQ(GetInt32(inst.ReadDataFile("general.jlr"), 4), 4242);
  EXPECT_EQ(inst.ReadDataFile("general.scn").size(), 6u);
  EXPECT_EQ(inst.ReadDataFile("uploads.scn").size(), 9u);
  ByteVector user = inst.ReadDataFile("users.dat");
  EXPECT_EQ(std::string(user.begin() + 8, user.begin() + 16), std::string("\0SECRET1", 8));
  EXPECT_FALSE(inst.DataExists("users.new"));

  // A second run finds nothing to do.
  auto after = inst.Snapshot();
  run = inst.Run();
  EXPECT_EQ(run.output,
            Header("1.12 A40") + "No actions to take, your data files are up to date\n");
  EXPECT_EQ(inst.Snapshot(), after);
}

TEST(Chain, PasswordArgumentBelowTheLatestRevisionRunsTheChain) {
  Installation inst("1.12 A37");
  ByteVector user = Record(kUserSize);
  PutStr(user, 70, 15, "mixedCase9");
  inst.WriteDataFile("users.dat", user);
  testing::RunResult run = inst.Run({"PASSWORD"});
  EXPECT_EQ(run.output, Header("1.12 A37") +
                            A37StepLines("Success", "No database found", "File not found") +
                            ClosingLines());
  EXPECT_EQ(inst.Revision(), "1.12 A40");
  ByteVector converted = inst.ReadDataFile("users.dat");
  EXPECT_EQ(StrText(converted, 1412, 15), "");
  EXPECT_EQ(std::string(converted.begin() + 9, converted.begin() + 19), "MIXEDCASE9");
}

// Counts the files created under a name that ends with `ending`.
class CreationCounter : public FileSystem {
 public:
  explicit CreationCounter(std::string ending) : ending_(std::move(ending)) {}
  int Open(const std::string& path, int flags, mode_t mode) override {
    if ((flags & O_CREAT) && path.ends_with(ending_)) ++created;
    return FileSystem::Open(path, flags, mode);
  }
  int created = 0;

 private:
  std::string ending_;
};

// Notes, in order, every file created and every old file the journal kept
// that is removed.
class CreationsAndRemovals : public FileSystem {
 public:
  int Open(const std::string& path, int flags, mode_t mode) override {
    if (flags & O_CREAT) events.push_back("create " + path);
    return FileSystem::Open(path, flags, mode);
  }
  int Unlink(const std::string& path) override {
    const bool kept = path.find("/.orvane-journal/") != std::string::npos &&
                      !path.ends_with("/manifest");
    if (kept) events.push_back("remove " + path);
    return FileSystem::Unlink(path);
  }
  std::vector<std::string> events;
};

// The old files that the steps kept for their undo go at the end of the run,
// all at once: a file system would make the later steps' files beside the
// inodes they freed, which some pass over one by one.
TEST(Chain, KeptOldFilesGoAfterTheLastFileIsMade) {
  Installation inst("1.10 A11");
  MakeSmallBoard(inst);
  CreationsAndRemovals watcher;
  testing::RunResult run;
  {
    ScopedFileSystem scoped(&watcher);
    run = inst.RunInProcess();
  }
  ASSERT_EQ(inst.Revision(), "1.12 A40") << run.output;
  auto first_removal = std::find_if(watcher.events.begin(), watcher.events.end(),
                                    [](const std::string& e) { return e.starts_with("remove"); });
  ASSERT_NE(first_removal, watcher.events.end());
  EXPECT_TRUE(std::none_of(first_removal, watcher.events.end(),
                           [](const std::string& e) { return e.starts_with("create"); }))
      << *first_removal;
  EXPECT_FALSE(inst.Exists("DATA/.orvane-journal"));
}

// From "1.12 A37" users.dat goes to the newest layout in one pass and is
// written once; the console still shows both user lines.
TEST(Chain, FromA37TheUsersAreWrittenOnce) {
  Installation inst("1.12 A37");
  ByteVector users = Record(kUserSize);
  PutStr(users, 70, 15, "mixedCase9");
  inst.WriteDataFile("users.dat", users);
  CreationCounter counter("users.new");
  testing::RunResult run;
  {
    ScopedFileSystem scoped(&counter);
    run = inst.RunInProcess();
  }
  EXPECT_EQ(inst.Revision(), "1.12 A40") << run.output;
  EXPECT_EQ(counter.created, 1);
  EXPECT_EQ(testing::ResultWords(run.output, "Updating User records to 1.12 : "),
            (std::vector<std::string>{"Success", "Success"}));
}

// Without users.dat neither user line finds one.
TEST(Chain, FromA37WithoutUsersBothUserLinesSaySo) {
  Installation inst("1.12 A37");
  testing::RunResult run = inst.Run();
  EXPECT_EQ(inst.Revision(), "1.12 A40") << run.output;
  EXPECT_EQ(testing::ResultWords(run.output, "Updating User records to 1.12 : "),
            (std::vector<std::string>{"No database found", "No database found"}));
  EXPECT_FALSE(inst.DataExists("users.dat"));
}

}  // namespace
}  // namespace orvane::testing
