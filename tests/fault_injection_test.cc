// Faults of the disk and the operating system during every conversion of the
// chain, on one sample board: a full disk while the output is written, an
// I/O error while the input is read, a refused create, a failed rename. No
// failure may be reported as success, no data file may be lost or changed
// but by a complete conversion, and a run without the fault must end
// exactly as a run that never met one. Then the permissions and the
// durability of every file put in place.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "convert/config.h"
#include "support/file_system.h"
#include "support/journal.h"
#include "support/record_file.h"
#include "tests/fault_file_system.h"
#include "tests/installation.h"
#include "tests/sample_board.h"

namespace orvane::testing {
namespace {

// The revisions a clean run from "1.10 A11" stamps: the "1.12 A37" and
// "1.12 A39" steps are stamped once, as one unit.
const std::vector<std::string> kRevisions = {"1.10 A11", "1.12 A3", "1.12 A19", "1.12 A37",
                                             "1.12 A40"};

// Records what the installation holds each time a step's revision is
// written into orvane.dat: the state a later run starts that step from.
class StampWatcher : public FileSystem {
 public:
  explicit StampWatcher(const Installation& board) : board_(board) {}

  int Open(const std::string& path, int flags, mode_t mode) override {
    int fd = FileSystem::Open(path, flags, mode);
    if (fd >= 0) paths_[fd] = path;
    return fd;
  }
  ssize_t Write(int fd, const void* buffer, size_t count) override {
    if (paths_[fd] == kConfigFileName && count == kRevisionStampSize) stamping_.insert(fd);
    return FileSystem::Write(fd, buffer, count);
  }
  int Close(int fd) override {
    int result = FileSystem::Close(fd);
    paths_.erase(fd);
    if (stamping_.erase(fd)) states[board_.Revision()] = Contents(board_, true);
    return result;
  }

  std::map<std::string, FileMap> states;

 private:
  const Installation& board_;
  std::map<int, std::string> paths_;
  std::set<int> stamping_;
};

// ---- The table ---------------------------------------------------------------

struct Fault {
  Call call;
  std::string path_part;
  int error;
  int skip = 0;
  int times = -1;  // -1: for good
};

enum class Expect {
  kConversionFails,  // the conversion's line says no success; the step is undone
  kStepFails,        // the conversion succeeded, but its file could not be put in place
  kRecovers,         // a rename across file systems: the copy puts the file in place
};

struct Injection {
  std::string name;
  std::string step;   // the revision the step starts from
  std::string title;  // the conversion's console title
  std::vector<Fault> faults;
  Expect expect;
  std::vector<std::string> args;
  const char* armed_by;  // faults wait for the first rename of this, if given
  bool renamed_only = false;  // every scan file goes by rename, none in place
};

void PrintTo(const Injection& c, std::ostream* os) { *os << c.name; }

// One conversion: what it reads, what it writes, and who renames its output
// into place.
struct Conversion {
  const char* name;
  const char* step;
  const char* title;
  const char* input;
  int input_skip;  // reads of the input by others first (the driver's head read)
  const char* output;
  bool swapped_by_driver;
  const char* argument = nullptr;  // the command line's, if any
  const char* armed_by = nullptr;  // see Injection
  bool in_place = false;           // `output` is `input`, converted where it stands
  bool renamed_only = false;       // see Injection
};

constexpr const char* kStagingName = ".orvane-replace.tmp";

const Conversion kConversions[] = {
    {"LastReads", "1.10 A11", "Updating Lastread pointers: 1.10 -> 1.12 : ", "general.jlr", 0,
     "general.jlr", false, nullptr, nullptr, true},
    {"Groups", "1.10 A11", "Updating group data       : 1.10 -> 1.12 : ", "groups_g.dat", 0,
     "newgroups.temp", false},
    {"FileListIndexes", "1.10 A11", "Creating filebase list indexes           : ", "uploads.dir", 0,
     "uploads.newdfx", false},
    {"Themes", "1.12 A3", "Updating Theme definitions: 1.10 -> 1.12 : ", "theme.dat", 0,
     "theme.new", false},
    // Small scan files take their new bytes where they stand, larger ones go
    // by rename: the same faults on both ways.
    {"ScanSettings", "1.12 A19", "Updating Msg/File scan settings to 1.12 : ", "general.scn", 0,
     "uploads.newscn", false, nullptr, nullptr, false, true},
    {"ScanSettingsInPlace", "1.12 A19", "Updating Msg/File scan settings to 1.12 : ",
     "general.scn", 0, "uploads.scn", false, nullptr, nullptr, true},
    {"ConfigToA39", "1.12 A37", "Updating Base configuration to 1.12 : ", "orvane.dat", 1,
     "orvane.dat.new", false},
    {"Users", "1.12 A37", "Updating User records to 1.12 : ", "users.dat", 0, "users.new", true},
    {"FileBases", "1.12 A37", "Updating File Base records to 1.12 : ", "fbases.dat", 0,
     "fbases.new", true},
    {"MessageBases", "1.12 A37", "Updating Message Base records to 1.12 : ", "mbases.dat", 0,
     "mbases.new", true},
    {"Servers", "1.12 A37", "Updating Server records to 1.12 : ", "servers.dat", 0, "servers.new",
     true},
    {"Events", "1.12 A37", "Updating Event records to 1.12 : ", "event.dat", 0, "event.new", true},
    // A run from "1.12 A37" carries users.dat through the password migration
    // in the user conversion; the migration on a file of its own is the
    // PASSWORD mode's.
    {"Passwords", "1.12 A40", "Updating User records to 1.12 : ", "users.dat", 0, "users.new",
     true, "PASSWORD"},
    // After the swap of the "1.12 A37" files, in the same unit.
    {"ConfigToA40", "1.12 A37", "Updating Base configuration to 1.12 : ", "orvane.dat", 0,
     "orvane.dat.new", false, nullptr, "users.new"},
};

std::vector<Injection> Injections() {
  std::vector<Injection> rows;
  for (const Conversion& c : kConversions) {
    auto row = [&](const char* kind, std::vector<Fault> faults, Expect expect) {
      std::vector<std::string> args;
      if (c.argument) args.push_back(c.argument);
      rows.push_back({std::string(c.name) + kind, c.step, c.title, std::move(faults), expect,
                      std::move(args), c.armed_by, c.renamed_only});
    };
    // A file converted in place is made by no one and renamed by no one;
    // its faults fire once, for the undo writes its old bytes back into it.
    const int times = c.in_place ? 1 : -1;
    row("DiskFull", {{Call::kWrite, c.output, ENOSPC, 0, times}}, Expect::kConversionFails);
    row("ReadError", {{Call::kRead, c.input, EIO, c.input_skip}}, Expect::kConversionFails);
    if (!c.in_place) {
      row("CreateRefused", {{Call::kOpen, c.output, EACCES}}, Expect::kConversionFails);
    }
    row("InputRefused", {{Call::kOpen, c.input, EACCES, c.input_skip}}, Expect::kConversionFails);
    if (!c.in_place) {
      // Neither the rename nor the copy fallback's rename goes through.
      row("RenameFails", {{Call::kRename, c.output, EIO}, {Call::kRename, kStagingName, EIO}},
          c.swapped_by_driver ? Expect::kStepFails : Expect::kConversionFails);
      row("RenameAcrossFileSystems", {{Call::kRename, c.output, EXDEV}}, Expect::kRecovers);
    }
    // The last word of the disk on the output: its flush (before the rename,
    // or before the step's stamp), and its close.
    row("SyncFails", {{Call::kSync, c.output, EIO, 0, times}},
        c.swapped_by_driver ? Expect::kStepFails : Expect::kConversionFails);
    // A file converted in place is closed by the pre-flight and the journal
    // first, whose closes do not count.
    if (!c.in_place) row("CloseFails", {{Call::kClose, c.output, EIO}}, Expect::kConversionFails);
  }
  return rows;
}

// ---- The test ------------------------------------------------------------------

class FaultInjection : public ::testing::TestWithParam<Injection> {
 protected:
  // A clean run of the sample board, with what it holds after each step.
  void SetUp() override {
    WriteSampleBoard(board_);
    states_[kRevisions[0]] = Contents(board_, true);
    StampWatcher watcher(board_);
    RunResult clean;
    {
      ScopedFileSystem scoped(&watcher);
      clean = board_.RunInProcess();
    }
    for (const Conversion& c : kConversions) {
      for (const std::string& words : ResultWords(clean.output, c.title)) {
        ASSERT_TRUE(SaysSuccess(words)) << clean.output;
      }
    }
    ASSERT_EQ(board_.Revision(), "1.12 A40") << clean.output;
    states_.merge(watcher.states);
    ASSERT_EQ(states_.size(), kRevisions.size());
    final_ = Contents(board_);
  }

