#include "support/journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/change_gate.h"
#include "support/crc64.h"
#include "support/journal_folder.h"
#include "support/file_system.h"
#include "support/record_file.h"
#include "support/replace_files.h"
#include "tests/fault_file_system.h"
#include "tests/installation.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRevision = "1.12 A37";
// The digits of an entry's check in the manifest.
constexpr size_t kCheckDigitsForTest = 16;

ByteVector BytesOf(const std::string& text) { return ByteVector(text.begin(), text.end()); }

// Writes `text` as the whole new content of `path`, through the record layer.
ResultCode WriteWhole(const std::string& path, const std::string& text) {
  RecordFile file(path);
  ResultCode code = file.Create(1);
  if (code == kOk && !text.empty()) code = file.WriteExact(text.data(), int32_t(text.size()));
  file.Close();
  return code;
}

// Writes `text` over the start of the existing `path`.
ResultCode WriteInPlace(const std::string& path, const std::string& text) {
  RecordFile file(path);
  ResultCode code = file.OpenExisting(1);
  if (code == kOk) code = file.WriteExact(text.data(), int32_t(text.size()));
  file.Close();
  return code;
}

ResultCode RenameFile(const std::string& from, const std::string& to) {
  RecordFile file(from);
  return file.Rename(to);
}

class JournalTest : public ::testing::Test {
 public:
  void SetUp() override {
    inst.WriteDataFile("a.dat", BytesOf("alpha original"));
    inst.WriteDataFile("b.dat", BytesOf("bravo original"));
    inst.MakeDirectory("MSGS");
    inst.WriteFile("MSGS/general.jlr", BytesOf("lastreads"));
    chmod(Data("a.dat").c_str(), 0640);
  }
  void TearDown() override { ClearStopRequest(); }

  std::string Data(const std::string& name) const { return inst.DataFilePath(name); }
  std::string Folder() const { return JournalFolderFor(inst.data()); }
  // Every path the tests change lies in the installation.
  JournalReach Reach() const { return JournalReach{{inst.root() + "/"}}; }
  mode_t Mode(const std::string& path) const {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
  }

  Installation inst{kRevision};
};

// Each a change that a step may make through the record-file layer.
struct Change {
  const char* name;
  std::function<void(const JournalTest&)> apply;
};

const Change kChanges[] = {
    {"ReplaceOverAnExistingFile",
     [](const JournalTest& t) {
       ASSERT_EQ(WriteWhole(t.Data("a.new"), "alpha converted"), kOk);
       ASSERT_EQ(ReplaceFile(t.Data("a.new"), t.Data("a.dat")), kOk);
     }},
    {"EraseAFile", [](const JournalTest& t) { ASSERT_TRUE(EraseFile(t.Data("b.dat"))); }},
    {"CreateANewFile",
     [](const JournalTest& t) { ASSERT_EQ(WriteWhole(t.Data("c.dat"), "charlie"), kOk); }},
    {"TruncateAnExistingFile",
     [](const JournalTest& t) { ASSERT_EQ(WriteWhole(t.Data("a.dat"), "short"), kOk); }},
    {"WriteInPlace",
     [](const JournalTest& t) { ASSERT_EQ(WriteInPlace(t.Data("a.dat"), "ALPHA"), kOk); }},
    {"RenameOntoANewName",
     [](const JournalTest& t) { ASSERT_EQ(RenameFile(t.Data("a.dat"), t.Data("z.dat")), kOk); }},
    {"RenameOverAnotherFile",
     [](const JournalTest& t) { ASSERT_EQ(RenameFile(t.Data("a.dat"), t.Data("b.dat")), kOk); }},
    {"EraseThenCreateAgain",
     [](const JournalTest& t) {
       ASSERT_TRUE(EraseFile(t.Data("a.dat")));
       ASSERT_EQ(WriteWhole(t.Data("a.dat"), "alpha again"), kOk);
     }},
    {"ReplaceOutsideTheDataDirectory",
     [](const JournalTest& t) {
       const std::string jlr = t.inst.Path("MSGS/general.jlr");
       ASSERT_EQ(WriteWhole(jlr + ".tmp", "converted lastreads"), kOk);
       ASSERT_EQ(ReplaceFile(jlr + ".tmp", jlr), kOk);
     }},
    {"ManyChangesToOneFile",
     [](const JournalTest& t) {
       ASSERT_EQ(WriteInPlace(t.Data("a.dat"), "A"), kOk);
       ASSERT_EQ(WriteInPlace(t.Data("a.dat"), "AL"), kOk);
       ASSERT_EQ(WriteWhole(t.Data("a.dat"), "third"), kOk);
       ASSERT_EQ(RenameFile(t.Data("a.dat"), t.Data("b.dat")), kOk);
     }},
    // Kept together ahead of their writes: one written, one grown, one
    // never written, one not there.
    {"FilesRewrittenInPlaceTogether",
     [](const JournalTest& t) {
       const std::string jlr = t.inst.Path("MSGS/general.jlr");
       ASSERT_EQ(BeforeRewritingAll({t.Data("a.dat"), t.Data("b.dat"), jlr, t.Data("none.dat")}).code(),
                 kOk);
       ASSERT_EQ(WriteInPlace(t.Data("a.dat"), "ALPHA"), kOk);
       ASSERT_EQ(WriteInPlace(t.Data("b.dat"), "bravo original, and longer"), kOk);
     }},
    // Kept ahead of writes, then changed otherwise: still the step's to undo.
    {"FilesKeptAheadThenErasedOrRenamedOver",
     [](const JournalTest& t) {
       ASSERT_EQ(BeforeRewritingAll({t.Data("a.dat"), t.Data("b.dat")}).code(), kOk);
       ASSERT_TRUE(EraseFile(t.Data("a.dat")));
       ASSERT_EQ(WriteWhole(t.Data("c.dat"), "charlie"), kOk);
       ASSERT_EQ(RenameFile(t.Data("c.dat"), t.Data("b.dat")), kOk);
     }},
};

void PrintTo(const Change& c, std::ostream* os) { *os << c.name; }

class JournalChangeTest : public JournalTest, public ::testing::WithParamInterface<Change> {};

TEST_P(JournalChangeTest, RollBackRestoresEveryByte) {
  const Snapshot before = inst.Snapshot();
  StepJournal journal;
  ASSERT_EQ(journal.Begin(Folder(), kRevision).code(), kOk);
  GetParam().apply(*this);
  ASSERT_EQ(journal.RollBack().code(), kOk);
  EXPECT_EQ(inst.Snapshot(), before);
  EXPECT_FALSE(fs::exists(Folder()));
  EXPECT_EQ(Mode(Data("a.dat")), 0640u);
}

