// The conversions of the early revision steps: lastread pointers, group data,
// theme definitions and scan settings. Expected bytes are built here from
// the record layouts, field by field.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "convert/conversions.h"
#include "convert/installation.h"
#include "support/bytes.h"
#include "support/dos_time.h"
#include "support/file_system.h"
#include "support/record_file.h"
#include "tests/fault_file_system.h"
#include "tests/installation.h"
#include "tests/still_clock.h"

namespace orvane::testing {
namespace {

// Runs `convert` on the installation in this process; what it printed.
template <typename Convert>
std::string Printed(const Installation& inst, Convert convert) {
  orvane::SetInstallationPaths(inst.data(), inst.root() + "/");
  std::ostringstream out;
  std::streambuf* saved = std::cout.rdbuf(out.rdbuf());
  convert();
  std::cout.rdbuf(saved);
  return out.str();
}

// With `second` (from the root) a hard link of `first`, `convert` in every
// small batch limit gives the lines and bytes it gives in one batch with
// every user held, and leaves the two names one file.
template <typename Convert>
void ExpectTheSameInEveryBatch(const Installation& inst, const std::string& first,
                               const std::string& second, Convert convert,
                               const std::string& lines) {
  const auto board = inst.Snapshot();
  const auto link = [&] {
    std::filesystem::remove(inst.Path(second));
    std::filesystem::create_hard_link(inst.Path(first), inst.Path(second));
  };
  link();
  ASSERT_EQ(Printed(inst, convert), lines);
  const auto converted = inst.Snapshot();
  for (const orvane::BatchLimits& limits : kSmallBatchLimits) {
    SCOPED_TRACE(limits.bases);
    inst.PutBack(board);
    link();
    ScopedBatchLimits scoped(limits);

    EXPECT_EQ(Printed(inst, convert), lines);

    EXPECT_EQ(inst.Snapshot(), converted);
    EXPECT_TRUE(std::filesystem::equivalent(inst.Path(first), inst.Path(second)));
  }
}

// Bytes that differ from one offset to the next, so a field taken from the
// wrong place shows.
ByteVector Pattern(size_t size, uint8_t seed) {
  ByteVector bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 37 + i / 7);
  return bytes;
}

ByteVector Bytes(std::initializer_list<uint8_t> values) { return ByteVector(values); }

void PutText(ByteVector& record, size_t offset, size_t capacity, const std::string& text) {
  orvane::PutStr(record, offset, capacity, text);
}

// String copy: the length byte cut to the capacity, then that many bytes.
void CopyString(ByteVector& to, size_t to_offset, size_t capacity, const ByteVector& from,
                size_t from_offset) {
  size_t length = std::min<size_t>(from[from_offset], capacity);
  to[to_offset] = static_cast<uint8_t>(length);
  std::copy_n(from.begin() + from_offset + 1, length, to.begin() + to_offset + 1);
}

void CopyRun(ByteVector& to, size_t to_offset, const ByteVector& from, size_t from_offset,
             size_t size) {
  std::copy_n(from.begin() + from_offset, size, to.begin() + to_offset);
}

ByteVector Slice(const ByteVector& bytes, size_t offset, size_t size) {
  return ByteVector(bytes.begin() + offset, bytes.begin() + offset + size);
}

bool AnyFileEndsWith(const Installation& inst, const std::string& ending) {
  for (const auto& [name, bytes] : inst.Snapshot()) {
    if (name.size() >= ending.size() && name.ends_with(ending)) return true;
  }
  return false;
}

class EarlyConversions : public ::testing::Test {
 protected:
  void SetUp() override { orvane::DefaultOpenMode = 2; }