  RunResult RunWith(const std::vector<Fault>& faults, const std::vector<std::string>& args = {},
                    const char* armed_by = nullptr, bool renamed_only = false) {
    BatchLimits limits = CurrentRun().limits;
    // Scan files go by rename; else those copied where they stand are read
    // back, not held.
    if (renamed_only) limits.in_place_bytes = -1;
    limits.held_bytes = 0;
    ScopedBatchLimits bounded(limits);
    FaultFileSystem fault_file_system;
    for (const Fault& f : faults) {
      fault_file_system.Fail(f.call, f.path_part, f.error, f.skip, f.times);
    }
    if (armed_by) fault_file_system.ArmAfter(Call::kRename, armed_by);
    ScopedFileSystem scoped(&fault_file_system);
    return board_.RunStepsInProcess(args);
  }

  // The revision and every file are as the step found them.
  void ExpectStepUndone(const std::string& step) {
    EXPECT_EQ(board_.Revision(), step);
    FileMap now = Contents(board_);
    for (const auto& [path, bytes] : states_.at(step)) {
      auto found = now.find(path);
      ASSERT_NE(found, now.end()) << path << " is gone";
      EXPECT_TRUE(found->second == bytes) << path << " changed";
    }
  }

  std::unique_ptr<Installation> board_in_memory_ = InstallationInMemory("1.10 A11");
  Installation& board_ = *board_in_memory_;
  std::map<std::string, FileMap> states_;
  FileMap final_;
};

TEST_P(FaultInjection, NothingIsLostAndARerunEndsAsACleanRun) {
  const Injection& c = GetParam();
  RestoreContents(board_, states_.at(c.step));
  RunResult run = RunWith(c.faults, c.args, c.armed_by, c.renamed_only);
  SCOPED_TRACE(run.output);

  std::vector<std::string> words = ResultWords(run.output, c.title);
  ASSERT_FALSE(words.empty()) << "the conversion did not run";
  // An armed fault is for the last conversion of that title; those before it ran clean.
  if (c.armed_by) words.erase(words.begin(), words.end() - 1);
  for (const std::string& w : words) {
    EXPECT_EQ(SaysSuccess(w), c.expect != Expect::kConversionFails) << w;
  }
  if (c.expect == Expect::kRecovers) {
    EXPECT_TRUE(Contents(board_) == final_) << "the copy fallback did not end as a rename";
    return;
  }
  // The driver undoes every change of a failed step.
  ExpectStepUndone(c.step);

  RunResult rerun = board_.RunInProcess();
  EXPECT_EQ(board_.Revision(), "1.12 A40") << rerun.output;
  EXPECT_TRUE(Contents(board_) == final_) << "the rerun did not end as a clean run";
}

INSTANTIATE_TEST_SUITE_P(EveryConversion, FaultInjection, ::testing::ValuesIn(Injections()),
                         [](const auto& info) { return info.param.name; });

// ---- Advice the system refuses ----------------------------------------------------

class RefusedAdvice : public FaultInjection {};

// A file read whole and about to be replaced asks the system to give back
// its bytes in memory; a system that refuses changes nothing of the run.
TEST_F(RefusedAdvice, TheRunEndsAsACleanRun) {
  RestoreContents(board_, states_.at(kRevisions[0]));
  BatchLimits limits = CurrentRun().limits;
  // Every scan file goes by rename, so every old one is told.
  limits.in_place_bytes = -1;
  ScopedBatchLimits bounded(limits);
  FaultFileSystem refusing;
  refusing.Fail(Call::kDropCachedBytes, "", EIO);
  RunResult run;
  {
    ScopedFileSystem scoped(&refusing);
    run = board_.RunStepsInProcess();
  }
  SCOPED_TRACE(run.output);

  EXPECT_GT(refusing.Count(Call::kDropCachedBytes), 0);
  EXPECT_EQ(board_.Revision(), "1.12 A40");
  EXPECT_TRUE(Contents(board_) == final_);
}

// ---- Faults of the undo and of the recovery at start ------------------------------

// Every error number the file layer maps to a code of its own.
constexpr int kMappedErrors[] = {ENOENT, ENAMETOOLONG, ENFILE, EMFILE, EACCES, EBUSY,  EEXIST,
                                 ENOTDIR, EISDIR,      EROFS,  ENOTEMPTY, EBADF, EINTR, EIO,
                                 EAGAIN, ENOSPC,       EPIPE,  ENOMEM,    EFAULT, EINVAL};

// The calls an undo and a recovery make.
const std::pair<Call, const char*> kUndoCalls[] = {
    {Call::kOpen, "open"},         {Call::kRead, "read"},
    {Call::kWrite, "write"},       {Call::kClose, "close"},
    {Call::kSync, "fsync"},        {Call::kFileStat, "fstat"},
    {Call::kPathStat, "stat"},     {Call::kUnlink, "unlink"},
    {Call::kRename, "rename"},     {Call::kChangeMode, "fchmod"},
    {Call::kMakeDirectory, "mkdir"}, {Call::kRemoveDirectory, "rmdir"},
    {Call::kReadDirectory, "readdir"}, {Call::kTruncate, "ftruncate"},
    {Call::kLinkStat, "lstat"},      {Call::kSetModified, "futimens"},
};

// A call interrupted so is repeated at once, by design: failing it for good
// would never end.
bool RepeatedAtOnce(Call call, int error) {
  return (error == EINTR || error == EAGAIN) &&
         (call == Call::kOpen || call == Call::kRead || call == Call::kWrite);
}

// Fails `call` with `error` (`times` times, -1 for good) from the moment the
// journal is first looked at (`from_start`: the recovery at start) or first
// read back (else: the undo of a failed step); before that, `step_faults`
// make the step fail.
class UndoFaults : public FaultFileSystem {
 public:
  UndoFaults(bool from_start, Call call, int error, int times)
      : from_start_(from_start), call_(call), error_(error), times_(times) {}

