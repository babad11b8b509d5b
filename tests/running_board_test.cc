// A board left running while the upgrade runs: a file a step has read that
// changes before the step is stamped fails the step, which is undone, and the
// console names the file. Through the file-system seam, a write lands at a
// chosen moment of the run; through the executable, a real writer process
// appends user records all through a run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/file_system.h"
#include "support/read_guard.h"
#include "tests/installation.h"
#include "tests/sample_board.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kUserSize = 1536;

std::string ChangedLine(const std::string& path) {
  return "\n" + path +
         " changed while the upgrade ran: the board must be stopped while orvane-update runs\n";
}

// What a board still running does to one of its files, past the seam.
void Append(const std::string& path, const ByteVector& bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
}

// Passes every call to the disk; at the first rename onto a name ending in
// `trigger` (or, `at_write`, the first open of one for writing; `after` that
// open, its first write), just before or just after it, runs `meddle`.
class MeddlingFileSystem : public FileSystem {
 public:
  MeddlingFileSystem(std::string trigger, bool after, std::function<void()> meddle,
                     bool at_write = false)
      : trigger_(std::move(trigger)),
        after_(after),
        meddle_(std::move(meddle)),
        at_write_(at_write) {}

  /// Runs `begun` as each journal's manifest is made.
  void OnJournalBegun(std::function<void()> begun) { begun_ = std::move(begun); }

  int Open(const std::string& path, int flags, mode_t mode) override {
    if (begun_ && (flags & O_CREAT) && path.ends_with("/.orvane-journal/manifest")) begun_();
    const bool hit =
        at_write_ && !done_ && (flags & O_ACCMODE) != O_RDONLY && path.ends_with(trigger_);
    if (hit && !after_) done_ = true;
    if (hit && !after_) meddle_();
    const int result = FileSystem::Open(path, flags, mode);
    // Files read are opened for writing too: the last open is the one written.
    if (hit && after_) written_fd_ = result;
    return result;
  }

  // Written in place: the board's write lands among the step's own.
  ssize_t Write(int fd, const void* buffer, size_t count) override {
    const ssize_t result = FileSystem::Write(fd, buffer, count);
    if (!done_ && fd >= 0 && fd == written_fd_) {
      done_ = true;
      meddle_();
    }
    return result;
  }

  int Rename(const std::string& from, const std::string& to) override {
    const bool hit = !at_write_ && !done_ && to.ends_with(trigger_);
    if (hit) done_ = true;
    if (hit && !after_) meddle_();
    const int result = FileSystem::Rename(from, to);
    if (hit && after_) meddle_();
    return result;
  }
  bool done() const { return done_; }

 private:
  std::string trigger_;
  bool after_;
  std::function<void()> meddle_;
  bool at_write_;
  std::function<void()> begun_;
  int written_fd_ = -1;
  bool done_ = false;
};

// The line that says an undo kept what a board wrote to `path` beside it.
std::string KeptAsideLine(const std::string& path, size_t bytes, const std::string& kept) {
  return "\nKept what another program wrote to " + path + " while the upgrade ran (" +
         std::to_string(bytes) + " bytes) as " + kept + "\n";
}

// Where the board's write is after the undo.
enum class Kept {
  kInPlace,  // in the file itself: the step never took it back
  kAside,    // beside it: the file is as before the step, the write kept whole
};