TEST_P(JournalChangeTest, CommitKeepsTheChangesAndRemovesTheJournal) {
  StepJournal journal;
  ASSERT_EQ(journal.Begin(Folder(), kRevision).code(), kOk);
  GetParam().apply(*this);
  Snapshot changed;
  for (auto& file : inst.Snapshot()) {
    if (file.first.find(kJournalFolderName) == std::string::npos) changed.push_back(file);
  }
  ASSERT_EQ(journal.Commit().code(), kOk);
  EXPECT_EQ(inst.Snapshot(), changed);
  EXPECT_FALSE(fs::exists(Folder()));
}

TEST_P(JournalChangeTest, AJournalLeftByACrashIsUndoneAtTheNextStart) {
  const Snapshot before = inst.Snapshot();
  {
    StepJournal journal;
    ASSERT_EQ(journal.Begin(Folder(), kRevision).code(), kOk);
    GetParam().apply(*this);
  }
  EXPECT_EQ(RecoverJournal(Folder(), kRevision, Reach()), Recovery::kRolledBack);
  EXPECT_EQ(inst.Snapshot(), before);
}

INSTANTIATE_TEST_SUITE_P(Changes, JournalChangeTest, ::testing::ValuesIn(kChanges),
                         [](const auto& info) { return std::string(info.param.name); });

// Many small files rewritten in place are kept in one file of the journal,
// and each goes back with its bytes, size, modification time and bits, also
// one removed since and one shrunk.
TEST_F(JournalTest, SmallFilesRewrittenInPlaceAreKeptInOnePackAndGoBackWhole) {
  std::vector<std::string> paths;
  for (int i = 0; i < 50; ++i) {
    paths.push_back(Data("small" + std::to_string(i) + ".dat"));
    inst.WriteDataFile("small" + std::to_string(i) + ".dat", BytesOf(std::string(40 + i, 'a' + i % 26)));
  }
  chmod(paths[3].c_str(), 0604);
  const struct timespec old_times[2] = {{1000, 0}, {1234567890, 123456789}};
  ASSERT_EQ(utimensat(AT_FDCWD, paths[7].c_str(), old_times, 0), 0);
  const Snapshot before = inst.Snapshot();
  {
    StepJournal journal;
    ASSERT_EQ(journal.Begin(Folder(), kRevision).code(), kOk);
    ASSERT_EQ(BeforeRewritingAll(paths).code(), kOk);
    std::vector<std::string> kept;
    for (const auto& entry : fs::directory_iterator(Folder())) kept.push_back(entry.path().filename());
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<std::string>{"0", kManifestName}));
    for (const std::string& path : paths) ASSERT_EQ(WriteInPlace(path, "CONVERTED"), kOk);
    ASSERT_EQ(WriteWhole(paths[9], "cut"), kOk);
    ASSERT_TRUE(EraseFile(paths[3]));
  }  // the machine stops: the journal stays

  EXPECT_EQ(RecoverJournal(Folder(), kRevision, Reach()), Recovery::kRolledBack);
  EXPECT_EQ(inst.Snapshot(), before);
  EXPECT_EQ(Mode(paths[3]), 0604u);
  struct stat info;
  ASSERT_EQ(stat(paths[7].c_str(), &info), 0);
  EXPECT_EQ(info.st_mtim.tv_sec, old_times[1].tv_sec);
  EXPECT_EQ(info.st_mtim.tv_nsec, old_times[1].tv_nsec);
}

// Files whose bytes their reader hands over are kept from those bytes, with
// the status handed over, unopened by the journal; bytes that are not the
// whole file as that status shows are read anew. Each goes back whole.
TEST_F(JournalTest, FilesHandedOverAsReadAreKeptFromTheirBytesAndGoBackWhole) {
  const std::string a = Data("a.dat"), b = Data("b.dat");
  const struct timespec old_times[2] = {{1000, 0}, {1234567890, 123456789}};
  ASSERT_EQ(utimensat(AT_FDCWD, a.c_str(), old_times, 0), 0);
  const Snapshot before = inst.Snapshot();
  struct stat a_look, b_look;
  ASSERT_EQ(stat(a.c_str(), &a_look), 0);
  ASSERT_EQ(stat(b.c_str(), &b_look), 0);
  const ByteVector a_bytes = BytesOf("alpha original"), b_part = BytesOf("bravo");
  {
    StepJournal journal;
    ASSERT_EQ(journal.Begin(Folder(), kRevision).code(), kOk);
    {
      FaultFileSystem faults;
      faults.Fail(Call::kOpen, "a.dat", EIO);
      ScopedFileSystem scoped(&faults);
      ASSERT_EQ(BeforeRewritingAllAsRead({{a, a_bytes, a_look}, {b, b_part, b_look}}).code(), kOk);
    }
    ASSERT_EQ(WriteInPlace(a, "ALPHA CONVERTED"), kOk);
    ASSERT_EQ(WriteInPlace(b, "BRAVO CONVERTED"), kOk);
  }  // the machine stops: the journal stays

  EXPECT_EQ(RecoverJournal(Folder(), kRevision, Reach()), Recovery::kRolledBack);
  EXPECT_EQ(inst.Snapshot(), before);
  EXPECT_EQ(Mode(a), 0640u);
  struct stat info;
  ASSERT_EQ(stat(a.c_str(), &info), 0);
  EXPECT_EQ(info.st_mtim.tv_sec, old_times[1].tv_sec);
  EXPECT_EQ(info.st_mtim.tv_nsec, old_times[1].tv_nsec);
}