  int Open(const std::string& path, int flags, mode_t mode) override {
    if (path.ends_with(kManifestName) && (flags & O_ACCMODE) == O_RDONLY) Arm();
    return FaultFileSystem::Open(path, flags, mode);
  }
  int PathStat(const std::string& path, struct stat* info) override {
    if (from_start_ && path.find(kJournalFolderName) != std::string::npos) Arm();
    return FaultFileSystem::PathStat(path, info);
  }

 private:
  void Arm() {
    if (armed_) return;
    armed_ = true;
    Fail(call_, "", error_, 0, times_);
  }

  bool from_start_;
  Call call_;
  int error_;
  int times_;
  bool armed_ = false;
};

struct UndoScene {
  const char* name;
  std::string step;          // the revision the board starts from
  std::vector<Fault> fails;  // make the step fail (and, for a recovery, its undo)
  bool from_start;           // the faults hit the recovery at the next start
};

const UndoScene kUndoScenes[] = {
    // The lastreads and groups are in place when the indexes fail.
    {"UndoOfTheFirstStep", "1.10 A11", {{Call::kWrite, "newdfx", ENOSPC}}, false},
    // orvane.dat is rewritten and every .new written when the events fail.
    {"UndoOfTheConfigurationStep", "1.12 A37", {{Call::kWrite, "event.new", ENOSPC}}, false},
    // Kept by copies, which go back by copies: as across file systems.
    {"UndoByCopies",
     "1.10 A11",
     {{Call::kWrite, "newdfx", ENOSPC},
      {Call::kLink, "", EXDEV},
      {Call::kRename, kJournalFolderName, EXDEV}},
     false},
    // The undo itself fails at its first kept file: the journal stays.
    {"RecoveryAtStart",
     "1.10 A11",
     {{Call::kWrite, "newdfx", ENOSPC}, {Call::kRename, kJournalFolderName, EIO}},
     true},
};

class UndoFaultTable : public FaultInjection {};

TEST_F(UndoFaultTable, AfterTheFaultOneMoreRunEndsAsACleanRun) {
  for (const UndoScene& scene : kUndoScenes) {
    RestoreContents(board_, states_.at(scene.step));
    RunWith(scene.fails);
    ASSERT_EQ(board_.Revision(), scene.step) << scene.name;
    // A recovery has a journal to find; an undo of a failed step left none.
    ASSERT_EQ(std::filesystem::exists(JournalFolderFor(board_.data())), scene.from_start)
        << scene.name;
    for (const auto& [call, call_name] : kUndoCalls) {
      for (int error : kMappedErrors) {
        for (int times : {1, -1}) {
          if (times < 0 && RepeatedAtOnce(call, error)) continue;
          SCOPED_TRACE(std::string(scene.name) + ": " + call_name + " fails with " +
                       strerrorname_np(error) + (times < 0 ? " for good" : " once"));
          RestoreContents(board_, states_.at(scene.step));
          // The journal of the failed run itself: one written back from its
          // bytes holds other files than those it kept, and is refused.
          if (scene.from_start) RunWith(scene.fails);
          UndoFaults faults(scene.from_start, call, error, times);
          for (const Fault& f : scene.fails) {
            if (!scene.from_start) faults.Fail(f.call, f.path_part, f.error, f.skip);
          }
          RunResult faulted;
          {
            ScopedFileSystem scoped(&faults);
            faulted = board_.RunInProcess();
          }
          RunResult rerun = board_.RunInProcess();
          ASSERT_EQ(board_.Revision(), "1.12 A40") << faulted.output << rerun.output;
          ASSERT_TRUE(Contents(board_) == final_) << faulted.output << rerun.output;
        }
      }
    }
  }
}

// ---- Any one call of a whole run -------------------------------------------------

// A call of a whole run (from "1.10 A11", or a PASSWORD run) fails, at every
// place a call of its kind is made: once, or from there on for good. The run
// either ends with status 0, its success said and every file as a clean run
// leaves it, or it does not say so and leaves the board as the failed step
// found it (unless its undo met the fault too and left its journal to the
// next run); one more run without the fault ends as a clean run, with
// nothing of the fault left behind.
struct CallFault {
  Call call;
  const char* name;
  int error;
};

const CallFault kCallFaults[] = {
    {Call::kWrite, "write", ENOSPC},        {Call::kRead, "read", EIO},
    {Call::kSync, "fsync", EIO},            {Call::kOpen, "open", EACCES},
    {Call::kRename, "rename", EIO},         {Call::kUnlink, "unlink", EIO},
    {Call::kClose, "close", EIO},           {Call::kFileStat, "fstat", EIO},
    {Call::kPathStat, "stat", EIO},         {Call::kLink, "link", EPERM},
    {Call::kAccess, "access", EACCES},      {Call::kMakeDirectory, "mkdir", ENOSPC},
    {Call::kRemoveDirectory, "rmdir", EIO}, {Call::kReadDirectory, "readdir", EIO},
    {Call::kLock, "flock", ENOLCK},         {Call::kDropCachedBytes, "fadvise", EINVAL},
    {Call::kTruncate, "ftruncate", EIO},    {Call::kLinkStat, "lstat", EIO},
    {Call::kReadLink, "readlink", EIO},     {Call::kSetModified, "futimens", EPERM},
    {Call::kFreeBytes, "statvfs", EIO},
};

// Runs `args` in `board` once for each call of the kinds above that
// `included` takes, failing it once and for good, each run from what
// `prepare` leaves; `check` judges each run and the fault it met. The sweep
// ends at the first failure `ends` sees.
void SweepFailedCalls(const Installation& board, const std::function<void()>& prepare,
                      const std::vector<std::string>& args,
                      const std::function<void(const RunResult&, const CallFault&)>& check,
                      bool (*included)(const CallFault&), bool (*ends)()) {
  for (const CallFault& f : kCallFaults) {
    if (!included(f)) continue;
    prepare();
    FaultFileSystem counter;
    {
      ScopedFileSystem scoped(&counter);
      board.RunInProcess(args);
    }
    const int calls = counter.Count(f.call);
    for (int n = 0; n < calls; ++n) {
      for (int times : {1, -1}) {
        SCOPED_TRACE(std::string(f.name) + " call " + std::to_string(n + 1) + " of " +
                     std::to_string(calls) + " fails with " + strerrorname_np(f.error) +
                     (times < 0 ? " for good" : " once"));
        prepare();
        FaultFileSystem faults;
        faults.Fail(f.call, "", f.error, n, times);
        RunResult run;
        {
          ScopedFileSystem scoped(&faults);
          run = board.RunInProcess(args);
        }
        check(run, f);
        if (ends()) return;
      }
    }
  }
}

class AnyOneCall : public FaultInjection {
 protected:
  // Every call of every kind failed in turn; the sweep ends at the first
  // fatal failure.
  void ForEachFailedCall(const std::function<void()>& prepare, const std::vector<std::string>& args,
                         const std::function<void(const RunResult&)>& check) {
    SweepFailedCalls(
        board_, prepare, args, [&](const RunResult& run, const CallFault&) { check(run); },
        [](const CallFault&) { return true; }, ::testing::Test::HasFatalFailure);
  }