TEST(RunningBoard, AFileChangedUnderAStepFailsTheStep) {
  struct Case {
    const char* name;
    const char* trigger;  // the rename at which the board writes
    bool after;           // after that rename, else just before it
    const char* victim;   // the file it writes, from the root
    bool append;          // appends a record, else overwrites keeping the time
    const char* failed_step;
    Kept kept;
    bool at_write = false;  // at the step's open of the trigger for writing, not a rename
    bool taken = false;     // the name the undo keeps the write under is taken
  };
  const std::vector<Case> cases = {
      {"users appended before users.new takes their name", "DATA/users.dat", false,
       "DATA/users.dat", true, "1.12 A37", Kept::kInPlace},
      // The write lands in the converted file, which the undo keeps aside.
      {"users appended after users.new took their name", "DATA/users.dat", true, "DATA/users.dat",
       true, "1.12 A37", Kept::kAside},
      {"users appended after users.new took their name, the name taken", "DATA/users.dat", true,
       "DATA/users.dat", true, "1.12 A37", Kept::kAside, false, true},
      {"lastreads appended before the step writes into them", "MSGS/general.jlr", false,
       "MSGS/general.jlr", true, "1.10 A11", Kept::kInPlace, true},
      // Written where they stand: the write lands in the converted file.
      {"lastreads appended after the step's first write into them", "MSGS/general.jlr", true,
       "MSGS/general.jlr", true, "1.10 A11", Kept::kAside, true},
      // Its new bytes go by a new file, which the change keeps out of its place.
      {"scan settings appended after the step's first write into them", "MSGS/general.scn", true,
       "MSGS/general.scn", true, "1.12 A19", Kept::kInPlace, true},
      {"users, only read by the step, overwritten with their time put back", "DATA/groups_g.dat",
       false, "DATA/users.dat", false, "1.10 A11", Kept::kInPlace},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation board("1.10 A11");
    testing::WriteSampleBoard(board);
    const std::string victim = board.Path(c.victim);
    const std::string aside = victim + ".written-during-upgrade";
    // An earlier upgrade's, left where the undo would keep the write.
    if (c.taken) board.WriteFile(std::string(c.victim) + ".written-during-upgrade", {1, 2, 3});
    const ByteVector appended(victim.ends_with(".jlr") ? 16 : kUserSize, 0xEE);
    ByteVector written;
    MeddlingFileSystem disk(c.trigger, c.after, [&] {
      if (c.append) {
        Append(victim, appended);
      } else {
        OverwriteKeepingTime(victim);
      }
      std::ifstream in(victim, std::ios::binary);
      written.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }, c.at_write);
    // What the victim holds as each step begins its journal: the undo of the
    // one that fails puts it back.
    ByteVector before;
    disk.OnJournalBegun([&] {
      if (!disk.done()) before = board.ReadFile(c.victim);
    });
    RunResult run;
    {
      ScopedFileSystem scope(&disk);
      run = board.RunInProcess();
    }
    ASSERT_TRUE(disk.done());
    EXPECT_NE(run.status, 0);
    EXPECT_TRUE(Contains(run.output, ChangedLine(victim))) << run.output;
    EXPECT_EQ(board.Revision(), c.failed_step) << run.output;
    const std::string kept_as = c.taken ? aside + ".1" : aside;
    if (c.kept == Kept::kInPlace) {
      EXPECT_EQ(board.ReadFile(c.victim), written);
      EXPECT_FALSE(Contains(run.output, "Kept what another program wrote")) << run.output;
      EXPECT_FALSE(fs::exists(aside));
    } else {
      EXPECT_EQ(board.ReadFile(c.victim), before);
      EXPECT_TRUE(fs::exists(kept_as)) << run.output;
      if (fs::exists(kept_as)) {
        EXPECT_TRUE(board.ReadFile(fs::relative(kept_as, board.root())) == written);
      }
      // Told with the undo's lines, before the one that says it was undone.
      const std::string line = KeptAsideLine(victim, written.size(), kept_as);
      EXPECT_TRUE(Contains(run.output, line + "The step from " + c.failed_step +
                                           " failed and was undone"))
          << run.output;
    }
    if (c.taken) {
      EXPECT_EQ(board.ReadFile(std::string(c.victim) + ".written-during-upgrade"),
                (ByteVector{1, 2, 3}));
    }
    // The undo leaves nothing of the step behind.
    for (const auto& [path, bytes] : testing::Contents(board)) {
      EXPECT_FALSE(path.ends_with(".new") || path.ends_with(".tmp") || path.ends_with(".newscn"))
          << path;
    }
  }
}

