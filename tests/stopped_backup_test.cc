// A backup stopped part-way ends soon, whatever the disk: what it wrote is
// made plainly no backup before anything else, then removed for a moment
// only; what is left then is named, and no restore takes it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/change_gate.h"
#include "support/file_system.h"
#include "tests/installation.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Raises SIGTERM when the `nth` name ending with `ending` is made in the
// backup folder (a file created or a rename's target), and from then on
// makes each unlink wait, as a disk that frees files slowly does.
class StopWhileBackingUp : public FileSystem {
 public:
  StopWhileBackingUp(std::string folder, std::string ending, int nth, std::chrono::milliseconds wait)
      : folder_(std::move(folder) + "/"), ending_(std::move(ending)), nth_(nth), wait_(wait) {}
  Clock::time_point signalled() const { return signalled_; }

  int Open(const std::string& path, int flags, mode_t mode) override {
    if ((flags & O_CREAT) != 0) Made(path);
    return FileSystem::Open(path, flags, mode);
  }
  int Rename(const std::string& from, const std::string& to) override {
    Made(to);
    return FileSystem::Rename(from, to);
  }
  int Unlink(const std::string& path) override {
    if (StopRequested()) std::this_thread::sleep_for(wait_);
    return FileSystem::Unlink(path);
  }

 private:
  void Made(const std::string& path) {
    if (!path.starts_with(folder_) || !path.ends_with(ending_) || ++made_ != nth_) return;
    signalled_ = Clock::now();
    raise(SIGTERM);
  }

  std::string folder_, ending_;
  int nth_;
  std::chrono::milliseconds wait_;
  int made_ = 0;
  Clock::time_point signalled_;
};

// What a stop leaves of the backup.
enum class Left { kNothing, kCopies, kEither };

struct StopMoment {
  const char* name;
  const char* ending;  // of the name made in the backup folder
  int nth;
  std::chrono::milliseconds wait;  // of each unlink once stopped
  Left left;
};

// A slow disk would take ten seconds and more to remove the copies made by
// then; a quick one removes a few at once, and a whole small backup too
// unless the machine is very busy.
const StopMoment kStopMoments[] = {
    {"AtAnEarlyCopyOnAQuickDisk", "", 3, std::chrono::milliseconds(0), Left::kNothing},
    {"AtACopyOnASlowDisk", "", 250, std::chrono::milliseconds(50), Left::kCopies},
    {"AtTheManifestsWritingOnASlowDisk", "/manifest.tmp", 1, std::chrono::milliseconds(50),
     Left::kCopies},
    {"AtTheManifestsNameOnASlowDisk", "/manifest", 1, std::chrono::milliseconds(50),
     Left::kCopies},
    {"AtTheManifestsNameOnAQuickDisk", "/manifest", 1, std::chrono::milliseconds(0),
     Left::kEither},
};

std::string Lines(const RunResult& run) { return run.output + run.errors; }

size_t NamesIn(const std::string& folder) {
  return static_cast<size_t>(
      std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// However long the copies take to remove, the stop ends at once; the backup
// is then removed whole, as the line says, or the manifest is gone, the
// copies left are named, and the restore refuses the folder with nothing
// touched.
TEST(StoppedBackup, EndsAtOnceAndLeavesNothingARestoreTakes) {
  const auto made = testing::MadeInstallation(
      "1.10 A11", {"--message-bases", "80", "--file-bases", "80", "--users", "5"});
  const Installation& inst = *made;
  const std::string backup = inst.root() + "-backup";
  const auto bytes = inst.Snapshot();
  for (const StopMoment& moment : kStopMoments) {
    SCOPED_TRACE(moment.name);
    fs::remove_all(backup);
    StopWhileBackingUp disk(backup, moment.ending, moment.nth, moment.wait);
    RunResult run;
    {
      ScopedFileSystem scope(&disk);
      run = inst.RunInProcess({"--backup", backup});
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - disk.signalled()).count();
    EXPECT_EQ(run.status, 130) << Lines(run);
    EXPECT_LT(seconds, 2.0) << Lines(run);
    EXPECT_TRUE(run.output.ends_with("Interrupted: the data files are at revision 1.10 A11\n"))
        << Lines(run);
    EXPECT_TRUE(inst.Snapshot() == bytes);
    const std::string refused = "orvane-update: backup not made, nothing converted: interrupted; ";
    if (!fs::exists(backup)) {
      EXPECT_NE(moment.left, Left::kCopies);
      EXPECT_TRUE(Contains(run.output, refused + "the incomplete backup is removed\n"))
          << Lines(run);
      continue;
    }
    EXPECT_NE(moment.left, Left::kNothing);
    EXPECT_FALSE(fs::exists(backup + "/manifest"));
    EXPECT_FALSE(fs::exists(backup + "/manifest.tmp"));
    const size_t left = NamesIn(backup);
    if (moment.left == Left::kCopies) {
      EXPECT_GE(left * moment.wait.count(), 10000u) << left;
    }
    EXPECT_TRUE(Contains(run.output, refused + backup + " holds an incomplete backup (" +
                                         std::to_string(left) +
                                         " files), which no restore takes: it may be removed\n"))
        << Lines(run);

    const RunResult restore = inst.Run({"--restore", backup});
    EXPECT_EQ(restore.status, 1) << Lines(restore);
    EXPECT_EQ(restore.output, "orvane-update: restore: no backup in " + backup + " (cannot read " +
                                  backup + "/manifest: No such file or directory)\n")
        << Lines(restore);
    EXPECT_TRUE(inst.Snapshot() == bytes);
  }
  fs::remove_all(backup);
}

}  // namespace
}  // namespace orvane::testing