  // Fails each call in a run with `args` from `start`. A run that ends with
  // status 0 leaves `clean` and prints `success`; one that does not leaves
  // what `undone` holds for the revision it ends at. Then a run with `args`
  // and no fault leaves `clean`.
  void FailEveryCall(const FileMap& start, const std::vector<std::string>& args,
                     const FileMap& clean, const std::map<std::string, FileMap>& undone,
                     const std::string& success, bool success_only_then) {
    ForEachFailedCall([&] { RestoreContents(board_, start); }, args,
                      [&](const RunResult& run) {
                        const bool says_success = run.output.find(success) != std::string::npos;
                        if (run.status == 0 || success_only_then) {
                          EXPECT_EQ(says_success, run.status == 0) << run.output;
                        }
                        const FileMap after = Contents(board_, true);
                        if (run.status == 0) {
                          EXPECT_TRUE(after == clean) << run.output;
                        } else if (!std::filesystem::exists(JournalFolderFor(board_.data()))) {
                          const auto found = undone.find(board_.Revision());
                          ASSERT_NE(found, undone.end()) << run.output;
                          EXPECT_TRUE(after == found->second) << "the failed step was not undone\n"
                                                              << run.output;
                        }
                        const RunResult rerun = board_.RunInProcess(args);
                        ASSERT_EQ(rerun.status, 0) << run.output << rerun.output;
                        ASSERT_TRUE(Contents(board_) == clean) << run.output << rerun.output;
                      });
  }
};

// `board` (at "1.12 A40") with a password still to move in every user record.
FileMap WithPasswordsToMove(FileMap board) {
  ByteVector& users = board.at("DATA/users.dat");
  for (size_t at = 0; at + 1536 <= users.size(); at += 1536) {
    const std::string pending = "Secret" + std::to_string(at / 1536);
    users[at + 1412] = static_cast<uint8_t>(pending.size());
    std::copy(pending.begin(), pending.end(), users.begin() + static_cast<long>(at) + 1413);
  }
  return board;
}

// Hands out at most 7 bytes a read, as a file system over a network or in
// user space may: a read cut short there is no end of the file.
class PieceReads : public FileSystem {
 public:
  ssize_t Read(int fd, void* buffer, size_t count) override {
    return FileSystem::Read(fd, buffer, std::min<size_t>(count, 7));
  }
};

class ShortReads : public FaultInjection {};

// Every record is read whole however the reads are cut, the journal's reads
// of the small files it keeps too: the run ends as a clean one.
TEST_F(ShortReads, LoseNoRecord) {
  for (const bool held : {true, false}) {
    SCOPED_TRACE(held ? "small files held as read" : "small files read again by the journal");
    BatchLimits limits = CurrentRun().limits;
    if (!held) limits.held_bytes = 0;
    ScopedBatchLimits bounded(limits);
    RestoreContents(board_, states_.at(kRevisions[0]));
    PieceReads pieces;
    RunResult run;
    {
      ScopedFileSystem scoped(&pieces);
      run = board_.RunInProcess();
    }
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("\nComplete!\n"), std::string::npos) << run.output;
    EXPECT_TRUE(Contents(board_) == final_) << run.output;
  }
}

TEST_F(AnyOneCall, FailingItInTheChainLosesNothingAndARerunEndsAsACleanRun) {
  FailEveryCall(states_.at(kRevisions[0]), {}, final_, states_, "\nComplete!\n", true);
}

// A board where an earlier run left files under the names the steps make
// their files under, beside files the steps rewrite where they stand and
// beside files they replace: the steps remove or replace them through the
// journal, so that a failed step puts them back as it found them, whatever
// call fails.
TEST_F(AnyOneCall, FailingItOnABoardWithFilesLeftUnderTemporariesNamesLosesNothing) {
  const char* const kLeft[] = {"MSGS/general.jlr.tmp", "MSGS/general.newscn",
                               "DATA/uploads.newscn", "DATA/theme.new", "DATA/users.new",
                               "orvane.dat.new"};
  RestoreContents(board_, states_.at(kRevisions[0]));
  for (const char* name : kLeft) board_.WriteFile(name, ByteVector(40, 0xEE));
  const FileMap start = Contents(board_, true);
  StampWatcher watcher(board_);
  RunResult clean;
  {
    ScopedFileSystem scoped(&watcher);
    clean = board_.RunInProcess();
  }
  ASSERT_EQ(clean.status, 0) << clean.output;
  ASSERT_TRUE(Contents(board_) == final_) << clean.output;
  std::map<std::string, FileMap> undone = watcher.states;
  undone[kRevisions[0]] = start;
  FailEveryCall(start, {}, final_, undone, "\nComplete!\n", true);
}

// The PASSWORD run on users with passwords still to move, each call of it
// failing in turn.
TEST_F(AnyOneCall, FailingItInAPasswordRunLosesNothingAndARerunEndsAsACleanRun) {
  const FileMap start = WithPasswordsToMove(final_);
  RestoreContents(board_, start);
  const RunResult clean_run = board_.RunInProcess({"PASSWORD"});
  ASSERT_EQ(clean_run.status, 0) << clean_run.output;
  const FileMap clean = Contents(board_);
  ASSERT_FALSE(clean == start);
  FailEveryCall(start, {"PASSWORD"}, clean, {{"1.12 A40", start}},
                "Updating User records to 1.12 : Success\n", false);
}

// A --backup run, each call of it failing in turn: where the upgrade
// started, its backup brings the board back whole by a restore; where it
// did not, the board is as it was.
TEST_F(AnyOneCall, FailingItInABackupRunLeavesABackupThatRestoresTheStart) {
  const FileMap& start = states_.at(kRevisions[0]);
  const std::string backup = board_.root() + "-backup";
  const std::vector<std::string> args = {"--backup", backup};
  const auto prepare = [&] {
    std::filesystem::remove_all(backup);
    RestoreContents(board_, start);
  };
  ForEachFailedCall(prepare, args, [&](const RunResult& run) {
    const bool started = run.output.find("Updating Lastread pointers") != std::string::npos;
    if (!started) {
      EXPECT_NE(run.status, 0) << run.output;
      ASSERT_TRUE(Contents(board_) == start) << run.output;
      return;
    }
    // What the board changed since does not count: the faults may have
    // kept the run from recording what it left.
    const RunResult restore = board_.RunInProcess({"--restore", backup, "--force"});
    ASSERT_EQ(restore.status, 0) << run.output << restore.output;
    ASSERT_TRUE(Contents(board_) == start) << run.output << restore.output;
  });
  std::filesystem::remove_all(backup);
}

// A --restore run, each call of it failing in turn: it either ends with
// status 0 and the board as the backup holds it, or leaves the board as it
// was (unless its undo met the fault too and left its journal to the next
// run); one more restore without the fault brings the backup back whole.
TEST_F(AnyOneCall, FailingItInARestoreLeavesTheBoardAsItWasOrAsBackedUp) {
  const FileMap& start = states_.at(kRevisions[0]);
  const std::string backup = board_.root() + "-backup";
  std::filesystem::remove_all(backup);
  RestoreContents(board_, start);
  const RunResult backed_up = board_.RunInProcess({"--backup", backup});
  ASSERT_EQ(backed_up.status, 0) << backed_up.output;
  const FileMap upgraded = Contents(board_);
  ASSERT_TRUE(upgraded == final_);
  // The board is written again before each restore: what it changed since
  // the upgrade does not count.
  const std::vector<std::string> args = {"--restore", backup, "--force"};
  ForEachFailedCall([&] { RestoreContents(board_, upgraded); }, args,
                    [&](const RunResult& run) {
                      const FileMap after = Contents(board_, true);
                      if (run.status == 0) {
                        EXPECT_TRUE(after == start) << run.output;
                      } else if (!std::filesystem::exists(JournalFolderFor(board_.data()))) {
                        EXPECT_TRUE(after == upgraded) << "the failed restore was not undone\n"
                                                       << run.output;
                      }
                      const RunResult rerun = board_.RunInProcess(args);
                      ASSERT_EQ(rerun.status, 0) << run.output << rerun.output;
                      ASSERT_TRUE(Contents(board_) == start) << run.output << rerun.output;
                    });
  std::filesystem::remove_all(backup);
}

// Asks the run to stop, as a Ctrl-C does, at the `at`-th call (from 0) of
// the kinds that change or read files; counts them all.
class StopAtCall : public FaultFileSystem {
 public:
  explicit StopAtCall(int at) : at_(at) {}
  int calls() const { return calls_; }