  Installation inst{"1.10 A11"};
};

// ---------------------------------------------------------------- users, bases

ByteVector User(int32_t user_id) {
  ByteVector user = Pattern(1536, static_cast<uint8_t>(user_id));
  orvane::PutInt32(user, 0, user_id);
  return user;
}

ByteVector Users(const std::vector<int32_t>& ids) {
  std::vector<ByteVector> users;
  for (int32_t id : ids) users.push_back(User(id));
  return Join(users);
}

ByteVector MessageBase(const std::string& path, const std::string& file_name, uint8_t default_a,
                       uint8_t default_b) {
  ByteVector base = Pattern(640, 3);
  PutText(base, 116, 40, file_name);
  PutText(base, 157, 80, path);
  base[485] = default_a;
  base[486] = default_b;
  return base;
}

ByteVector FileBase(const std::string& file_name, uint8_t scan_default) {
  ByteVector base = Pattern(495, 5);
  PutText(base, 104, 40, file_name);
  base[454] = scan_default;
  return base;
}

// ---------------------------------------------------------------- groups

ByteVector OldGroup(const std::string& text1, const std::string& text2, uint8_t byte1) {
  ByteVector group = Pattern(63, 11);
  PutText(group, 0, 30, text1);
  PutText(group, 31, 30, text2);
  group[62] = byte1;
  return group;
}

ByteVector NewGroup(int32_t number, const ByteVector& old_group) {
  ByteVector group(67, 0);
  orvane::PutInt32(group, 0, number);
  CopyString(group, 4, 30, old_group, 0);
  CopyString(group, 35, 30, old_group, 31);
  group[66] = old_group[62];
  return group;
}

const std::string kGroupTitle = "Updating group data       : 1.10 -> 1.12 : ";

TEST_F(EarlyConversions, GroupFilesAreNumberedFromOneEach) {
  ByteVector damaged = OldGroup("", "x", 0);
  damaged[0] = 200;  // a length byte past the capacity takes 30 characters
  const std::vector<ByteVector> general = {OldGroup(std::string(30, 'G'), "", 7),
                                           OldGroup("Sysops", "Only", 255), damaged};
  const std::vector<ByteVector> files = {OldGroup("Uploads", std::string(30, 'u'), 1),
                                         OldGroup("", "", 0)};
  inst.WriteDataFile("groups_g.dat", Join({Join(general), ByteVector(10, 0x55)}));
  inst.WriteDataFile("groups_f.dat", Join(files));

  EXPECT_EQ(Printed(inst, orvane::ConvertGroups), kGroupTitle + "DONE\n");

  EXPECT_EQ(inst.ReadDataFile("groups_g.dat"),
            Join({NewGroup(1, general[0]), NewGroup(2, general[1]), NewGroup(3, general[2])}));
  EXPECT_EQ(inst.ReadDataFile("groups_f.dat"),
            Join({NewGroup(1, files[0]), NewGroup(2, files[1])}));
  EXPECT_FALSE(inst.DataExists("newgroups.temp"));
}

TEST_F(EarlyConversions, GroupFileMissingIsPassedOver) {
  const ByteVector old_group = OldGroup("Files", "All", 3);
  inst.WriteDataFile("groups_f.dat", old_group);

  EXPECT_EQ(Printed(inst, orvane::ConvertGroups), kGroupTitle + "DONE\n");

  EXPECT_EQ(inst.ReadDataFile("groups_f.dat"), NewGroup(1, old_group));
  EXPECT_FALSE(inst.DataExists("groups_g.dat"));
  EXPECT_FALSE(inst.DataExists("newgroups.temp"));
}

TEST_F(EarlyConversions, GroupFileThatCannotBeWrittenStaysAsItWas) {
  const ByteVector general = Join({OldGroup("A", "B", 1), OldGroup("C", "D", 2)});
  const ByteVector files = OldGroup("E", "F", 3);
  inst.WriteDataFile("groups_g.dat", general);
  inst.WriteDataFile("groups_f.dat", files);
  FaultFileSystem faults;
  faults.Fail(Call::kWrite, "newgroups.temp", ENOSPC, /*skip=*/1, /*times=*/1);
  orvane::ScopedFileSystem scoped(&faults);

  EXPECT_EQ(Printed(inst, orvane::ConvertGroups),
            kGroupTitle + "UNABLE TO WRITE NEWGROUPS.TEMP\n" +
                CauseLine(inst.DataFilePath("newgroups.temp"), ENOSPC));

  EXPECT_EQ(inst.ReadDataFile("groups_g.dat"), general);
  // The first failure ends the conversion: the other group file is not touched.
  EXPECT_EQ(inst.ReadDataFile("groups_f.dat"), files);
  EXPECT_FALSE(inst.DataExists("newgroups.temp"));
}

// ---------------------------------------------------------------- lastreads

ByteVector LastRead(int32_t user_crc, int32_t user_id, int32_t last_read, int32_t high_read) {
  ByteVector record(16);
  orvane::PutInt32(record, 0, user_crc);
  orvane::PutInt32(record, 4, user_id);
  orvane::PutInt32(record, 8, last_read);
  orvane::PutInt32(record, 12, high_read);
  return record;
}

const std::string kLastReadTitle = "Updating Lastread pointers: 1.10 -> 1.12 : ";

class LastReads : public EarlyConversions {
 protected:
  void SetUp() override {
    EarlyConversions::SetUp();
    inst.MakeDirectory("MSGS");
    const std::string msgs = inst.Path("MSGS/");
    inst.WriteDataFile("mbases.dat",
                       Join({MessageBase(msgs, "general", 0, 0), MessageBase(msgs, "missing", 0, 0),
                             MessageBase(msgs, "empty", 0, 0), ByteVector(100, 0x44)}));
    inst.WriteFile("MSGS/empty.jlr", {});
    inst.WriteFile("MSGS/general.jlr", general_);
  }

  // Record numbers 3, 0, -5, 4 (one past the last whole user record), 1 and
  // 2, then a fragment.
  const ByteVector general_ =
      Join({LastRead(0x11111111, 3, 10, 20), LastRead(0x22222222, 0, 11, 21),
            LastRead(0x33333333, -5, 12, 22), LastRead(0x44444444, 4, 13, 23),
            LastRead(0x55555555, 1, 14, 24), LastRead(0x66666666, 2, 15, 25),
            Bytes({1, 2, 3, 4, 5, 6, 7})});
  const ByteVector users_ = Join({Users({1001, 1002, 1003}), ByteVector(100, 0x77)});
};

TEST_F(LastReads, UserNumbersBecomeUserIds) {
  inst.WriteDataFile("users.dat", users_);

  EXPECT_EQ(Printed(inst, orvane::ConvertLastReads), kLastReadTitle + "DONE\n");

  EXPECT_EQ(inst.ReadFile("MSGS/general.jlr"),
            Join({LastRead(0x11111111, 1003, 10, 20), LastRead(0x22222222, -1, 11, 21),
                  LastRead(0x33333333, -1, 12, 22), LastRead(0x44444444, -1, 13, 23),
                  LastRead(0x55555555, 1001, 14, 24), LastRead(0x66666666, 1002, 15, 25),
                  Bytes({1, 2, 3, 4, 5, 6, 7})}));
  EXPECT_EQ(inst.ReadFile("MSGS/empty.jlr"), ByteVector());
  EXPECT_FALSE(inst.Exists("MSGS/missing.jlr"));
  EXPECT_FALSE(AnyFileEndsWith(inst, ".tmp"));
}

// Without its users a pointer would lose its user for good: a users.dat
// that is missing or refuses to open fails the conversion, and no lastread
// file changes. Lastread files without a record have nothing to lose.
TEST_F(LastReads, WithoutUsersNoPointerLosesItsUser) {
  struct Case {
    const char* what;
    bool refuse_open;  // users.dat there but refused, else missing
    bool records;      // general.jlr holds records, else none
    std::string words;
    size_t sleeps;
  };
  const Case cases[] = {
      {"missing", false, true,
       "UNABLE TO OPEN USERS.DAT\n" + CauseLine(inst.DataFilePath("users.dat"), ENOENT), 0},
      {"refused", true, true,
       "UNABLE TO OPEN USERS.DAT\n" + CauseLine(inst.DataFilePath("users.dat"), EACCES), 20},
      {"missing, no records", false, false, "DONE\n", 0},
      {"refused, no records", true, false, "DONE\n", 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(inst.DataFilePath("users.dat"));
    inst.WriteFile("MSGS/general.jlr",
                   c.records ? general_ : ByteVector(general_.begin(), general_.begin() + 7));
    FaultFileSystem faults;
    if (c.refuse_open) {
      inst.WriteDataFile("users.dat", users_);
      faults.Fail(Call::kOpen, "users.dat", EACCES);
    }
    const auto before = inst.Snapshot();
    orvane::ScopedFileSystem scoped(&faults);

    EXPECT_EQ(Printed(inst, orvane::ConvertLastReads), kLastReadTitle + c.words);

    EXPECT_EQ(inst.Snapshot(), before);
    // users.dat is opened once for the whole conversion, not once per pointer.
    EXPECT_EQ(faults.sleeps(), std::vector<unsigned>(c.sleeps, 100));
  }
}

TEST_F(LastReads, FailedReadOrWriteLeavesLastreadFileAsItWas) {
  struct Case {
    Call call;
    const char* path_part;
    int error;
    const char* words;
    const char* failed_file;  // below the root
  };
  const Case cases[] = {
      {Call::kWrite, "general.jlr", ENOSPC, "UNABLE TO WRITE GENERAL.JLR", "MSGS/general.jlr"},
      {Call::kRead, "general.jlr", EIO, "UNABLE TO READ GENERAL.JLR", "MSGS/general.jlr"},
      {Call::kRead, "users.dat", EIO, "UNABLE TO READ USERS.DAT", "DATA/users.dat"},
  };
  inst.WriteDataFile("users.dat", users_);
  // The same when the users are read as the pointers name them.
  for (const orvane::BatchLimits& limits :
       {orvane::CurrentRun().limits, orvane::BatchLimits{1024, 1, 64}}) {
    ScopedBatchLimits bounded(limits);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.words) + ", users held " + std::to_string(limits.user_ids));
      const auto before = inst.Snapshot();
      FaultFileSystem faults;
      faults.Fail(c.call, c.path_part, c.error);
      orvane::ScopedFileSystem scoped(&faults);

      EXPECT_EQ(Printed(inst, orvane::ConvertLastReads),
                kLastReadTitle + c.words + "\n" + CauseLine(inst.Path(c.failed_file), c.error));

      EXPECT_EQ(inst.Snapshot(), before);
    }
  }
}

