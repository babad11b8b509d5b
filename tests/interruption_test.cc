// Interruptions lose nothing. A whole installation goes from "1.10 A11" to
// "1.12 A40" with a crash, an I/O error or a stop signal at each change point
// in turn; the next run must leave it byte for byte as one uninterrupted run
// does. The executable is killed, signalled and locked out for real.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/bytes.h"
#include "support/crc64.h"
#include "support/file_system.h"
#include "support/journal.h"
#include "tests/fault_file_system.h"
#include "tests/installation.h"
#include "tests/running_executable.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;

// ------------------------------------------------------------------ the board

// Bytes that differ from one offset to the next.
ByteVector Pattern(size_t size, uint8_t seed) {
  ByteVector bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 37 + i / 7);
  return bytes;
}

ByteVector User(int32_t user_id) {
  ByteVector user = Pattern(1536, static_cast<uint8_t>(user_id));
  PutInt32(user, 0, user_id);
  return user;
}

ByteVector Users(int32_t count) {
  std::vector<ByteVector> users;
  for (int32_t i = 0; i < count; ++i) users.push_back(User(7001 + i));
  return Join(users);
}

ByteVector MessageBase(const std::string& path, const std::string& file_name) {
  ByteVector base = Pattern(640, 3);
  PutStr(base, 116, 40, file_name);
  PutStr(base, 157, 80, path);
  base[485] = 1;
  base[486] = 0;
  return base;
}

ByteVector FileBase(const std::string& file_name) {
  ByteVector base = Pattern(495, 5);
  PutStr(base, 104, 40, file_name);
  base[454] = 1;
  return base;
}

ByteVector Listed(const std::string& name) {
  ByteVector record = Pattern(121, 9);
  PutStr(record, 0, 12, name);
  return record;
}

ByteVector LastRead(int32_t user_number) {
  ByteVector record = Pattern(16, 13);
  PutInt32(record, 4, user_number);
  return record;
}

constexpr int32_t kUsers = 3;

// A small installation at "1.10 A11" in which every conversion of the chain
// has work: two message bases (one beside DATA, one inside it), two file
// bases (one with an index that the first step replaces), groups, themes,
// events and servers. Every file base has an old scan record for every user,
// so no new scan record takes the time of the run.
void WriteBoard(Installation& board) {
  board.MakeDirectory("MSGS");
  board.WriteDataFile("users.dat", Users(kUsers));
  board.WriteDataFile("mbases.dat",
                      Join({MessageBase(board.Path("MSGS/"), "general"),
                            MessageBase(board.data(), "local"), MessageBase("nodir/", "lost"),
                            MessageBase("afile/", "inside"), MessageBase("", "atroot")}));
  board.WriteFile("afile", Pattern(10, 71));
  board.WriteFile("atroot.jlr", Join({LastRead(3), LastRead(1)}));
  board.WriteFile("MSGS/general.jlr", Join({LastRead(1), LastRead(3), LastRead(9)}));
  board.WriteDataFile("local.jlr", Join({LastRead(2), ByteVector(5, 0x44)}));
  board.WriteFile("MSGS/general.scn", Pattern(2 * kUsers, 17));
  board.WriteDataFile("groups_g.dat", Join({Pattern(63, 21), Pattern(63, 22)}));
  board.WriteDataFile("groups_f.dat", Pattern(63, 23));
  board.WriteDataFile("fbases.dat",
                      Join({FileBase("uploads"), FileBase("misc"), FileBase("nodir/lost")}));
  board.WriteDataFile("uploads.dir", Join({Listed("one.zip"), Listed("Two.txt")}));
  board.WriteDataFile("misc.dir", Listed("readme"));
  board.WriteDataFile("misc.dfx", ByteVector(16, 0xEE));
  board.WriteDataFile("uploads.scn", Pattern(5 * kUsers, 29));
  // Records past the users': longer than its new bytes, this scan file goes
  // by a new file (the others take theirs where they stand).
  board.WriteDataFile("misc.scn", Pattern(10 * kUsers, 31));
  board.WriteDataFile("theme.dat", Join({Pattern(768, 41), Pattern(768, 42)}));
  board.WriteDataFile("event.dat", Pattern(412, 51));
  board.WriteDataFile("servers.dat", Pattern(128, 61));
}

// Puts the installation back to `files`, and nothing else.
void Reset(const Installation& board, const Snapshot& files) {
  for (const auto& entry : fs::directory_iterator(board.root())) fs::remove_all(entry.path());
  for (const auto& [name, bytes] : files) {
    fs::create_directories(fs::path(board.Path(name)).parent_path());
    board.WriteFile(name, bytes);
  }
}

// The files in which two snapshots differ, shortly.
std::string Difference(const Snapshot& actual, const Snapshot& expected) {
  std::map<std::string, const ByteVector*> left, right;
  for (const auto& [name, bytes] : actual) left[name] = &bytes;
  for (const auto& [name, bytes] : expected) right[name] = &bytes;
  std::string text;
  for (const auto& [name, bytes] : left) {
    auto other = right.find(name);
    if (other == right.end()) {
      text += "  unexpected " + name + "\n";
    } else if (*bytes != *other->second) {
      auto at =
          std::mismatch(bytes->begin(), bytes->end(), other->second->begin(), other->second->end());
      text += "  " + name + " differs at byte " + std::to_string(at.first - bytes->begin()) + " (" +
              std::to_string(bytes->size()) + " bytes, expected " +
              std::to_string(other->second->size()) + ")\n";
    }
  }
  for (const auto& [name, bytes] : right) {
    if (!left.count(name)) text += "  missing " + name + "\n";
  }
  return text;
}

#define EXPECT_SAME_FILES(actual, expected)                                                  \
  do {                                                                                       \
    const Snapshot actual_files = (actual);                                                  \
    const Snapshot& expected_files = (expected);                                             \
    EXPECT_TRUE(actual_files == expected_files) << Difference(actual_files, expected_files); \
  } while (false)

bool InJournal(const std::string& name) {
  return name.find(kJournalFolderName) != std::string::npos;
}

Snapshot WithoutJournal(Snapshot files) {
  std::erase_if(files, [](const auto& file) { return InJournal(file.first); });
  return files;
}

bool JournalLeft(const Installation& board) {
  return fs::exists(board.data() + kJournalFolderName) ||
         fs::exists(board.Path(kJournalFolderName));
}

// The line after the title lines.
std::string RecoveryLine(const std::string& output) {
  if (!output.starts_with(kTitleLines)) return {};
  return output.substr(kTitleLines.size(),
                       output.find('\n', kTitleLines.size()) - kTitleLines.size());
}

// What a run says, after the title lines, of a journal it will not trust.
std::string RefusedJournalLine(const Installation& board) {
  return "The journal in " + board.DataFilePath(kJournalFolderName) +
         " is damaged or not the updater's own, so nothing of it was undone";
}

std::string LastLine(std::string output) {
  while (!output.empty() && output.back() == '\n') output.pop_back();
  size_t start = output.rfind('\n');
  return start == std::string::npos ? output : output.substr(start + 1);
}

// ------------------------------------------------------ the disk as a test sees it

// Passes every call to the disk but counts the changes, and at the chosen
// change stops the disk for good (kCrash: every call from there on fails, as
// if the machine had stopped), fails that one change (kFault), or raises
// SIGTERM just before it (kSignal). Flushes are counted as changes but not
// made, which keeps the runs fast; a crash here loses no cached data.
class ChangePointFileSystem : public FileSystem {
 public:
  enum class Mode { kCount, kCrash, kFault, kSignal };
  ChangePointFileSystem(Mode mode = Mode::kCount, int at = 0) : mode_(mode), at_(at) {}

  int changes() const { return changes_; }
  /// The change at which the run was stopped, for messages.
  const std::string& stopped_at() const { return stopped_at_; }
  /// The installation at each stamp, by the revision stamped.
  const std::map<std::string, Snapshot>& stamps() const { return stamps_; }
  void WatchStamps(const Installation* board) { board_ = board; }

  int Open(const std::string& path, int flags, mode_t mode) override {
    bool change = (flags & (O_CREAT | O_TRUNC)) != 0;
    if (Stops(change, "create " + path)) return -1;
    int fd = FileSystem::Open(path, flags, mode);
    if (fd >= 0) paths_[fd] = path;
    return fd;
  }
  ssize_t Read(int fd, void* buffer, size_t count) override {
    return Stops(false, "") ? -1 : FileSystem::Read(fd, buffer, count);
  }
  ssize_t Write(int fd, const void* buffer, size_t count) override {
    if (Stops(true, "write " + paths_[fd])) return -1;
    ssize_t written = FileSystem::Write(fd, buffer, count);
    if (board_ && paths_[fd] == "orvane.dat" && count == 9) {
      const uint8_t* head = static_cast<const uint8_t*>(buffer);
      stamps_[std::string(head + 1, head + 1 + std::min<uint8_t>(head[0], 8))] =
          WithoutJournal(board_->Snapshot());
    }
    return written;
  }
  off_t Seek(int fd, off_t offset, int whence) override {
    return Stops(false, "") ? -1 : FileSystem::Seek(fd, offset, whence);
  }
  int Close(int fd) override {
    paths_.erase(fd);
    return FileSystem::Close(fd);
  }
  int Sync(int fd) override { return Stops(true, "sync " + paths_[fd]) ? -1 : 0; }
  int FileStat(int fd, struct stat* info) override {
    return Stops(false, "") ? -1 : FileSystem::FileStat(fd, info);
  }
  int ChangeMode(int fd, mode_t mode) override {
    return Stops(true, "chmod " + paths_[fd]) ? -1 : FileSystem::ChangeMode(fd, mode);
  }
  int ChangeOwner(int fd, uid_t owner, gid_t group) override {
    return Stops(true, "chown " + paths_[fd]) ? -1 : FileSystem::ChangeOwner(fd, owner, group);
  }
  int PathStat(const std::string& path, struct stat* info) override {
    return Stops(false, "") ? -1 : FileSystem::PathStat(path, info);
  }
  int Access(const std::string& path, int mode) override {
    return Stops(false, "") ? -1 : FileSystem::Access(path, mode);
  }
  int Unlink(const std::string& path) override {
    return Stops(true, "unlink " + path) ? -1 : FileSystem::Unlink(path);
  }
  int Rename(const std::string& from, const std::string& to) override {
    return Stops(true, "rename " + from + " " + to) ? -1 : FileSystem::Rename(from, to);
  }
  int SetTimes(const std::string& path, time_t access, time_t modification) override {
    return Stops(true, "utime " + path) ? -1 : FileSystem::SetTimes(path, access, modification);
  }
  int SleepMs(unsigned) override { return 0; }
  int Link(const std::string& from, const std::string& to) override {
    return Stops(true, "link " + from + " " + to) ? -1 : FileSystem::Link(from, to);
  }
  int MakeDirectory(const std::string& path, mode_t mode) override {
    return Stops(true, "mkdir " + path) ? -1 : FileSystem::MakeDirectory(path, mode);
  }
  int RemoveDirectory(const std::string& path) override {
    return Stops(true, "rmdir " + path) ? -1 : FileSystem::RemoveDirectory(path);
  }
  int Lock(int fd, int operation) override {
    return Stops(false, "") ? -1 : FileSystem::Lock(fd, operation);
  }
  int ReadDirectory(const std::string& path, std::vector<std::string>* names) override {
    return Stops(false, "") ? -1 : FileSystem::ReadDirectory(path, names);
  }