// A file rewritten in place whose owner changed meanwhile gets its owner
// back, and then its set-user-ID and set-group-ID bits, which the system
// clears when it gives a file another owner. (The change of owner moves its
// change time, as a write that puts the modification time back does: what
// the file held is kept beside it.)
TEST_F(JournalTest, AFileWrittenBackGetsItsOwnerAndThenItsSetIdBits) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file another owner needs root";
  const std::string path = Data("a.dat");
  ASSERT_EQ(chown(path.c_str(), 1234, 2345), 0);
  ASSERT_EQ(chmod(path.c_str(), 06755), 0);
  const Snapshot before = inst.Snapshot();
  StepJournal journal;
  ASSERT_EQ(journal.Begin(Folder(), kRevision).code(), kOk);
  ASSERT_EQ(BeforeRewritingAll({path}).code(), kOk);
  ASSERT_EQ(WriteInPlace(path, "ALPHA"), kOk);
  ASSERT_EQ(chown(path.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(path.c_str(), 06755), 0);
  ASSERT_EQ(journal.RollBack().code(), kOk);
  EXPECT_EQ(inst.ReadDataFile("a.dat.written-during-upgrade"), BytesOf("ALPHA original"));
  fs::remove(path + kWrittenDuringUpgradeEnding);
  EXPECT_EQ(inst.Snapshot(), before);
  struct stat info;
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 1234u);
  EXPECT_EQ(info.st_gid, 2345u);
  EXPECT_EQ(info.st_mode & 07777, 06755u);
}

// What "left" says of each file stands alone: a line damaged (by a crash of
// the machine before the system wrote it out) or cut short says nothing of
// its file, which the undo puts back as the step's, with no copy; the other
// lines still have what a board wrote since kept aside.
TEST_F(JournalTest, EachLineOfWhatTheStepLeftStandsAlone) {
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    bool a_kept, b_kept;  // what the board wrote to a.dat, b.dat is kept aside
  };
  const Case cases[] = {
      {"whole", [](std::string&) {}, true, true},
      {"the first line damaged", [](std::string& left) { left[left.find('\n') - 20] ^= 1; },
       false, true},
      {"the last line cut short", [](std::string& left) { left.resize(left.size() - 5); }, true,
       false},
      {"zeros past the last line", [](std::string& left) { left += std::string(300, '\0'); },
       true, true},
      {"gone", [](std::string& left) { left.clear(); }, false, false},
  };
  const std::string left_name = Folder() + "/" + kLeftName;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    inst.WriteDataFile("a.dat", BytesOf("alpha original"));
    inst.WriteDataFile("b.dat", BytesOf("bravo original"));
    for (const char* name : {"a.dat", "b.dat"}) fs::remove(Data(name) + kWrittenDuringUpgradeEnding);
    {
      // Left on the disk, as a kill leaves it.
      StepJournal journal;
      ASSERT_EQ(journal.Begin(Folder(), kRevision).code(), kOk);
      ASSERT_EQ(WriteInPlace(Data("a.dat"), "ALPHA"), kOk);
      ASSERT_EQ(WriteInPlace(Data("b.dat"), "BRAVO"), kOk);
    }
    for (const char* name : {"a.dat", "b.dat"}) std::ofstream(Data(name), std::ios::app) << "+";
    std::string left;
    {
      std::ifstream in(left_name, std::ios::binary);
      left.assign(std::istreambuf_iterator<char>(in), {});
    }
    ASSERT_NE(left.find("a.dat"), std::string::npos);
    c.damage(left);
    std::ofstream(left_name, std::ios::binary | std::ios::trunc) << left;
    std::vector<KeptAside> kept;
    ASSERT_EQ(RecoverJournal(Folder(), kRevision, Reach(), nullptr, &kept), Recovery::kRolledBack);
    EXPECT_EQ(inst.ReadDataFile("a.dat"), BytesOf("alpha original"));
    EXPECT_EQ(inst.ReadDataFile("b.dat"), BytesOf("bravo original"));
    EXPECT_EQ(fs::exists(Data("a.dat.written-during-upgrade")), c.a_kept);
    EXPECT_EQ(fs::exists(Data("b.dat.written-during-upgrade")), c.b_kept);
    if (c.a_kept) {
      EXPECT_EQ(inst.ReadDataFile("a.dat.written-during-upgrade"), BytesOf("ALPHA original+"));
    }
    if (c.b_kept) {
      EXPECT_EQ(inst.ReadDataFile("b.dat.written-during-upgrade"), BytesOf("BRAVO original+"));
    }
    EXPECT_EQ(kept.size(), size_t{c.a_kept} + size_t{c.b_kept});
    EXPECT_FALSE(fs::exists(Folder()));
  }
}

// An undo cut short after it kept aside what a board wrote is finished by the
// next one, which keeps nothing twice: the file put back by a rename whose
// rename failed, and one written back where it stands whose time could not
// be set.
TEST_F(JournalTest, AnUndoCutShortKeepsWhatABoardWroteOnce) {
  struct Case {
    const char* name;
    std::function<void(const JournalTest&)> change;
    Call fails;
    const char* path_part;
    int skip;             // calls on it that go through first
    const char* written;  // what a.dat holds once the board wrote to it
  };
  const Case cases[] = {
      {"renamed into place",
       [](const JournalTest& t) {
         ASSERT_EQ(WriteWhole(t.Data("a.new"), "alpha converted"), kOk);
         ASSERT_EQ(ReplaceFile(t.Data("a.new"), t.Data("a.dat")), kOk);
       },
       Call::kRename, kJournalFolderName, 0, "alpha converted+"},
      {"written where it stands",
       [](const JournalTest& t) { ASSERT_EQ(WriteInPlace(t.Data("a.dat"), "ALPHA"), kOk); },
       // The first is the copy's, kept aside.
       Call::kSetModified, "a.dat", 1, "ALPHA original+"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    inst.WriteDataFile("a.dat", BytesOf("alpha original"));
    fs::remove(Data("a.dat.written-during-upgrade"));
    {
      StepJournal journal;
      ASSERT_EQ(journal.Begin(Folder(), kRevision).code(), kOk);
      c.change(*this);
    }
    std::ofstream(Data("a.dat"), std::ios::app) << "+";
    std::vector<KeptAside> kept;
    {
      FaultFileSystem faults;
      faults.Fail(c.fails, c.path_part, EIO, c.skip, 1);
      ScopedFileSystem scope(&faults);
      EXPECT_EQ(RecoverJournal(Folder(), kRevision, Reach(), nullptr, &kept), Recovery::kFailed);
    }
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].kept, Data("a.dat.written-during-upgrade"));
    kept.clear();
    EXPECT_EQ(RecoverJournal(Folder(), kRevision, Reach(), nullptr, &kept), Recovery::kRolledBack);
    EXPECT_EQ(inst.ReadDataFile("a.dat"), BytesOf("alpha original"));
    EXPECT_EQ(inst.ReadDataFile("a.dat.written-during-upgrade"), BytesOf(c.written));
    EXPECT_FALSE(fs::exists(Data("a.dat.written-during-upgrade.1")));
    EXPECT_FALSE(fs::exists(Folder()));
  }
}