// The first failure ends the conversion: the base after it is not converted.
TEST_F(LastReads, FirstFailureEndsTheConversion) {
  const std::string msgs = inst.Path("MSGS/");
  inst.WriteDataFile("mbases.dat", Join({MessageBase(msgs, "general", 0, 0),
                                         MessageBase(msgs, "other", 0, 0)}));
  inst.WriteFile("MSGS/other.jlr", general_);
  inst.WriteDataFile("users.dat", users_);
  const auto before = inst.Snapshot();
  FaultFileSystem faults;
  faults.Fail(Call::kWrite, "general.jlr", ENOSPC);
  orvane::ScopedFileSystem scoped(&faults);

  EXPECT_EQ(Printed(inst, orvane::ConvertLastReads),
            kLastReadTitle + "UNABLE TO WRITE GENERAL.JLR\n" +
                CauseLine(inst.Path("MSGS/general.jlr"), ENOSPC));

  EXPECT_EQ(inst.Snapshot(), before);
}

// Bases taken in batches and users read as needed past the held bound give
// the bytes of one batch with every user held: a file named by two bases
// is converted once, whether the second spells its name otherwise or is a
// hard link of it, in its batch or a later one.
TEST_F(LastReads, BatchesOfBasesAndUsersReadAsNeededGiveTheSameFiles) {
  const std::string msgs = inst.Path("MSGS/");
  inst.WriteDataFile(
      "mbases.dat",
      Join({MessageBase(msgs, "general", 0, 0), MessageBase(msgs, "missing", 0, 0),
            MessageBase(msgs, "linked", 0, 0), MessageBase(msgs, "empty", 0, 0),
            MessageBase(msgs + "./", "general", 0, 0), MessageBase(msgs, "other", 0, 0)}));
  inst.WriteFile("MSGS/other.jlr", Join({LastRead(7, 2, 1, 1), LastRead(8, 3, 2, 2)}));
  inst.WriteDataFile("users.dat", users_);
  ExpectTheSameInEveryBatch(inst, "MSGS/general.jlr", "MSGS/linked.jlr", orvane::ConvertLastReads,
                            kLastReadTitle + "DONE\n");
  EXPECT_EQ(inst.ReadFile("MSGS/other.jlr"),
            Join({LastRead(7, 1002, 1, 1), LastRead(8, 1003, 2, 2)}));
}

// ---------------------------------------------------------------- themes

// An old theme record whose strings have lengths of every kind: full,
// short, empty and one length byte past its capacity.
ByteVector OldTheme(uint8_t seed) {
  ByteVector theme = Pattern(768, seed);
  theme[4] = 20;
  theme[25] = 3;
  theme[66] = 0;
  theme[147] = 200;
  theme[228] = 80;
  theme[309] = 5;
  return theme;
}

ByteVector NewTheme(const ByteVector& old) {
  ByteVector theme(576, 0);
  CopyRun(theme, 0, old, 0, 4);
  CopyString(theme, 4, 20, old, 4);
  CopyString(theme, 25, 40, old, 25);
  for (size_t offset : {66, 147, 228, 309}) CopyString(theme, offset, 80, old, offset);
  CopyRun(theme, 390, old, 390, 7);
  CopyRun(theme, 397, Bytes({0, 93, 9, 91, 9}), 0, 5);
  CopyRun(theme, 402, old, 398, 5);
  CopyRun(theme, 407, old, 403, 13);
  CopyRun(theme, 420, old, 416, 13);
  CopyRun(theme, 433, old, 429, 13);
  CopyRun(theme, 446, old, 442, 13);
  CopyRun(theme, 459, old, 468, 13);
  CopyRun(theme, 472, old, 559, 10);
  theme[482] = old[569];
  const ByteVector first = {old[570], 0, old[571], old[572], old[573], old[574], old[575], old[576],
                            old[577], 0, old[578], old[579], 113,      127,      30,       31};
  const ByteVector second = {1,  0, 9,        1, 9, 9,  old[575], old[576],
                             11, 0, old[578], 7, 7, 15, 31,       27};
  CopyRun(theme, 483, first, 0, 16);
  CopyRun(theme, 499, second, 0, 16);
  CopyRun(theme, 515, first, 0, 16);
  CopyRun(theme, 531, first, 0, 16);
  return theme;
}