 private:
  // True (errno EIO) when the call must fail.
  bool Stops(bool change, const std::string& what) {
    if (crashed_) {
      errno = EIO;
      return true;
    }
    if (!change || ++changes_ != at_ || mode_ == Mode::kCount) return false;
    stopped_at_ = what;
    if (mode_ == Mode::kSignal) {
      raise(SIGTERM);
      return false;
    }
    crashed_ = mode_ == Mode::kCrash;
    errno = EIO;
    return true;
  }

  Mode mode_;
  int at_;
  int changes_ = 0;
  bool crashed_ = false;
  std::string stopped_at_;
  std::map<int, std::string> paths_;
  const Installation* board_ = nullptr;
  std::map<std::string, Snapshot> stamps_;
};

// The steps as they go once the pre-flight has passed (it changes nothing),
// so that a crash reaches a step that the pre-flight would refuse to start.
testing::RunResult RunWith(const Installation& board, FileSystem* disk) {
  ScopedFileSystem scope(disk);
  return board.RunStepsInProcess();
}

// ------------------------------------------------------------------ in process

const char* ModeName(ChangePointFileSystem::Mode mode) {
  switch (mode) {
    case ChangePointFileSystem::Mode::kCount: return "Count";
    case ChangePointFileSystem::Mode::kCrash: return "Crash";
    case ChangePointFileSystem::Mode::kFault: return "IoError";
    case ChangePointFileSystem::Mode::kSignal: return "Signal";
  }
  return "?";
}
void PrintTo(ChangePointFileSystem::Mode mode, std::ostream* os) { *os << ModeName(mode); }

class EveryChangePoint : public ::testing::TestWithParam<ChangePointFileSystem::Mode> {
 protected:
  void SetUp() override {
    WriteBoard(board);
    initial = board.Snapshot();
    ChangePointFileSystem counter;
    counter.WatchStamps(&board);
    testing::RunResult run = RunWith(board, &counter);
    ASSERT_EQ(board.Revision(), "1.12 A40") << run.output;
    clean_output = run.output;
    reference = board.Snapshot();
    changes = counter.changes();
    boundaries = counter.stamps();
    boundaries["1.10 A11"] = initial;
    // Every revision but "1.12 A39": that step is stamped with the one before it.
    ASSERT_EQ(boundaries.size(), 5u);
  }

  std::unique_ptr<Installation> board_in_memory = InstallationInMemory("1.10 A11");
  Installation& board = *board_in_memory;
  Snapshot initial, reference;
  std::string clean_output;
  std::map<std::string, Snapshot> boundaries;
  int changes = 0;
};

std::set<std::string> Names(const Snapshot& files) {
  std::set<std::string> names;
  for (const auto& file : files) names.insert(file.first);
  return names;
}

// Words with which a conversion passes a base over and goes on: a run that
// printed them more often than a clean run (whose bases in missing folders
// go without) is only checked for leftovers, not against the reference.
const char* const kPassedOver[] = {"CANNOT CREATE NEW SCAN FILE"};

size_t Occurrences(const std::string& text, const std::string& words) {
  size_t count = 0;
  for (size_t at = text.find(words); at != std::string::npos; at = text.find(words, at + 1)) {
    ++count;
  }
  return count;
}

bool PassedOver(const std::string& output, const std::string& clean_output) {
  for (const char* words : kPassedOver) {
    if (Occurrences(output, words) > Occurrences(clean_output, words)) return true;
  }
  return false;
}

