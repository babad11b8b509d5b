#include "support/record_file.h"
#include "support/replace_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "support/file_system.h"
#include "support/read_guard.h"
#include "tests/fault_file_system.h"
#include "tests/temporary_directory.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;

class RecordFileTest : public testing::TemporaryDirectoryTest {
 protected:
  RecordFileTest() : TemporaryDirectoryTest("orvane-rf") {}
  void SetUp() override { DefaultOpenMode = 2; }
  void TearDown() override { DefaultOpenMode = 2; }
  void Write(const std::string& name, size_t size, char fill = 'x') const {
    std::ofstream(Path(name), std::ios::binary) << std::string(size, fill);
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  mode_t Mode(const std::string& name) const {
    struct stat info;
    stat(Path(name).c_str(), &info);
    return info.st_mode & 07777;
  }
};

// Many system errors fold into one code: seven different ones give 5, for instance. An error
// without a code of its own, here EXDEV, comes through as its own number.
TEST(ResultFromErrno, MapsSystemErrors) {
  struct Case {
    int error;
    ResultCode code;
  };
  const Case cases[] = {
      {0, 0},        {ENOENT, 2},    {ENAMETOOLONG, 3}, {ENFILE, 4},   {EMFILE, 4},
      {EACCES, 5},   {EBUSY, 5},     {EEXIST, 5},       {ENOTDIR, 5},  {EISDIR, 5},
      {EROFS, 5},    {ENOTEMPTY, 5}, {EBADF, 6},        {EINTR, 101},  {EIO, 101},
      {EAGAIN, 101}, {ENOSPC, 101},  {EPIPE, 101},      {ENOMEM, 217}, {EFAULT, 217},
      {EINVAL, 218}, {EXDEV, EXDEV},
  };
  for (const Case& c : cases) EXPECT_EQ(ResultFromErrno(c.error), c.code) << c.error;
}

TEST(RecordFileNames, AreCutAt255Characters) {
  RecordFile file(std::string(300, 'a'));
  EXPECT_EQ(file.name().size(), 255u);
}

// The file exists, so the code comes from the record size and not from a missing name. A refused
// open or create leaves the object closed.
TEST_F(RecordFileTest, RecordSizeZeroFailsAsNotFound) {
  Write("f", 10);
  RecordFile file(Path("f"));
  EXPECT_EQ(file.OpenExisting(0), kFileNotFound);
  EXPECT_EQ(file.Create(0), kFileNotFound);
  EXPECT_FALSE(file.is_open());
}

// 165 bytes hold ten records of 16 and 5 bytes more. Eof must be true at byte 160, after the tenth
// read, although bytes remain; a loop that reads until Eof would otherwise end in a failed read.
TEST_F(RecordFileTest, TrailingPartialRecordIsNotCounted) {
  Write("f", 10 * 16 + 5);
  RecordFile file(Path("f"));
  ASSERT_EQ(file.OpenExisting(16), kOk);
  EXPECT_EQ(file.RecordCount(), 10);
  char record[16];
  for (int i = 0; i < 10; ++i) {
    EXPECT_FALSE(file.Eof());
    EXPECT_EQ(file.ReadRecord(record), kOk);
  }
  EXPECT_TRUE(file.Eof());
  EXPECT_EQ(file.ReadRecord(record), kReadPastEnd);
}

// 7 / 16 gives no whole record, so the open succeeds and the file is at its end from the start.
TEST_F(RecordFileTest, FileBelowOneRecordIsEmpty) {
  Write("f", 7);
  RecordFile file(Path("f"));
  ASSERT_EQ(file.OpenExisting(16), kOk);
  EXPECT_EQ(file.RecordCount(), 0);
  EXPECT_TRUE(file.Eof());
  char record[16];
  EXPECT_EQ(file.ReadRecord(record), kReadPastEnd);
}

// The file has 10 records. Moving to record 20 succeeds, and it is the read there that reports the
// end; a negative record number is refused by the move itself.
TEST_F(RecordFileTest, SeekPastEndIsAllowedButNotNegative) {
  Write("f", 160);
  RecordFile file(Path("f"));
  ASSERT_EQ(file.OpenExisting(16), kOk);
  char record[16];
  EXPECT_EQ(file.Seek(20), kOk);
  EXPECT_EQ(file.ReadRecord(record), kReadPastEnd);
  EXPECT_EQ(file.Seek(-1), kInvalidArgument);
}

// Four records are asked for and 50 bytes hold three, with 2 bytes over. The short read still
// returns kOk, so a caller has to look at the count to notice it. After the write, 82 / 16 gives 5
// whole records.
TEST_F(RecordFileTest, CountedReadAndWriteReportWholeRecords) {
  Write("f", 50);
  RecordFile file(Path("f"));
  ASSERT_EQ(file.OpenExisting(16), kOk);
  char buffer[64];
  int32_t got = -1;
  EXPECT_EQ(file.ReadCounted(buffer, 4, &got), kOk);
  EXPECT_EQ(got, 3);
  int32_t put = -1;
  EXPECT_EQ(file.WriteCounted(buffer, 2, &put), kOk);
  EXPECT_EQ(put, 2);
  EXPECT_EQ(file.RecordCount(), 5);  // 50 read + 32 written = 82 bytes
}

// The position follows the reads, writes and moves, so the system is asked
// only to move; under a change check, the look at the file when it was
// opened answers the first question for its size, and a write makes it stale.
TEST_F(RecordFileTest, PositionAndSizeAreKnownWithoutAsking) {
  Write("f", 64);  // 4 records of 16
  // No fault is set, so calls pass through and are merely counted.
  FaultFileSystem counted;
  ScopedFileSystem scoped(&counted);
  ReadGuard reads;
  RecordFile file(Path("f"));
  ASSERT_EQ(file.OpenExisting(16), kOk);
  int32_t value = -1;
  EXPECT_EQ(file.Size(&value), kOk);
  EXPECT_EQ(value, 4);
  // Opening the file and asking for its size cost one look between them.
  EXPECT_EQ(counted.Count(Call::kFileStat), 1);
  char buffer[48] = {};
  ASSERT_EQ(file.ReadExact(buffer, 2), kOk);
  EXPECT_EQ(file.Position(&value), kOk);
  EXPECT_EQ(value, 2);
  ASSERT_EQ(file.Seek(2), kOk);
  EXPECT_EQ(counted.Count(Call::kSeek), 0) << "moved to where it was";
  // Three records written from record 2 fill records 2 to 4, so the file grows from 4 records to 5
  // and the size known from the open no longer holds.
  ASSERT_EQ(file.WriteExact(buffer, 3), kOk);
  EXPECT_EQ(file.Position(&value), kOk);
  EXPECT_EQ(value, 5);
  EXPECT_EQ(file.Size(&value), kOk);
  EXPECT_EQ(value, 5);
  // The position is 5 here, so this is the first move that has to reach the system.
  ASSERT_EQ(file.Seek(1), kOk);
  EXPECT_EQ(counted.Count(Call::kSeek), 1);
  int32_t got = 0;
  // Reads records 1 to 3 and stops at 4 of 5, so Eof is still false; one more record brings it to
  // the end.
  EXPECT_EQ(file.ReadCounted(buffer, 3, &got), kOk);
  EXPECT_EQ(got, 3);
  EXPECT_FALSE(file.Eof());
  ASSERT_EQ(file.ReadRecord(buffer), kOk);
  EXPECT_TRUE(file.Eof());
}

// Covers three states in turn: never opened, open for writing, open for reading. The state decides
// the code before the file's content matters.
TEST_F(RecordFileTest, OperationsCheckTheFileState) {
  Write("f", 16);
  RecordFile file(Path("f"));
  char record[16] = {};
  int32_t value;
  EXPECT_EQ(file.ReadRecord(record), kNotOpen);
  EXPECT_EQ(file.WriteRecord(record), kNotOpen);
  EXPECT_EQ(file.Position(&value), kNotOpen);
  EXPECT_EQ(file.Size(&value), kNotOpen);
  EXPECT_EQ(file.Seek(0), kNotOpen);
  EXPECT_EQ(file.Close(), kNotOpen);

  DefaultOpenMode = 1;
  ASSERT_EQ(file.OpenExisting(16), kOk);
  EXPECT_EQ(file.ReadRecord(record), kNotOpenForReading);
  // Erase and Rename are refused while the file is open, so callers must close it first.
  EXPECT_EQ(file.Erase(), kWrongState);
  EXPECT_EQ(file.Rename(Path("g")), kWrongState);
  DefaultOpenMode = 64;  // the shared-access bit is ignored: read only
  // Opens again without a Close in between; the object takes the new mode, as the next two checks
  // show.
  ASSERT_EQ(file.OpenExisting(16), kOk);
  EXPECT_EQ(file.WriteRecord(record), kNotOpenForWriting);
  EXPECT_EQ(file.ReadRecord(record), kOk);
}

// With mask 027 a new file gets 0666 less the mask, which is 0640. The mask belongs to the process
// and is restored before the mode is checked.
TEST_F(RecordFileTest, CreateTruncatesAndUsesTheCreationMask) {
  Write("f", 100);
  mode_t saved = umask(027);
  RecordFile file(Path("f"));
  EXPECT_EQ(file.Create(4), kOk);
  EXPECT_EQ(file.RecordCount(), 0);
  file.Close();
  RecordFile fresh(Path("new"));
  EXPECT_EQ(fresh.Create(4), kOk);
  fresh.Close();
  umask(saved);
  EXPECT_EQ(Mode("new"), 0640u);
}

// The file to be created already exists with 0666, so the 0600 at the end shows that the model's
// bits replace those of an existing file too. chmod sets the starting modes because the creation
// mask does not affect it.
TEST_F(RecordFileTest, CreateReplacingTakesTheModelsPermissions) {
  Write("users.dat", 10);
  chmod(Path("users.dat").c_str(), 0600);
  Write("users.new", 10);
  chmod(Path("users.new").c_str(), 0666);
  RecordFile file(Path("users.new"));
  ASSERT_EQ(file.CreateReplacing(1, Path("users.dat")), kOk);
  EXPECT_EQ(file.RecordCount(), 0);
  file.Close();
  EXPECT_EQ(Mode("users.new"), 0600u);
}

// Counts the calls, and keeps the bits each file was made with.
class CreationWatch : public FaultFileSystem {
 public:
  int Open(const std::string& path, int flags, mode_t mode) override {
    // The mode argument of an open has a meaning only when the file may be created. What is kept
    // is the mode asked for, before the system takes the mask away.
    if (flags & O_CREAT) made_with[path] = mode;
    return FaultFileSystem::Open(path, flags, mode);
  }
  std::map<std::string, mode_t> made_with;
};

// A new file takes the first model that exists, else its folder's owner and
// group with 0666 less the mask; no change is asked for what is already right.
// Made with its model's owner and group, it is made with the model's bits,
// which the mask can only narrow.
TEST_F(RecordFileTest, CreateLikeAsksOnlyForWhatIsNotRightYet) {
  struct Case {
    const char* what;
    int model_mode;     // -1: no model exists
    mode_t made_with;   // the bits asked for when the file is made
    mode_t mode;        // of the new file
    int mode_changes;
  };
  const mode_t mask = umask(022);
  // Under mask 022, a file made with 0640 stays 0640 and needs no change. One made with 0666 comes
  // out as 0644, so matching the model takes one change of mode. Without a model 0644 is already
  // the wanted result.
  const Case cases[] = {
      {"model with the bits of a first create", 0600, 0600, 0600, 0},
      {"model with other bits", 0640, 0640, 0640, 0},
      {"model with bits the mask takes away", 0666, 0666, 0666, 1},
      {"no model", -1, 0666, 0644, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both files must be gone before each row: a "new" left from the row before would keep its old
    // mode, and a leftover model would spoil the row that has none.
    fs::remove(Path("model"));
    fs::remove(Path("new"));
    if (c.model_mode >= 0) {
      Write("model", 1);
      chmod(Path("model").c_str(), static_cast<mode_t>(c.model_mode));
    }
    CreationWatch counted;
    {
      ScopedFileSystem scoped(&counted);
      RecordFile fresh(Path("new"));
      // The first name never exists, so the rows with a model also show that the search goes on to
      // the next name.
      ASSERT_EQ(fresh.CreateLike(1, {Path("missing"), Path("model")}), kOk);
    }
    EXPECT_EQ(counted.made_with[Path("new")], c.made_with);
    EXPECT_EQ(Mode("new"), c.mode);
    // The model and the folder are ours: the owner is right from the start.
    EXPECT_EQ(counted.Count(Call::kChangeOwner), 0);
    EXPECT_EQ(counted.Count(Call::kChangeMode), c.mode_changes);
  }
  umask(mask);
}

// A group other than ours that this process may give a file, if any.
bool GroupToGive(gid_t* group) {
  std::vector<gid_t> groups(static_cast<size_t>(getgroups(0, nullptr)));
  if (getgroups(static_cast<int>(groups.size()), groups.data()) < 0) return false;
  for (gid_t member_of : groups) {
    // The effective group is passed over because a new file commonly gets it anyway, which would
    // leave nothing to change.
    if (member_of != getegid()) {
      *group = member_of;
      return true;
    }
  }
  // The superuser gives any group.
  *group = getegid() + 1;
  // On false the value already stored in group is not one to use.
  return geteuid() == 0;
}

// A new file that is made with another group than its model's is owner-only
// until it has the model's: the model's bits would let that group in.
TEST_F(RecordFileTest, ANewFileOfAnotherGroupIsOwnerOnlyUntilItHasTheModels) {
  gid_t other;
  if (!GroupToGive(&other)) GTEST_SKIP() << "no group but our own to give a file";
  Write("model", 1);
  // An owner of -1 tells chown to leave the owner as it is, so only the group changes.
  ASSERT_EQ(chown(Path("model").c_str(), static_cast<uid_t>(-1), other), 0);
  ASSERT_EQ(chmod(Path("model").c_str(), 0640), 0);
  CreationWatch watch;
  {
    ScopedFileSystem scoped(&watch);
    RecordFile fresh(Path("new"));
    ASSERT_EQ(fresh.CreateLike(1, {Path("model")}), kOk);
  }
  // The file is asked for with 0600, and the checks below find the model's group and 0640 once the
  // create is done.
  EXPECT_EQ(watch.made_with[Path("new")], 0600u);
  struct stat info;
  ASSERT_EQ(stat(Path("new").c_str(), &info), 0);
  EXPECT_EQ(info.st_gid, other);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
}

// A new file that cannot be given its model's owner or group (a file system
// that refuses chown) takes the model's bits but its set-user-ID or
// set-group-ID bit: that bit would grant the model's rights as another user.
TEST_F(RecordFileTest, ANewFileThatCannotTakeTheModelsOwnerTakesNoSetIdBit) {
  if (geteuid() != 0) GTEST_SKIP() << "only the superuser gives a file another owner";
  Write("model", 1);
  ASSERT_EQ(chown(Path("model").c_str(), getuid() + 1, getgid() + 1), 0);
  // Has to follow the chown, which can clear the set-user-ID and set-group-ID bits.
  ASSERT_EQ(chmod(Path("model").c_str(), 06755), 0);
  FaultFileSystem faults;
  // Without a number of times, the fault applies to each matching call, so no later try at
  // changing the owner can succeed.
  faults.Fail(Call::kChangeOwner, "new", EPERM);
  {
    ScopedFileSystem scoped(&faults);
    RecordFile fresh(Path("new"));
    ASSERT_EQ(fresh.CreateLike(1, {Path("model")}), kOk);
  }
  EXPECT_EQ(Mode("new"), 0755u);
}

// Erase reports a folder as not found, the same as a missing name. A successful Rename also
// changes the name the object holds, so the Erase that follows removes "b".
TEST_F(RecordFileTest, EraseAndRename) {
  fs::create_directory(Path("dir"));
  EXPECT_EQ(RecordFile(Path("dir")).Erase(), kFileNotFound);
  EXPECT_EQ(RecordFile(Path("missing")).Erase(), kFileNotFound);
  Write("a", 3);
  RecordFile file(Path("a"));
  EXPECT_EQ(file.Rename(Path("b")), kOk);
  EXPECT_EQ(file.name(), Path("b"));
  EXPECT_EQ(file.Erase(), kOk);
  EXPECT_FALSE(PathExists(Path("b")));
}

// The last argument of Fail is how many calls fail. One failure and one success make two calls for
// the read and two for the write, while the caller sees a single kOk.
TEST_F(RecordFileTest, InterruptedCallsAreRepeated) {
  Write("f", 32);
  FaultFileSystem faults;
  faults.Fail(Call::kOpen, "f", EINTR, 0, 1);
  faults.Fail(Call::kRead, "f", EINTR, 0, 1);
  faults.Fail(Call::kWrite, "f", EAGAIN, 0, 1);
  ScopedFileSystem scope(&faults);
  RecordFile file(Path("f"));
  ASSERT_EQ(file.OpenExisting(16), kOk);
  char record[16] = {};
  EXPECT_EQ(file.ReadRecord(record), kOk);
  EXPECT_EQ(file.WriteRecord(record), kOk);
  EXPECT_EQ(faults.Count(Call::kRead), 2);
  EXPECT_EQ(faults.Count(Call::kWrite), 2);
}

// The first open, in read and write mode, is refused as read-only; the next try is let through.
// The caller gets kOk and learns of the lost write access from the state.
TEST_F(RecordFileTest, ReadOnlyFileSystemFallsBackToReading) {
  Write("f", 16);
  FaultFileSystem faults;
  faults.Fail(Call::kOpen, "f", EROFS, 0, 1);
  ScopedFileSystem scope(&faults);
  RecordFile file(Path("f"));
  ASSERT_EQ(file.OpenExisting(16), kOk);
  EXPECT_EQ(file.state(), RecordFile::State::kRead);
}

// EIO and ENOSPC share one code, so a failed read also reports kWriteFailed. The count is set to 0
// on failure, not left at -1, and the last read shows that an earlier error does not block later
// calls.
TEST_F(RecordFileTest, SystemErrorsBecomeCodesAndDoNotCarryOver) {
  Write("f", 32);
  FaultFileSystem faults;
  faults.Fail(Call::kRead, "f", EIO, 0, 1);
  faults.Fail(Call::kWrite, "f", ENOSPC, 0, 1);
  ScopedFileSystem scope(&faults);
  RecordFile file(Path("f"));
  ASSERT_EQ(file.OpenExisting(16), kOk);
  char record[16] = {};
  int32_t got = -1;
  EXPECT_EQ(file.ReadCounted(record, 1, &got), kWriteFailed);
  EXPECT_EQ(got, 0);
  EXPECT_EQ(file.WriteRecord(record), kWriteFailed);
  EXPECT_EQ(file.ReadRecord(record), kOk);
}

// A missing file is not retried: one open, no sleep. The function returns only success or failure,
// so the reason has to be taken from LastFileResult.
TEST_F(RecordFileTest, OpenWithRetryTriesOnceOnAMissingFile) {
  FaultFileSystem faults;
  ScopedFileSystem scope(&faults);
  RecordFile file(Path("missing"));
  EXPECT_FALSE(OpenWithRetry(file, 16, 66));
  EXPECT_EQ(LastFileResult, kFileNotFound);
  EXPECT_EQ(faults.Count(Call::kOpen), 1);
  EXPECT_TRUE(faults.sleeps().empty());
}

// Twenty opens go with twenty sleeps, so there is a pause after the last refusal too. The mode
// passed in, 66, does not stay in DefaultOpenMode, unlike after CreateWithRetry.
TEST_F(RecordFileTest, OpenWithRetryGivesUpAfterTwentyRefusals) {
  Write("locked", 16);
  FaultFileSystem faults;
  faults.Fail(Call::kOpen, "locked", EACCES);
  ScopedFileSystem scope(&faults);
  DefaultOpenMode = 2;
  RecordFile file(Path("locked"));
  EXPECT_FALSE(OpenWithRetry(file, 16, 66));
  EXPECT_EQ(LastFileResult, kAccessDenied);
  EXPECT_EQ(faults.Count(Call::kOpen), 20);
  EXPECT_EQ(faults.sleeps(), std::vector<unsigned>(20, 100));
  EXPECT_EQ(DefaultOpenMode, 2);
}

// Three refusals cost three sleeps and the fourth open succeeds. The create empties the 32-byte
// file, which is why the first read finds the end.
TEST_F(RecordFileTest, RetriesSucceedOnceAccessIsGranted) {
  Write("busy", 32);
  FaultFileSystem faults;
  faults.Fail(Call::kOpen, "busy", EBUSY, 0, 3);
  ScopedFileSystem scope(&faults);
  RecordFile file(Path("busy"));
  EXPECT_TRUE(CreateWithRetry(file, 16, 66));
  EXPECT_EQ(faults.sleeps().size(), 3u);
  EXPECT_EQ(DefaultOpenMode, 66);  // left so by the create
  char record[16];
  EXPECT_FALSE(ReadWithRetry(file, record));  // truncated: at its end at once
  EXPECT_EQ(LastFileResult, kReadPastEnd);
  EXPECT_FALSE(SeekWithRetry(file, -1));
  EXPECT_EQ(LastFileResult, kInvalidArgument);
}

// 53 bytes hold three whole records and 5 bytes. Two refused reads cost two sleeps before the
// three records arrive. Asking for four fails as a whole, with no success for a partial count.
TEST_F(RecordFileTest, ReadWithRetryOfManyRecordsRetriesLikeOne) {
  Write("busy", 3 * 16 + 5);
  FaultFileSystem faults;
  faults.Fail(Call::kRead, "busy", EACCES, 0, 2);
  ScopedFileSystem scope(&faults);
  RecordFile file(Path("busy"));
  ASSERT_EQ(file.OpenExisting(16), kOk);
  char records[4 * 16];
  EXPECT_TRUE(ReadWithRetry(file, records, 3));
  EXPECT_EQ(faults.sleeps().size(), 2u);
  ASSERT_EQ(file.Seek(0), kOk);
  EXPECT_FALSE(ReadWithRetry(file, records, 4));  // only three whole records
  EXPECT_EQ(LastFileResult, kReadPastEnd);
}

// 70000 bytes are two chunks of 32768 and a rest of 4464, hence three writes. The time kept is
// rounded down to an even second: an odd time loses one second, an even one stays.
TEST_F(RecordFileTest, CopyFileMovesThirtyTwoKilobyteChunksAndKeepsTime) {
  Write("big", 70000, 'b');
  struct stat info;
  ASSERT_EQ(stat(Path("big").c_str(), &info), 0);
  FaultFileSystem faults;
  ScopedFileSystem scope(&faults);
  ASSERT_TRUE(CopyFile(Path("big"), Path("copy"), true));
  EXPECT_EQ(faults.Count(Call::kWrite), 3);  // 32768, 32768, 4464
  EXPECT_EQ(Read("copy"), Read("big"));
  struct stat copied;
  ASSERT_EQ(stat(Path("copy").c_str(), &copied), 0);
  EXPECT_EQ(copied.st_mtime, info.st_mtime - (info.st_mtime & 1));
}

TEST_F(RecordFileTest, CopyFileOfAnEmptyFile) {
  Write("empty", 0);
  EXPECT_TRUE(CopyFile(Path("empty"), Path("copy"), false));
  EXPECT_EQ(Read("copy"), "");
}

// The fault matches "dst" alone, so the source opens normally and the code left in LastFileResult
// is that of the create.
TEST_F(RecordFileTest, CopyFileReportsAFailedCreate) {
  Write("src", 10);
  FaultFileSystem faults;
  faults.Fail(Call::kOpen, "dst", EACCES);
  ScopedFileSystem scope(&faults);
  EXPECT_FALSE(CopyFile(Path("src"), Path("dst"), false));
  EXPECT_EQ(LastFileResult, kAccessDenied);
  EXPECT_EQ(Read("src"), std::string(10, 'x'));
}

// The content comes from the new file but the permissions from the one it replaces, so a file kept
// at 0600 does not open up to others when it is rewritten.
TEST_F(RecordFileTest, ReplaceFileRenamesOverTheTargetWithItsPermissions) {
  Write("new", 5, 'n');
  Write("old", 9, 'o');
  chmod(Path("old").c_str(), 0600);
  EXPECT_EQ(ReplaceFile(Path("new"), Path("old")), 0);
  EXPECT_EQ(Read("old"), "nnnnn");
  EXPECT_EQ(Mode("old"), 0600u);
  EXPECT_FALSE(PathExists(Path("new")));
}

TEST_F(RecordFileTest, ReplaceFileWithAMissingSourceKeepsTheTarget) {
  Write("target", 4, 't');
  EXPECT_EQ(ReplaceFile(Path("missing"), Path("target")), kFileNotFound);
  EXPECT_EQ(Read("target"), "tttt");
}

// EXDEV is what rename gives across file systems. The fault matches the source's name, and the
// fallback copies the bytes and then removes the source. The final count of one entry shows that
// no temporary file stays behind.
TEST_F(RecordFileTest, ReplaceFileCopiesWhenRenameFails) {
  Write("source", 6, 's');
  Write("target", 4, 't');
  FaultFileSystem faults;
  faults.Fail(Call::kRename, "source", EXDEV);
  ScopedFileSystem scope(&faults);
  EXPECT_EQ(ReplaceFile(Path("source"), Path("target")), 0);
  EXPECT_EQ(Read("target"), "ssssss");
  EXPECT_FALSE(PathExists(Path("source")));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

// A source that cannot reach the disk, or a copy in place of a rename that
// fails, leaves the target and the source as they were and no copy behind.
TEST_F(RecordFileTest, ReplaceFileThatFailsKeepsTheTargetAndTheSource) {
  struct Fault {
    Call call;
    const char* path_part;
    int error;
  };
  struct Case {
    const char* name;
    std::vector<Fault> faults;
  };
  const Case cases[] = {
      {"the source cannot reach the disk", {{Call::kSync, "source", EIO}}},
      {"the copy fails",
       {{Call::kRename, "source", EXDEV}, {Call::kWrite, ".orvane-replace.tmp", ENOSPC}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write("source", 6, 's');
    Write("target", 4, 't');
    FaultFileSystem faults;
    for (const Fault& fault : c.faults) faults.Fail(fault.call, fault.path_part, fault.error);
    ScopedFileSystem scope(&faults);
    EXPECT_EQ(ReplaceFile(Path("source"), Path("target")), kWriteFailed);
    EXPECT_EQ(Read("target"), "tttt");
    EXPECT_EQ(Read("source"), "ssssss");
    EXPECT_FALSE(PathExists(Path(".orvane-replace.tmp")));
  }
}

// PathExists accepts a folder, but EraseFile refuses it as not found and leaves it in place.
// DefaultOpenMode must be the same after the call as before.
TEST_F(RecordFileTest, EraseFileAndPathExists) {
  fs::create_directory(Path("dir"));
  DefaultOpenMode = 2;
  EXPECT_FALSE(EraseFile(Path("dir")));
  EXPECT_EQ(LastFileResult, kFileNotFound);
  EXPECT_EQ(DefaultOpenMode, 2);
  EXPECT_TRUE(PathExists(Path("dir")));
  EXPECT_FALSE(PathExists(Path("nothing")));
  Write("f", 1);
  EXPECT_TRUE(EraseFile(Path("f")));
  EXPECT_EQ(LastFileResult, kOk);
}

}  // namespace
}  // namespace orvane::testing