const std::string kThemeTitle = "Updating Theme definitions: 1.10 -> 1.12 : ";

TEST_F(EarlyConversions, ThemesTakeTheNewLayout) {
  struct Case {
    const char* what;
    ByteVector old_file;
    ByteVector new_file;
  };
  const Case cases[] = {
      {"two records and a fragment", Join({OldTheme(1), OldTheme(90), ByteVector(50, 9)}),
       Join({NewTheme(OldTheme(1)), NewTheme(OldTheme(90))})},
      {"empty", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    inst.WriteDataFile("theme.dat", c.old_file);
    orvane::ThemeResult result;

    EXPECT_EQ(Printed(inst, [&] { result = orvane::ConvertThemes(); }), kThemeTitle + "DONE\n");

    EXPECT_EQ(result, orvane::ThemeResult::kConverted);
    EXPECT_EQ(inst.ReadDataFile("theme.dat"), c.new_file);
    EXPECT_FALSE(inst.DataExists("theme.new"));
  }
}

TEST_F(EarlyConversions, ThemeFileThatCannotBeConvertedStaysAsItWas) {
  struct Case {
    Call call;
    const char* path_part;
    int error;
    const char* words;
    orvane::ThemeResult result;
  };
  // The cause line names the file of `path_part`.
  const Case cases[] = {
      {Call::kWrite, "theme.new", ENOSPC, "UNABLE TO WRITE THEME.NEW",
       orvane::ThemeResult::kFailed},
      {Call::kRead, "theme.dat", EIO, "UNABLE TO READ THEME.DAT", orvane::ThemeResult::kFailed},
      {Call::kOpen, "theme.new", EACCES, "UNABLE TO CREATE THEME.NEW",
       orvane::ThemeResult::kFailed},
      {Call::kOpen, "theme.dat", EACCES, "Unable to open theme.dat", orvane::ThemeResult::kStopRun},
  };
  inst.WriteDataFile("theme.dat", Join({OldTheme(1), OldTheme(2)}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words);
    const auto before = inst.Snapshot();
    FaultFileSystem faults;
    faults.Fail(c.call, c.path_part, c.error, /*skip=*/c.call == Call::kOpen ? 0 : 1);
    orvane::ScopedFileSystem scoped(&faults);
    orvane::ThemeResult result;

    EXPECT_EQ(Printed(inst, [&] { result = orvane::ConvertThemes(); }),
              kThemeTitle + c.words + "\n" + CauseLine(inst.DataFilePath(c.path_part), c.error));

    EXPECT_EQ(result, c.result);
    EXPECT_EQ(inst.Snapshot(), before);
  }
}

// ---------------------------------------------------------------- scan settings

struct MessageScan {
  uint8_t a, b;
};
struct FileScan {
  uint8_t setting;
  orvane::DosDateTime stamp;  // 0: the time of the conversion
};

ByteVector OldMessageScans(const std::vector<MessageScan>& scans) {
  ByteVector bytes;
  for (const MessageScan& s : scans) bytes.insert(bytes.end(), {s.a, s.b});
  return bytes;
}

// Users `ids` and one message base, "general" in MSGS/, whose old scan file
// holds `scans`.
void WriteOneScanFile(Installation& inst, const std::vector<int32_t>& ids,
                      const std::vector<MessageScan>& scans) {
  inst.MakeDirectory("MSGS");
  inst.WriteDataFile("users.dat", Users(ids));
  inst.WriteDataFile("mbases.dat", MessageBase(inst.Path("MSGS/"), "general", 0, 2));
  inst.WriteDataFile("fbases.dat", {});
  inst.WriteFile("MSGS/general.scn", OldMessageScans(scans));
}

ByteVector OldFileScans(const std::vector<FileScan>& scans) {
  ByteVector bytes;
  for (const FileScan& s : scans) {
    ByteVector record(5);
    record[0] = s.setting;
    orvane::Put32(record, 1, s.stamp);
    bytes.insert(bytes.end(), record.begin(), record.end());
  }
  return bytes;
}

ByteVector NewMessageScans(const std::vector<int32_t>& ids, const std::vector<MessageScan>& scans) {
  ByteVector bytes;
  for (size_t u = 0; u < ids.size(); ++u) {
    ByteVector record(6);
    orvane::PutInt32(record, 0, ids[u]);
    record[4] = scans[u].a;
    record[5] = scans[u].b;
    bytes.insert(bytes.end(), record.begin(), record.end());
  }
  return bytes;
}

// Compares a new file-base scan file; a stamp of 0 must lie in [earliest, latest].
void ExpectFileScans(const ByteVector& actual, const std::vector<int32_t>& ids,
                     const std::vector<FileScan>& scans, orvane::DosDateTime earliest,
                     orvane::DosDateTime latest) {
  ASSERT_EQ(actual.size(), ids.size() * 9);
  for (size_t u = 0; u < ids.size(); ++u) {
    SCOPED_TRACE("user record " + std::to_string(u + 1));
    const ByteVector record = Slice(actual, u * 9, 9);
    EXPECT_EQ(orvane::GetInt32(record, 0), ids[u]);
    EXPECT_EQ(record[4], scans[u].setting);
    const orvane::DosDateTime stamp = orvane::Get32(record, 5);
    if (scans[u].stamp != 0) {
      EXPECT_EQ(stamp, scans[u].stamp);
    } else {
      EXPECT_GE(stamp, earliest);
      EXPECT_LE(stamp, latest);
    }
  }
}

const std::string kScanTitle = "Updating Msg/File scan settings to 1.12 : ";
constexpr orvane::DosDateTime kStamp1 = 0x4E6163DD;
constexpr orvane::DosDateTime kStamp2 = 0x3A210000;

class ScanSettings : public EarlyConversions {
 protected:
  void SetUp() override {
    EarlyConversions::SetUp();
    inst.MakeDirectory("MSGS");
    const std::string msgs = inst.Path("MSGS/");
    inst.WriteDataFile("users.dat", Join({Users(ids_), ByteVector(10, 1)}));
    inst.WriteDataFile("mbases.dat",
                       Join({MessageBase(msgs, "general", 0, 1), MessageBase(msgs, "local", 2, 0),
                             MessageBase(inst.Path("NOWHERE/"), "lost", 1, 1),
                             MessageBase(msgs, "news", 1, 2), ByteVector(300, 2)}));
    inst.WriteDataFile("fbases.dat", Join({FileBase("uploads", 2), FileBase("misc", 0)}));
    // Records for the first three users and a fragment.
    inst.WriteFile("MSGS/general.scn", Join({OldMessageScans({{1, 0}, {0, 0}, {1, 1}}), {9}}));
    inst.WriteFile("MSGS/local.scn", OldMessageScans({{0, 1}, {1, 0}, {0, 0}, {1, 1}, {1, 1}}));
    inst.WriteFile("MSGS/news.scn", OldMessageScans({{0, 0}, {0, 1}}));
    inst.WriteDataFile("uploads.scn", Join({OldFileScans({{2, kStamp1}, {0, kStamp2}}), {7, 7}}));
  }

  // Why the base whose directory is gone gets no new scan file.
  std::string LostCause() const { return CauseLine(inst.Path("NOWHERE/lost.newscn"), ENOENT); }

  const std::vector<int32_t> ids_ = {501, 502, 503, 504};
};

TEST_F(ScanSettings, EveryUserGetsStoredSettingsOrDefaults) {
  const orvane::DosDateTime earliest = orvane::CurrentDosTime();
  bool ok = false;

  EXPECT_EQ(Printed(inst, [&] { ok = orvane::ConvertScanSettings(); }),
            kScanTitle + "CANNOT CREATE NEW SCAN FILE\n" + LostCause() + "OK\n");

  const orvane::DosDateTime latest = orvane::CurrentDosTime();
  EXPECT_TRUE(ok);
  EXPECT_EQ(inst.ReadFile("MSGS/general.scn"),
            NewMessageScans(ids_, {{1, 0}, {0, 0}, {1, 1}, {0, 1}}));
  // A default of 2 is imposed, stored settings or not.
  EXPECT_EQ(inst.ReadFile("MSGS/local.scn"),
            NewMessageScans(ids_, {{2, 1}, {2, 0}, {2, 0}, {2, 1}}));
  EXPECT_EQ(inst.ReadFile("MSGS/news.scn"),
            NewMessageScans(ids_, {{0, 2}, {0, 2}, {1, 2}, {1, 2}}));
  // A stored 2 stays; a default of 2 is given as 1.
  ExpectFileScans(inst.ReadDataFile("uploads.scn"), ids_,
                  {{2, kStamp1}, {0, kStamp2}, {1, 0}, {1, 0}}, earliest, latest);
  ExpectFileScans(inst.ReadDataFile("misc.scn"), ids_, {{0, 0}, {0, 0}, {0, 0}, {0, 0}}, earliest,
                  latest);
  EXPECT_FALSE(AnyFileEndsWith(inst, ".newscn"));
  EXPECT_EQ(orvane::DefaultOpenMode, 66);
}

TEST_F(ScanSettings, UsersWithoutAStoredSettingAreStampedWithTheClock) {
  StillClock clock(2019, 3, 1, 12, 30, 58);
  orvane::ScopedFileSystem still(&clock);

  EXPECT_EQ(Printed(inst, orvane::ConvertScanSettings),
            kScanTitle + "CANNOT CREATE NEW SCAN FILE\n" + LostCause() + "OK\n");

  const orvane::DosDateTime now = 0x4E6163DD;
  ExpectFileScans(inst.ReadDataFile("misc.scn"), ids_, {{0, now}, {0, now}, {0, now}, {0, now}},
                  now, now);
}

TEST_F(ScanSettings, NoUsersGivesEmptyScanFiles) {
  inst.WriteDataFile("users.dat", {});

  EXPECT_EQ(Printed(inst, orvane::ConvertScanSettings),
            kScanTitle + "CANNOT CREATE NEW SCAN FILE\n" + LostCause() + "OK\n");

  for (const char* name : {"MSGS/general.scn", "MSGS/local.scn", "MSGS/news.scn",
                           "DATA/uploads.scn", "DATA/misc.scn"}) {
    EXPECT_EQ(inst.ReadFile(name), ByteVector()) << name;
  }
}

TEST_F(ScanSettings, AScanFileOfTwoBasesIsConvertedOnceAsTheFirstBases) {
  // The second base spells the same file otherwise and has other defaults.
  const std::string msgs = inst.Path("MSGS/");
  inst.WriteDataFile("mbases.dat", Join({MessageBase(msgs, "general", 0, 1),
                                         MessageBase(msgs + "./", "general", 1, 1)}));
  inst.WriteDataFile("fbases.dat", {});

  EXPECT_EQ(Printed(inst, orvane::ConvertScanSettings), kScanTitle + "OK\n");

  EXPECT_EQ(inst.ReadFile("MSGS/general.scn"),
            NewMessageScans(ids_, {{1, 0}, {0, 0}, {1, 1}, {0, 1}}));
  EXPECT_FALSE(AnyFileEndsWith(inst, ".newscn"));
}

// Bases taken in batches, and users read a slice at a time past the held
// bound, give the bytes and lines of one batch with every user held: the
// base that can have no new scan file (the third) in the middle of a batch
// or of a group of bases written together, and a scan file named by two
// bases, spelt otherwise or a hard link, in one batch or across two.
TEST_F(ScanSettings, BatchesOfBasesAndSlicesOfUsersGiveTheSameFilesAndLines) {
  StillClock clock(2019, 3, 1, 12, 30, 58);
  orvane::ScopedFileSystem still(&clock);
  const std::string msgs = inst.Path("MSGS/");
  inst.WriteDataFile(
      "mbases.dat",
      Join({MessageBase(msgs, "general", 0, 1), MessageBase(msgs, "local", 2, 0),
            MessageBase(inst.Path("NOWHERE/"), "lost", 1, 1), MessageBase(msgs, "news", 1, 2),
            MessageBase(msgs + "./", "local", 0, 0), MessageBase(msgs, "linked", 0, 0)}));
  ExpectTheSameInEveryBatch(inst, "MSGS/news.scn", "MSGS/linked.scn", orvane::ConvertScanSettings,
                            kScanTitle + "CANNOT CREATE NEW SCAN FILE\n" + LostCause() + "OK\n");
}

// A scan file of one name that its new bytes make no shorter, up to a
// bound, takes them where it stands; any other gets a new file. Both ways
// give the same bytes, and a second name of the file keeps the old ones.
TEST_F(ScanSettings, ScanFilesTakeTheirNewBytesWhereTheyStandOnlyWithinTheirBounds) {
  StillClock clock(2019, 3, 1, 12, 30, 58);
  orvane::ScopedFileSystem still(&clock);
  const auto inode = [this](const char* path) {
    struct stat info;
    return ::stat(inst.Path(path).c_str(), &info) == 0 ? info.st_ino : ino_t{0};
  };
  // Four users: 24 new bytes for a message base.
  struct Case {
    const char* name;
    int old_bytes;  // of MSGS/general.scn; -1: none
    int64_t bound = orvane::CurrentRun().limits.in_place_bytes;
    bool in_place = true;
    bool second_name = false;
  };
  const Case cases[] = {
      {"shorter than the new", 7},
      {"as long as the new", 24},
      {"a byte longer than the new", 25, orvane::CurrentRun().limits.in_place_bytes, false},
      {"a record longer than the new", 26, orvane::CurrentRun().limits.in_place_bytes, false},
      {"empty", 0},
      {"missing", -1, orvane::CurrentRun().limits.in_place_bytes, false},
      {"new bytes at the bound", 7, 24},
      {"new bytes a byte past the bound", 7, 23, false},
      {"of two names", 7, orvane::CurrentRun().limits.in_place_bytes, false, true},
  };
  const auto board = inst.Snapshot();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, ByteVector> ends[2];
    for (const bool by_rename : {true, false}) {
      inst.PutBack(board);
      std::filesystem::remove(inst.Path("MSGS/general.scn"));
      if (c.old_bytes >= 0) {
        inst.WriteFile("MSGS/general.scn", Pattern(static_cast<size_t>(c.old_bytes), 1));
      }
      if (c.second_name) {
        std::filesystem::create_hard_link(inst.Path("MSGS/general.scn"),
                                          inst.Path("MSGS/general.bak"));
      }
      const ino_t before = inode("MSGS/general.scn");
      orvane::BatchLimits limits = orvane::CurrentRun().limits;
      limits.in_place_bytes = by_rename ? -1 : c.bound;
      ScopedBatchLimits bounded(limits);

      EXPECT_EQ(Printed(inst, orvane::ConvertScanSettings),
                kScanTitle + "CANNOT CREATE NEW SCAN FILE\n" + LostCause() + "OK\n");

      if (!by_rename && c.old_bytes >= 0) {
        EXPECT_EQ(inode("MSGS/general.scn") == before, c.in_place);
      }
      if (c.second_name) {
        EXPECT_EQ(inst.ReadFile("MSGS/general.bak"), Pattern(static_cast<size_t>(c.old_bytes), 1));
      }
      EXPECT_FALSE(AnyFileEndsWith(inst, ".newscn"));
      for (auto& [path, bytes] : inst.Snapshot()) ends[by_rename ? 0 : 1][path] = bytes;
    }
    EXPECT_EQ(ends[0]["MSGS/general.scn"].size(), 24u);
    EXPECT_TRUE(ends[0] == ends[1]);
  }
}