  int Open(const std::string& path, int flags, mode_t mode) override {
    Tick();
    return FaultFileSystem::Open(path, flags, mode);
  }
  ssize_t Read(int fd, void* buffer, size_t count) override {
    Tick();
    return FaultFileSystem::Read(fd, buffer, count);
  }
  ssize_t Write(int fd, const void* buffer, size_t count) override {
    Tick();
    return FaultFileSystem::Write(fd, buffer, count);
  }
  int Sync(int fd) override {
    Tick();
    return FaultFileSystem::Sync(fd);
  }
  int Unlink(const std::string& path) override {
    Tick();
    return FaultFileSystem::Unlink(path);
  }
  int Rename(const std::string& from, const std::string& to) override {
    Tick();
    return FaultFileSystem::Rename(from, to);
  }
  int Link(const std::string& from, const std::string& to) override {
    Tick();
    return FaultFileSystem::Link(from, to);
  }

 private:
  void Tick() {
    if (calls_++ == at_) RequestStop();
  }
  int at_;
  int calls_ = 0;
};

// A stop asked for at each call in turn of a run with `args` from `start`:
// the run ends with status 0 and `clean`, or with status 130, saying the
// revision the board is at, and the board as `undone` holds it for that
// revision; one more run without the stop leaves `clean`.
void StopAtEveryCall(Installation& board, const FileMap& start,
                     const std::vector<std::string>& args, const FileMap& clean,
                     const std::map<std::string, FileMap>& undone) {
  RestoreContents(board, start);
  StopAtCall counter(-1);
  {
    ScopedFileSystem scoped(&counter);
    board.RunInProcess(args);
  }
  for (int n = 0; n < counter.calls(); ++n) {
    SCOPED_TRACE("stop at call " + std::to_string(n + 1) + " of " +
                 std::to_string(counter.calls()));
    RestoreContents(board, start);
    StopAtCall stop(n);
    RunResult run;
    {
      ScopedFileSystem scoped(&stop);
      run = board.RunInProcess(args);
    }
    ClearStopRequest();
    const FileMap after = Contents(board, true);
    if (run.status == 0) {
      EXPECT_TRUE(after == clean) << run.output;
    } else {
      EXPECT_EQ(run.status, 130) << run.output;
      EXPECT_NE(run.output.find("Interrupted: the data files are at revision " + board.Revision()),
                std::string::npos)
          << run.output;
      if (!std::filesystem::exists(JournalFolderFor(board.data()))) {
        const auto found = undone.find(board.Revision());
        ASSERT_NE(found, undone.end()) << run.output;
        EXPECT_TRUE(after == found->second || after == clean)
            << "the stopped step was neither undone nor completed\n" << run.output;
      }
    }
    const RunResult rerun = board.RunInProcess(args);
    ASSERT_EQ(rerun.status, 0) << run.output << rerun.output;
    ASSERT_TRUE(Contents(board) == clean) << run.output << rerun.output;
  }
}

TEST_F(AnyOneCall, AStopAtItEndsTheRunWithTheBoardAtARevisionItReached) {
  StopAtEveryCall(board_, states_.at(kRevisions[0]), {}, final_, states_);
}

TEST_F(AnyOneCall, AStopAtItEndsAPasswordRunWithUsersAsTheyWereOrMigrated) {
  const FileMap start = WithPasswordsToMove(final_);
  RestoreContents(board_, start);
  ASSERT_EQ(board_.RunInProcess({"PASSWORD"}).status, 0);
  const FileMap clean = Contents(board_);
  StopAtEveryCall(board_, start, {"PASSWORD"}, clean, {{"1.12 A40", start}});
}

// ---- The cause told with each failure --------------------------------------------

// Each call the journal makes on its own files fails in turn, from there on,
// in a whole run from "1.10 A11": every failure line the run prints that a
// clean run does not is followed by the cause of that call, the path and the
// system's words for its error (after the words that say the journal could
// not keep a change, where that is what failed), never by the reason of some
// earlier call, and never by nothing.
struct JournalCallFault {
  Call call;
  const char* name;
  int error;
};

const JournalCallFault kJournalCallFaults[] = {
    {Call::kWrite, "write", ENOSPC},
    {Call::kSync, "fsync", EIO},
    {Call::kOpen, "open", EACCES},
    {Call::kMakeDirectory, "mkdir", ENOSPC},
};

std::vector<std::string> OutputLines(const std::string& output) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < output.size();) {
    const size_t end = std::min(output.find('\n', at), output.size());
    lines.push_back(output.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// A line that ends in "UNABLE TO ..." or "CANNOT ..." in capitals, as the
// conversions say what they could not do.
bool IsFailureLine(const std::string& line) {
  const auto capitals_to_end = [&line](size_t from) {
    return from < line.size() && line.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_. ",
                                                        from) == std::string::npos;
  };
  for (const std::string_view start : {"UNABLE TO ", "CANNOT "}) {
    for (size_t at = line.find(start); at != std::string::npos; at = line.find(start, at + 1)) {
      if (capitals_to_end(at + start.size())) return true;
    }
  }
  return false;
}

// "  PATH: REASON", PATH a word naming `journal`, or "  PATH: the rollback
// journal could not keep it: REASON": the cause line of a failed journal
// call with the system's `reason`.
bool IsJournalCause(const std::string& line, const std::string& journal,
                    const std::string& reason) {
  if (line.rfind("  ", 0) != 0) return false;
  const std::string rest = line.substr(2);
  const size_t blank = rest.find_first_of(" \t\n\v\f\r");
  if (blank == std::string::npos || blank == 0 || rest[blank - 1] != ':') return false;
  const std::string path = rest.substr(0, blank - 1);
  const std::string said = rest.substr(blank + 1);
  if (path.find(journal) != std::string::npos && said == reason) return true;
  return !path.empty() && said == "the rollback journal could not keep it: " + reason;
}

class FailureLines : public FaultInjection {};

TEST_F(FailureLines, EachCarriesTheCauseOfTheJournalCallThatFailed) {
  const std::string journal = std::string(kJournalFolderName);
  struct Run {
    const char* name;
    FileMap start;
    std::vector<std::string> args;
  };
  const Run runs[] = {{"the chain", states_.at(kRevisions[0]), {}},
                      {"a PASSWORD run", WithPasswordsToMove(final_), {"PASSWORD"}}};
  for (const Run& r : runs) {
    SCOPED_TRACE(r.name);
    RestoreContents(board_, r.start);
    const std::vector<std::string> clean = OutputLines(board_.RunInProcess(r.args).output);
    for (const JournalCallFault& f : kJournalCallFaults) {
      int failed_runs = 0;
      for (int n = 0;; ++n) {
        SCOPED_TRACE(std::string(f.name) + " of the journal's files fails from call " +
                     std::to_string(n + 1) + " on with " + strerrorname_np(f.error));
        RestoreContents(board_, r.start);
        FaultFileSystem faults;
        faults.Fail(f.call, journal, f.error, n);
        RunResult run;
        {
          ScopedFileSystem scoped(&faults);
          run = board_.RunInProcess(r.args);
        }
        if (run.status == 0) break;
        ++failed_runs;
        const std::vector<std::string> lines = OutputLines(run.output);
        int told = 0;
        for (size_t i = 0; i < lines.size(); ++i) {
          if (!IsFailureLine(lines[i]) || std::count(clean.begin(), clean.end(), lines[i]) > 0) {
            continue;
          }
          ++told;
          ASSERT_LT(i + 1, lines.size()) << run.output;
          EXPECT_TRUE(IsJournalCause(lines[i + 1], journal, std::strerror(f.error)))
              << "after " << lines[i] << ":\n"
              << run.output;
        }
        EXPECT_GT(told, 0) << run.output;
        if (HasFailure()) return;
      }
      EXPECT_GT(failed_runs, 0) << f.name;
    }
  }
}

// The same for a --restore: each call the journal makes on its own files
// fails in turn, from there on; a line of the restore that names its
// rollback journal is followed by the cause of that call.
TEST_F(FailureLines, ARestoreTellsTheCauseOfTheJournalCallThatFailed) {
  const std::string journal = std::string(kJournalFolderName);
  const std::string backup = board_.root() + "-backup";
  std::filesystem::remove_all(backup);
  RestoreContents(board_, states_.at(kRevisions[0]));
  ASSERT_EQ(board_.RunInProcess({"--backup", backup}).status, 0);
  const FileMap upgraded = Contents(board_);
  const std::vector<std::string> args = {"--restore", backup, "--force"};
  int refused_runs = 0;
  for (const JournalCallFault& f : kJournalCallFaults) {
    for (int n = 0;; ++n) {
      SCOPED_TRACE(std::string(f.name) + " of the journal's files fails from call " +
                   std::to_string(n + 1) + " on with " + strerrorname_np(f.error));
      RestoreContents(board_, upgraded);
      FaultFileSystem faults;
      faults.Fail(f.call, journal, f.error, n);
      RunResult run;
      std::ostringstream errors;  // where a restore says why it failed
      {
        ScopedFileSystem scoped(&faults);
        std::streambuf* const saved = std::cerr.rdbuf(errors.rdbuf());
        run = board_.RunInProcess(args);
        std::cerr.rdbuf(saved);
      }
      run.errors = errors.str();
      if (run.status == 0) break;
      const std::vector<std::string> lines = OutputLines(run.errors);
      for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].rfind("orvane-update: restore: ", 0) != 0 ||
            lines[i].find("rollback journal") == std::string::npos) {
          continue;
        }
        ++refused_runs;
        ASSERT_LT(i + 1, lines.size()) << run.output << run.errors;
        EXPECT_TRUE(IsJournalCause(lines[i + 1], journal, std::strerror(f.error)))
            << "after " << lines[i] << ":\n"
            << run.output << run.errors;
      }
      if (HasFailure()) break;
    }
    if (HasFailure()) break;
  }
  EXPECT_GT(refused_runs, 0);
  std::filesystem::remove_all(backup);
}

