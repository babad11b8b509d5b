#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "convert/conversions.h"
#include "convert/installation.h"
#include "support/bytes.h"
#include "support/crc64.h"
#include "support/file_system.h"
#include "tests/fault_file_system.h"
#include "tests/installation.h"

namespace orvane::testing {
namespace {

const std::string kTitle = "Creating filebase list indexes           : ";

ByteVector Text(const std::string& text) { return {text.begin(), text.end()}; }

// A 495-byte file base whose files are named `file_name`; the bytes around
// the name are filled so that a field taken from the wrong offset shows.
ByteVector FileBase(const std::string& file_name) {
  ByteVector base(495, 0x41);
  ZeroBytes(base, 104, 41);
  PutStr(base, 104, 40, file_name);
  return base;
}

// A 121-byte list record naming `name`; the rest of the record is filled.
ByteVector Listed(const ByteVector& name) {
  ByteVector record(121, 0x7A);
  PutStr(record, 0, 120, ConstBytes(name));
  return record;
}
ByteVector Listed(const std::string& name) { return Listed(Text(name)); }

ByteVector Entry(uint64_t value) {
  ByteVector entry(8);
  Put64(entry, 0, value);
  return entry;
}

// The three spellings of one name share the value of the capitals "ABC".
const ByteVector kAbcEntry = {0xD4, 0xD0, 0x33, 0x79, 0x7E, 0x55, 0x7F, 0x15};

// The console line of the index conversion within a run's output.
std::string IndexLine(const std::string& output) {
  size_t at = output.find(kTitle);
  if (at == std::string::npos) return "(no index line)";
  return output.substr(at, output.find('\n', at) - at);
}

bool AnyNewIndexLeft(const Installation& inst) {
  for (const auto& [name, bytes] : inst.Snapshot()) {
    if (name.ends_with(".newdfx") || name.ends_with(".tmp")) return true;
  }
  return false;
}

// Installs an installation's paths, runs the conversion in this process and
// returns what it printed.
std::string Convert(const Installation& inst, bool* succeeded) {
  SetInstallationPaths(inst.data(), inst.root() + "/");
  std::ostringstream captured;
  std::streambuf* saved = std::cout.rdbuf(captured.rdbuf());
  *succeeded = BuildFileListIndexes();
  std::cout.rdbuf(saved);
  return captured.str();
}

// The common installation: three bases, the middle one without a list; the
// first list spells one name three ways and ends in a partial record; the
// third base has an older, longer index, which the new one replaces.
void WriteThreeBases(const Installation& inst) {
  inst.WriteDataFile("fbases.dat", Join({FileBase("abc"), FileBase("gone"), FileBase("Mixed")}));
  ByteVector partial(60, 0x61);
  inst.WriteDataFile("abc.dir", Join({Listed("abc"), Listed("Abc"), Listed("ABC"), partial}));
  inst.WriteDataFile("gone.dfx", Text("left alone"));
  inst.WriteDataFile("Mixed.dir", Join({Listed("123456789"), Listed("aBc")}));
  inst.WriteDataFile("Mixed.dfx", ByteVector(80, 0xEE));
}

void ExpectThreeBasesIndexed(const Installation& inst) {
  EXPECT_EQ(inst.ReadDataFile("abc.dfx"), Join({kAbcEntry, kAbcEntry, kAbcEntry}));
  EXPECT_EQ(inst.ReadDataFile("gone.dfx"), Text("left alone"));
  EXPECT_EQ(inst.ReadDataFile("Mixed.dfx"), Join({Entry(0xCAA717168609F281), kAbcEntry}));
  EXPECT_FALSE(AnyNewIndexLeft(inst));
}

TEST(FileListIndexes, EndToEndThroughTheExecutable) {
  Installation inst("1.10 A11");
  WriteThreeBases(inst);
  // What the later steps cannot do without, so that the run starts.
  inst.WriteDataFile("users.dat", {});
  inst.WriteDataFile("mbases.dat", {});
  inst.WriteDataFile("theme.dat", testing::Record(768));
  testing::RunResult run = inst.Run();
  EXPECT_EQ(IndexLine(run.output), kTitle + "DONE") << run.output;
  ExpectThreeBasesIndexed(inst);
}

TEST(FileListIndexes, OneEntryPerWholeRecordFromTheCapitalizedName) {
  Installation inst("1.10 A11");
  WriteThreeBases(inst);
  // Bytes outside a-z enter unchanged; an empty name has the initial value;
  // a length byte past the record takes only the record's own 120 bytes.
  ByteVector long_name(120);
  for (size_t i = 0; i < long_name.size(); ++i) long_name[i] = static_cast<uint8_t>('a' + i % 26);
  ByteVector damaged = Listed(long_name);
  damaged[0] = 255;
  ByteVector long_upper = long_name;
  for (uint8_t& c : long_upper) c = static_cast<uint8_t>(c - 'a' + 'A');
  const ByteVector odd_name = Text("r\xE9sum\xE9-1_{x}.zip");
  const ByteVector odd_upper = Text("R\xE9SUM\xE9-1_{X}.ZIP");
  const ByteVector odd_list = Join({Listed(odd_name), damaged, Listed(""), Listed("abc")});
  // A trailing partial base record, its name whole within it, is no base.
  ByteVector partial_base = FileBase("partial");
  partial_base.resize(200);
  inst.WriteDataFile("fbases.dat", Join({FileBase("abc"), FileBase("gone"), FileBase("Mixed"),
                                         FileBase("odd"), FileBase("empty"), partial_base}));
  inst.WriteDataFile("odd.dir", odd_list);
  inst.WriteDataFile("empty.dir", {});
  inst.WriteDataFile("partial.dir", Listed("abc"));
  std::filesystem::permissions(inst.DataFilePath("Mixed.dfx"), std::filesystem::perms(0640));

  bool succeeded = false;
  EXPECT_EQ(Convert(inst, &succeeded), kTitle + "DONE\n");
  EXPECT_TRUE(succeeded);
  ExpectThreeBasesIndexed(inst);
  EXPECT_EQ(inst.ReadDataFile("odd.dfx"),
            Join({Entry(StringCrc64(odd_upper)), Entry(StringCrc64(long_upper)),
                  Entry(0xFFFFFFFFFFFFFFFF), kAbcEntry}));
  EXPECT_EQ(inst.ReadDataFile("odd.dir"), odd_list);
  EXPECT_TRUE(inst.ReadDataFile("empty.dfx").empty());
  EXPECT_FALSE(inst.DataExists("partial.dfx"));
  EXPECT_EQ(std::filesystem::status(inst.DataFilePath("Mixed.dfx")).permissions(),
            std::filesystem::perms(0640));
}

// Bases taken in batches give the bytes of one batch: an index named twice
// is built once, whether the second base names it again or by a hard link,
// in its batch or a later one.
TEST(FileListIndexes, BatchesOfBasesGiveTheSameIndexes) {
  Installation inst("1.10 A11");
  WriteThreeBases(inst);
  inst.WriteDataFile("fbases.dat", Join({FileBase("abc"), FileBase("gone"), FileBase("Mixed"),
                                         FileBase("abc"), FileBase("linked")}));
  const auto board = inst.Snapshot();
  const auto link = [&] {
    std::filesystem::remove(inst.DataFilePath("linked.dfx"));
    std::filesystem::create_hard_link(inst.DataFilePath("Mixed.dfx"),
                                      inst.DataFilePath("linked.dfx"));
  };
  link();
  bool succeeded = false;
  ASSERT_EQ(Convert(inst, &succeeded), kTitle + "DONE\n");
  ExpectThreeBasesIndexed(inst);
  const auto indexed = inst.Snapshot();
  for (const BatchLimits& limits : orvane::testing::kSmallBatchLimits) {
    SCOPED_TRACE(limits.bases);
    inst.PutBack(board);
    link();
    orvane::testing::ScopedBatchLimits scoped(limits);

    EXPECT_EQ(Convert(inst, &succeeded), kTitle + "DONE\n");

    EXPECT_EQ(inst.Snapshot(), indexed);
    EXPECT_TRUE(std::filesystem::equivalent(inst.DataFilePath("Mixed.dfx"),
                                            inst.DataFilePath("linked.dfx")));
  }
}

TEST(FileListIndexes, NoFileBasesWritesNothing) {
  Installation inst("1.10 A11");
  const auto before = inst.Snapshot();
  bool succeeded = false;
  EXPECT_EQ(Convert(inst, &succeeded), kTitle + "DONE\n");
  EXPECT_TRUE(succeeded);
  EXPECT_EQ(inst.Snapshot(), before);
}

// A read or write that fails leaves the base's old index as it was, leaves no
// new index behind and is named on the line. A failed read or write ends
// the conversion: the other base keeps its old index too. The indexes take
// their names in one batch, so a failed flush or rename of one leaves the
// other in place (the step's undo puts it back).
TEST(FileListIndexes, FailedReadOrWriteKeepsTheOldIndex) {
  struct Case {
    Call call;
    std::string path;
    int error;
    std::string words;
    bool other_built;
  };
  const Case cases[] = {
      {Call::kWrite, "abc.newdfx", ENOSPC, "UNABLE TO WRITE ABC.DFX", false},
      {Call::kSync, "abc.newdfx", EIO, "UNABLE TO WRITE ABC.DFX", true},
      {Call::kRename, "abc.dfx", EIO, "UNABLE TO WRITE ABC.DFX", true},
      {Call::kRead, "abc.dir", EIO, "UNABLE TO READ ABC.DIR", false},
      {Call::kRead, "fbases.dat", EIO, "UNABLE TO READ FBASES.DAT", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words + " from " + c.path);
    Installation inst("1.10 A11");
    inst.WriteDataFile("fbases.dat", Join({FileBase("abc"), FileBase("xyz")}));
    inst.WriteDataFile("abc.dir", Join({Listed("one"), Listed("two")}));
    inst.WriteDataFile("xyz.dir", Listed("abc"));
    const ByteVector old_index = ByteVector(24, 0x99);
    inst.WriteDataFile("abc.dfx", old_index);
    inst.WriteDataFile("xyz.dfx", old_index);
    FaultFileSystem faults;
    faults.Fail(c.call, c.path, c.error);
    bool succeeded = true;
    std::string output;
    {
      ScopedFileSystem scope(&faults);
      output = Convert(inst, &succeeded);
    }
    // The cause line names the file the failure met.
    EXPECT_EQ(output,
              kTitle + c.words + "\n" + testing::CauseLine(inst.DataFilePath(c.path), c.error));
    EXPECT_FALSE(succeeded);
    EXPECT_EQ(inst.ReadDataFile("abc.dfx"), old_index);
    EXPECT_EQ(inst.ReadDataFile("xyz.dfx"), c.other_built ? kAbcEntry : old_index);
    EXPECT_FALSE(AnyNewIndexLeft(inst));
  }
}

TEST(FileListIndexes, FullDiskDuringARunKeepsTheOldIndex) {
  Installation inst("1.10 A11");
  WriteThreeBases(inst);
  FaultFileSystem faults;
  faults.Fail(Call::kWrite, "Mixed.newdfx", ENOSPC);
  testing::RunResult run;
  {
    ScopedFileSystem scope(&faults);
    run = inst.RunStepsInProcess();
  }
  EXPECT_EQ(IndexLine(run.output), kTitle + "UNABLE TO WRITE MIXED.DFX");
  EXPECT_EQ(inst.ReadDataFile("Mixed.dfx"), ByteVector(80, 0xEE));
  // The failed step is undone whole: the index built for another base goes too.
  EXPECT_FALSE(inst.DataExists("abc.dfx"));
  EXPECT_EQ(inst.Revision(), "1.10 A11");
  EXPECT_FALSE(AnyNewIndexLeft(inst));
}

// On a full disk every base would fail alike: the first failure ends the
// conversion and the step, with one failure word and one cause line.
TEST(FileListIndexes, AFullDiskEndsTheRunAtTheFirstBase) {
  Installation inst("1.10 A11");
  std::vector<ByteVector> bases;
  for (const char* name : {"one", "two", "three"}) {
    bases.push_back(FileBase(name));
    inst.WriteDataFile(std::string(name) + ".dir", Listed(name));
  }
  inst.WriteDataFile("fbases.dat", Join(bases));
  FaultFileSystem faults;
  faults.Fail(Call::kWrite, ".newdfx", ENOSPC);
  testing::RunResult run;
  {
    ScopedFileSystem scope(&faults);
    run = inst.RunStepsInProcess();
  }
  const std::string tail = kTitle + "UNABLE TO WRITE ONE.DFX\n" +
                           testing::CauseLine(inst.DataFilePath("one.newdfx"), ENOSPC) +
                           testing::UndoneLines("1.10 A11");
  ASSERT_GE(run.output.size(), tail.size());
  EXPECT_EQ(run.output.substr(run.output.size() - tail.size()), tail);
  EXPECT_EQ(run.status, 4);
  for (const char* name : {"one", "two", "three"}) {
    EXPECT_FALSE(inst.DataExists(std::string(name) + ".dfx")) << name;
  }
  EXPECT_FALSE(AnyNewIndexLeft(inst));
}

}  // namespace
}  // namespace orvane::testing