// Passes every call to the disk; just before the `nth` open for writing of
// a name ending in `trigger` (or the `nth` read through such an open, or,
// `any_open`, through any open), runs `meddle`. The check before the run
// opens files only to read them.
class CallMeddlingFileSystem : public FileSystem {
 public:
  enum class At { kOpen, kRead };
  CallMeddlingFileSystem(std::string trigger, At at, int nth, std::function<void()> meddle,
                         bool any_open = false)
      : trigger_(std::move(trigger)),
        at_(at),
        nth_(nth),
        meddle_(std::move(meddle)),
        any_open_(any_open) {}

  int Open(const std::string& path, int flags, mode_t mode) override {
    const bool watched =
        (any_open_ || (flags & O_ACCMODE) != O_RDONLY) && path.ends_with(trigger_);
    if (watched && at_ == At::kOpen) Count();
    const int fd = FileSystem::Open(path, flags, mode);
    if (watched && fd >= 0) watched_.push_back(fd);
    return fd;
  }
  ssize_t Read(int fd, void* buffer, size_t count) override {
    if (at_ == At::kRead && std::find(watched_.begin(), watched_.end(), fd) != watched_.end()) {
      Count();
    }
    return FileSystem::Read(fd, buffer, count);
  }
  int Close(int fd) override {
    std::erase(watched_, fd);
    return FileSystem::Close(fd);
  }
  bool done() const { return seen_ >= nth_; }

 private:
  void Count() {
    if (++seen_ == nth_) meddle_();
  }

  std::string trigger_;
  At at_;
  int nth_;
  std::function<void()> meddle_;
  bool any_open_;
  std::vector<int> watched_;
  int seen_ = 0;
};

