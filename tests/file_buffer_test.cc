#include "support/file_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/file_system.h"
#include "support/record_file.h"
#include "tests/fault_file_system.h"
#include "tests/installation.h"

namespace orvane::testing {
namespace {

constexpr uint8_t kMode = 66;

// Distinct bytes, so a byte from the wrong offset shows.
ByteVector Pattern(size_t size, uint8_t seed = 0) {
  ByteVector bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((i * 7 + seed) % 251);
  return bytes;
}

ByteVector Text(const std::string& text) { return {text.begin(), text.end()}; }

ByteVector Slice(const ByteVector& bytes, size_t from, size_t size) {
  return ByteVector(bytes.begin() + from, bytes.begin() + from + size);
}

class FileBufferTest : public ::testing::Test {
 protected:
  std::string PathOf(const std::string& name) const { return inst_.DataFilePath(name); }
  void Write(const std::string& name, const ByteVector& bytes) const {
    inst_.WriteDataFile(name, bytes);
  }
  ByteVector Read(const std::string& name) const { return inst_.ReadDataFile(name); }

  Installation inst_;
};

// A loop guarded by AtEnd yields every whole record exactly once, each read
// whole from one window, and then, for a trailing partial record, one false
// GetRecord holding the bytes that are left.
TEST_F(FileBufferTest, ReadLoopYieldsEveryWholeRecordFromOneWindow) {
  struct Case {
    int32_t capacity, record_size;
    size_t file_size;
  };
  const Case cases[] = {
      {16, 4, 0},
      {16, 4, 3},
      {16, 4, 15},
      {16, 4, 16},
      {16, 4, 17},
      {16, 4, 48},
      {16, 5, 15},
      {16, 5, 16},
      {16, 5, 33},
      {16, 5, 35},
      {16, 16, 32},
      {16, 16, 33},
      {16384, 121, 121 * 300},
      {16384, 121, 121 * 300 + 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "capacity " << c.capacity << ", record " << c.record_size
                                      << ", file " << c.file_size);
    const ByteVector content = Pattern(c.file_size);
    Write("list.dat", content);
    TFileBuffer stream(c.capacity);
    ASSERT_TRUE(stream.Open(PathOf("list.dat"), c.record_size, TFileBuffer::OpenExisting, kMode));
    const size_t size = static_cast<size_t>(c.record_size);
    ByteVector record(size);
    size_t whole = 0, partial = 0;
    while (!stream.AtEnd() && whole + partial <= c.file_size) {
      if (stream.GetRecord(record)) {
        EXPECT_EQ(record, Slice(content, whole * size, size)) << "record " << whole;
        // The record lies wholly in the window it was taken from.
        EXPECT_GE(stream.cursor(), c.record_size);
        EXPECT_EQ(stream.window_start() + stream.cursor(),
                  static_cast<int32_t>((whole + 1) * size));
        ++whole;
      } else {
        const size_t rest = c.file_size - whole * size;
        EXPECT_EQ(Slice(record, 0, rest), Slice(content, whole * size, rest));
        ++partial;
      }
    }
    EXPECT_EQ(whole, c.file_size / size);
    EXPECT_EQ(partial, c.file_size % size ? 1u : 0u);
    EXPECT_TRUE(stream.AtEnd());
    EXPECT_FALSE(stream.ReadFailed());
  }
}

TEST_F(FileBufferTest, RecordLongerThanTheWindowIsNeverRead) {
  Write("long.dat", Pattern(12));
  TFileBuffer stream(4);
  ASSERT_TRUE(stream.Open(PathOf("long.dat"), 6, TFileBuffer::OpenExisting, kMode));
  ByteVector record(6);
  EXPECT_FALSE(stream.GetRecord(record));
}

// With 4096 bytes and 8-byte records, 512 records fill the window without a
// write; the 513th writes exactly the full window and starts the next one at
// offset 4096 with itself at the front.
TEST_F(FileBufferTest, The513thRecordFlushesAFullWindow) {
  TFileBuffer stream(4096);
  ASSERT_TRUE(stream.Open(PathOf("index.dat"), 8, TFileBuffer::CreateEmpty, kMode));
  const ByteVector all = Pattern(513 * 8);
  for (size_t i = 0; i < 512; ++i) stream.PutRecord(Slice(all, i * 8, 8));
  EXPECT_TRUE(Read("index.dat").empty());
  EXPECT_EQ(stream.cursor(), 4096);

  stream.PutRecord(Slice(all, 512 * 8, 8));
  EXPECT_EQ(Read("index.dat"), Slice(all, 0, 4096));
  EXPECT_EQ(stream.window_start(), 4096);
  EXPECT_EQ(stream.cursor(), 8);
  EXPECT_EQ(stream.filled(), 8);
  EXPECT_EQ(stream.window_end(), 4104);
  EXPECT_TRUE(stream.dirty());
  EXPECT_EQ(ByteVector(stream.window().begin(), stream.window().end()), Slice(all, 4096, 8));

  EXPECT_TRUE(stream.Close());
  EXPECT_EQ(Read("index.dat"), all);
}

// Two blocks into a 16-byte window: what is on the disk before Close and how
// the window stands; after Close the file holds both blocks.
TEST_F(FileBufferTest, BlocksThatFillOrOverflowTheWindow) {
  struct Case {
    size_t first, second, on_disk;
    int32_t window_start, cursor;
  };
  const Case cases[] = {
      {10, 6, 0, 0, 16},    // exactly the room left: no write yet
      {10, 7, 16, 16, 1},   // one byte over: a full window out, that byte in front
      {0, 16, 0, 0, 16},    // a whole window's worth into an empty one
      {16, 1, 16, 16, 1},   // one byte after a full window
      {3, 40, 32, 32, 11},  // longer than the window: written in window-sized pieces
      {0, 33, 32, 32, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.first << " then " << c.second << " bytes");
    const ByteVector all = Pattern(c.first + c.second, 3);
    TFileBuffer stream(16);
    ASSERT_TRUE(stream.Open(PathOf("blocks.dat"), 1, TFileBuffer::CreateEmpty, kMode));
    stream.PutBlock(Slice(all, 0, c.first));
    stream.PutBlock(Slice(all, c.first, c.second));
    EXPECT_EQ(Read("blocks.dat"), Slice(all, 0, c.on_disk));
    EXPECT_EQ(stream.window_start(), c.window_start);
    EXPECT_EQ(stream.cursor(), c.cursor);
    EXPECT_EQ(stream.filled(), c.cursor);
    EXPECT_EQ(stream.window_end(), c.window_start + c.cursor);
    EXPECT_TRUE(stream.dirty());
    EXPECT_EQ(ByteVector(stream.window().begin(), stream.window().end()),
              Slice(all, c.on_disk, all.size() - c.on_disk));
    EXPECT_TRUE(stream.Close());
    EXPECT_EQ(Read("blocks.dat"), all);
  }
}

// Each kind on an existing four-byte file and on a missing one; a stream that
// opens writes "XY" at its starting position and is closed.
TEST_F(FileBufferTest, OpenKinds) {
  struct Case {
    uint8_t kind;
    bool exists, opens, created, at_end;
    std::string after;
  };
  const Case cases[] = {
      {TFileBuffer::OpenExisting, true, true, false, false, "XYcd"},
      {TFileBuffer::OpenExisting, false, false, false, true, ""},
      {TFileBuffer::OpenOrCreate, true, true, false, false, "XYcd"},
      {TFileBuffer::OpenOrCreate, false, true, true, true, "XY"},
      {TFileBuffer::OpenOrCreateAppend, true, true, false, true, "abcdXY"},
      {TFileBuffer::OpenOrCreateAppend, false, true, true, true, "XY"},
      {TFileBuffer::CreateEmpty, true, true, true, true, "XY"},
      {TFileBuffer::CreateEmpty, false, true, true, true, "XY"},
      {0, true, false, false, true, "abcd"},
      {5, true, false, false, true, "abcd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "kind " << int{c.kind} << (c.exists ? ", existing" : ", missing"));
    const std::string name = "kind" + std::to_string(c.kind) + (c.exists ? "e" : "m") + ".dat";
    if (c.exists) Write(name, Text("abcd"));
    TFileBuffer stream(16);
    EXPECT_EQ(stream.Open(PathOf(name), 2, c.kind, kMode), c.opens);
    EXPECT_EQ(stream.active(), c.opens);
    EXPECT_EQ(stream.created(), c.created);
    EXPECT_EQ(stream.AtEnd(), c.at_end);
    if (!c.opens) {
      EXPECT_TRUE(stream.window().empty());
    }
    if (!c.opens && !c.exists) {
      EXPECT_EQ(LastFileResult, kFileNotFound);
    }
    stream.PutRecord(Text("XY"));
    EXPECT_TRUE(stream.Close());
    if (c.opens || c.exists) {
      EXPECT_EQ(Read(name), Text(c.after));
    } else {
      EXPECT_FALSE(PathExists(PathOf(name)));
    }
  }
}

// A file that exists but refuses to open is neither created afresh nor truncated.
TEST_F(FileBufferTest, OpenOrCreateNeverTruncatesAFileThatRefusesToOpen) {
  for (uint8_t kind : {TFileBuffer::OpenOrCreate, TFileBuffer::OpenOrCreateAppend}) {
    Write("locked.dat", Text("abcd"));
    FaultFileSystem faults;
    faults.Fail(Call::kOpen, "locked.dat", EACCES);
    {
      ScopedFileSystem scope(&faults);
      TFileBuffer stream(16);
      EXPECT_FALSE(stream.Open(PathOf("locked.dat"), 1, kind, kMode));
      EXPECT_FALSE(stream.created());
      EXPECT_EQ(LastFileResult, kAccessDenied);
    }
    EXPECT_EQ(faults.sleeps().size(), 20u);
    EXPECT_EQ(Read("locked.dat"), Text("abcd"));
  }
}

TEST_F(FileBufferTest, OpenReplacingCarriesTheModelsPermissionsFromTheStart) {
  Write("model.dat", Text("old"));
  std::filesystem::permissions(PathOf("model.dat"), std::filesystem::perms(0640));
  TFileBuffer stream(16);
  ASSERT_TRUE(stream.OpenReplacing(PathOf("model.new"), 1, kMode, PathOf("model.dat")));
  EXPECT_TRUE(stream.created());
  EXPECT_EQ(std::filesystem::status(PathOf("model.new")).permissions(),
            std::filesystem::perms(0640));
}

TEST_F(FileBufferTest, StartOffsetUsesItsLow32Bits) {
  struct Case {
    int64_t offset;
    bool opens;
  };
  const Case cases[] = {{10, true}, {0x10000000ALL, true}, {0xFFFFFFFFLL, false}};
  const ByteVector content = Pattern(32);
  Write("offset.dat", content);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    TFileBuffer stream(16);
    EXPECT_EQ(stream.Open(PathOf("offset.dat"), 4, TFileBuffer::OpenExisting, kMode, c.offset),
              c.opens);
    ByteVector record(4);
    if (c.opens) {
      ASSERT_TRUE(stream.GetRecord(record));
      EXPECT_EQ(record, Slice(content, 10, 4));
      EXPECT_EQ(stream.window_start(), 10);
    } else {
      EXPECT_FALSE(stream.active());
    }
  }
}

TEST_F(FileBufferTest, OpenOnADirtyStreamWritesTheOldWindowFirst) {
  TFileBuffer stream(16);
  ASSERT_TRUE(stream.Open(PathOf("first.dat"), 1, TFileBuffer::CreateEmpty, kMode));
  stream.PutBlock(Text("hello"));
  ASSERT_TRUE(stream.Open(PathOf("second.dat"), 1, TFileBuffer::CreateEmpty, kMode));
  EXPECT_EQ(Read("first.dat"), Text("hello"));
  EXPECT_FALSE(stream.dirty());
}

TEST_F(FileBufferTest, DestructionWritesTheWindow) {
  {
    TFileBuffer stream(16);
    ASSERT_TRUE(stream.Open(PathOf("kept.dat"), 3, TFileBuffer::CreateEmpty, kMode));
    stream.PutRecord(Text("abc"));
  }
  EXPECT_EQ(Read("kept.dat"), Text("abc"));
}

// Writes after reads, in a later window too, update the file in place, and
// the reads after them see the file as it was around them.
TEST_F(FileBufferTest, WritesAfterReadsUpdateInPlace) {
  ByteVector content = Pattern(32);
  Write("inplace.dat", content);
  TFileBuffer stream(16);
  ASSERT_TRUE(stream.Open(PathOf("inplace.dat"), 4, TFileBuffer::OpenExisting, kMode));
  ByteVector record(4);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(stream.GetRecord(record));
  stream.PutRecord(Text("WXYZ"));
  ASSERT_TRUE(stream.GetRecord(record));
  EXPECT_EQ(record, Slice(content, 24, 4));
  EXPECT_TRUE(stream.Close());
  std::copy_n(Text("WXYZ").begin(), 4, content.begin() + 20);
  EXPECT_EQ(Read("inplace.dat"), content);
}

TEST_F(FileBufferTest, FailedWriteIsReported) {
  FaultFileSystem faults;
  faults.Fail(Call::kWrite, "full.dat", ENOSPC);
  ScopedFileSystem scope(&faults);
  TFileBuffer stream(16);
  ASSERT_TRUE(stream.Open(PathOf("full.dat"), 1, TFileBuffer::CreateEmpty, kMode));
  stream.PutBlock(Pattern(20));  // overflows: the first window's write fails
  EXPECT_TRUE(stream.WriteFailed());
  EXPECT_FALSE(stream.Close());
}

// A failed read ends the data, so a loop guarded by AtEnd stops there.
TEST_F(FileBufferTest, FailedReadEndsTheData) {
  for (int skip : {0, 1}) {
    SCOPED_TRACE(skip);
    Write("broken.dat", Pattern(40));
    FaultFileSystem faults;
    faults.Fail(Call::kRead, "broken.dat", EIO, skip);
    ScopedFileSystem scope(&faults);
    TFileBuffer stream(16);
    ASSERT_TRUE(stream.Open(PathOf("broken.dat"), 4, TFileBuffer::OpenExisting, kMode));
    ByteVector record(4);
    int whole = 0;
    while (!stream.AtEnd() && stream.GetRecord(record)) ++whole;
    EXPECT_EQ(whole, skip * 4);
    EXPECT_TRUE(stream.AtEnd());
    EXPECT_TRUE(stream.ReadFailed());
  }
}

}  // namespace
}  // namespace orvane::testing