// A look at a file the step read that fails (an I/O error of the stat) says
// nothing of a change: the step fails, if it does, with the cause of that
// look, and never tells the operator that the board ran meanwhile.
TEST_F(FailureLines, AFailedLookIsNoChangeOfTheFile) {
  RestoreContents(board_, states_.at(kRevisions[0]));
  FaultFileSystem counter;
  {
    ScopedFileSystem scoped(&counter);
    board_.RunInProcess();
  }
  const int calls = counter.Count(Call::kPathStat);
  int failed_runs = 0;
  for (int n = 0; n < calls; ++n) {
    SCOPED_TRACE("stat call " + std::to_string(n + 1) + " of " + std::to_string(calls) +
                 " fails with EIO");
    RestoreContents(board_, states_.at(kRevisions[0]));
    FaultFileSystem faults;
    faults.Fail(Call::kPathStat, "", EIO, n, 1);
    RunResult run;
    {
      ScopedFileSystem scoped(&faults);
      run = board_.RunInProcess();
    }
    EXPECT_EQ(run.output.find("changed while the upgrade ran"), std::string::npos) << run.output;
    if (run.status != 0) {
      ++failed_runs;
      EXPECT_NE(run.output.find(std::string(": ") + std::strerror(EIO) + "\n"), std::string::npos)
          << run.output;
    }
    if (HasFailure()) return;
  }
  EXPECT_GT(failed_runs, 0);
}