TEST_F(ScanSettings, FailureLeavesEveryScanFileAsItWas) {
  // The base "lost" (third) cannot have a new scan file at all.
  const std::string lost = "CANNOT CREATE NEW SCAN FILE\n" + LostCause();
  struct Case {
    Call call;
    const char* path_part;
    int error;
    std::string after_title;
    // The small scan file of the fault goes by a new file, as a larger one
    // does: one rewritten where it stands has none.
    bool renamed = false;
  };
  const Case cases[] = {
      {Call::kWrite, "local.newscn", ENOSPC,
       "UNABLE TO WRITE LOCAL.NEWSCN\n" + CauseLine(inst.Path("MSGS/local.newscn"), ENOSPC), true},
      {Call::kWrite, "misc.newscn", ENOSPC,
       lost + "UNABLE TO WRITE MISC.NEWSCN\n" +
           CauseLine(inst.DataFilePath("misc.newscn"), ENOSPC)},
      {Call::kRead, "users.dat", EIO,
       "UNABLE TO READ USERS.DAT\n" + CauseLine(inst.DataFilePath("users.dat"), EIO)},
      {Call::kRead, "uploads.scn", EIO,
       lost + "UNABLE TO READ UPLOADS.SCN\n" + CauseLine(inst.DataFilePath("uploads.scn"), EIO)},
      {Call::kRead, "uploads.scn", EIO,
       lost + "UNABLE TO READ UPLOADS.SCN\n" + CauseLine(inst.DataFilePath("uploads.scn"), EIO),
       true},
      {Call::kOpen, "users.dat", ENOENT, ""},
      {Call::kOpen, "mbases.dat", EACCES, ""},
      {Call::kOpen, "fbases.dat", ENOENT, ""},
  };
  // The same when the users stream past groups of bases: the failure found
  // in its base's turn, every new file of the batch removed.
  for (const orvane::BatchLimits& each :
       {orvane::CurrentRun().limits, orvane::BatchLimits{1024, 3, 2}}) {
    for (const Case& c : cases) {
      orvane::BatchLimits limits = each;
      if (c.renamed) limits.in_place_bytes = -1;
      ScopedBatchLimits bounded(limits);
      SCOPED_TRACE(std::string(c.path_part) + ", users held " + std::to_string(limits.user_ids) +
                   (c.renamed ? ", renamed" : ""));
      const auto before = inst.Snapshot();
      FaultFileSystem faults;
      faults.Fail(c.call, c.path_part, c.error);
      orvane::ScopedFileSystem scoped(&faults);
      bool ok = true;

      EXPECT_EQ(Printed(inst, [&] { ok = orvane::ConvertScanSettings(); }),
                kScanTitle + c.after_title);

      EXPECT_FALSE(ok);
      EXPECT_EQ(inst.Snapshot(), before);
    }
  }
}

