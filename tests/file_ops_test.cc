#include "support/file_ops.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "support/change_gate.h"
#include "support/crc64.h"
#include "support/file_identity.h"
#include "support/file_system.h"
#include "tests/fault_file_system.h"
#include "tests/temporary_directory.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;

class FileOpsTest : public testing::TemporaryDirectoryTest {
 protected:
  FileOpsTest() : TemporaryDirectoryTest("orvane-ops") {}
  void Write(const std::string& name, const std::string& bytes) const {
    std::ofstream(Path(name), std::ios::binary) << bytes;
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
};

uint64_t CrcOf(const std::string& bytes) {
  return Crc64Update(reinterpret_cast<const uint8_t*>(bytes.data()),
                     static_cast<uint32_t>(bytes.size()), kCrc64Initial);
}

// A copy over several pieces sums what went through and tells which side failed.
TEST_F(FileOpsTest, CopyIntoOpenSumsTheBytesAndNamesTheSideThatFailed) {
  const std::string bytes(200000, 'q');
  Write("from", bytes);
  struct Case {
    Call fail;
    CopyFailure expected;
  };
  const Case cases[] = {{Call::kOpen, CopyFailure::kNone},  // a fault on no path of the copy
                        {Call::kRead, CopyFailure::kSource},
                        {Call::kWrite, CopyFailure::kTarget}};
  for (const Case& c : cases) {
    FaultFileSystem faults;
    const std::string part = c.expected == CopyFailure::kNone ? "nowhere" : dir_;
    faults.Fail(c.fail, part, EIO, c.expected == CopyFailure::kSource ? 1 : 0);
    fs::remove(Path("to"));
    ContentSum copied;
    uint64_t tallied = 0;
    {
      ScopedFileSystem scope(&faults);
      ScopedFd out(Fs().Open(Path("to"), O_WRONLY | O_CREAT, 0600));
      ASSERT_TRUE(out.ok());
      EXPECT_EQ(CopyIntoOpen(Path("from"), out.get(), &copied, [&](uint64_t n) { tallied += n; }),
                c.expected);
    }
    if (c.expected != CopyFailure::kNone) continue;
    EXPECT_EQ(Read("to"), bytes);
    EXPECT_EQ(copied.size, bytes.size());
    EXPECT_EQ(copied.crc, CrcOf(bytes));
    EXPECT_EQ(tallied, bytes.size());
  }
}

TEST_F(FileOpsTest, SumOfFileStopsWhenAStopIsAskedFor) {
  Write("file", "abc");
  ContentSum sum;
  ASSERT_TRUE(SumOfFile(Path("file"), &sum));
  EXPECT_EQ(sum.size, 3u);
  EXPECT_EQ(sum.crc, CrcOf("abc"));
  RequestStop();
  errno = 0;
  EXPECT_FALSE(SumOfFile(Path("file"), &sum));
  EXPECT_EQ(errno, EINTR);
  ClearStopRequest();
}

TEST_F(FileOpsTest, WriteNewFileFlushedMakesOnlyANewFileAndFailsWithItsFlush) {
  ASSERT_TRUE(WriteNewFileFlushed(Path("new"), "text", 0600));
  EXPECT_EQ(Read("new"), "text");
  EXPECT_EQ(fs::status(Path("new")).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(WriteNewFileFlushed(Path("new"), "other", 0600));
  EXPECT_EQ(Read("new"), "text");
  FaultFileSystem faults;
  faults.Fail(Call::kSync, "second", EIO);
  ScopedFileSystem scope(&faults);
  EXPECT_FALSE(WriteNewFileFlushed(Path("second"), "text", 0600));
}

TEST_F(FileOpsTest, FollowLinksTellsWhereTheLinksEnd) {
  Write("file", "x");
  fs::create_symlink(Path("file"), Path("near"));
  fs::create_symlink("near", Path("far"));  // relative to its own folder
  fs::create_symlink(Path("round2"), Path("round1"));
  fs::create_symlink(Path("round1"), Path("round2"));
  struct Case {
    std::string from, target;
    LinkEnd end;
  };
  const Case cases[] = {{"file", "file", LinkEnd::kReached},
                        {"missing", "missing", LinkEnd::kReached},
                        {"near", "file", LinkEnd::kReached},
                        {"far", "file", LinkEnd::kReached},
                        {"round1", "", LinkEnd::kTooFar}};
  for (const Case& c : cases) {
    std::string target;
    EXPECT_EQ(FollowLinks(Path(c.from), &target), c.end) << c.from;
    if (!c.target.empty()) {
      EXPECT_EQ(target, Path(c.target)) << c.from;
    }
  }
}

// Counts the links it is asked to read.
class LinkReads : public FileSystem {
 public:
  int ReadLink(const std::string& path, std::string* target) override {
    ++reads;
    return FileSystem::ReadLink(path, target);
  }
  int reads = 0;
};

// Within a LinkMemory each name's links are read once, until the file layer
// changes that name; once a link was seen, a change of any name forgets
// them all, since a link may lead through it. Without one, every
// resolution reads the links again.
TEST_F(FileOpsTest, ALinkMemoryFollowsEachNameOnceUntilTheNameChanges) {
  Write("plain", "x");
  Write("file", "x");
  LinkReads counted;
  ScopedFileSystem scope(&counted);
  EXPECT_EQ(ResolveLinks(Path("plain")), Path("plain"));
  EXPECT_EQ(ResolveLinks(Path("plain")), Path("plain"));
  EXPECT_EQ(counted.reads, 2) << "remembered without a LinkMemory";
  {
    LinkMemory names;
    counted.reads = 0;
    EXPECT_EQ(ResolveLinks(Path("plain")), Path("plain"));
    EXPECT_EQ(ResolveLinks(Path("plain")), Path("plain"));
    EXPECT_EQ(counted.reads, 1);
    // The name becomes a link: the change is the file layer's, which says so.
    fs::remove(Path("plain"));
    fs::create_symlink(Path("file"), Path("plain"));
    NameChanged(Path("plain"));
    EXPECT_EQ(ResolveLinks(Path("plain")), Path("file"));
    // A link was seen: the change of the file it leads to is the change of its name too.
    fs::remove(Path("file"));
    fs::create_symlink(Path("end"), Path("file"));
    NameChanged(Path("file"));
    EXPECT_EQ(ResolveLinks(Path("plain")), Path("end"));
  }
  // The memory goes with the scope.
  counted.reads = 0;
  EXPECT_EQ(ResolveLinks(Path("plain")), Path("end"));
  EXPECT_EQ(counted.reads, 3);
  // It holds the names of a board of thousands of bases, but not however
  // many come: past 65,536 it starts again.
  LinkMemory names;
  ResolveLinks(Path("first"));
  int named = 1;
  for (; named < 20000; ++named) ResolveLinks(Path("missing" + std::to_string(named)));
  counted.reads = 0;
  ResolveLinks(Path("first"));
  EXPECT_EQ(counted.reads, 0);
  for (; named < 70000; ++named) ResolveLinks(Path("missing" + std::to_string(named)));
  counted.reads = 0;
  ResolveLinks(Path("first"));
  EXPECT_EQ(counted.reads, 1);
  // A name that loses its place in the table is read again; the others stay.
  NameChanged(Path("missing69990"));
  counted.reads = 0;
  for (int i = 69900; i < 70000; ++i) ResolveLinks(Path("missing" + std::to_string(i)));
  EXPECT_EQ(counted.reads, 1);
}

// Answers every link read with "no link" and counts them, touching no disk.
class NoLinks : public FileSystem {
 public:
  int ReadLink(const std::string&, std::string*) override {
    ++reads;
    errno = EINVAL;
    return -1;
  }
  int reads = 0;
};

// Names remembered, forgotten and noted in any order, many of them landing
// in the same part of the memory's table: a name is read again exactly when
// it was never remembered or was forgotten since, as a plain set of names
// tells.
TEST(LinkMemoryTable, ReadsANameAgainExactlyWhenItWasForgotten) {
  NoLinks counted;
  ScopedFileSystem scope(&counted);
  LinkMemory names;
  std::set<std::string> held;
  // About half the slots of one size of the table are taken at most.
  constexpr uint32_t kPool = 4000;
  uint32_t random = 12345;
  const auto next = [&random] { return random = random * 1103515245u + 12345u; };
  for (int op = 0; op < 300000 && !::testing::Test::HasFailure(); ++op) {
    const uint32_t pick = next() >> 8;
    const std::string name = "/board/" + std::to_string((next() >> 8) % kPool);
    switch (pick % 4) {
      case 0:
      case 1: {
        counted.reads = 0;
        EXPECT_EQ(ResolveLinks(name), name);
        EXPECT_EQ(counted.reads, held.contains(name) ? 0 : 1) << name << " at " << op;
        held.insert(name);
        break;
      }
      case 2:
        NameChanged(name);
        held.erase(name);
        break;
      default:
        NoteNoLink(name);
        held.insert(name);
    }
  }
}

}  // namespace
}  // namespace orvane::testing