// A file too large for the pack is kept as a copy ahead of its rewriting;
// written back, by the undo of the run or after a crash, it has its bits
// (set-ID ones too) and its modification time to the nanosecond.
TEST_F(JournalTest, ALargeFileKeptAsACopyGoesBackWithItsBitsAndTime) {
  const std::string path = Data("large.dat");
  inst.WriteDataFile("large.dat", ByteVector((size_t{1} << 20) + 16, 0x5A));
  const struct timespec old_times[2] = {{1000, 0}, {1234567890, 123456789}};
  for (const bool crash : {false, true}) {
    SCOPED_TRACE(crash ? "after a crash" : "by the run");
    ASSERT_EQ(chmod(path.c_str(), 06755), 0);
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old_times, 0), 0);
    const Snapshot before = inst.Snapshot();
    {
      StepJournal journal;
      ASSERT_EQ(journal.Begin(Folder(), kRevision).code(), kOk);
      ASSERT_EQ(BeforeRewritingAll({path}).code(), kOk);
      ASSERT_EQ(WriteInPlace(path, "CONVERTED"), kOk);
      if (!crash) {
        ASSERT_EQ(journal.RollBack().code(), kOk);
      }
    }
    if (crash) {
      ASSERT_EQ(RecoverJournal(Folder(), kRevision, Reach()), Recovery::kRolledBack);
    }
    EXPECT_EQ(inst.Snapshot(), before);
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 06755u);
    EXPECT_EQ(info.st_mtim.tv_sec, old_times[1].tv_sec);
    EXPECT_EQ(info.st_mtim.tv_nsec, old_times[1].tv_nsec);
  }
}