// ---------------------------------------------------------------- whole runs

// The scan step's own line after a failed scan conversion.
constexpr const char* kScanErrorLine = "An error occured during conversion.\n";

TEST(EarlySteps, ThemeStepThenScanStepWithoutUsers) {
  Installation inst("1.12 A3");
  const ByteVector old_theme = OldTheme(4);
  inst.WriteDataFile("theme.dat", old_theme);

  // The steps themselves: the pre-flight refuses a board without users.dat.
  const RunResult run = inst.RunStepsInProcess();

  // The missing users.dat is named after the line that lands on the title's.
  EXPECT_EQ(run.output, Header("1.12 A3") + kThemeTitle + "DONE\n" + kScanTitle + kScanErrorLine +
                            CauseLine(inst.DataFilePath("users.dat"), ENOENT) +
                            UndoneLines("1.12 A19"));
  EXPECT_EQ(run.status, 4);  // stopped short of the latest revision
  EXPECT_EQ(inst.Revision(), "1.12 A19");
  EXPECT_EQ(inst.ReadDataFile("theme.dat"), NewTheme(old_theme));
}

// A theme.dat that cannot be opened stops the run with its own line; a
// theme.new that cannot be created fails the step. Either way the step is
// undone, and the run ends with the lines of a failed step: where the data
// files are and what to do.
TEST(EarlySteps, ThemeFileThatCannotBeUsedEndsTheRun) {
  struct Case {
    const char* what;
    bool theme_there;  // then theme.new cannot be created
    const char* words;
    const char* failed_file;
    int error;
    std::string last_lines;
  };
  for (const Case& c : {Case{"no theme.dat", false, "Unable to open theme.dat", "theme.dat", ENOENT,
                             UndoneLines("1.12 A3")},
                        Case{"no theme.new", true, "UNABLE TO CREATE THEME.NEW", "theme.new",
                             EACCES, UndoneLines("1.12 A3")}}) {
    SCOPED_TRACE(c.what);
    Installation inst("1.12 A3");
    if (c.theme_there) inst.WriteDataFile("theme.dat", OldTheme(4));
    const auto before = inst.Snapshot();
    FaultFileSystem faults;
    faults.Fail(Call::kOpen, "theme.new", EACCES);
    orvane::ScopedFileSystem scoped(&faults);

    // The steps themselves, in process so that the refused open is in
    // force: the pre-flight refuses a board without users.dat.
    const RunResult run = inst.RunStepsInProcess();

    // The run ends there: no line but the undone step's follows.
    EXPECT_EQ(run.output, Header("1.12 A3") + kThemeTitle + c.words + "\n" +
                              CauseLine(inst.DataFilePath(c.failed_file), c.error) + c.last_lines);
    EXPECT_EQ(run.status, 4);  // stopped short of the latest revision
    EXPECT_EQ(inst.Revision(), "1.12 A3");
    EXPECT_EQ(inst.Snapshot(), before);
  }
}