// A small scan or lastread file takes its new bytes where it stands, from
// the bytes the step read, which the journal keeps. A board that writes into
// it between the step's look and its read, or between its read and its
// write, fails the step, and the undo leaves what the board wrote. (A
// lastread file is read through an open for reading alone: its first open
// for writing is the one the step writes through, and its reads are watched
// in the steps alone, without the check before them, which reads it too.)
TEST(RunningBoard, AScanFileWrittenBeforeTheStepWritesItKeepsTheBoardsWrite) {
  using At = CallMeddlingFileSystem::At;
  struct Case {
    const char* name;
    At at;
    int nth;
    bool append;  // else overwrites keeping the time
    const char* victim = "MSGS/general.scn";
    const char* failed_step = "1.12 A19";
    bool read_alone = false;  // read through an open for reading alone
  };
  const Case cases[] = {
      {"appended as the step reads it", At::kRead, 1, true},
      {"overwritten, its time put back, as the step reads it", At::kRead, 1, false},
      {"appended between the step's read and its write", At::kOpen, 2, true},
      {"overwritten, its time put back, between the step's read and its write", At::kOpen, 2,
       false},
      {"lastreads appended between the step's read and its write", At::kOpen, 1, true,
       "MSGS/general.jlr", "1.10 A11"},
      {"lastreads overwritten, their time put back, between the step's read and its write",
       At::kOpen, 1, false, "MSGS/general.jlr", "1.10 A11"},
      {"lastreads appended as the step reads them", At::kRead, 1, true, "MSGS/general.jlr",
       "1.10 A11", true},
      {"lastreads overwritten, their time put back, as the step reads them", At::kRead, 1, false,
       "MSGS/general.jlr", "1.10 A11", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation board("1.10 A11");
    testing::WriteSampleBoard(board);
    const std::string victim = board.Path(c.victim);
    ByteVector written;
    CallMeddlingFileSystem disk(c.victim, c.at, c.nth, [&] {
      if (c.append) {
        Append(victim, ByteVector(victim.ends_with(".jlr") ? 16 : 2, 0xEE));
      } else {
        OverwriteKeepingTime(victim);
      }
      written = board.ReadFile(c.victim);
    }, c.read_alone);
    RunResult run;
    {
      ScopedFileSystem scope(&disk);
      run = c.read_alone ? board.RunStepsInProcess() : board.RunInProcess();
    }
    ASSERT_TRUE(disk.done());
    EXPECT_NE(run.status, 0);
    EXPECT_TRUE(Contains(run.output, ChangedLine(victim))) << run.output;
    EXPECT_EQ(board.Revision(), c.failed_step) << run.output;
    EXPECT_EQ(board.ReadFile(c.victim), written);
  }
}

// Fails the first write into the file whose name ends in `failing`, the
// board writing meanwhile (`meddle`) into another.
class FailingWriteFileSystem : public FileSystem {
 public:
  FailingWriteFileSystem(std::string failing, std::function<void()> meddle)
      : failing_(std::move(failing)), meddle_(std::move(meddle)) {}

  int Open(const std::string& path, int flags, mode_t mode) override {
    const int fd = FileSystem::Open(path, flags, mode);
    if ((flags & O_ACCMODE) != O_RDONLY && path.ends_with(failing_)) failing_fd_ = fd;
    return fd;
  }
  ssize_t Write(int fd, const void* buffer, size_t count) override {
    if (done_ || fd < 0 || fd != failing_fd_) return FileSystem::Write(fd, buffer, count);
    done_ = true;
    meddle_();
    errno = EIO;
    return -1;
  }
  bool done() const { return done_; }

 private:
  std::string failing_;
  std::function<void()> meddle_;
  int failing_fd_ = -1;
  bool done_ = false;
};

// The lastread files of a batch of bases are kept ahead of their writes. A
// step that fails before it reached one of them gives it back untouched, so
// that what a board still running wrote there meanwhile stays: a small file
// kept in the journal's pack, and one too large for it, kept as a copy.
TEST(RunningBoard, AFileKeptAheadButNeverWrittenKeepsTheBoardsWrite) {
  for (const size_t copies : {size_t{1}, size_t{40000}}) {
    SCOPED_TRACE(copies);
    Installation board("1.10 A11");
    testing::WriteSampleBoard(board);
    // The last base's file, its records repeated: 80,000 are 1.25 MB.
    const ByteVector records = board.ReadFile("atroot.jlr");
    ByteVector repeated;
    for (size_t i = 0; i < copies; ++i) repeated.insert(repeated.end(), records.begin(), records.end());
    board.WriteFile("atroot.jlr", repeated);
    const std::string victim = board.Path("atroot.jlr");
    FailingWriteFileSystem disk("MSGS/general.jlr", [&] { Append(victim, ByteVector(16, 0xEE)); });
    RunResult run;
    {
      ScopedFileSystem scope(&disk);
      run = board.RunInProcess();
    }
    ASSERT_TRUE(disk.done());
    EXPECT_EQ(run.status, 4) << run.output;
    EXPECT_EQ(board.Revision(), "1.10 A11") << run.output;
    ByteVector written = repeated;
    written.insert(written.end(), 16, 0xEE);
    EXPECT_TRUE(board.ReadFile("atroot.jlr") == written) << run.output;
  }
}

// The password migration alone, on a board already at the latest revision.
TEST(RunningBoard, AUserAddedDuringThePasswordMigrationIsKept) {
  Installation board("1.10 A11");
  testing::WriteSampleBoard(board);
  ASSERT_EQ(board.RunInProcess().status, 0);
  ASSERT_EQ(board.Revision(), "1.12 A40");
  const std::string users = board.DataFilePath("users.dat");
  ByteVector written;
  MeddlingFileSystem disk("DATA/users.dat", false, [&] {
    Append(users, ByteVector(kUserSize, 0xEE));
    written = board.ReadDataFile("users.dat");
  });
  RunResult run;
  {
    ScopedFileSystem scope(&disk);
    run = board.RunInProcess({"PASSWORD"});
  }
  ASSERT_TRUE(disk.done());
  EXPECT_NE(run.status, 0);
  EXPECT_TRUE(Contains(run.output, ChangedLine(users))) << run.output;
  EXPECT_EQ(board.ReadDataFile("users.dat"), written);
  EXPECT_FALSE(board.DataExists("users.new"));
}

// The same board with nobody writing: no file counts as changed, although the
// step renames, flushes and rewrites the very files it read.
TEST(RunningBoard, TheStepsOwnChangesAreNotReported) {
  Installation board("1.10 A11");
  testing::WriteSampleBoard(board);
  MeddlingFileSystem disk("no such name", false, [] {});
  RunResult run;
  {
    ScopedFileSystem scope(&disk);
    run = board.RunInProcess();
  }
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(board.Revision(), "1.12 A40");
  EXPECT_FALSE(Contains(run.output, "changed while the upgrade ran")) << run.output;
}

// A second name from the rollback journal moves the change time and the
// link count: that is the step's own, unlike a change of time alone.
TEST(RunningBoard, ALinkOfTheJournalIsTheStepsOwn) {
  const ChangeMarks before{100, 10'000'000'005, 20'000'000'007, 1};
  struct Case {
    const char* name;
    ChangeMarks now;
    bool stands;
  };
  for (const Case& c : {
           Case{"as it was", before, true},
           Case{"a second name", {100, 10'000'000'005, 30'000'000'000, 2}, true},
           Case{"its time put back", {100, 10'000'000'005, 20'000'000'008, 1}, false},
           Case{"grown, with a second name", {101, 10'000'000'005, 30'000'000'000, 2}, false},
           Case{"written, with a second name", {100, 10'000'000'006, 30'000'000'000, 2}, false},
       }) {
    EXPECT_EQ(StandsAsBefore(before, c.now), c.stands) << c.name;
  }
}

// Passes every call to the disk; at the first read of a file whose name ends
// in `victim`, just before it, runs `meddle`.
class MeddlingReads : public FileSystem {
 public:
  /// With `armed_by`, only reads after a file below that folder was created
  /// count (those of the backup's copies, once the check has read the board).
  MeddlingReads(std::string victim, std::function<void()> meddle, std::string armed_by = "")
      : victim_(std::move(victim)), meddle_(std::move(meddle)), armed_by_(std::move(armed_by)) {}

  int Open(const std::string& path, int flags, mode_t mode) override {
    const int fd = FileSystem::Open(path, flags, mode);
    if ((flags & O_CREAT) != 0 && path.compare(0, armed_by_.size(), armed_by_) == 0) armed_ = true;
    if (fd >= 0 && armed_ && path.ends_with(victim_)) watched_ = fd;
    return fd;
  }
  ssize_t Read(int fd, void* buffer, size_t count) override {
    if (fd == watched_ && !done_) {
      done_ = true;
      meddle_();
    }
    return FileSystem::Read(fd, buffer, count);
  }
  int Close(int fd) override {
    if (fd == watched_) watched_ = -1;
    return FileSystem::Close(fd);
  }
  bool done() const { return done_; }

 private:
  std::string victim_;
  std::function<void()> meddle_;
  std::string armed_by_;
  bool armed_ = armed_by_.empty();
  int watched_ = -1;
  bool done_ = false;
};

// A copy of a file that was written while it was copied is no backup: the
// backup is not made and nothing is converted.
TEST(RunningBoard, ABackupOfAFileWrittenMeanwhileIsNotMade) {
  for (const bool append : {true, false}) {
    SCOPED_TRACE(append ? "appended" : "overwritten with its time put back");
    Installation board("1.10 A11");
    testing::WriteSampleBoard(board);
    const std::string backup = board.root() + "-backup";
    const std::string victim = board.DataFilePath("users.dat");
    MeddlingReads disk(
        "DATA/users.dat",
        [&] {
          if (append) {
            Append(victim, ByteVector(kUserSize, 0xEE));
          } else {
            OverwriteKeepingTime(victim);
          }
        },
        backup + "/");
    RunResult run;
    {
      ScopedFileSystem scope(&disk);
      run = board.RunInProcess({"--backup", backup});
    }
    ASSERT_TRUE(disk.done());
    EXPECT_EQ(run.status, 1);
    EXPECT_FALSE(fs::exists(backup));
    EXPECT_EQ(board.Revision(), "1.10 A11");
    EXPECT_FALSE(Contains(run.output, "Updating")) << run.output;
    fs::remove_all(backup);
  }
}

// --------------------------------------------------------------- a real writer

ByteVector User(int32_t id, uint8_t fill) {
  ByteVector user(kUserSize, fill);
  PutInt32(user, 0, id);
  return user;
}

// A process that appends `record` to `path` every 2 ms, opening it anew each
// time as a board signing up a user does, until the other end of `stop` is
// closed; it then reports on `report` how many records it appended.
pid_t StartWriter(const std::string& path, const ByteVector& record, const int (&stop)[2],
                  const int (&report)[2]) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  close(stop[1]);
  close(report[0]);
  uint32_t appended = 0;
  for (;;) {
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
    if (fd >= 0) {
      if (write(fd, record.data(), record.size()) == static_cast<ssize_t>(record.size())) {
        ++appended;
      }
      close(fd);
    }
    struct pollfd wait_for_stop = {stop[0], POLLIN, 0};
    if (poll(&wait_for_stop, 1, 2) != 0) break;
  }
  if (write(report[1], &appended, sizeof appended) != sizeof appended) _exit(1);
  _exit(0);
}