// A packed entry whose place in the pack was changed is damage: the journal
// is refused, and nothing is written back.
TEST_F(JournalTest, ADamagedPackedEntryIsRefused) {
  {
    StepJournal journal;
    ASSERT_EQ(journal.Begin(Folder(), kRevision).code(), kOk);
    ASSERT_EQ(BeforeRewritingAll({Data("a.dat")}).code(), kOk);
    ASSERT_EQ(WriteInPlace(Data("a.dat"), "ALPHA"), kOk);
  }
  const std::string manifest = Folder() + "/" + kManifestName;
  std::ifstream in(manifest, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  const size_t entry = bytes.find("\nP ");
  ASSERT_NE(entry, std::string::npos);
  const size_t place = bytes.find(' ', bytes.find(' ', bytes.find(' ', entry + 3) + 1)) + 1;
  bytes[place] = 'x';
  std::ofstream(manifest, std::ios::binary | std::ios::trunc) << bytes;
  const Snapshot damaged = inst.Snapshot();

  EXPECT_EQ(ReadJournal(Folder(), Reach()).state, FoundJournal::State::kRefused);
  EXPECT_EQ(RecoverJournal(Folder(), kRevision, Reach()), Recovery::kFailed);
  EXPECT_EQ(inst.Snapshot(), damaged);
}

TEST_F(JournalTest, NothingIsJournaledOutsideAStep) {
  ASSERT_EQ(WriteWhole(Data("c.dat"), "charlie"), kOk);
  EXPECT_FALSE(fs::exists(Folder()));
}

TEST_F(JournalTest, RecoveryDropsTheJournalOfAStampedStep) {
  {
    StepJournal journal;
    ASSERT_EQ(journal.Begin(Folder(), kRevision, "1.12 A39").code(), kOk);
    kChanges[0].apply(*this);
  }
  Snapshot changed;
  for (auto& file : inst.Snapshot()) {
    if (file.first.find(kJournalFolderName) == std::string::npos) changed.push_back(file);
  }
  EXPECT_EQ(RecoverJournal(Folder(), "1.12 A39", Reach()), Recovery::kDropped);
  EXPECT_EQ(inst.Snapshot(), changed);
  EXPECT_FALSE(fs::exists(Folder()));
  EXPECT_EQ(RecoverJournal(Folder(), kRevision, Reach()), Recovery::kNone);
}

TEST_F(JournalTest, AFolderWithoutManifestHoldsNothingToUndo) {
  inst.MakeDirectory("DATA/" + std::string(kJournalFolderName));
  inst.WriteDataFile(std::string(kJournalFolderName) + "/0", BytesOf("litter"));
  EXPECT_EQ(RecoverJournal(Folder(), kRevision, Reach()), Recovery::kDropped);
  EXPECT_FALSE(fs::exists(Folder()));
}

TEST_F(JournalTest, ATornLastEntryIsIgnored) {
  const Snapshot before = inst.Snapshot();
  {
    StepJournal journal;
    ASSERT_EQ(journal.Begin(Folder(), kRevision).code(), kOk);
    kChanges[0].apply(*this);
  }
  // A crash in the middle of the next entry: the change it covered never happened.
  std::ofstream(Folder() + "/" + kManifestName, std::ios::app) << "C 0 40 " << Data("d");
  EXPECT_EQ(RecoverJournal(Folder(), kRevision, Reach()), Recovery::kRolledBack);
  EXPECT_EQ(inst.Snapshot(), before);
}

TEST_F(JournalTest, AnUndoCutShortIsFinishedByTheNextStart) {
  const Snapshot before = inst.Snapshot();
  {
    StepJournal journal;
    ASSERT_EQ(journal.Begin(Folder(), kRevision).code(), kOk);
    kChanges[0].apply(*this);
    kChanges[1].apply(*this);
    kChanges[2].apply(*this);
  }
  {
    FaultFileSystem faults;
    // The first kept file is put back, the second is not.
    faults.Fail(Call::kRename, kJournalFolderName, EIO, 1);
    ScopedFileSystem scope(&faults);
    EXPECT_EQ(RecoverJournal(Folder(), kRevision, Reach()), Recovery::kFailed);
  }
  EXPECT_TRUE(fs::exists(Folder()));
  EXPECT_EQ(RecoverJournal(Folder(), kRevision, Reach()), Recovery::kRolledBack);
  EXPECT_EQ(inst.Snapshot(), before);
}

// What a journal left by a crash may find changed by hand before the next
// start. Where the undo cannot go on, it says where and why and keeps the
// journal; once that is mended, the next start completes the undo.
struct Found {
  const char* name;
  std::function<void(const JournalTest&)> spoil;
  int error;  // the error the undo stops with first, or 0
  std::function<void(const JournalTest&)> mend;
};

const Found kFound[] = {
    {"TheFolderOfAKeptFileIsGone",
     [](const JournalTest& t) { fs::remove_all(t.inst.Path("MSGS")); }, 0, nullptr},
    {"AKeptFileIsGone",
     [](const JournalTest& t) { fs::remove(t.Folder() + "/0"); }, 0, nullptr},
    {"APathIsNowALink",
     [](const JournalTest& t) {
       const std::string jlr = t.inst.Path("MSGS/general.jlr");
       fs::remove(jlr);
       fs::create_symlink(t.Data("b.dat"), jlr);
     },
     0, nullptr},
    {"APathIsNowADirectory",
     [](const JournalTest& t) {
       fs::remove(t.inst.Path("MSGS/general.jlr"));
       t.inst.MakeDirectory("MSGS/general.jlr");
     },
     EISDIR, [](const JournalTest& t) { fs::remove(t.inst.Path("MSGS/general.jlr")); }},
    {"AFolderIsNowAFile",
     [](const JournalTest& t) {
       fs::remove_all(t.inst.Path("MSGS"));
       t.inst.WriteFile("MSGS", BytesOf("a file"));
     },
     ENOTDIR, [](const JournalTest& t) { fs::remove(t.inst.Path("MSGS")); }},
};

void PrintTo(const Found& c, std::ostream* os) { *os << c.name; }

class JournalFoundTest : public JournalTest, public ::testing::WithParamInterface<Found> {};

TEST_P(JournalFoundTest, TheUndoGoesOnOrSaysWhereItStopped) {
  const Found& c = GetParam();
  const Snapshot before = inst.Snapshot();
  {
    StepJournal journal;
    ASSERT_EQ(journal.Begin(Folder(), kRevision, "1.12 A39").code(), kOk);
    kChanges[8].apply(*this);  // MSGS/general.jlr replaced
    kChanges[0].apply(*this);  // a.dat replaced
  }
  c.spoil(*this);
  Status failure;
  if (c.error != 0) {
    EXPECT_EQ(RecoverJournal(Folder(), kRevision, Reach(), &failure), Recovery::kFailed);
    EXPECT_EQ(failure.path(), inst.Path("MSGS/general.jlr"));
    EXPECT_EQ(failure.error(), c.error);
    EXPECT_EQ(CauseLine(failure), "  " + failure.path() + ": " + std::strerror(c.error));
    EXPECT_FALSE(FindUndoObstacle(Folder(), Reach()).ok());
    EXPECT_TRUE(fs::exists(Folder() + "/" + kManifestName));
    c.mend(*this);
  }
  EXPECT_TRUE(FindUndoObstacle(Folder(), Reach()).ok());
  EXPECT_EQ(RecoverJournal(Folder(), kRevision, Reach(), &failure), Recovery::kRolledBack)
      << CauseLine(failure);
  EXPECT_FALSE(fs::exists(Folder()));
  if (std::string(c.name) == "AKeptFileIsGone") {
    // a.dat went back; the lastreads, kept first, have nothing to go back from.
    EXPECT_EQ(inst.ReadDataFile("a.dat"), BytesOf("alpha original"));
    EXPECT_EQ(inst.ReadFile("MSGS/general.jlr"), BytesOf("converted lastreads"));
  } else {
    EXPECT_EQ(inst.Snapshot(), before);
  }
}

INSTANTIATE_TEST_SUITE_P(Found, JournalFoundTest, ::testing::ValuesIn(kFound),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(JournalTest, KeptFilesAreCopiedWhereTheyCannotBeLinked) {
  const Snapshot before = inst.Snapshot();
  FaultFileSystem faults;
  faults.Fail(Call::kLink, "", EXDEV);
  faults.Fail(Call::kRename, kJournalFolderName, EXDEV);  // and cannot be renamed back
  ScopedFileSystem scope(&faults);
  StepJournal journal;
  ASSERT_EQ(journal.Begin(Folder(), kRevision).code(), kOk);
  kChanges[0].apply(*this);
  kChanges[1].apply(*this);
  ASSERT_EQ(journal.RollBack().code(), kOk);
  EXPECT_EQ(inst.Snapshot(), before);
  EXPECT_EQ(Mode(Data("a.dat")), 0640u);
  EXPECT_GT(faults.Count(Call::kLink), 0);
}

// A symbolic link that cannot be given a second name is never kept by a
// copy of the file it points to: the undo would put a file where the link
// was. Its removal is refused, and the link stays as it is.
TEST_F(JournalTest, ALinkThatCannotBeLinkedIsNotKeptByACopy) {
  fs::create_symlink(Data("a.dat"), Data("a.new"));
  FaultFileSystem faults;
  faults.Fail(Call::kLink, "", EXDEV);
  ScopedFileSystem scope(&faults);
  StepJournal journal;
  ASSERT_EQ(journal.Begin(Folder(), kRevision).code(), kOk);
  EXPECT_NE(BeforeRemoving(Data("a.new")).code(), kOk);
  EXPECT_TRUE(journal.failed());
  ASSERT_EQ(journal.RollBack().code(), kOk);
  EXPECT_TRUE(fs::is_symlink(Data("a.new")));
  EXPECT_EQ(fs::read_symlink(Data("a.new")), Data("a.dat"));
  EXPECT_EQ(inst.ReadDataFile("a.dat"), BytesOf("alpha original"));
}

TEST_F(JournalTest, FilesOnAnotherFileSystemAreKeptAndRestored) {
  struct stat here, there;
  if (stat(inst.root().c_str(), &here) != 0 || stat("/dev/shm", &there) != 0 ||
      here.st_dev == there.st_dev) {
    GTEST_SKIP() << "no second file system";
  }
  std::string pattern = "/dev/shm/orvane-msgs-XXXXXX";
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const std::string jlr = pattern + "/general.jlr";
  ASSERT_EQ(WriteWhole(jlr, "remote lastreads"), kOk);
  {
    StepJournal journal;
    ASSERT_EQ(journal.Begin(Folder(), kRevision).code(), kOk);
    ASSERT_EQ(WriteWhole(jlr + ".tmp", "converted"), kOk);
    ASSERT_EQ(ReplaceFile(jlr + ".tmp", jlr), kOk);
    ASSERT_EQ(WriteWhole(pattern + "/new.scn", "scan"), kOk);
    ASSERT_EQ(journal.RollBack().code(), kOk);
  }
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(pattern)) names.push_back(entry.path().string());
  EXPECT_EQ(names, std::vector<std::string>{jlr});
  std::ifstream in(jlr, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "remote lastreads");
  fs::remove_all(pattern);
}

// The drop of a journal goes through the file system in force: a kept file
// it refuses to remove is told, with its error, and stays for the next drop;
// the manifest is gone first, and every other name with it.
TEST_F(JournalTest, AKeptFileTheDropCannotRemoveIsTold) {
  {
    StepJournal journal;
    ASSERT_EQ(journal.Begin(Folder(), kRevision).code(), kOk);
    kChanges[0].apply(*this);
    ASSERT_TRUE(EraseFile(Data("b.dat")));
  }
  std::vector<std::string> kept;
  for (const auto& entry : fs::directory_iterator(Folder())) {
    const std::string name = entry.path().filename();
    if (name != kManifestName && name != kLeftName) kept.push_back(entry.path().string());
  }
  ASSERT_EQ(kept.size(), 2u);
  FaultFileSystem faults;
  faults.Fail(Call::kUnlink, kept[1], EBUSY);
  Status failure;
  {
    ScopedFileSystem scope(&faults);
    failure = DropJournal(Folder());
    EXPECT_FALSE(failure.ok());
  }
  EXPECT_EQ(failure.path(), kept[1]);
  EXPECT_EQ(failure.error(), EBUSY);
  EXPECT_EQ(faults.Count(Call::kUnlink), 4);  // the manifest, the kept files, "left"
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(Folder())) left.push_back(entry.path().string());
  EXPECT_EQ(left, std::vector<std::string>{kept[1]});
  EXPECT_TRUE(DropJournal(Folder()).ok());
  EXPECT_FALSE(fs::exists(Folder()));
}