TEST(EarlySteps, ScanStepFailureKeepsItsLineBeforeTheUndoneLines) {
  Installation inst("1.12 A19");
  // Longer than its new bytes, the scan file goes by a new file.
  WriteOneScanFile(inst, {7, 9}, {{1, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}});
  const auto before = inst.Snapshot();
  FaultFileSystem faults;
  faults.Fail(Call::kWrite, "general.newscn", ENOSPC);
  RunResult run;
  {
    orvane::ScopedFileSystem scoped(&faults);
    run = inst.RunInProcess();
  }

  EXPECT_EQ(run.output, Header("1.12 A19") + kScanTitle + "UNABLE TO WRITE GENERAL.NEWSCN\n" +
                            CauseLine(inst.Path("MSGS/general.newscn"), ENOSPC) + kScanErrorLine +
                            UndoneLines("1.12 A19"));
  EXPECT_EQ(run.status, 4);
  EXPECT_EQ(inst.Snapshot(), before);
}

// A failure in a later batch of bases undoes the earlier batches too: the
// step is undone whole, its line before the undone lines.
TEST(EarlySteps, AFailureInALaterBatchOfBasesUndoesTheWholeStep) {
  struct Case {
    const char* revision;
    const char* ending;  // of the files the conversion rewrites
    const char* failing;
    std::string lines;
    size_t old_scans = 1;  // records of each old scan file
  };
  const std::string scan_title = kScanTitle;
  const Case cases[] = {
      // Longer than their new bytes, the scan files go by new files.
      {"1.12 A19", ".scn", "three.newscn",
       scan_title + "UNABLE TO WRITE THREE.NEWSCN\n" + "{cause}" + kScanErrorLine, 7},
      // Shorter, each takes its new bytes where it stands.
      {"1.12 A19", ".scn", "three.scn",
       scan_title + "CANNOT REPLACE SCAN FILE\n" + "{cause}" + kScanErrorLine},
      {"1.10 A11", ".jlr", "three.jlr", kLastReadTitle + "UNABLE TO WRITE THREE.JLR\n{cause}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    Installation inst(c.revision);
    inst.MakeDirectory("MSGS");
    inst.WriteDataFile("users.dat", Users({7, 9}));
    std::vector<ByteVector> bases;
    for (const char* name : {"one", "two", "three"}) {
      bases.push_back(MessageBase(inst.Path("MSGS/"), name, 0, 0));
      const std::vector<MessageScan> scans(c.old_scans, {1, 0});
      inst.WriteFile(std::string("MSGS/") + name + c.ending,
                     c.ending == std::string(".scn") ? OldMessageScans(scans) : LastRead(1, 2, 3, 4));
    }
    inst.WriteDataFile("mbases.dat", Join(bases));
    inst.WriteDataFile("fbases.dat", {});
    const auto before = inst.Snapshot();
    FaultFileSystem faults;
    // Once: the undo writes a file converted in place back into it.
    faults.Fail(Call::kWrite, c.failing, ENOSPC, 0, 1);
    RunResult run;
    {
      ScopedBatchLimits one_at_a_time({1, 1, 1});
      orvane::ScopedFileSystem scoped(&faults);
      run = inst.RunStepsInProcess();
    }

    std::string lines = c.lines;
    lines.replace(lines.find("{cause}"), 7,
                  CauseLine(inst.Path(std::string("MSGS/") + c.failing), ENOSPC));
    EXPECT_EQ(run.output.substr(0, Header(c.revision).size() + lines.size()),
              Header(c.revision) + lines);
    EXPECT_TRUE(run.output.ends_with(UndoneLines(c.revision)));
    EXPECT_EQ(run.status, 4);
    EXPECT_EQ(inst.Snapshot(), before);
  }
}

// A small scan file of one name takes its new bytes where it stands: with
// every new scan file refused, the step converts it all the same, and the
// file is read once, by the conversion, whose bytes the journal keeps (a
// second read would fail).
TEST(EarlySteps, ASmallScanFileIsReadOnceAndMakesNoNewFile) {
  Installation inst("1.12 A19");
  const std::vector<int32_t> ids = {7, 9};
  WriteOneScanFile(inst, ids, {{1, 0}});
  FaultFileSystem faults;
  faults.Fail(Call::kOpen, ".newscn", EACCES);
  faults.Fail(Call::kRead, "general.scn", EIO, 1);
  RunResult run;
  {
    orvane::ScopedFileSystem scoped(&faults);
    run = inst.RunStepsInProcess();
  }

  EXPECT_EQ(run.output.substr(0, Header("1.12 A19").size() + kScanTitle.size() + 3),
            Header("1.12 A19") + kScanTitle + "OK\n");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(inst.ReadFile("MSGS/general.scn"), NewMessageScans(ids, {{1, 2}, {0, 2}}));
  EXPECT_FALSE(AnyFileEndsWith(inst, ".newscn"));
}

// A small lastread file of one name is read once, by the conversion, which
// hands the journal the bytes it read: any later read of it fails here.
TEST(EarlySteps, ASmallLastreadFileIsReadOnce) {
  Installation inst("1.10 A11");
  inst.MakeDirectory("MSGS");
  inst.WriteDataFile("users.dat", Users({7, 9}));
  inst.WriteDataFile("mbases.dat", MessageBase(inst.Path("MSGS/"), "general", 0, 0));
  inst.WriteDataFile("fbases.dat", {});
  inst.WriteFile("MSGS/general.jlr", Join({LastRead(0x11111111, 2, 10, 20), Bytes({1, 2})}));
  FaultFileSystem faults;
  faults.Fail(Call::kRead, "general.jlr", EIO, 1);
  RunResult run;
  {
    orvane::ScopedFileSystem scoped(&faults);
    run = inst.RunStepsInProcess();
  }

  const std::string header = Header("1.10 A11");
  EXPECT_EQ(run.output.substr(0, header.size() + kLastReadTitle.size() + 5),
            header + kLastReadTitle + "DONE\n")
      << run.output;
  EXPECT_EQ(inst.ReadFile("MSGS/general.jlr"),
            Join({LastRead(0x11111111, 9, 10, 20), Bytes({1, 2})}));
}

TEST(EarlySteps, ScanStepConvertsAndGoesOn) {
  Installation inst("1.12 A19");
  const std::vector<int32_t> ids = {7, 9};
  WriteOneScanFile(inst, ids, {{1, 0}});

  const RunResult run = inst.Run();

  // The steps after this one are not this test's business.
  EXPECT_EQ(run.output.substr(0, Header("1.12 A19").size() + kScanTitle.size() + 3),
            Header("1.12 A19") + kScanTitle + "OK\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(inst.Revision(), "1.12 A19");
  EXPECT_EQ(inst.ReadFile("MSGS/general.scn"), NewMessageScans(ids, {{1, 2}, {0, 2}}));
}

// Empty old scan files, as a board where no user has stored a setting has
// them, hold nothing for the journal to keep: they take their new bytes
// where they stand like any other, and the run goes on to the end.
TEST(EarlySteps, EmptyOldScanFilesAreConverted) {
  struct Case {
    const char* what;
    std::vector<int32_t> ids;
    ByteVector message_scans, file_scans;
  };
  const Case cases[] = {
      {"every old scan file empty", {7, 9}, {}, {}},
      {"every old scan file empty, no users", {}, {}, {}},
      {"an empty one beside one that is not", {7, 9}, {}, OldFileScans({{1, 0x4E6163DD}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Installation inst("1.12 A19");
    inst.MakeDirectory("MSGS");
    inst.WriteDataFile("users.dat", Users(c.ids));
    inst.WriteDataFile("mbases.dat", MessageBase(inst.Path("MSGS/"), "general", 0, 1));
    inst.WriteDataFile("fbases.dat", FileBase("uploads", 0));
    inst.WriteFile("MSGS/general.scn", c.message_scans);
    inst.WriteDataFile("uploads.scn", c.file_scans);

    const RunResult run = inst.Run();

    const std::string header = Header("1.12 A19");
    EXPECT_EQ(run.output.substr(0, header.size() + kScanTitle.size() + 3),
              header + kScanTitle + "OK\n")
        << run.output;
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(inst.Revision(), "1.12 A40");
    std::vector<MessageScan> defaults(c.ids.size(), MessageScan{0, 1});
    EXPECT_EQ(inst.ReadFile("MSGS/general.scn"), NewMessageScans(c.ids, defaults));
    const ByteVector file_scans = inst.ReadDataFile("uploads.scn");
    EXPECT_EQ(file_scans.size(), c.ids.size() * 9);
    if (!c.file_scans.empty() && file_scans.size() >= 9) {
      EXPECT_EQ(Slice(file_scans, 4, 5), c.file_scans);
    }
    EXPECT_FALSE(AnyFileEndsWith(inst, ".newscn"));
  }
}

}  // namespace
}  // namespace orvane::testing