// Each call of a kind fails in turn, once or from there on: every failure
// line the run prints that a clean run does not is followed by the cause of
// the call that failed, a path and the system's words for its error, never
// by the reason of some earlier call (a name it found gone, a journal it
// refused); and, since a failed call changes no file, no line tells the
// operator that one changed while the upgrade ran or was copied. (A failed
// access is left out: it makes the lastread conversion open a file it would
// pass over, and the cause told is that open's.)
bool ToldWithItsCause(const CallFault& fault) {
  // The advice to drop cached bytes is only advice: its failure is told to no one.
  return fault.call != Call::kAccess && fault.call != Call::kDropCachedBytes;
}

// Where `lines` break the rule above for a fault whose error the system
// words `reason`; empty where they keep it.
std::string MisreportIn(const std::vector<std::string>& lines,
                        const std::vector<std::string>& clean, const std::string& reason) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(" changed while ") != std::string::npos) return lines[i];
    if (!IsFailureLine(lines[i]) || std::count(clean.begin(), clean.end(), lines[i]) > 0) {
      continue;
    }
    const std::string cause = i + 1 < lines.size() ? lines[i + 1] : "";
    if (cause.rfind("  ", 0) != 0 || !cause.ends_with(": " + reason)) {
      return lines[i] + "\n" + cause;
    }
  }
  return {};
}

TEST_F(FailureLines, EachCarriesTheCauseOfTheCallThatFailed) {
  struct Run {
    const char* name;
    FileMap start;
    std::vector<std::string> args;
  };
  const std::string backup = board_.root() + "-backup";
  const Run runs[] = {{"the chain", states_.at(kRevisions[0]), {}},
                      {"a PASSWORD run", WithPasswordsToMove(final_), {"PASSWORD"}},
                      {"a --backup run", states_.at(kRevisions[0]), {"--backup", backup}}};
  for (const Run& r : runs) {
    SCOPED_TRACE(r.name);
    const auto start = [&] {
      std::filesystem::remove_all(backup);
      RestoreContents(board_, r.start);
    };
    start();
    const std::vector<std::string> clean = OutputLines(board_.RunInProcess(r.args).output);
    int failed_runs = 0;
    SweepFailedCalls(
        board_, start, r.args,
        [&](const RunResult& run, const CallFault& f) {
          if (run.status != 0) ++failed_runs;
          EXPECT_EQ(MisreportIn(OutputLines(run.output), clean, std::strerror(f.error)), "")
              << run.output;
        },
        ToldWithItsCause, ::testing::Test::HasFailure);
    if (HasFailure()) return;
    EXPECT_GT(failed_runs, 0);
  }
  std::filesystem::remove_all(backup);
}

// ---- Permissions -----------------------------------------------------------------

// Notes the permission bits of every file whose name holds "users" each time
// bytes reach it or it takes a name; faults can be injected as well.
class UsersModeWatcher : public FaultFileSystem {
 public:
  int Open(const std::string& path, int flags, mode_t mode) override {
    int fd = FaultFileSystem::Open(path, flags, mode);
    if (fd >= 0) paths_[fd] = path;
    if (fd >= 0 && (flags & O_CREAT)) Note(fd);
    return fd;
  }
  ssize_t Write(int fd, const void* buffer, size_t count) override {
    Note(fd);
    return FaultFileSystem::Write(fd, buffer, count);
  }
  int Close(int fd) override {
    paths_.erase(fd);
    return FaultFileSystem::Close(fd);
  }
  int Rename(const std::string& from, const std::string& to) override {
    int result = FaultFileSystem::Rename(from, to);
    struct stat info;
    if (result == 0 && Watched(to) && FileSystem::PathStat(to, &info) == 0) {
      widest_ |= info.st_mode & 07777;
    }
    return result;
  }

  /// Every permission bit any such file had at one of those moments.
  mode_t widest() const { return widest_; }

 private:
  static bool Watched(const std::string& path) { return path.find("users") != std::string::npos; }
  void Note(int fd) {
    struct stat info;
    if (Watched(paths_[fd]) && FileSystem::FileStat(fd, &info) == 0)
      widest_ |= info.st_mode & 07777;
  }

  std::map<int, std::string> paths_;
  mode_t widest_ = 0;
};

constexpr mode_t kUsersMode = 0600;
constexpr mode_t kOtherMode = 0640;