TEST_F(JournalTest, AFileWhoseEraseFailedIsCopiedBeforeItIsWrittenInPlace) {
  const Snapshot before = inst.Snapshot();
  FaultFileSystem faults;
  faults.Fail(Call::kUnlink, "b.dat", EBUSY, 0, 1);
  ScopedFileSystem scope(&faults);
  StepJournal journal;
  ASSERT_EQ(journal.Begin(Folder(), kRevision).code(), kOk);
  EXPECT_FALSE(EraseFile(Data("b.dat")));
  ASSERT_EQ(WriteInPlace(Data("b.dat"), "BRAVO"), kOk);
  ASSERT_EQ(journal.RollBack().code(), kOk);
  EXPECT_EQ(inst.Snapshot(), before);
}

TEST_F(JournalTest, AChangeTheJournalCannotCoverIsRefusedAndSoIsEveryLaterOne) {
  const Snapshot before = inst.Snapshot();
  FaultFileSystem faults;
  faults.Fail(Call::kSync, kManifestName, ENOSPC, 1);  // the header goes through
  ScopedFileSystem scope(&faults);
  StepJournal journal;
  ASSERT_EQ(journal.Begin(Folder(), kRevision).code(), kOk);
  EXPECT_FALSE(EraseFile(Data("b.dat")));
  EXPECT_NE(WriteWhole(Data("c.dat"), "charlie"), kOk);
  EXPECT_NE(WriteInPlace(Data("a.dat"), "ALPHA"), kOk);
  ASSERT_EQ(journal.RollBack().code(), kOk);
  EXPECT_EQ(inst.Snapshot(), before);
}

TEST_F(JournalTest, AStopRequestRefusesEveryChangeButTheStamp) {
  const Snapshot before = inst.Snapshot();
  RequestStop();
  EXPECT_EQ(WriteWhole(Data("c.dat"), "charlie"), kWriteFailed);
  EXPECT_EQ(WriteInPlace(Data("a.dat"), "ALPHA"), kWriteFailed);
  EXPECT_FALSE(EraseFile(Data("a.dat")));
  EXPECT_EQ(RenameFile(Data("a.dat"), Data("z.dat")), kWriteFailed);
  EXPECT_EQ(inst.Snapshot(), before);
  {
    UnjournaledScope stamp;
    EXPECT_EQ(WriteInPlace(Data("a.dat"), "ALPHA"), kOk);
  }
  EXPECT_EQ(inst.ReadDataFile("a.dat"), BytesOf("ALPHA original"));
}

// Records the order of the calls that reach the disk.
class CallLog : public FileSystem {
 public:
  int Open(const std::string& path, int flags, mode_t mode) override {
    int fd = FileSystem::Open(path, flags, mode);
    paths_[fd] = path;
    if (flags & O_CREAT) log.push_back("create " + Name(path));
    return fd;
  }
  int Sync(int fd) override {
    log.push_back("sync " + Name(paths_[fd]));
    return FileSystem::Sync(fd);
  }
  int Rename(const std::string& from, const std::string& to) override {
    log.push_back("rename " + Name(from) + " " + Name(to));
    return FileSystem::Rename(from, to);
  }
  int Link(const std::string& from, const std::string& to) override {
    log.push_back("link " + Name(from) + " " + Name(to));
    return FileSystem::Link(from, to);
  }
  int Unlink(const std::string& path) override {
    log.push_back("unlink " + Name(path));
    return FileSystem::Unlink(path);
  }
  std::vector<std::string> log;

 private:
  static std::string Name(const std::string& path) { return fs::path(path).filename().string(); }
  std::map<int, std::string> paths_;
};

size_t Find(const std::vector<std::string>& log, const std::string& call) {
  auto at = std::find(log.begin(), log.end(), call);
  return at == log.end() ? log.size() : size_t(at - log.begin());
}

TEST_F(JournalTest, TheManifestReachesTheDiskBeforeTheChangeItCovers) {
  CallLog calls;
  ScopedFileSystem scope(&calls);
  StepJournal journal;
  ASSERT_EQ(journal.Begin(Folder(), kRevision).code(), kOk);
  calls.log.clear();
  kChanges[0].apply(*this);
  const std::vector<std::string> expected = {
      "sync manifest",  // the entry of a.new, which the step creates
      "create a.new",       "sync a.new",
      "link a.dat 0",  // a.dat kept under a second name
      "sync manifest",      "sync " + std::string(kJournalFolderName),
      "rename a.new a.dat",
      "create left",  // what the rename left a.dat like
  };
  std::vector<std::string> relevant;
  for (const std::string& call : calls.log) {
    if (call != "sync DATA") relevant.push_back(call);
  }
  EXPECT_EQ(relevant, expected);
  EXPECT_LT(Find(calls.log, "sync manifest"), Find(calls.log, "create a.new"));
}