TEST_P(EveryChangePoint, TheNextRunEndsAsAnUninterruptedOne) {
  using Mode = ChangePointFileSystem::Mode;
  const Mode mode = GetParam();
  ASSERT_GT(changes, 100);
  for (int at = 1; at <= changes && !HasFailure(); ++at) {
    Reset(board, initial);
    ChangePointFileSystem stopping(mode, at);
    testing::RunResult stopped = RunWith(board, &stopping);
    SCOPED_TRACE("change " + std::to_string(at) + ": " + stopping.stopped_at());
    const bool passed_over = mode == Mode::kFault && PassedOver(stopped.output, clean_output);
    // An error or a signal leaves the installation between two steps.
    if (mode != Mode::kCrash && !passed_over) {
      const Snapshot now = WithoutJournal(board.Snapshot());
      ASSERT_TRUE(now == boundaries[board.Revision()])
          << Difference(now, boundaries[board.Revision()]) << stopped.output;
    }
    if (mode == Mode::kSignal) {
      EXPECT_EQ(LastLine(stopped.output),
                "Interrupted: the data files are at revision " + board.Revision());
      // A conversion cut short by the stop says nothing of its own (a base
      // passed over before it may have been named).
      for (const char* words :
           {"UNABLE", "CANNOT REPLACE", "An error occured", "failed and was undone"}) {
        EXPECT_EQ(stopped.output.find(words), std::string::npos) << words << stopped.output;
      }
    }
    const bool journal_left = JournalLeft(board);
    const std::string interrupted_at = board.Revision();
    const bool changed = WithoutJournal(board.Snapshot()) != boundaries[interrupted_at];
    ChangePointFileSystem quiet;
    testing::RunResult rerun = RunWith(board, &quiet);
    EXPECT_EQ(board.Revision(), "1.12 A40") << rerun.output;
    EXPECT_FALSE(JournalLeft(board));
    if (journal_left && changed) {
      // The run that deals with a journal says so after the title lines.
      EXPECT_EQ(RecoveryLine(rerun.output),
                "An interrupted step from " + interrupted_at + " was undone")
          << rerun.output;
    }
    if (passed_over) {
      // A base passed over keeps its old file; nothing else may be left.
      std::set<std::string> names = Names(board.Snapshot());
      std::set<std::string> expected = Names(reference);
      EXPECT_TRUE(std::includes(expected.begin(), expected.end(), names.begin(), names.end()));
    } else {
      const Snapshot now = board.Snapshot();
      EXPECT_TRUE(now == reference) << Difference(now, reference) << stopped.output << rerun.output;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Interruptions, EveryChangePoint,
                         ::testing::Values(ChangePointFileSystem::Mode::kCrash,
                                           ChangePointFileSystem::Mode::kFault,
                                           ChangePointFileSystem::Mode::kSignal),
                         [](const auto& info) { return std::string(ModeName(info.param)); });

// Passes every call to the disk, and just before the first write into each
// board file that a step rewrites where it stands, takes the picture a
// power cut would leave: the journal's files hold only what was flushed
// (one never flushed holds nothing), and the board file holds bytes that
// are neither its old nor its new ones. The journal must have on the disk
// what puts it back.
class PowerCutFileSystem : public FileSystem {
 public:
  explicit PowerCutFileSystem(const Installation& board) : board_(board) {}

  /// The pictures, and the file being rewritten in each.
  const std::vector<std::pair<std::string, Snapshot>>& cuts() const { return cuts_; }

  int Open(const std::string& path, int flags, mode_t mode) override {
    const int fd = FileSystem::Open(path, flags, mode);
    if (fd < 0) return fd;
    const std::string name = Whole(path);
    const bool writes = (flags & O_ACCMODE) != O_RDONLY;
    const bool fresh = (flags & (O_CREAT | O_TRUNC)) != 0;
    if (InJournal(name) && (writes || fresh)) {
      written_.insert(name);
      if (flags & O_TRUNC) flushed_.erase(name);
    }
    open_[fd] = {name, writes && !fresh && !InJournal(name)};
    return fd;
  }
  int Close(int fd) override {
    open_.erase(fd);
    return FileSystem::Close(fd);
  }
  ssize_t Write(int fd, const void* buffer, size_t count) override {
    auto found = open_.find(fd);
    if (found != open_.end() && found->second.in_place) {
      found->second.in_place = false;
      if (!rewritten_.contains(found->second.name) &&
          !found->second.name.ends_with("/orvane.dat")) {
        rewritten_.insert(found->second.name);
        Cut(found->second.name);
      }
    }
    return FileSystem::Write(fd, buffer, count);
  }
  int Sync(int fd) override {
    auto found = open_.find(fd);
    if (found != open_.end() && InJournal(found->second.name)) {
      ByteVector bytes;
      if (ReadWhole(found->second.name, &bytes)) flushed_[found->second.name] = bytes;
    }
    return 0;
  }
  int Rename(const std::string& from, const std::string& to) override {
    const int result = FileSystem::Rename(from, to);
    if (result == 0) {
      const std::string old_name = Whole(from), new_name = Whole(to);
      auto node = flushed_.extract(old_name);
      flushed_.erase(new_name);
      written_.erase(new_name);
      if (written_.erase(old_name)) written_.insert(new_name);
      if (!node.empty()) {
        node.key() = new_name;
        flushed_.insert(std::move(node));
      }
    }
    return result;
  }
  int Unlink(const std::string& path) override {
    flushed_.erase(Whole(path));
    written_.erase(Whole(path));
    return FileSystem::Unlink(path);
  }
  int SleepMs(unsigned) override { return 0; }

 private:
  struct OpenFile {
    std::string name;
    bool in_place = false;  // a board file opened to be written where it stands
  };

  std::string Whole(const std::string& path) const {
    return fs::path(path.starts_with('/') ? path : board_.Path(path)).lexically_normal().string();
  }
  static bool ReadWhole(const std::string& path, ByteVector* bytes) {
    std::error_code error;
    if (!fs::is_regular_file(path, error)) return false;
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
  }

  void Cut(const std::string& rewritten) {
    Snapshot picture = board_.Snapshot();
    for (auto& [name, bytes] : picture) {
      const std::string whole = Whole(board_.Path(name));
      if (whole == rewritten) {
        for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(~byte);
      } else if (written_.contains(whole)) {
        const auto flushed = flushed_.find(whole);
        bytes = flushed == flushed_.end() ? ByteVector() : flushed->second;
      }
    }
    cuts_.emplace_back(rewritten, std::move(picture));
  }

  const Installation& board_;
  std::map<int, OpenFile> open_;
  std::set<std::string> written_;             // journal files the run wrote into
  std::map<std::string, ByteVector> flushed_;  // their bytes as last flushed
  std::set<std::string> rewritten_;
  std::vector<std::pair<std::string, Snapshot>> cuts_;
};

// Passes every call to the disk and follows what a power cut would lose:
// a board file's bytes until a flush of it (or of its whole file system),
// and a name made, renamed or linked until a flush of its folder (a name
// made and removed again, a temporary, loses nothing). The journal lets go
// of a step when its manifest goes; whatever the step changed is lost for
// good if a cut then finds it still unflushed.
class DurabilityWatcher : public FileSystem {
 public:
  explicit DurabilityWatcher(const Installation& board) : board_(board) {}

  /// What was still unflushed when a manifest went.
  const std::vector<std::string>& unflushed() const { return unflushed_; }

  int Open(const std::string& path, int flags, mode_t mode) override {
    const std::string name = Whole(path);
    const bool existed = ::access(name.c_str(), F_OK) == 0;
    const int fd = FileSystem::Open(path, flags, mode);
    if (fd < 0) return fd;
    names_[fd] = name;
    if (!InJournal(name)) {
      if ((flags & O_TRUNC) || ((flags & O_CREAT) && !existed)) files_.insert(name);
      if ((flags & O_CREAT) && !existed) names_made_.insert(name);
    }
    return fd;
  }
  int Close(int fd) override {
    names_.erase(fd);
    return FileSystem::Close(fd);
  }
  ssize_t Write(int fd, const void* buffer, size_t count) override {
    if (!InJournal(names_[fd])) files_.insert(names_[fd]);
    return FileSystem::Write(fd, buffer, count);
  }
  int Sync(int fd) override {
    files_.erase(names_[fd]);
    std::erase_if(names_made_,
                  [&](const std::string& made) { return FolderOf(made) == names_[fd]; });
    return 0;
  }
  int SyncFileSystem(int) override {
    files_.clear();
    names_made_.clear();
    return 0;
  }
  int Rename(const std::string& from, const std::string& to) override {
    const int result = FileSystem::Rename(from, to);
    const std::string old_name = Whole(from), new_name = Whole(to);
    if (result == 0 && !InJournal(new_name)) {
      if (files_.erase(old_name)) {
        files_.insert(new_name);
      } else {
        files_.erase(new_name);
      }
      names_made_.erase(old_name);
      names_made_.insert(new_name);
    }
    return result;
  }
  int Link(const std::string& from, const std::string& to) override {
    const int result = FileSystem::Link(from, to);
    if (result == 0 && !InJournal(Whole(to))) names_made_.insert(Whole(to));
    return result;
  }
  int Unlink(const std::string& path) override {
    const std::string name = Whole(path);
    if (InJournal(name) && name.ends_with(std::string("/") + kManifestName)) {
      for (const std::set<std::string>* left : {&files_, &names_made_}) {
        for (const std::string& unsafe : *left) unflushed_.push_back(unsafe);
      }
    }
    files_.erase(name);
    names_made_.erase(name);
    return FileSystem::Unlink(path);
  }
  int SleepMs(unsigned) override { return 0; }

 private:
  // Spelt one way: absolute, without "." or ".." parts or a trailing "/".
  std::string Whole(const std::string& path) const {
    std::string name =
        fs::path(path.starts_with('/') ? path : board_.Path(path)).lexically_normal().string();
    if (name.size() > 1 && name.ends_with('/')) name.pop_back();
    return name;
  }
  static std::string FolderOf(const std::string& name) {
    return fs::path(name).parent_path().string();
  }

  const Installation& board_;
  std::map<int, std::string> names_;
  std::set<std::string> files_;       // board files whose bytes are not yet flushed
  std::set<std::string> names_made_;  // names whose folder is not yet flushed since
  std::vector<std::string> unflushed_;
};

class PowerCut : public EveryChangePoint {};

// Every step brings all it changed to the disk before its journal lets go
// of it: the files it wrote, their names, and the stamp.
TEST_F(PowerCut, AfterAStepIsCommittedLosesNothing) {
  for (const BatchLimits& limits :
       {CurrentRun().limits, BatchLimits{1, 1, 1},
        BatchLimits{1024, 1 << 20, 64, int64_t{64} << 10, 1}}) {
    ScopedBatchLimits bounded(limits);
    Reset(board, initial);
    DurabilityWatcher watching(board);
    const testing::RunResult run = RunWith(board, &watching);
    ASSERT_EQ(board.Revision(), "1.12 A40") << run.output;
    EXPECT_EQ(watching.unflushed(), std::vector<std::string>{}) << limits.bases;
  }
}

// A power cut while a step rewrites a file where it stands loses nothing:
// the next run puts back what the step changed and ends as an uninterrupted
// run does.
TEST_F(PowerCut, WhileAFileIsRewrittenWhereItStandsLosesNothing) {
  // Also with a batch of one base, and with the bytes held for small files
  // bounded below one file's.
  for (const BatchLimits& limits :
       {CurrentRun().limits, BatchLimits{1, 1, 1},
        BatchLimits{1024, 1 << 20, 64, int64_t{64} << 10, 1}}) {
    ScopedBatchLimits bounded(limits);
    Reset(board, initial);
    PowerCutFileSystem watching(board);
    RunWith(board, &watching);
    ASSERT_EQ(board.Revision(), "1.12 A40");
    ASSERT_GT(watching.cuts().size(), 3u);
    for (const auto& [rewritten, picture] : watching.cuts()) {
      SCOPED_TRACE("cut before " + rewritten + " was rewritten");
      Reset(board, picture);
      ChangePointFileSystem quiet;
      testing::RunResult rerun = RunWith(board, &quiet);
      EXPECT_EQ(board.Revision(), "1.12 A40") << rerun.output;
      EXPECT_SAME_FILES(board.Snapshot(), reference);
    }
  }
}

// A step that meets an I/O error is undone whole: no ".new" or temporary
// file stays, and orvane.dat, rewritten by the configuration conversion of
// the later steps, is back to its bytes.
struct FailedStep {
  const char* name;
  const char* revision;
  std::vector<std::string> args;
  Call call;
  const char* path;
  int times = 1;
};

const FailedStep kFailedSteps[] = {
    {"IndexOfTheFirstStep", "1.10 A11", {}, Call::kWrite, "misc."},
    {"ThemesOfTheSecondStep", "1.12 A3", {}, Call::kWrite, "theme.new"},
    {"EventsAfterTheConfiguration", "1.12 A37", {}, Call::kWrite, "event.new"},
    // The rename and the copy that stands in for it.
    {"SwapOfTheServers", "1.12 A37", {}, Call::kRename, "servers.dat", 2},
    {"ConfigurationAfterThePasswords", "1.12 A39", {}, Call::kRename, "orvane.dat", 2},
    {"PasswordsAlone", "1.12 A40", {"PASSWORD"}, Call::kRename, "users.dat", 2},
};

void PrintTo(const FailedStep& c, std::ostream* os) { *os << c.name; }

class FailedSteps : public ::testing::TestWithParam<FailedStep> {};

TEST_P(FailedSteps, AreUndoneWhole) {
  const FailedStep& c = GetParam();
  Installation board(c.revision);
  WriteBoard(board);
  const Snapshot before = board.Snapshot();
  FaultFileSystem faults;
  faults.Fail(c.call, c.path, EIO, 0, c.times);
  testing::RunResult run;
  {
    ScopedFileSystem scope(&faults);
    run = board.RunInProcess(c.args);
  }
  EXPECT_SAME_FILES(board.Snapshot(), before);
  EXPECT_FALSE(JournalLeft(board));
  EXPECT_EQ(board.Revision(), c.revision) << run.output;
}

INSTANTIATE_TEST_SUITE_P(IoErrors, FailedSteps, ::testing::ValuesIn(kFailedSteps),
                         [](const auto& info) { return std::string(info.param.name); });

// A cause the file layer noted and no line told (the old scan file of a
// base at the root, missing, which the base goes without) is not the cause
// of a later failure that has none of its own: the scan file of a base
// whose name holds a NUL byte, which the file layer refuses to make.
TEST(ConsoleLines, AFailureWithoutACauseOfItsOwnIsToldWithNone) {
  Installation board("1.10 A11");
  WriteBoard(board);
  ByteVector bases = board.ReadDataFile("mbases.dat");
  const ByteVector odd = MessageBase(board.Path("MSGS/"), std::string("odd\0name", 8));
  bases.insert(bases.end(), odd.begin(), odd.end());
  board.WriteDataFile("mbases.dat", bases);
  ChangePointFileSystem quiet;
  const testing::RunResult run = RunWith(board, &quiet);
  EXPECT_EQ(board.Revision(), "1.12 A40") << run.output;
  EXPECT_NE(run.output.find("  afile/inside.newscn: Not a directory\n"
                            "CANNOT CREATE NEW SCAN FILE\n"
                            "CANNOT CREATE NEW SCAN FILE\n"),
            std::string::npos)
      << run.output;
}

// The calls a scan file rewritten where it stands meets besides its writes
// and flushes, and the journal's writes, each failed at its first calls in
// turn, from the scan step on: a failure that ends a step leaves the
// installation as that step found it, with no journal (one that could not
// be begun after a committed step included), one that does not leaves it
// as a clean run does, and the next run ends as a clean run.
TEST(ScanFilesWrittenWhereTheyStand, AFaultOfAnyCallEndsAsACleanRun) {
  struct Case {
    Call call;
    const char* path;
    int error;
  };
  const Case cases[] = {
      {Call::kRead, "MSGS/general.scn", EIO},   {Call::kFileStat, "MSGS/general.scn", EIO},
      {Call::kClose, "MSGS/general.scn", EIO},  {Call::kWrite, "MSGS/general.scn", ENOSPC},
      {Call::kOpen, "MSGS/general.scn", EACCES}, {Call::kWrite, kJournalFolderName, ENOSPC},
  };
  auto board_in_memory = testing::InstallationInMemory("1.12 A19");
  Installation& board = *board_in_memory;
  WriteBoard(board);
  const Snapshot initial = board.Snapshot();
  ChangePointFileSystem counter;
  counter.WatchStamps(&board);
  ASSERT_EQ(RunWith(board, &counter).status, 0);
  const Snapshot reference = board.Snapshot();
  std::map<std::string, Snapshot> boundaries = counter.stamps();
  boundaries["1.12 A19"] = initial;
  for (const Case& c : cases) {
    bool step_failed = false;
    for (int skip = 0; skip < 8; ++skip) {
      SCOPED_TRACE(std::string(c.path) + " call " + std::to_string(static_cast<int>(c.call)) +
                   " failed after " + std::to_string(skip));
      Reset(board, initial);
      FaultFileSystem faults;
      faults.Fail(c.call, c.path, c.error, skip, 1);
      const testing::RunResult run = RunWith(board, &faults);
      if (board.Revision() == "1.12 A40") {
        EXPECT_SAME_FILES(board.Snapshot(), reference);
        continue;
      }
      step_failed = true;
      ASSERT_TRUE(boundaries.contains(board.Revision())) << run.output;
      EXPECT_FALSE(JournalLeft(board)) << run.output;
      EXPECT_SAME_FILES(board.Snapshot(), boundaries[board.Revision()]);
      ChangePointFileSystem quiet;
      const testing::RunResult rerun = RunWith(board, &quiet);
      EXPECT_EQ(board.Revision(), "1.12 A40") << rerun.output;
      EXPECT_SAME_FILES(board.Snapshot(), reference);
    }
    EXPECT_TRUE(step_failed) << c.path;
  }
}

// An undo that the disk refuses: the run says which file and why, the check
// says the same, and every run stays off the board until the disk takes
// writes again; then the next run finishes the undo and the upgrade.
TEST(RefusedUndo, SaysWhyKeepsTheJournalAndIsFinishedOnceMended) {
  Installation board("1.10 A11");
  WriteBoard(board);
  const Snapshot initial = board.Snapshot();
  board.RunInProcess();
  const Snapshot reference = board.Snapshot();
  Reset(board, initial);
  const std::string folder = board.data() + kJournalFolderName;
  const std::string read_only = ": " + std::string(strerror(EROFS)) + "\n";
  // The step fails on its indexes; the check asks for write access, which a
  // read-only file system refuses.
  auto run_on_a_refusing_disk = [&](std::vector<std::string> args, bool fail_the_step) {
    FaultFileSystem faults;
    if (fail_the_step) faults.Fail(Call::kWrite, "newdfx", ENOSPC);
    faults.Fail(Call::kRename, kJournalFolderName, EROFS);
    if (!args.empty()) faults.Fail(Call::kAccess, "", EROFS);
    ScopedFileSystem scope(&faults);
    return board.RunInProcess(args);
  };

  testing::RunResult failed = run_on_a_refusing_disk({}, true);
  EXPECT_NE(failed.output.find("\nThe step from 1.10 A11 failed and its undo could not be "
                               "completed: its journal in " +
                               folder + " keeps every file, and the next run finishes it\n  " +
                               board.root()),
            std::string::npos)
      << failed.output;
  EXPECT_NE(failed.output.find(read_only), std::string::npos) << failed.output;
  EXPECT_TRUE(JournalLeft(board));
  const Snapshot stuck = board.Snapshot();

  testing::RunResult check = run_on_a_refusing_disk({"--check"}, false);
  EXPECT_NE(check.output.find(folder + " holds the journal of an interrupted step from 1.10 A11, "
                                       "which cannot be undone as things are:"),
            std::string::npos)
      << check.output;
  EXPECT_NE(check.output.find(read_only), std::string::npos) << check.output;

  testing::RunResult refused = run_on_a_refusing_disk({}, false);
  EXPECT_EQ(RecoveryLine(refused.output).substr(0, 55),
            "An interrupted step from 1.10 A11 could not be undone: ")
      << refused.output;
  EXPECT_NE(refused.output.find(read_only), std::string::npos) << refused.output;
  EXPECT_SAME_FILES(board.Snapshot(), stuck);

  testing::RunResult mended = board.RunInProcess();
  EXPECT_EQ(RecoveryLine(mended.output), "An interrupted step from 1.10 A11 was undone");
  EXPECT_EQ(board.Revision(), "1.12 A40") << mended.output;
  EXPECT_SAME_FILES(board.Snapshot(), reference);
}

// The old files the committed steps kept go at the end of a run that reached
// the latest revision; where they cannot, the run still ends as a complete
// one, and a line names the journal folder left behind and why: --check
// counts it as a problem until the next run removes it.
TEST(KeptFilesLeft, AreNamedWithTheCauseAndTheNextRunRemovesThem) {
  struct Case {
    const char* name;
    Call call;
    const char* part;  // of the journal folder
    int skip;          // matching calls let through
  };
  // Only what the end of the run removes: the steps before it keep their
  // files in the folder. The manifest of the last step (the fourth, joined
  // with the fifth) is the last one removed.
  const Case cases[] = {{"AKeptFile", Call::kUnlink, "/0", 0},
                        {"TheFolder", Call::kRemoveDirectory, "", 0},
                        {"TheLastStepsManifest", Call::kUnlink, "/manifest", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Call call = c.call;
    Installation board("1.10 A11");
    WriteBoard(board);
    const std::string folder = JournalFolderFor(board.data());
    FaultFileSystem faults;
    faults.Fail(call, folder + c.part, EIO, c.skip);
    testing::RunResult run;
    {
      ScopedFileSystem scope(&faults);
      run = board.RunInProcess();
    }
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(board.Revision(), "1.12 A40");
    const std::string named =
        "The rollback journal in " + folder +
        " could not be removed; the next run of orvane-update removes it\n" +
        testing::CauseLine(folder + c.part, EIO);
    EXPECT_NE(run.output.find(named + testing::ClosingLines()), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("The rollback journal in "), run.output.rfind("The rollback journal in "))
        << run.output;
    EXPECT_TRUE(JournalLeft(board));

    const testing::RunResult next = board.RunInProcess();
    EXPECT_EQ(next.status, 0) << next.output;
    EXPECT_FALSE(JournalLeft(board)) << next.output;
  }
}

// A stamp that fails, and whose write-back fails too, leaves the step done
// with its journal: the next run completes it or undoes it, by what
// orvane.dat then holds, and ends as a clean run.
TEST(UnwrittenStamp, TheNextRunCompletesOrUndoesTheStep) {
  struct Case {
    const char* name;
    std::vector<std::pair<Call, int>> faults;  // on orvane.dat: call, matching calls let through
    const char* recovery_line;
  };
  const Case cases[] = {
      {"NeitherReachesTheFile",
       {{Call::kWrite, 0}},
       "An interrupted step from 1.10 A11 was undone"},
      // The stamp is written but not flushed, and cannot be written back:
      // the step is done, and its journal goes without a word.
      {"TheStampReachesTheFile",
       {{Call::kWrite, 1}, {Call::kSync, 0}},
       "Current data file version.....: v1.12 A3"},
  };
  Installation board("1.10 A11");
  WriteBoard(board);
  const Snapshot initial = board.Snapshot();
  board.RunInProcess();
  const Snapshot reference = board.Snapshot();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset(board, initial);
    FaultFileSystem faults;
    for (const auto& [call, skip] : c.faults) faults.Fail(call, "orvane.dat", EIO, skip);
    testing::RunResult failed;
    {
      ScopedFileSystem scope(&faults);
      failed = board.RunInProcess();
    }
    EXPECT_NE(failed.output.find("The step from 1.10 A11 is converted but orvane.dat could be "
                                 "neither stamped nor put back"),
              std::string::npos)
        << failed.output;
    EXPECT_TRUE(JournalLeft(board));
    testing::RunResult rerun = board.RunInProcess();
    EXPECT_EQ(RecoveryLine(rerun.output), c.recovery_line) << rerun.output;
    EXPECT_SAME_FILES(board.Snapshot(), reference);
  }
}

// A step that fails on a name taken by a directory, on a board one of whose
// bases lies in a folder that does not exist: its undo must not stick on
// that folder, however the run is cut short, undo included.
struct BlockedStep {
  const char* name;
  const char* revision;
  const char* directory;  // in the way of the step, relative to the root
};

const BlockedStep kBlockedSteps[] = {
    {"LastreadFileIsADirectory", "1.10 A11", "MSGS/general.jlr"},
    {"NewScanNameIsADirectory", "1.12 A19", "DATA/misc.newscn"},
};

void PrintTo(const BlockedStep& c, std::ostream* os) { *os << c.name; }

class BlockedSteps : public ::testing::TestWithParam<BlockedStep> {
 protected:
  void SetUp() override {
    WriteBoard(board);
    reference_start = board.Snapshot();
    board.RunInProcess();
    reference = board.Snapshot();
    Reset(board, reference_start);
    fs::remove_all(board.Path(GetParam().directory));
    board.MakeDirectory(GetParam().directory);
    initial = board.Snapshot();
  }
  // The directory goes, and the file it stood for (if any) comes back.
  void RemoveTheDirectory() {
    fs::remove_all(board.Path(GetParam().directory));
    for (const auto& [name, bytes] : reference_start) {
      if (name == GetParam().directory) board.WriteFile(name, bytes);
    }
  }

  std::unique_ptr<Installation> board_in_memory = InstallationInMemory(GetParam().revision);
  Installation& board = *board_in_memory;
  Snapshot reference_start, reference, initial;
};

TEST_P(BlockedSteps, TheStepIsUndoneAndNeverStuck) {
  // The executable sees the directory in the way before any step starts.
  testing::RunResult refused = board.Run();
  EXPECT_EQ(refused.status, 3) << refused.output;
  EXPECT_NE(refused.output.find("The upgrade did not start"), std::string::npos) << refused.output;
  EXPECT_SAME_FILES(board.Snapshot(), initial);
  // Past that check, the step itself fails, and its undo must never stick.
  for (int run = 0; run < 2; ++run) {
    testing::RunResult failed = board.RunStepsInProcess();
    EXPECT_EQ(failed.status, 4) << failed.output;
    EXPECT_NE(failed.output.find(std::string("The step from ") + GetParam().revision +
                                 " failed and was undone"),
              std::string::npos)
        << failed.output;
    EXPECT_EQ(failed.output.find("could not be undone"), std::string::npos) << failed.output;
    EXPECT_EQ(failed.output.find("undo could not be completed"), std::string::npos)
        << failed.output;
    EXPECT_FALSE(JournalLeft(board)) << failed.output;
    EXPECT_EQ(board.Revision(), GetParam().revision);
    EXPECT_SAME_FILES(board.Snapshot(), initial);
  }
  RemoveTheDirectory();
  testing::RunResult mended = board.Run();
  EXPECT_EQ(mended.status, 0) << mended.output;
  EXPECT_SAME_FILES(board.Snapshot(), reference);
}

TEST_P(BlockedSteps, ACrashAtEveryChangePointOfTheFailingRunIsUndone) {
  ChangePointFileSystem counter;
  RunWith(board, &counter);
  ASSERT_GT(counter.changes(), 10);
  for (int at = 1; at <= counter.changes() && !HasFailure(); ++at) {
    Reset(board, initial);
    board.MakeDirectory(GetParam().directory);
    ChangePointFileSystem crashing(ChangePointFileSystem::Mode::kCrash, at);
    RunWith(board, &crashing);
    SCOPED_TRACE("change " + std::to_string(at) + ": " + crashing.stopped_at());
    ChangePointFileSystem quiet;
    testing::RunResult rerun = RunWith(board, &quiet);
    EXPECT_FALSE(JournalLeft(board)) << rerun.output;
    EXPECT_EQ(board.Revision(), GetParam().revision) << rerun.output;
    EXPECT_SAME_FILES(board.Snapshot(), initial);
  }
}

INSTANTIATE_TEST_SUITE_P(MissingFolder, BlockedSteps, ::testing::ValuesIn(kBlockedSteps),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ executable

// Passes every call to the disk until the stamp of `revision`, of which only
// the first byte, the length, reaches orvane.dat; then the machine stops.
class TornStampFileSystem : public ChangePointFileSystem {
 public:
  explicit TornStampFileSystem(std::string revision) : revision_(std::move(revision)) {}
  ssize_t Write(int fd, const void* buffer, size_t count) override {
    const uint8_t* head = static_cast<const uint8_t*>(buffer);
    if (!stopped_ && count == 9 && head[0] == revision_.size() &&
        std::equal(revision_.begin(), revision_.end(), head + 1)) {
      stopped_ = true;
      FileSystem::Write(fd, buffer, 1);
    }
    if (stopped_) {
      errno = EIO;
      return -1;
    }
    return ChangePointFileSystem::Write(fd, buffer, count);
  }
  int Sync(int) override { return stopped_ ? (errno = EIO, -1) : 0; }

 private:
  std::string revision_;
  bool stopped_ = false;
};

// A journal folder whose manifest holds `manifest`, as a run may find it.
void LeaveJournal(const Installation& board, const std::string& manifest) {
  board.MakeDirectory(std::string("DATA/") + kJournalFolderName);
  board.WriteDataFile(std::string(kJournalFolderName) + "/" + kManifestName,
                      ByteVector(manifest.begin(), manifest.end()));
}

void RemoveJournal(const Installation& board) {
  fs::remove_all(board.DataFilePath(kJournalFolderName));
}

// What the start of a run may find in the journal's place, and the line it
// must say after the title lines about it. The run after the mend, if any,
// ends as a clean one.
struct FoundAtStart {
  const char* name;
  std::function<void(const Installation&)> make;
  const char* line_start;  // the recovery line starts so; %s is the journal folder
  int status;
  std::function<void(const Installation&)> mend;
};

const FoundAtStart kFoundAtStart[] = {
    {"ATornStampIsCompleted",
     [](const Installation& board) {
       TornStampFileSystem torn("1.12 A3");
       RunWith(board, &torn);
     },
     "An interrupted step from 1.10 A11 was completed", 0, nullptr},
    {"AJournalOfAStepThatOrvaneDatDoesNotName",
     [](const Installation& board) { LeaveJournal(board, "R 0 8 1.12 A37\nS 0 8 1.12 A39\n"); },
     "The journal in %s belongs to the step from 1.12 A37 to 1.12 A39, but orvane.dat is at "
     "1.10 A11",
     1, RemoveJournal},
    {"AJournalNameTakenByAFile",
     [](const Installation& board) {
       board.WriteDataFile(kJournalFolderName, ByteVector{1, 2, 3});
     },
     "%s is not the updater's journal folder", 1,
     [](const Installation& board) { fs::remove(board.DataFilePath(kJournalFolderName)); }},
    {"AManifestOfGarbage",
     [](const Installation& board) { LeaveJournal(board, "not a journal\nat all\n"); },
     "The journal in %s is damaged or not the updater's own", 1, RemoveJournal},
    {"AnEntryDamagedWithMoreAfterIt",
     [](const Installation& board) {
       LeaveJournal(board, "R 0 8 1.10 A11\nX 0 8 users.dat\nC 0 9 users.new\n");
     },
     "The journal in %s is damaged or not the updater's own", 1, RemoveJournal},
    // A drop of the kept files cut short once the manifest was gone: the
    // litter goes without a word.
    {"AJournalWhoseDropWasCutShort",
     [](const Installation& board) {
       board.MakeDirectory(std::string("DATA/") + kJournalFolderName);
       for (const char* kept : {"0", "1", "7", "2.copy"}) {
         board.WriteDataFile(std::string(kJournalFolderName) + "/" + kept, Pattern(300, 5));
       }
     },
     "Current data file version.....: v1.10 A11", 0, nullptr},
    {"AManifestThatCannotBeRead",
     [](const Installation& board) {
       board.MakeDirectory(std::string("DATA/") + kJournalFolderName + "/" + kManifestName);
     },
     "The journal in %s cannot be read", 1, RemoveJournal},
};

void PrintTo(const FoundAtStart& c, std::ostream* os) { *os << c.name; }

class StartFindsAJournal : public ::testing::TestWithParam<FoundAtStart> {};

TEST_P(StartFindsAJournal, SaysWhatItDoesAndLosesNothing) {
  const FoundAtStart& c = GetParam();
  Installation board("1.10 A11");
  WriteBoard(board);
  const Snapshot initial = board.Snapshot();
  ASSERT_EQ(board.Run().status, 0);
  const Snapshot reference = board.Snapshot();
  Reset(board, initial);
  c.make(board);
  const Snapshot found = board.Snapshot();

  testing::RunResult run = board.Run();
  std::string line = c.line_start;
  if (size_t at = line.find("%s"); at != std::string::npos) {
    line.replace(at, 2, board.DataFilePath(kJournalFolderName));
  }
  EXPECT_TRUE(RecoveryLine(run.output).starts_with(line)) << run.output;
  EXPECT_EQ(run.status, c.status) << run.output;
  if (!c.mend) {
    EXPECT_SAME_FILES(board.Snapshot(), reference);
    return;
  }
  EXPECT_SAME_FILES(board.Snapshot(), found);
  c.mend(board);
  EXPECT_EQ(board.Run().status, 0);
  EXPECT_SAME_FILES(board.Snapshot(), reference);
}

INSTANTIATE_TEST_SUITE_P(Recovery, StartFindsAJournal, ::testing::ValuesIn(kFoundAtStart),
                         [](const auto& info) { return std::string(info.param.name); });

// A journal made by hand (the board's own user may make the journal folder
// before root runs the upgrade) that would reach a file outside the board:
// the run refuses it, says so, and touches nothing, there or on the board.
TEST(ForeignJournal, NothingOutsideTheBoardIsTouched) {
  Installation board("1.10 A11");
  WriteBoard(board);
  const Snapshot initial = board.Snapshot();
  const std::string outside = board.root() + "-outside";
  const std::string victim = outside + "/victim";
  const std::string away = fs::path(board.root()).filename().string() + "-outside/victim";
  const std::string folder = board.DataFilePath(kJournalFolderName);
  const auto entry = [](char tag, int index, const std::string& path) {
    return std::string(1, tag) + " " + std::to_string(index) + " " + std::to_string(path.size()) +
           " " + path + "\n";
  };
  struct Case {
    const char* name;
    std::string entries;  // after the start entry
    bool folder_is_link = false;
  };
  const Case cases[] = {
      {"CreatedOutside", entry('C', 0, victim)},
      {"KeptOverAFileOutside", entry('K', 0, victim)},
      {"ADotDotComponent", entry('C', 0, "../" + away)},
      {"ThroughALinkInTheDataDirectory", entry('C', 0, "DATA/away/victim")},
      {"AJournalFolderThatIsALink", entry('C', 0, "DATA/users.dat"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset(board, initial);
    fs::remove_all(outside);
    fs::create_directories(outside);
    board.WriteFile("../" + away, ByteVector{'k', 'e', 'e', 'p'});
    fs::create_directory_symlink(outside, board.DataFilePath("away"));
    const std::string journal = c.folder_is_link ? outside + "/journal" : folder;
    fs::create_directories(journal);
    if (c.folder_is_link) fs::create_directory_symlink(journal, folder);
    const std::string manifest = "R 0 8 1.10 A11\n" + c.entries;
    for (const auto& [name, text] : {std::pair<std::string, std::string>{"0", "harm"},
                                     {kManifestName, manifest}}) {
      std::FILE* out = std::fopen((journal + "/" + name).c_str(), "w");
      ASSERT_NE(out, nullptr);
      std::fwrite(text.data(), 1, text.size(), out);
      std::fclose(out);
    }
    const Snapshot found = board.Snapshot();

    testing::RunResult run = board.Run();
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_TRUE(RecoveryLine(run.output).starts_with(RefusedJournalLine(board))) << run.output;
    EXPECT_EQ(board.ReadFile("../" + away), (ByteVector{'k', 'e', 'e', 'p'}));
    EXPECT_TRUE(fs::exists(journal + "/0"));
    EXPECT_TRUE(fs::exists(journal + "/" + kManifestName));
    EXPECT_SAME_FILES(board.Snapshot(), found);
  }
  fs::remove_all(outside);
}

// Renames users.dat's converted file (or the file `ending` names) into its
// place, then the machine stops.
class StopAfterUsersSwap : public ChangePointFileSystem {
 public:
  explicit StopAfterUsersSwap(std::string ending = "/users.dat") : ending_(std::move(ending)) {}
  int Rename(const std::string& from, const std::string& to) override {
    if (stopped_) {
      errno = EIO;
      return -1;
    }
    const int result = ChangePointFileSystem::Rename(from, to);
    stopped_ = result == 0 && to.ends_with(ending_);
    return result;
  }
  int Open(const std::string& path, int flags, mode_t mode) override {
    return stopped_ ? (errno = EIO, -1) : ChangePointFileSystem::Open(path, flags, mode);
  }
  ssize_t Write(int fd, const void* buffer, size_t count) override {
    return stopped_ ? (errno = EIO, -1) : ChangePointFileSystem::Write(fd, buffer, count);
  }
  int Unlink(const std::string& path) override {
    return stopped_ ? (errno = EIO, -1) : ChangePointFileSystem::Unlink(path);
  }
  int Sync(int) override { return stopped_ ? (errno = EIO, -1) : 0; }

 private:
  std::string ending_;
  bool stopped_ = false;
};

// Writes into the file `ending` names where it stands, then the machine stops.
class StopAfterWriteInto : public StopAfterUsersSwap {
 public:
  explicit StopAfterWriteInto(std::string ending) : ending_(std::move(ending)) {}
  int Open(const std::string& path, int flags, mode_t mode) override {
    const int fd = StopAfterUsersSwap::Open(path, flags, mode);
    if (fd >= 0 && (flags & O_ACCMODE) != O_RDONLY && path.ends_with(ending_)) written_fd_ = fd;
    return fd;
  }
  ssize_t Write(int fd, const void* buffer, size_t count) override {
    if (stopped_) return (errno = EIO, -1);
    const ssize_t result = StopAfterUsersSwap::Write(fd, buffer, count);
    stopped_ = result > 0 && fd == written_fd_;
    return result;
  }
  int Rename(const std::string& from, const std::string& to) override {
    return stopped_ ? (errno = EIO, -1) : StopAfterUsersSwap::Rename(from, to);
  }
  int Sync(int fd) override { return stopped_ ? (errno = EIO, -1) : StopAfterUsersSwap::Sync(fd); }
  int Unlink(const std::string& path) override {
    return stopped_ ? (errno = EIO, -1) : StopAfterUsersSwap::Unlink(path);
  }

 private:
  std::string ending_;
  int written_fd_ = -1;
  bool stopped_ = false;
};

// A lastread file reached through a link that climbs out of its folder
// ("../SHARED/general.jlr"), a base whose Path climbs ("DATA/../MSGS/") and
// a file base whose FileName climbs out of the board ("../../x/uploads"):
// the machine stops inside the step that writes there, and the next run
// undoes the journal that step left and ends as a run that was never stopped.
TEST(ClimbingPaths, AStepStoppedInsideIsUndoneByTheNextRun) {
  struct Case {
    std::function<void(Installation&, const std::string& outside)> climb;
    const char* stopped_after;  // the rename onto this ending, or the write into it
    bool in_place;              // written where it stands
  };
  const Case cases[] = {
      {[](Installation& board, const std::string&) {
         board.MakeDirectory("SHARED");
         fs::rename(board.Path("MSGS/general.jlr"), board.Path("SHARED/general.jlr"));
         fs::create_symlink("../SHARED/general.jlr", board.Path("MSGS/general.jlr"));
       },
       "/general.jlr", true},
      {[](Installation& board, const std::string&) {
         board.WriteDataFile("mbases.dat", Join({MessageBase(board.Path("DATA/../MSGS/"), "general"),
                                                 MessageBase(board.data(), "local")}));
       },
       "/general.jlr", true},
      {[](Installation& board, const std::string& outside) {
         fs::create_directories(outside);
         for (const char* name : {"uploads.dir", "uploads.scn"}) {
           fs::rename(board.DataFilePath(name), outside + "/" + name);
         }
         const std::string climbs = "../../" + fs::path(outside).filename().string() + "/uploads";
         board.WriteDataFile("fbases.dat", Join({FileBase(climbs), FileBase("misc")}));
       },
       "/uploads.dfx", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stopped_after);
    Installation board("1.10 A11");
    const std::string outside = board.root() + "-outside";
    WriteBoard(board);
    const Snapshot initial = board.Snapshot();
    const auto make = [&] {
      Reset(board, initial);
      fs::remove_all(outside);
      c.climb(board, outside);
    };
    // The board's files and those of the folder outside it.
    const auto files = [&] {
      Snapshot all = board.Snapshot();
      for (const char* name : {"uploads.dir", "uploads.dfx", "uploads.scn"}) {
        const std::string path = "../" + fs::path(outside).filename().string() + "/" + name;
        if (fs::exists(board.Path(path))) all.emplace_back(path, board.ReadFile(path));
      }
      return all;
    };
    make();
    ASSERT_EQ(board.Run().status, 0);
    const Snapshot reference = files();
    make();
    if (c.in_place) {
      StopAfterWriteInto stop(c.stopped_after);
      RunWith(board, &stop);
    } else {
      StopAfterUsersSwap stop(c.stopped_after);
      RunWith(board, &stop);
    }
    ASSERT_TRUE(JournalLeft(board));

    testing::RunResult rerun = board.Run();

    EXPECT_EQ(rerun.status, 0) << rerun.output;
    EXPECT_EQ(RecoveryLine(rerun.output), "An interrupted step from 1.10 A11 was undone")
        << rerun.output;
    EXPECT_SAME_FILES(files(), reference);
    fs::remove_all(outside);
  }
}

// A manifest changed in its middle is damage, not a torn end: the run that
// finds it undoes nothing (half an undo would leave users.dat converted
// under a revision that says it is not), says so, and keeps the journal.
TEST(DamagedJournal, AnEntryChangedBeforeTheLastIsRefusedNotCutShort) {
  Installation board("1.10 A11");
  WriteBoard(board);
  {
    StopAfterUsersSwap stop;
    RunWith(board, &stop);
  }
  ASSERT_EQ(board.Revision(), "1.12 A37");
  const std::string manifest_path =
      board.DataFilePath(kJournalFolderName) + "/" + kManifestName;
  ByteVector manifest = board.ReadFile(std::string("DATA/") + kJournalFolderName + "/" +
                                       kManifestName);
  std::string text(manifest.begin(), manifest.end());
  const size_t users = text.find("users.dat");
  ASSERT_NE(users, std::string::npos) << text;
  const size_t kept = text.rfind('\n', users) + 1;
  ASSERT_EQ(text[kept], 'K') << text;
  const size_t before = text.rfind('\n', kept - 2) + 1;
  text[before] = text[before] == 'K' ? 'C' : 'K';
  board.WriteFile(std::string("DATA/") + kJournalFolderName + "/" + kManifestName,
                  ByteVector(text.begin(), text.end()));
  const Snapshot found = board.Snapshot();

  testing::RunResult run = board.Run();
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_TRUE(RecoveryLine(run.output)
                  .starts_with("The journal in " + board.DataFilePath(kJournalFolderName) +
                               " is damaged or not the updater's own"))
      << run.output;
  EXPECT_TRUE(run.output.find("  " + manifest_path + ": entry ") != std::string::npos)
      << run.output;
  EXPECT_SAME_FILES(board.Snapshot(), found);
}

// The number of the kept file whose entry in the manifest `text` names a
// path ending in `ending`, or -1.
int KeptIndexOf(const std::string& text, const std::string& ending) {
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    int index = 0;
    size_t length = 0;
    int consumed = 0;
    if (!line.starts_with("K ") ||
        std::sscanf(line.c_str(), "K %d %zu %n", &index, &length, &consumed) != 2) {
      continue;
    }
    if (line.substr(static_cast<size_t>(consumed), length).ends_with(ending)) return index;
  }
  return -1;
}

// Renames onto the file `ending` names, then the machine stops; no file can
// be given a second name, so the journal keeps copies.
class StopAfterSwapByCopies : public StopAfterUsersSwap {
 public:
  using StopAfterUsersSwap::StopAfterUsersSwap;
  int Link(const std::string&, const std::string&) override {
    errno = EXDEV;
    return -1;
  }
};

// A kept file of a journal that a stopped run left, swapped for something
// else: a link to a file outside the board (the next run would rename the
// link over groups_g.dat and convert the file it points to), a copy of its
// bytes, or, where the journal kept a copy, that copy grown. The run
// refuses the journal as one that is not the updater's own and touches
// nothing, there or on the board; once the kept file is back, the next run
// undoes the journal and ends as a run that was never stopped.
TEST(SwappedKeptFile, IsRefusedAndNothingIsTouched) {
  struct Case {
    const char* name;
    bool copies;  // the journal keeps copies, not second names
    std::function<void(const std::string& kept, const std::string& saved,
                       const std::string& outside)>
        swap, mend;
    const char* reason;
  };
  const auto move_away = [](const std::string& kept, const std::string& saved) {
    fs::rename(kept, saved);
  };
  const auto put_back = [](const std::string& kept, const std::string& saved,
                           const std::string&) {
    fs::remove(kept);
    fs::rename(saved, kept);
  };
  const Case cases[] = {
      {"ALinkToAFileOutside", false,
       [&](const std::string& kept, const std::string& saved, const std::string& outside) {
         move_away(kept, saved);
         fs::create_symlink(outside, kept);
       },
       put_back, "a link, where the journal kept a file"},
      {"ACopyOfItsBytes", false,
       [&](const std::string& kept, const std::string& saved, const std::string&) {
         move_away(kept, saved);
         fs::copy_file(saved, kept);
       },
       put_back, "another file than the one the journal kept"},
      {"ALinkInPlaceOfACopy", true,
       [&](const std::string& kept, const std::string& saved, const std::string& outside) {
         move_away(kept, saved);
         fs::create_symlink(outside, kept);
       },
       put_back, "a link, where the journal kept a file"},
      {"ItsCopyGrown", true,
       [](const std::string& kept, const std::string&, const std::string&) {
         std::ofstream(kept, std::ios::binary | std::ios::app) << "grown";
       },
       [](const std::string& kept, const std::string&, const std::string&) {
         fs::resize_file(kept, fs::file_size(kept) - 5);
       },
       "not the size the journal kept it at"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation board("1.10 A11");
    WriteBoard(board);
    const Snapshot initial = board.Snapshot();
    ASSERT_EQ(board.Run().status, 0);
    const Snapshot reference = board.Snapshot();
    Reset(board, initial);
    if (c.copies) {
      StopAfterSwapByCopies stop("/groups_g.dat");
      RunWith(board, &stop);
    } else {
      StopAfterUsersSwap stop("/groups_g.dat");
      RunWith(board, &stop);
    }
    ASSERT_TRUE(JournalLeft(board));
    const std::string folder = board.DataFilePath(kJournalFolderName);
    const ByteVector manifest =
        board.ReadFile(std::string("DATA/") + kJournalFolderName + "/" + kManifestName);
    const int index = KeptIndexOf(std::string(manifest.begin(), manifest.end()), "/groups_g.dat");
    ASSERT_GE(index, 0);
    const std::string kept = folder + "/" + std::to_string(index);
    const std::string saved = board.root() + "-saved";
    const std::string outside = board.root() + "-outside";
    { std::ofstream(outside) << "keep"; }
    c.swap(kept, saved, outside);
    const Snapshot found = board.Snapshot();

    const testing::RunResult run = board.Run();
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_TRUE(RecoveryLine(run.output).starts_with(RefusedJournalLine(board))) << run.output;
    EXPECT_NE(run.output.find("\n  " + kept + ": " + c.reason + "\n"), std::string::npos)
        << run.output;
    std::ifstream in(outside);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
    EXPECT_SAME_FILES(board.Snapshot(), found);

    c.mend(kept, saved, outside);
    const testing::RunResult mended = board.Run();
    EXPECT_EQ(mended.status, 0) << mended.output;
    EXPECT_EQ(RecoveryLine(mended.output), "An interrupted step from 1.10 A11 was undone")
        << mended.output;
    EXPECT_SAME_FILES(board.Snapshot(), reference);
    fs::remove(outside);
  }
}

// Once the journal has written down what the step left of the file `ending`
// names (it renamed the file into place, or closed it after writing it where
// it stands), a board still running writes to it (`meddle`), then the
// machine stops.
class BoardWritesThenTheMachineStops : public ChangePointFileSystem {
 public:
  BoardWritesThenTheMachineStops(std::string ending, std::function<void()> meddle)
      : ending_(std::move(ending)), meddle_(std::move(meddle)) {}

  int Open(const std::string& path, int flags, mode_t mode) override {
    if (stopped_) return (errno = EIO, -1);
    const int fd = ChangePointFileSystem::Open(path, flags, mode);
    if (fd >= 0) paths_[fd] = path;
    return fd;
  }
  ssize_t Write(int fd, const void* buffer, size_t count) override {
    if (stopped_) return (errno = EIO, -1);
    const ssize_t result = ChangePointFileSystem::Write(fd, buffer, count);
    const std::string text(static_cast<const char*>(buffer), count);
    if (result > 0 && paths_[fd].ends_with(std::string("/") + kLeftName) &&
        text.find(ending_ + " ") != std::string::npos) {
      meddle_();
      stopped_ = true;
    }
    return result;
  }
  int Rename(const std::string& from, const std::string& to) override {
    return stopped_ ? (errno = EIO, -1) : ChangePointFileSystem::Rename(from, to);
  }
  int Unlink(const std::string& path) override {
    return stopped_ ? (errno = EIO, -1) : ChangePointFileSystem::Unlink(path);
  }
  int Link(const std::string& from, const std::string& to) override {
    return stopped_ ? (errno = EIO, -1) : ChangePointFileSystem::Link(from, to);
  }
  int Sync(int) override { return stopped_ ? (errno = EIO, -1) : 0; }
  int Truncate(int fd, off_t size) override {
    return stopped_ ? (errno = EIO, -1) : ChangePointFileSystem::Truncate(fd, size);
  }

 private:
  std::string ending_;
  std::function<void()> meddle_;
  std::map<int, std::string> paths_;
  bool stopped_ = false;
};

// A board left running writes to a file the step is done with, and the
// machine stops before the step is stamped. The next run undoes the step:
// the file is again what it was before the step, and what the board wrote,
// the converted file with the board's records, is kept whole beside it and
// told, before the line that says the step was undone; the run then goes on
// and ends as a run that was never stopped, but for the file kept.
TEST(KilledRun, KeepsWhatABoardWroteToAFileTheStepWasDoneWith) {
  struct Case {
    const char* name;
    const char* file;  // from the root
    const char* step;  // the step stopped
    size_t record;     // the size of what the board appends; 0: it overwrites
                       // the first byte and puts the modification time back
  };
  const Case cases[] = {
      {"users.dat renamed into place", "DATA/users.dat", "1.12 A37", 1024},
      {"a lastread file written where it stands", "MSGS/general.jlr", "1.10 A11", 16},
      {"a lastread file written where it stands, overwritten with its time put back",
       "MSGS/general.jlr", "1.10 A11", 0},
      {"users.dat renamed into place, overwritten with its time put back", "DATA/users.dat",
       "1.12 A37", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation board("1.10 A11");
    WriteBoard(board);
    const Snapshot initial = board.Snapshot();
    ASSERT_EQ(board.Run().status, 0);
    const Snapshot reference = board.Snapshot();
    Reset(board, initial);
    const std::string path = board.Path(c.file);
    ByteVector written;
    {
      BoardWritesThenTheMachineStops stop(std::string("/") + c.file, [&] {
        if (c.record > 0) {
          std::ofstream(path, std::ios::binary | std::ios::app) << std::string(c.record, '\xEE');
        } else {
          OverwriteKeepingTime(path);
        }
        written = board.ReadFile(c.file);
      });
      RunWith(board, &stop);
    }
    ASSERT_TRUE(JournalLeft(board));
    ASSERT_EQ(board.Revision(), c.step);
    ASSERT_FALSE(written.empty());

    const testing::RunResult rerun = board.Run();
    EXPECT_EQ(rerun.status, 0) << rerun.output;
    const std::string kept = path + ".written-during-upgrade";
    EXPECT_EQ(RecoveryLine(rerun.output),
              "Kept what another program wrote to " + path + " while the upgrade ran (" +
                  std::to_string(written.size()) + " bytes) as " + kept)
        << rerun.output;
    EXPECT_NE(rerun.output.find(" as " + kept + "\nAn interrupted step from " + c.step +
                                " was undone\n"),
              std::string::npos)
        << rerun.output;
    EXPECT_EQ(board.Revision(), "1.12 A40");
    const std::string kept_name = std::string(c.file) + ".written-during-upgrade";
    EXPECT_TRUE(board.ReadFile(kept_name) == written);
    // The file went back as it was: the run converted it as a clean run does.
    fs::remove(board.Path(kept_name));
    EXPECT_SAME_FILES(board.Snapshot(), reference);
  }
}

// An installation at "1.12 A37" whose user conversion takes long enough to
// be caught in the middle.
class RealRun : public ::testing::Test {
 protected:
  void SetUp() override {
    board.WriteDataFile("users.dat", Users(15000));
    board.WriteDataFile("event.dat", Pattern(412, 51));
    board.WriteDataFile("servers.dat", Pattern(128, 61));
    initial = board.Snapshot();
    testing::RunResult run = board.Run();
    ASSERT_EQ(run.status, 0) << run.output;
    reference = board.Snapshot();
    Reset(board, initial);
  }

  // Waits until the executable is inside the "1.12 A37" step.
  void AwaitTheStep() {
    ASSERT_TRUE(AwaitPath(board.DataFilePath("users.new"))) << "the run never reached its step";
  }

  Installation board{"1.12 A37"};
  Snapshot initial, reference;
};

TEST_F(RealRun, AKilledRunIsUndoneByTheNextOne) {
  // A busy machine may let the step end before the kill lands: try again.
  for (int attempt = 0; attempt < 5 && !JournalLeft(board); ++attempt) {
    Reset(board, initial);
    RunningExecutable child(board);
    AwaitTheStep();
    child.Signal(SIGKILL);
    EXPECT_EQ(child.Wait(), 128 + SIGKILL);
  }
  ASSERT_TRUE(JournalLeft(board)) << "the kill never came inside the step";
  testing::RunResult rerun = board.Run();
  EXPECT_EQ(rerun.status, 0) << rerun.output;
  EXPECT_SAME_FILES(board.Snapshot(), reference);
}

// A board with bases in a missing folder, a "folder" that is a file and the
// root, killed at many moments of its 1.10 A11 run: the next run always ends
// as one that was never killed.
TEST(KilledRun, OnABoardWithMissingFoldersIsNeverStuck) {
  Installation board("1.10 A11");
  WriteBoard(board);
  const Snapshot initial = board.Snapshot();
  ASSERT_EQ(board.Run().status, 0);
  const Snapshot reference = board.Snapshot();
  int journals_left = 0;
  for (int delay_us : {0, 200, 500, 1000, 2000, 3000, 5000, 8000, 12000, 20000}) {
    SCOPED_TRACE("killed after " + std::to_string(delay_us) + " us");
    Reset(board, initial);
    {
      RunningExecutable child(board);
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
      child.Signal(SIGKILL);
      child.Wait();
    }
    journals_left += JournalLeft(board) ? 1 : 0;
    testing::RunResult rerun = board.Run();
    EXPECT_EQ(rerun.status, 0) << rerun.output;
    EXPECT_EQ(rerun.output.find("could not be"), std::string::npos) << rerun.output;
    EXPECT_FALSE(JournalLeft(board)) << rerun.output;
    EXPECT_SAME_FILES(board.Snapshot(), reference);
  }
  // How many kills land inside a step depends on the machine; they are
  // counted only to show in a failure.
  RecordProperty("journals_left", journals_left);
}

TEST_F(RealRun, ATerminatedRunUndoesItsStepAndSaysSo) {
  RunningExecutable child(board);
  AwaitTheStep();
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(), 130);
  EXPECT_EQ(LastLine(child.output()),
            "Interrupted: the data files are at revision " + board.Revision());
  EXPECT_FALSE(JournalLeft(board));
  if (board.Revision() == "1.12 A37") {
    EXPECT_SAME_FILES(board.Snapshot(), initial);
  }
  testing::RunResult rerun = board.Run();
  EXPECT_SAME_FILES(board.Snapshot(), reference);
}

TEST_F(RealRun, ASecondRunIsRefusedWhileTheInstallationIsHeld) {
  int root = open(board.root().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(root, 0);
  ASSERT_EQ(flock(root, LOCK_EX | LOCK_NB), 0);
  testing::RunResult refused = board.Run();
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.output,
            kTitleLines + "Another orvane-update is running in this installation\n");
  EXPECT_SAME_FILES(board.Snapshot(), initial);
  close(root);
  EXPECT_EQ(board.Run().status, 0);
  EXPECT_SAME_FILES(board.Snapshot(), reference);
}

// ------------------------------------------------- journals edited by hand

// One entry of a journal's manifest.
struct JournalEntry {
  char tag;
  int index;
  std::string text;
};

// The entries of a manifest whose entries carry checks.
std::vector<JournalEntry> EntriesOf(const ByteVector& manifest) {
  const std::string bytes(manifest.begin(), manifest.end());
  std::vector<JournalEntry> entries;
  for (size_t at = 0; at < bytes.size();) {
    JournalEntry entry{bytes[at], 0, {}};
    size_t end = 0;
    entry.index = std::stoi(bytes.substr(at + 2), &end);
    at += 2 + end + 1;
    const size_t length = std::stoul(bytes.substr(at), &end);
    at += end + 1;
    entry.text = bytes.substr(at, length);
    at = bytes.find('\n', at + length) + 1;
    entries.push_back(std::move(entry));
  }
  return entries;
}

// The manifest of `entries`, each with its check made anew: what anyone who
// edits a journal can do.
ByteVector Sealed(const std::vector<JournalEntry>& entries) {
  const auto crc_over = [](const std::string& text, uint64_t crc) {
    return Crc64Update(reinterpret_cast<const uint8_t*>(text.data()),
                       static_cast<uint32_t>(text.size()), crc);
  };
  uint64_t crc = Crc64Update(nullptr, 0, 0);
  std::string manifest;
  for (const JournalEntry& entry : entries) {
    const std::string head = std::string(1, entry.tag) + " " + std::to_string(entry.index) + " " +
                             std::to_string(entry.text.size()) + " " + entry.text;
    crc = crc_over(head, crc);
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(crc));
    const std::string check = std::string(" ") + digits + "\n";
    crc = crc_over(check, crc);
    manifest += head + check;
  }
  return ByteVector(manifest.begin(), manifest.end());
}

// The permission bits of everything below the root, journal included.
std::map<std::string, mode_t> ModesOf(const Installation& board) {
  std::map<std::string, mode_t> modes;
  for (const auto& entry : fs::recursive_directory_iterator(board.root())) {
    struct stat info;
    if (lstat(entry.path().c_str(), &info) == 0) {
      modes[fs::relative(entry.path(), board.root()).string()] = info.st_mode & 07777;
    }
  }
  return modes;
}

// The journal a step left when the machine stopped inside it: the
// "1.12 A37" step's just after users.dat's converted file took its place,
// or as it wrote that file, or the first step's just after it wrote into a
// lastread file where it stands.
enum class LeftJournal { kAfterUsersSwap, kAfterUsersWrite, kAfterLastReadWrite };

void StopInside(const Installation& board, LeftJournal journal) {
  if (journal == LeftJournal::kAfterUsersSwap) {
    StopAfterUsersSwap stop;
    RunWith(board, &stop);
  } else {
    StopAfterWriteInto stop(journal == LeftJournal::kAfterUsersWrite ? "/users.new"
                                                                     : "/general.jlr");
    RunWith(board, &stop);
  }
}

std::string ManifestOf() {
  return std::string("DATA/") + kJournalFolderName + "/" + kManifestName;
}

// The kept file of the entry that keeps `path`.
std::string KeptFileOf(const Installation& board, const std::string& path) {
  for (const JournalEntry& entry : EntriesOf(board.ReadFile(ManifestOf()))) {
    // "kind size device inode path"
    if (entry.tag == 'K' && entry.text.ends_with(" " + path)) {
      return board.DataFilePath(kJournalFolderName) + "/" + std::to_string(entry.index);
    }
  }
  ADD_FAILURE() << "no kept file of " << path;
  return {};
}

// Gives the packed entry of `path` the permission bits `mode`.
void GivePackedBits(std::vector<JournalEntry>& entries, const std::string& path, mode_t mode) {
  for (JournalEntry& entry : entries) {
    if (entry.tag != 'P' || !entry.text.ends_with(" " + path)) continue;
    // offset size seconds nanoseconds mode owner group path
    std::vector<std::string> fields;
    std::istringstream in(entry.text.substr(0, entry.text.size() - path.size() - 1));
    for (std::string field; in >> field;) fields.push_back(field);
    ASSERT_EQ(fields.size(), 7u) << entry.text;
    fields[4] = std::to_string(mode);
    entry.text.clear();
    for (const std::string& field : fields) entry.text += field + " ";
    entry.text += path;
    return;
  }
  ADD_FAILURE() << "no packed entry of " << path;
}

// A journal whose entries were edited, and its checks made anew, so that
// an undo would remove a data file no step creates, or give a file bits it
// never had: the next run refuses it as it refuses every journal it cannot
// trust, names the entry's file, and changes nothing, neither a byte nor a
// bit. Put back as the step left it, the journal is undone as before.
TEST(EditedJournal, AnEntryTheStepCouldNeverHaveWrittenIsRefusedWithNothingTouched) {
  struct Case {
    const char* name;
    LeftJournal journal;
    // Edits the entries (or the kept files) and gives the path the refusal names.
    std::function<std::string(const Installation&, std::vector<JournalEntry>&)> edit;
  };
  const auto created = [](const std::string& path) {
    return [path](const Installation& board, std::vector<JournalEntry>& entries) {
      const std::string named = path.starts_with("DATA/") ? board.Path(path) : path;
      entries.push_back({'C', 0, named});
      return named;
    };
  };
  const auto packed_bits = [](const std::string& path, mode_t mode) {
    return [path, mode](const Installation& board, std::vector<JournalEntry>& entries) {
      GivePackedBits(entries, board.Path(path), mode);
      return board.Path(path);
    };
  };
  const auto kept_bits = [](const std::string& path, mode_t mode) {
    return [path, mode](const Installation& board, std::vector<JournalEntry>&) {
      const std::string named = path.starts_with("DATA/") ? board.Path(path) : path;
      EXPECT_EQ(chmod(KeptFileOf(board, named).c_str(), mode), 0);
      return named;
    };
  };
  const Case cases[] = {
      {"CreatedUsersDat", LeftJournal::kAfterUsersSwap, created("DATA/users.dat")},
      {"CreatedOrvaneDat", LeftJournal::kAfterUsersSwap, created("orvane.dat")},
      {"CreatedMbasesDat", LeftJournal::kAfterUsersSwap, created("DATA/mbases.dat")},
      {"CreatedUsersDatByTheFirstStep", LeftJournal::kAfterLastReadWrite,
       created("DATA/users.dat")},
      {"CreatedALastReadFile", LeftJournal::kAfterUsersSwap, created("MSGS/general.jlr")},
      {"CreatedAScanFileOfALaterStep", LeftJournal::kAfterLastReadWrite,
       created("MSGS/general.scn")},
      {"CreatedAFileNoStepWrites", LeftJournal::kAfterLastReadWrite, created("DATA/uploads.dir")},
      {"RewrittenWithSetUserIdAndWriteForAll", LeftJournal::kAfterLastReadWrite,
       packed_bits("MSGS/general.jlr", 04777)},
      {"RewrittenWithOtherBits", LeftJournal::kAfterLastReadWrite,
       packed_bits("DATA/local.jlr", 0600)},
      {"RewrittenWithSetGroupId", LeftJournal::kAfterLastReadWrite,
       packed_bits("DATA/local.jlr", 02644)},
      {"RewrittenAndGoneWithSetUserId", LeftJournal::kAfterLastReadWrite,
       [](const Installation& board, std::vector<JournalEntry>& entries) {
         GivePackedBits(entries, board.Path("DATA/local.jlr"), 04644);
         fs::remove(board.Path("DATA/local.jlr"));
         return board.Path("DATA/local.jlr");
       }},
      {"KeptAFileTheStepNeverChanges", LeftJournal::kAfterLastReadWrite,
       [](const Installation& board, std::vector<JournalEntry>& entries) {
         board.WriteFile(std::string("DATA/") + kJournalFolderName + "/99", Pattern(1536, 1));
         entries.push_back({'K', 99, board.DataFilePath("users.dat")});
         return board.DataFilePath("users.dat");
       }},
      {"RewroteAFileTheStepNeverChanges", LeftJournal::kAfterLastReadWrite,
       [](const Installation& board, std::vector<JournalEntry>& entries) {
         const std::string theme = board.DataFilePath("theme.dat");
         struct stat info;
         EXPECT_EQ(stat(theme.c_str(), &info), 0);
         const JournalEntry packed = entries.back();
         EXPECT_EQ(packed.tag, 'P');
         entries.push_back({'P', packed.index,
                            "0 16 1000 0 " + std::to_string(info.st_mode & 07777) + " " +
                                std::to_string(info.st_uid) + " " + std::to_string(info.st_gid) +
                                " " + theme});
         return theme;
       }},
      {"KeptWithSetUserId", LeftJournal::kAfterUsersSwap, kept_bits("DATA/users.dat", 04644)},
      {"KeptWithSetGroupId", LeftJournal::kAfterUsersSwap, kept_bits("orvane.dat", 02644)},
  };
  Installation board("1.10 A11");
  WriteBoard(board);
  const Snapshot initial = board.Snapshot();
  ASSERT_EQ(board.Run().status, 0);
  const Snapshot reference = board.Snapshot();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset(board, initial);
    StopInside(board, c.journal);
    ASSERT_TRUE(JournalLeft(board));
    std::vector<JournalEntry> entries = EntriesOf(board.ReadFile(ManifestOf()));
    const std::string refused = c.edit(board, entries);
    board.WriteFile(ManifestOf(), Sealed(entries));
    const Snapshot found = board.Snapshot();
    const std::map<std::string, mode_t> found_modes = ModesOf(board);

    // The check and the run agree.
    testing::RunResult check = board.Run({"--check"});
    EXPECT_EQ(check.status, 3) << check.output;
    EXPECT_NE(check.output.find(board.DataFilePath(kJournalFolderName) +
                                " is damaged or not the updater's own"),
              std::string::npos)
        << check.output;
    EXPECT_NE(check.output.find("\n  " + refused + ": "), std::string::npos) << check.output;
    testing::RunResult run = board.Run();

    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_TRUE(RecoveryLine(run.output).starts_with(RefusedJournalLine(board))) << run.output;
    EXPECT_NE(run.output.find("\n  " + refused + ": "), std::string::npos) << run.output;
    EXPECT_SAME_FILES(board.Snapshot(), found);
    EXPECT_EQ(ModesOf(board), found_modes);

    // As the step left it, the journal is undone and the run goes on. (It is
    // left anew: one written back from its bytes holds other files than the
    // ones it kept, and is refused.)
    Reset(board, initial);
    StopInside(board, c.journal);
    testing::RunResult rerun = board.Run();
    EXPECT_EQ(rerun.status, 0) << rerun.output;
    EXPECT_EQ(RecoveryLine(rerun.output),
              "An interrupted step from " +
                  std::string(c.journal == LeftJournal::kAfterUsersSwap ? "1.12 A37" : "1.10 A11") +
                  " was undone")
        << rerun.output;
    EXPECT_SAME_FILES(board.Snapshot(), reference);
  }
}

// Journals of files with set-user-id and set-group-id bits, of a stale
// temporary that the step wrote whole with the bits of the file it
// converts, are the steps' own: the next run undoes them, every file with
// its bits, and ends as a run that was never stopped.
TEST(EditedJournal, OnlyEditsAreRefusedNotTheBitsAStepFoundOrGave) {
  struct Case {
    const char* name;
    LeftJournal journal;
    std::function<void(const Installation&)> make;
  };
  const auto set_id = [](const Installation& board) {
    ASSERT_EQ(chmod(board.DataFilePath("users.dat").c_str(), 04640), 0);
    ASSERT_EQ(chmod(board.Path("MSGS/general.jlr").c_str(), 02640), 0);
    ASSERT_EQ(chmod(board.Path("orvane.dat").c_str(), 06644), 0);
  };
  const Case cases[] = {
      {"SetIdFilesReplaced", LeftJournal::kAfterUsersSwap, set_id},
      {"SetIdFilesRewrittenWhereTheyStand", LeftJournal::kAfterLastReadWrite, set_id},
      {"AStaleTemporaryOfOtherBits", LeftJournal::kAfterUsersWrite,
       [](const Installation& board) {
         board.WriteDataFile("users.new", Pattern(1536, 99));
         ASSERT_EQ(chmod(board.DataFilePath("users.new").c_str(), 0600), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation board("1.10 A11");
    WriteBoard(board);
    const Snapshot initial = board.Snapshot();
    c.make(board);
    ASSERT_EQ(board.Run().status, 0);
    const Snapshot reference = board.Snapshot();
    const std::map<std::string, mode_t> reference_modes = ModesOf(board);
    Reset(board, initial);
    c.make(board);
    StopInside(board, c.journal);
    ASSERT_TRUE(JournalLeft(board));

    testing::RunResult rerun = board.Run();

    EXPECT_EQ(rerun.status, 0) << rerun.output;
    EXPECT_TRUE(RecoveryLine(rerun.output).ends_with(" was undone")) << rerun.output;
    EXPECT_SAME_FILES(board.Snapshot(), reference);
    EXPECT_EQ(ModesOf(board), reference_modes);
  }
}

// A restore's journal may note as made what a restore puts back where it
// found none (users.dat among them) and the copy it writes beside it, and
// its undo removes them; a file no restore writes refuses it, untouched.
TEST(EditedJournal, ARestoreJournalIsHeldToWhatARestorePutsBack) {
  struct Case {
    const char* name;
    std::vector<std::string> created;  // relative to the root
    bool undone;
  };
  const Case cases[] = {
      {"UsersDatPutBack", {"DATA/users.dat.orvane-restore", "DATA/users.dat"}, true},
      {"ALastReadFilePutBack", {"MSGS/general.jlr.orvane-restore", "MSGS/general.jlr"}, true},
      {"AFileOfNoBoard", {"DATA/notes.txt"}, false},
      {"TheBoardsProgram", {"orvane.exe"}, false},
      {"ACopyBesideAFileOfNoBoard", {"DATA/notes.txt.orvane-restore"}, false},
  };
  Installation board("1.12 A40");
  board.MakeDirectory("MSGS");
  board.WriteDataFile("users.dat", Users(kUsers));
  board.WriteDataFile("mbases.dat", Pattern(768, 3));
  board.WriteFile("MSGS/general.jlr", Join({LastRead(1), LastRead(3)}));
  board.WriteDataFile("notes.txt", Pattern(20, 7));
  board.WriteFile("orvane.exe", Pattern(30, 9));
  const Snapshot initial = board.Snapshot();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset(board, initial);
    for (const std::string& path : c.created) {
      if (path.ends_with(".orvane-restore")) board.WriteFile(path, Pattern(10, 1));
    }
    std::vector<JournalEntry> entries = {{'R', 0, "1.12 A40"}, {'T', 0, "restore"}};
    for (const std::string& path : c.created) {
      entries.push_back({'C', 0, path.starts_with("DATA/") ? board.Path(path) : path});
    }
    fs::create_directory(board.DataFilePath(kJournalFolderName));
    fs::permissions(board.DataFilePath(kJournalFolderName), fs::perms::owner_all);
    board.WriteFile(ManifestOf(), Sealed(entries));
    const Snapshot found = board.Snapshot();

    testing::RunResult run = board.Run();

    if (c.undone) {
      EXPECT_EQ(run.status, 0) << run.output;
      EXPECT_EQ(RecoveryLine(run.output), "An interrupted restore was undone") << run.output;
      Snapshot without = initial;
      std::erase_if(without, [&c](const auto& file) {
        return std::find(c.created.begin(), c.created.end(), file.first) != c.created.end();
      });
      EXPECT_SAME_FILES(board.Snapshot(), without);
    } else {
      EXPECT_EQ(run.status, 1) << run.output;
      EXPECT_TRUE(RecoveryLine(run.output).starts_with("The journal in " +
                                                       board.DataFilePath(kJournalFolderName) +
                                                       " is damaged or not the updater's own"))
          << run.output;
      EXPECT_SAME_FILES(board.Snapshot(), found);
    }
  }
}

}  // namespace
}  // namespace orvane::testing