mode_t ModeOf(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// The sample board with users.dat for its owner only and every other file
// for its owner and group.
void RestrictPermissions(const Installation& board) {
  for (const auto& [path, bytes] : Contents(board)) {
    chmod(board.Path(path).c_str(), path == "DATA/users.dat" ? kUsersMode : kOtherMode);
  }
}

TEST(Permissions, AFullRunKeepsTheBitsOfEveryFile) {
  Installation board("1.10 A11");
  WriteSampleBoard(board);
  RestrictPermissions(board);
  FileMap before = Contents(board);
  UsersModeWatcher watcher;
  RunResult run;
  {
    ScopedFileSystem scoped(&watcher);
    run = board.RunInProcess();
  }
  ASSERT_EQ(board.Revision(), "1.12 A40") << run.output;
  for (const auto& [path, bytes] : before) {
    EXPECT_EQ(ModeOf(board.Path(path)), path == "DATA/users.dat" ? kUsersMode : kOtherMode) << path;
  }
  EXPECT_EQ(watcher.widest() & ~kUsersMode, 0u) << "a copy of the users was readable by more";
  // A file that replaces none takes the bits of the file it is derived
  // from: a first index those of its list.
  for (const auto& [path, bytes] : Contents(board)) {
    if (!before.contains(path)) {
      EXPECT_EQ(ModeOf(board.Path(path)), kOtherMode) << path;
    }
  }
}

TEST(Permissions, AFailedUserStepLeavesNoWiderCopyOfTheUsers) {
  Installation board("1.10 A11");
  WriteSampleBoard(board);
  RestrictPermissions(board);
  // users.new is written, then the last conversion of the step fails.
  UsersModeWatcher watcher;
  watcher.Fail(Call::kOpen, "event.new", EACCES);
  RunResult run;
  {
    ScopedFileSystem scoped(&watcher);
    run = board.RunInProcess();
  }
  ASSERT_EQ(board.Revision(), "1.12 A37") << run.output;
  EXPECT_EQ(watcher.widest() & ~kUsersMode, 0u) << "a copy of the users was readable by more";
  for (const auto& [path, bytes] : Contents(board)) {
    if (path.find("users") != std::string::npos) {
      EXPECT_EQ(ModeOf(board.Path(path)) & ~kUsersMode, 0u) << path;
    }
  }
  EXPECT_EQ(ModeOf(board.DataFilePath("users.dat")), kUsersMode);
}

// ---- Durability ------------------------------------------------------------------

std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool InJournal(const std::string& path) {
  return path.find(kJournalFolderName) != std::string::npos;
}

// Follows which files hold bytes that have not been flushed, and checks at
// every rename that the file taking the name is on the disk. A flush of a
// whole file system flushes every file and directory: the tests use one.
class SyncWatcher : public FileSystem {
 public:
  int Open(const std::string& path, int flags, mode_t mode) override {
    int fd = FileSystem::Open(path, flags, mode);
    if (fd < 0) return fd;
    paths_[fd] = path;
    if (flags & O_TRUNC) unsynced_.insert(path);
    return fd;
  }
  ssize_t Write(int fd, const void* buffer, size_t count) override {
    unsynced_.insert(paths_[fd]);
    return FileSystem::Write(fd, buffer, count);
  }
  int Sync(int fd) override {
    ++syncs;
    unsynced_.erase(paths_[fd]);
    events_.push_back({false, paths_[fd]});
    return FileSystem::Sync(fd);
  }
  int SyncFileSystem(int fd) override {
    ++syncs;
    unsynced_.clear();
    events_.push_back({false, kEverything});
    return FileSystem::SyncFileSystem(fd);
  }
  int Close(int fd) override {
    paths_.erase(fd);
    return FileSystem::Close(fd);
  }
  int Unlink(const std::string& path) override {
    unsynced_.erase(path);
    return FileSystem::Unlink(path);
  }
  int Rename(const std::string& from, const std::string& to) override {
    if (!InJournal(to)) {
      ++renames;
      if (unsynced_.contains(from)) renamed_unsynced.push_back(from + " -> " + to);
      events_.push_back({true, to});
    }
    unsynced_.erase(to);
    if (unsynced_.erase(from)) unsynced_.insert(to);
    return FileSystem::Rename(from, to);
  }

  /// Renames whose directory was not flushed after them.
  std::vector<std::string> DirectoriesLeftUnsynced() const {
    std::vector<std::string> missing;
    for (size_t i = 0; i < events_.size(); ++i) {
      if (!events_[i].rename) continue;
      bool synced = false;
      for (size_t j = i + 1; j < events_.size() && !synced; ++j) {
        synced = !events_[j].rename && (events_[j].path == DirectoryOf(events_[i].path) ||
                                        events_[j].path == kEverything);
      }
      if (!synced) missing.push_back(events_[i].path);
    }
    return missing;
  }
  /// Files written and never flushed.
  const std::set<std::string>& unsynced() const { return unsynced_; }

  int syncs = 0;
  int renames = 0;
  std::vector<std::string> renamed_unsynced;

 private:
  struct Event {
    bool rename;       // else a sync
    std::string path;  // the new name, or the file synced
  };
  // The path of a sync event that flushed the whole file system.
  static constexpr const char* kEverything = "";
  std::map<int, std::string> paths_;
  std::set<std::string> unsynced_;
  std::vector<Event> events_;
};

// With the default threshold the sample board's few files of a batch are
// flushed one by one; at 1, every batch flushes its whole file system.
TEST(Durability, EveryFilePutInPlaceIsOnTheDiskBeforeItsRename) {
  const uint16_t default_threshold = WholeFileSystemFlushFrom;
  for (uint16_t threshold : {default_threshold, uint16_t{1}}) {
    SCOPED_TRACE("whole file system flushed from " + std::to_string(threshold) + " files");
    Installation board("1.10 A11");
    WriteSampleBoard(board);
    SyncWatcher watcher;
    RunResult run;
    WholeFileSystemFlushFrom = threshold;
    {
      ScopedFileSystem scoped(&watcher);
      run = board.RunInProcess();
    }
    WholeFileSystemFlushFrom = default_threshold;
    ASSERT_EQ(board.Revision(), "1.12 A40") << run.output;
    EXPECT_GT(watcher.renames, 0);
    EXPECT_TRUE(watcher.renamed_unsynced.empty())
        << ::testing::PrintToString(watcher.renamed_unsynced);
    EXPECT_TRUE(watcher.DirectoriesLeftUnsynced().empty())
        << ::testing::PrintToString(watcher.DirectoriesLeftUnsynced());
    EXPECT_TRUE(watcher.unsynced().empty()) << ::testing::PrintToString(watcher.unsynced());
    if (threshold == default_threshold) {
      RecordProperty("fsyncs", watcher.syncs);
      RecordProperty("renames", watcher.renames);
    }
  }
}

}  // namespace
}  // namespace orvane::testing