TEST_F(JournalTest, KeepingABatchFlushesTheManifestOnce) {
  CallLog calls;
  ScopedFileSystem scope(&calls);
  StepJournal journal;
  ASSERT_EQ(journal.Begin(Folder(), kRevision).code(), kOk);
  calls.log.clear();
  ASSERT_EQ(journal.KeepBeforeReplacing({Data("a.dat"), Data("b.dat"), Data("missing.dat")}).code(),
            kOk);
  EXPECT_EQ(std::count(calls.log.begin(), calls.log.end(), "sync manifest"), 1);
  ASSERT_EQ(WriteWhole(Data("a.new"), "alpha converted"), kOk);
  calls.log.clear();
  ASSERT_EQ(ReplaceFile(Data("a.new"), Data("a.dat")), kOk);
  EXPECT_EQ(std::count(calls.log.begin(), calls.log.end(), "sync manifest"), 0);
}

// A file the caller has just found to be a regular one is kept without a
// look of the journal's own, and the undo puts it back as well; one that
// went meanwhile is looked at as any other, and what comes in its place is
// the step's.
TEST_F(JournalTest, AFileFoundRegularIsKeptWithoutALookOfItsOwn) {
  FaultFileSystem counted;
  ScopedFileSystem scope(&counted);
  StepJournal journal;
  ASSERT_EQ(journal.Begin(Folder(), kRevision).code(), kOk);
  const int looks = counted.Count(Call::kPathStat);
  ASSERT_EQ(journal.KeepBeforeReplacing({Data("a.dat"), Data("b.dat"), Data("gone.dat")},
                                        {true, false, true})
                .code(),
            kOk);
  EXPECT_EQ(counted.Count(Call::kPathStat), looks + 2) << "a.dat is not looked at";
  ASSERT_EQ(WriteWhole(Data("a.new"), "alpha converted"), kOk);
  ASSERT_EQ(ReplaceFile(Data("a.new"), Data("a.dat")), kOk);
  ASSERT_EQ(WriteWhole(Data("gone.dat"), "made by the step"), kOk);
  ASSERT_EQ(journal.RollBack().code(), kOk);
  EXPECT_EQ(inst.ReadDataFile("a.dat"), BytesOf("alpha original"));
  EXPECT_FALSE(fs::exists(Data("gone.dat")));
}

// What the start does with a journal of the step from "1.10 A11" to
// "1.12 A3", by the revision orvane.dat holds.
TEST(RecoveryPlan, FollowsTheRevisionInOrvaneDat) {
  FoundJournal journal;
  journal.state = FoundJournal::State::kReadable;
  journal.from = "1.10 A11";
  journal.to = "1.12 A3";
  const std::pair<const char*, RecoveryPlan> cases[] = {
      {"1.10 A11", RecoveryPlan::kUndo},
      {"1.12 A3", RecoveryPlan::kDrop},
      // Each byte of the old or of the new stamp: a write cut short.
      {"1.10 A1", RecoveryPlan::kCompleteStamp},
      {"1.12 A31", RecoveryPlan::kCompleteStamp},
      {"1.10 A3", RecoveryPlan::kCompleteStamp},
      // Bytes neither stamp has: not a torn stamp, so nothing is touched.
      {"1.12 A40", RecoveryPlan::kRefuse},
      {"1.11 A5", RecoveryPlan::kRefuse},
      {"", RecoveryPlan::kRefuse},
  };
  for (const auto& [revision, plan] : cases) {
    EXPECT_EQ(PlanRecovery(journal, revision), plan) << revision;
  }
  // A journal of an earlier build names no stamp: any other revision drops it.
  journal.to.clear();
  EXPECT_EQ(PlanRecovery(journal, "1.12 A40"), RecoveryPlan::kDrop);
  // No whole first entry: the step changed nothing.
  journal.from.clear();
  EXPECT_EQ(PlanRecovery(journal, "1.10 A11"), RecoveryPlan::kDrop);
}

TEST(JournalFolder, LiesInTheDataDirectoryWhenThereIsOne) {
  Installation inst;
  EXPECT_EQ(JournalFolderFor(inst.data()), inst.data() + kJournalFolderName);
  EXPECT_EQ(JournalFolderFor(inst.data() + "missing/"), kJournalFolderName);
  EXPECT_EQ(JournalFolderFor(""), kJournalFolderName);
}