// The board that ran on: 60,000 users at "1.12 A37", and a writer adding
// users all through the upgrade. The step that converts users.dat finds it
// grown when it comes to put users.new in its place: the step is undone,
// users.dat keeps every user the writer added, in the layout it wrote them.
TEST(RunningBoard, AWriterAppendingThroughTheRunLosesNoUser) {
  constexpr int kUsers = 60000;
  Installation board("1.12 A37");
  ByteVector users;
  users.reserve(static_cast<size_t>(kUsers) * kUserSize);
  for (int i = 0; i < kUsers; ++i) {
    const ByteVector user = User(1000 + i, static_cast<uint8_t>(i));
    users.insert(users.end(), user.begin(), user.end());
  }
  board.WriteDataFile("users.dat", users);
  const ByteVector added = User(999999, 0xEE);

  int stop[2], report[2];
  ASSERT_EQ(pipe(stop), 0);
  ASSERT_EQ(pipe(report), 0);
  const pid_t writer = StartWriter(board.DataFilePath("users.dat"), added, stop, report);
  ASSERT_GT(writer, 0);
  close(stop[0]);
  close(report[1]);
  const RunResult run = board.Run();
  close(stop[1]);
  uint32_t appended = 0;
  EXPECT_EQ(read(report[0], &appended, sizeof appended), static_cast<ssize_t>(sizeof appended));
  close(report[0]);
  int status = 0;
  ASSERT_EQ(waitpid(writer, &status, 0), writer);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  EXPECT_NE(run.status, 0) << run.output;
  EXPECT_TRUE(Contains(run.output, ChangedLine(board.DataFilePath("users.dat")))) << run.output;
  EXPECT_EQ(board.Revision(), "1.12 A37");
  EXPECT_FALSE(board.DataExists("users.new"));
  const ByteVector after = board.ReadDataFile("users.dat");
  ASSERT_GT(appended, 0u);
  ASSERT_EQ(after.size(), users.size() + appended * added.size());
  EXPECT_TRUE(std::equal(users.begin(), users.end(), after.begin()));
  for (size_t at = users.size(); at < after.size(); at += added.size()) {
    ASSERT_TRUE(std::equal(added.begin(), added.end(), after.begin() + at)) << "at " << at;
  }
}

}  // namespace
}  // namespace orvane::testing