// A journal that cannot be made says why, in the cause line every failure
// has, and leaves nothing of itself behind; the step never starts.
TEST(JournalNotMade, SaysWhyAndLeavesNothingBehind) {
  struct Case {
    Call call;
    const char* path_part;
    int error;
    const char* failed;  // the path the cause line names, in DATA/
  };
  const Case cases[] = {
      {Call::kWrite, kManifestName, ENOSPC, ".orvane-journal/manifest"},
      {Call::kOpen, kManifestName, EACCES, ".orvane-journal/manifest"},
      {Call::kMakeDirectory, kJournalFolderName, ENOSPC, ".orvane-journal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failed + std::string(" ") + std::strerror(c.error));
    Installation inst(kRevision);
    inst.WriteDataFile("users.dat", ByteVector(1024, 7));
    const Snapshot before = inst.Snapshot();
    FaultFileSystem faults;
    faults.Fail(c.call, c.path_part, c.error);
    testing::RunResult run;
    {
      ScopedFileSystem scoped(&faults);
      run = inst.RunStepsInProcess();
    }
    EXPECT_NE(run.output.find("UNABLE TO CREATE THE ROLLBACK JOURNAL\n  " + inst.DataFilePath(c.failed) +
                              ": " + std::strerror(c.error) + "\n"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.status, 0);
    EXPECT_FALSE(fs::exists(inst.DataFilePath(kJournalFolderName)));
    EXPECT_EQ(inst.Snapshot(), before);
  }
}

// The manifest of a step cut short after it replaced a file.
class ManifestTest : public JournalTest {
 public:
  void SetUp() override {
    JournalTest::SetUp();
    {
      StepJournal journal;
      ASSERT_EQ(journal.Begin(Folder(), kRevision, "1.12 A39").code(), kOk);
      kChanges[0].apply(*this);
      ASSERT_EQ(WriteWhole(Data("c.dat"), "charlie"), kOk);
    }
    std::ifstream in(Manifest(), std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::string Manifest() const { return Folder() + "/" + kManifestName; }
  void Write(const std::string& text) const {
    std::ofstream(Manifest(), std::ios::binary | std::ios::trunc) << text;
  }
  FoundJournal::State Found() const { return ReadJournal(Folder(), Reach()).state; }
  std::string bytes;
};

// Cut anywhere, or followed by the zeros a crash may leave, the manifest is
// a torn one; a byte changed anywhere else is damage, found by the checks.
TEST_F(ManifestTest, OnlyATornEndIsIgnored) {
  for (size_t cut = 0; cut <= bytes.size(); ++cut) {
    Write(bytes.substr(0, cut));
    EXPECT_EQ(Found(), FoundJournal::State::kReadable) << "cut at " << cut;
    Write(bytes.substr(0, cut) + std::string(64, '\0'));
    EXPECT_EQ(Found(), FoundJournal::State::kReadable) << "cut at " << cut << ", then zeros";
  }
  for (size_t at = 0; at < bytes.size(); ++at) {
    std::string changed = bytes;
    changed[at] = changed[at] == '1' ? '9' : '1';
    Write(changed);
    EXPECT_EQ(Found(), FoundJournal::State::kRefused) << "byte " << at << " of " << bytes;
  }
}

// The manifest as an earlier build wrote it: its kept entries name the path
// alone, and, `checked` false, no entry has a check.
std::string AsEarlierBuild(const std::string& bytes, bool checked) {
  std::string old;
  uint64_t crc = Crc64Update(nullptr, 0, 0);
  for (size_t at = 0; at < bytes.size();) {
    const size_t end = bytes.find('\n', at);
    const std::string line = bytes.substr(at, end - kCheckDigitsForTest - 1 - at);
    at = end + 1;
    char tag = 0;
    int index = 0;
    size_t length = 0;
    int consumed = 0;
    EXPECT_EQ(std::sscanf(line.c_str(), "%c %d %zu %n", &tag, &index, &length, &consumed), 3);
    std::string text = line.substr(static_cast<size_t>(consumed));
    // "kind size device inode path"
    for (int blank = 0; tag == 'K' && blank < 4; ++blank) text.erase(0, text.find(' ') + 1);
    old += checked ? journal_folder::FormatEntry(tag, index, text, &crc)
                   : std::string(1, tag) + " " + std::to_string(index) + " " +
                         std::to_string(text.size()) + " " + text + "\n";
  }
  return old;
}

// A manifest of an earlier build has no checks, and says nothing of what it
// kept; it is read, and undone, as before.
TEST_F(ManifestTest, OneWithoutChecksIsReadAsBefore) {
  Write(AsEarlierBuild(bytes, false));
  EXPECT_EQ(ReadJournal(Folder(), Reach()).to, "1.12 A39");
  EXPECT_EQ(RecoverJournal(Folder(), kRevision, Reach()), Recovery::kRolledBack);
  EXPECT_FALSE(fs::exists(Data("c.dat")));
  EXPECT_EQ(inst.ReadDataFile("a.dat"), BytesOf("alpha original"));
}

// The manifest of the build before kept entries said what they keep: undone
// where its kept files are regular files, refused, with nothing touched,
// where one is a link (the undo would put the link in the data file's place).
TEST_F(ManifestTest, OneThatSaysNothingOfItsKeptFilesTakesOnlyFiles) {
  const std::string kept = Folder() + "/0";
  ASSERT_TRUE(fs::is_regular_file(kept));
  Write(AsEarlierBuild(bytes, true));
  const Snapshot left = inst.Snapshot();
  const std::string outside = inst.root() + "-outside";
  { std::ofstream(outside) << "keep"; }
  fs::rename(kept, kept + ".saved");
  fs::create_symlink(outside, kept);
  Status failure;
  EXPECT_EQ(ReadJournal(Folder(), Reach()).state, FoundJournal::State::kRefused);
  EXPECT_EQ(RecoverJournal(Folder(), kRevision, Reach(), &failure), Recovery::kFailed);
  EXPECT_EQ(failure.path(), kept);
  EXPECT_TRUE(fs::is_symlink(kept));
  fs::remove(kept);
  fs::rename(kept + ".saved", kept);
  EXPECT_EQ(inst.Snapshot(), left);
  std::ifstream in(outside);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
  fs::remove(outside);

  EXPECT_EQ(RecoverJournal(Folder(), kRevision, Reach()), Recovery::kRolledBack);
  EXPECT_FALSE(fs::exists(Data("c.dat")));
  EXPECT_EQ(inst.ReadDataFile("a.dat"), BytesOf("alpha original"));
}

TEST(JournalReach, CoversOnlyItsFoldersWithNoDotDotNorLink) {
  const JournalReach reach{{"", "/board/", "/srv/msgs/", "/"}};
  struct Case {
    const char* path;
    bool covered;
  };
  const Case cases[] = {
      {"DATA/users.dat", true},      {"/board/DATA/users.dat", true},
      {"/srv/msgs/general.jlr", true}, {"/srv/other/x", false},
      {"/etc/passwd", false},         {"DATA/../../etc/passwd", false},
      {"/board/../etc/passwd", false}, {"DATA/", false},
      {"", false},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_EQ(reach.Covers(c.path, &why), c.covered) << c.path << ": " << why;
    if (!c.covered) {
      EXPECT_FALSE(why.empty()) << c.path;
    }
  }
}

// A kept file put back across file systems goes through a copy beside its
// place; a link planted under the copy's name is never written through.
TEST_F(JournalTest, APutBackCopyNeverWritesThroughALinkInItsPlace) {
  const Snapshot before = inst.Snapshot();
  {
    StepJournal journal;
    ASSERT_EQ(journal.Begin(Folder(), kRevision).code(), kOk);
    kChanges[0].apply(*this);
  }
  const std::string victim = inst.root() + "-victim";
  { std::ofstream(victim) << "precious"; }
  fs::create_symlink(victim, Data(".orvane-restore.tmp"));
  FaultFileSystem faults;
  faults.Fail(Call::kRename, std::string(kJournalFolderName) + "/0", EXDEV);
  {
    ScopedFileSystem scope(&faults);
    EXPECT_EQ(RecoverJournal(Folder(), kRevision, Reach()), Recovery::kRolledBack);
  }
  std::ifstream in(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "precious");
  EXPECT_EQ(inst.Snapshot(), before);
  fs::remove(victim);
}

}  // namespace
}  // namespace orvane::testing
