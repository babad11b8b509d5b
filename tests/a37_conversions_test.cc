// The "1.12 A37" -> "1.12 A39" -> "1.12 A40" record conversions, run through
// the real executable (or RunUpdater in-process where a fault is injected)
// on a temporary installation, checked byte for byte and line for line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "convert/conversions.h"
#include "convert/installation.h"
#include "support/bytes.h"
#include "support/file_system.h"
#include "support/journal.h"
#include "tests/fault_file_system.h"
#include "tests/installation.h"

namespace orvane::testing {
namespace {

// An old string field: offset and capacity.
using StrField = std::pair<size_t, uint8_t>;

// An old record whose every byte is non-zero and differs from its
// neighbours, with each listed string field at its full capacity.
ByteVector OldRecord(size_t size, int seed, const std::vector<StrField>& strings) {
  ByteVector r(size);
  // The remainder is 0 to 250, so adding 1 gives 1 to 251 and never zero, while consecutive bytes
  // lie 7 apart modulo 251. With seed 1 a record starts 32, 39, 46. A byte that the conversion
  // drops, shifts or wrongly clears therefore shows up in the comparison.
  for (size_t i = 0; i < size; ++i) r[i] = static_cast<uint8_t>((i * 7 + seed * 31) % 251 + 1);
  // Only the length byte is overwritten; the characters after it stay part of the pattern.
  for (auto [offset, capacity] : strings) r[offset] = capacity;
  return r;
}

// A new record as the layouts say it must come out: zero, then the old
// bytes placed block by block.
class Expected {
 public:
  Expected(size_t size, const ByteVector& old) : bytes(size, 0), old_(old) {}
  // Nothing checks the ranges here: from + size must fit the old record and to + size the new one.
  // Blocks that are never copied stay zero, which is how the layouts' gaps are tested.
  void Copy(size_t to, size_t from, size_t size) {
    std::copy_n(old_.begin() + static_cast<long>(from), size,
                bytes.begin() + static_cast<long>(to));
  }
  // A string copy into a Str(capacity): the old length cut to the capacity.
  void Str(size_t to, size_t capacity, size_t from) {
    // A damaged length of 255 copied into a capacity of 60 gives length 60 and 60 characters, also
    // those beyond the end of the old field. A shorter string leaves the rest of the new field at
    // zero, even where the old field held other bytes.
    size_t length = std::min<size_t>(old_[from], capacity);
    bytes[to] = static_cast<uint8_t>(length);
    Copy(to + 1, from + 1, length);
  }
  void Long(size_t to, int32_t value) { PutInt32(bytes, to, value); }

  ByteVector bytes;

 private:
  // Held by reference, so the old record must outlive this object; the functions below pass a
  // record that their own caller keeps.
  const ByteVector& old_;
};

ByteVector Upper(ByteVector text) {
  for (uint8_t& c : text) {
    // Only a to z change, so the byte 0xE9 at the end of the first user's password comes through
    // the migration as it was.
    if (c >= 'a' && c <= 'z') c = static_cast<uint8_t>(c - 32);
  }
  return text;
}

ByteVector Tail(size_t size, uint8_t fill) { return ByteVector(size, fill); }

// ---- users.dat -------------------------------------------------------------

std::vector<StrField> OldUserStrings() {
  std::vector<StrField> fields = {{8, 30},  {39, 30},  {70, 15},  {86, 30}, {117, 25},
                                  {143, 9}, {153, 15}, {169, 15}, {190, 60}};
  // Ten strings of 61 bytes each, length byte included: they start at 251, 312 and so on up to
  // 800, and the last ends at 860, right before the field at 861.
  for (size_t i = 0; i < 10; ++i) fields.push_back({251 + 61 * i, 60});
  fields.insert(fields.end(), {{861, 30}, {892, 20}, {942, 20}, {963, 4}, {972, 20}, {993, 50}});
  return fields;
}

// An old user record with the four numbers its conversion must yield: day numbers for the date
// texts at 923 and 933, then the values for the 32-bit stamps at 1044 and 1048.
struct UserCase {
  ByteVector old;
  int32_t date1, date2, stamp1, stamp2;
};

// Builds the same records at every call, so WriteOldFiles and ExpectedUsers, which call it
// separately, agree without sharing any state.
std::vector<UserCase> UserCases() {
  // A 15-character mixed-case password with a byte above 127; full strings.
  ByteVector a = OldRecord(1536, 1, OldUserStrings());
  // The byte 0xE9 stands last in the literal because a hex escape would take in any hex digits
  // that followed it.
  PutStr(a, 70, 15, std::string_view("aBcDeFgHiJ1234\xE9"));
  PutStr(a, 923, 8, std::string_view("01/05/99"));
  // Padded with spaces instead of zeros, this is the same day as the date above, and both must
  // give 2451184.
  PutStr(a, 933, 8, std::string_view(" 1/ 5/99"));
  Put32(a, 1044, 0);
  Put32(a, 1048, 0x4E6163DD);
  // Damaged length bytes: a password of "200" characters, a Text13 and a
  // Text14 of 255 that reach into the fields after them, a date of 255.
  ByteVector b = OldRecord(1536, 2, OldUserStrings());
  // Of the claimed 200 characters the new record may keep 15, the capacity of the password field.
  b[70] = 200;
  b[972] = 255;
  b[993] = 255;
  PutStr(b, 923, 8, std::string_view("12/31/19"));
  // Set after PutStr, which writes the length of the text itself. The damaged length must not
  // spoil the date: the eight characters are still expected to give 2458849.
  b[923] = 255;
  // There is no month 13, so the expected day number is 0, as it is for the letters in the third
  // user's second date.
  PutStr(b, 933, 8, std::string_view("13/01/99"));
  Put32(b, 1044, 0x00210000);
  Put32(b, 1048, 0);
  // An empty password.
  ByteVector c = OldRecord(1536, 3, OldUserStrings());
  c[70] = 0;
  // A leap day that also pins the century of two-digit years. "12/31/19" gives 2458849, which is
  // 7665 days after 01/05/99 and so lies in 2019, whereas "02/29/20" gives the smaller 2422384,
  // which lies in 1920.
  PutStr(c, 923, 8, std::string_view("02/29/20"));
  PutStr(c, 933, 8, std::string_view("ab/cd/ef"));
  Put32(c, 1044, 0x4E6163DD);
  Put32(c, 1048, 0x00210000);
  // Each stamp value appears once in either position, so that swapping the two fields would be
  // noticed. A stored 0 is expected to become 312768000, not to stay 0.
  return {{a, 2451184, 2451184, 312768000, 1551443458},
          {b, 2458849, 0, 315532800, 312768000},
          {c, 2422384, 0, 1551443458, 315532800}};
}

// The user record after ConvertUsers, and after MigratePasswords as well.
ByteVector ExpectedUser(const UserCase& user, bool migrated) {
  const ByteVector& old = user.old;
  // Old and new user records both take 1536 bytes, so the file size alone cannot tell whether a
  // conversion took place; only the positions of the blocks do.
  Expected e(1536, old);
  e.Copy(0, 0, 8);
  size_t password = std::min<size_t>(old[70], 15);
  ByteVector text(old.begin() + 71, old.begin() + 71 + static_cast<long>(password));
  if (migrated) text = Upper(text);
  // Only the characters are placed, from offset 9 on. Byte 8 before them stays zero in both forms,
  // and so do the places after a password shorter than 15.
  std::copy(text.begin(), text.end(), e.bytes.begin() + 9);
  // Before the migration the password also stands as a string with its length at 1412, its case as
  // stored. In the migrated record nothing here writes 1412 to 1427, so the second copy must be
  // gone.
  if (!migrated) e.Str(1412, 15, 70);
  e.Copy(109, 8, 62);
  e.Copy(171, 86, 99);
  e.Copy(270, 185, 5);
  // The 671 bytes are eleven strings of 61 bytes: the one at 190 and the ten from 251 on. They
  // move as one block, damaged or not, without any cut of their lengths.
  e.Copy(275, 190, 671);
  e.Copy(946, 861, 52);
  e.Copy(998, 913, 10);
  // The nine bytes of each date text, at 923 and 933, shrink to a four-byte number. The single
  // byte at 932 between them is carried over to 1012, between the two numbers.
  e.Long(1008, user.date1);
  e.Copy(1012, 932, 1);
  e.Long(1013, user.date2);
  e.Copy(1017, 942, 30);
  // Both strings are widened, and the cut is to the new capacity, not the old one. In the second
  // user the length 255 at 972 takes 45 characters, old bytes 973 to 1017; the one at 993 takes
  // 80, old bytes 994 to 1073, which run right through the stamps at 1044 and 1048.
  e.Str(1047, 45, 972);
  e.Str(1093, 80, 993);
  e.Long(1235, user.stamp1);
  e.Long(1239, user.stamp2);
  e.Copy(1243, 1052, 36);
  // Old bytes 1088, 1089 and 1092 to 1099 are taken by no block, so copying this stretch in one
  // piece would fail the comparison.
  e.Copy(1279, 1090, 2);
  e.Copy(1281, 1100, 28);
  e.Copy(1388, 1128, 14);
  e.Copy(1402, 1146, 1);
  e.Copy(1403, 1148, 5);
  return e.bytes;
}

// ---- mbases.dat ------------------------------------------------------------

const std::vector<StrField> kOldMessageBaseStrings = {
    {0, 40},   {41, 13},  {55, 60},  {116, 40}, {157, 80}, {242, 30}, {273, 30}, {304, 30},
    {335, 30}, {366, 30}, {434, 50}, {491, 20}, {512, 20}, {533, 20}, {564, 40}};

// Serves message bases and file bases alike: an old record and the number that its 32-bit stamp
// must become.
struct BaseCase {
  ByteVector old;
  int32_t stamp;
};

std::vector<BaseCase> MessageBaseCases() {
  ByteVector a = OldRecord(640, 4, kOldMessageBaseStrings);
  // The largest 16-bit value. It lands at 508 with 510 and 511 left zero, so a conversion that
  // widened it with its sign would put 0xFF there and fail.
  Put16(a, 487, 65535);
  Put32(a, 560, 0x4E6163DD);
  ByteVector b = OldRecord(640, 5, kOldMessageBaseStrings);
  b[0] = 255;  // Text1 reaches into Text2 and Text3
  // Short, different texts in the two strings that change places. The bytes of each new
  // 30-character field after its one letter must be zero.
  PutStr(b, 335, 30, std::string_view("A"));
  PutStr(b, 366, 30, std::string_view("B"));
  Put32(b, 560, 0);
  return {{a, 1551443458}, {b, 312768000}};
}

ByteVector ExpectedMessageBase(const BaseCase& base) {
  Expected e(768, base.old);
  // These two bytes move from 554 to the front of the record; the block copied to 512 ends at 553,
  // just before them.
  e.Copy(0, 554, 2);
  e.Str(2, 60, 0);
  e.Copy(63, 41, 197);
  e.Copy(260, 239, 3);
  // The last two strings change places: old 366 goes to 263 + 31 * 3 = 356 and old 335 to 387. The
  // first three keep their order.
  const size_t old_slots[] = {242, 273, 304, 366, 335};
  for (size_t k = 0; k < 5; ++k) e.Str(263 + 31 * k, 30, old_slots[k]);
  e.Copy(449, 428, 59);
  e.Copy(508, 487, 2);
  e.Copy(512, 489, 65);
  e.Copy(577, 556, 4);
  e.Long(581, base.stamp);
  e.Copy(585, 564, 47);
  return e.bytes;
}

// ---- fbases.dat ------------------------------------------------------------

const std::vector<StrField> kOldFileBaseStrings = {
    {2, 40},   {43, 60},  {104, 40}, {145, 20}, {166, 20}, {187, 30}, {218, 30},
    {249, 30}, {280, 30}, {311, 30}, {342, 30}, {373, 80}, {464, 30}};

std::vector<BaseCase> FileBaseCases() {
  ByteVector a = OldRecord(495, 6, kOldFileBaseStrings);
  Put32(a, 459, 0x00210000);
  ByteVector b = OldRecord(495, 7, kOldFileBaseStrings);
  b[2] = 255;    // Text1 reaches into Text2
  b[464] = 255;  // Text6 would reach past the end of the old record
  Put32(b, 459, 0x4E6163DD);
  return {{a, 315532800}, {b, 1551443458}};
}

ByteVector ExpectedFileBase(const BaseCase& base) {
  Expected e(640, base.old);
  e.Copy(0, 0, 2);
  e.Str(2, 60, 2);
  e.Copy(63, 43, 330);
  // The block before ends at 392 and this one starts at 424. The 31 bytes from 393 to 423 have no
  // old counterpart and must be zero.
  e.Copy(424, 373, 86);
  e.Long(510, base.stamp);
  e.Copy(514, 463, 1);
  e.Str(515, 30, 464);  // only the 30 bytes the old record holds
  return e.bytes;
}

// ---- event.dat -------------------------------------------------------------

const std::vector<StrField> kOldEventStrings = {{1, 40}, {52, 160}, {213, 160}};

std::vector<ByteVector> EventCases() {
  ByteVector a = OldRecord(412, 8, kOldEventStrings);
  PutInt32(a, 0, 77);  // whatever the first bytes held, numbering is by place
  ByteVector b = OldRecord(412, 9, kOldEventStrings);
  b[1] = 255;
  b[213] = 255;
  ByteVector c = OldRecord(412, 10, kOldEventStrings);
  c[213] = 0;
  return {a, b, c};
}

ByteVector ExpectedEvent(const ByteVector& old, int32_t number) {
  Expected e(640, old);
  // The number is the record's place in the file, counted from 1 by the caller; the old byte 0
  // survives separately at offset 4.
  e.Long(0, number);
  e.Copy(4, 0, 1);
  e.Str(6, 40, 1);
  e.Copy(47, 42, 10);
  e.Copy(57, 52, 161);
  // One old string fills two new fields, at 218 and 379. With a length of 255 both are cut to 160
  // characters; when it is empty, as in the third event, both stay zero throughout.
  e.Str(218, 160, 213);
  e.Str(379, 160, 213);
  e.Copy(540, 375, 1);
  e.Copy(547, 376, 5);
  return e.bytes;
}

// ---- servers.dat -----------------------------------------------------------

const std::vector<StrField> kOldServerStrings = {{1, 19}, {21, 39}, {66, 6}};

std::vector<ByteVector> ServerCases() {
  ByteVector a = OldRecord(128, 11, kOldServerStrings);
  ByteVector b = OldRecord(128, 12, kOldServerStrings);
  b[66] = 255;  // Text3 widened to Str(8) takes eight characters
  return {a, b};
}

ByteVector ExpectedServer(const ByteVector& old, const std::string& web_root) {
  Expected e(384, old);
  e.Copy(0, 0, 66);
  // For the damaged length the eight characters are old bytes 67 to 74, two more than the old
  // field held. Bytes 73 and 74 are then copied a second time, to their regular place at 75.
  e.Str(66, 8, 66);
  e.Copy(75, 73, 6);
  e.Copy(81, 79, 2);
  // Old bytes 79 to 93 all survive, each once, but in another order, at 81 to 95. The order of the
  // seven copies here follows the new layout.
  e.Copy(83, 84, 2);
  e.Copy(85, 86, 1);
  e.Copy(86, 92, 1);
  e.Copy(87, 81, 3);
  e.Copy(90, 87, 2);
  e.Copy(92, 89, 3);
  e.Copy(95, 93, 1);
  // The one field that does not come from the old record: it is built from the installation's
  // system path, so the caller supplies it.
  PutStr(e.bytes, 96, 80, web_root);
  return e.bytes;
}

// ---- the installation ------------------------------------------------------

const ByteVector& OldBytes(const UserCase& user) { return user.old; }
// The overloads let OldFile read the old record out of each kind of case in the same way.
const ByteVector& OldBytes(const BaseCase& base) { return base.old; }
const ByteVector& OldBytes(const ByteVector& record) { return record; }

// The old records of `cases` and a trailing partial record of `tail` bytes.
template <typename Case>
ByteVector OldFile(const std::vector<Case>& cases, size_t tail) {
  std::vector<ByteVector> records;
  for (const Case& c : cases) records.push_back(OldBytes(c));
  records.push_back(Tail(tail, 0xA5));
  return Join(records);
}

void WriteOldFiles(const Installation& board) {
  // The partial records at the end must disappear in the conversion, as the expected files hold
  // whole records only. Their sizes go from a single byte in mbases.dat to one byte short of a
  // record: 1535 of 1536, 494 of 495 and 127 of 128.
  board.WriteDataFile("users.dat", OldFile(UserCases(), 1535));
  board.WriteDataFile("mbases.dat", OldFile(MessageBaseCases(), 1));
  board.WriteDataFile("fbases.dat", OldFile(FileBaseCases(), 494));
  board.WriteDataFile("event.dat", OldFile(EventCases(), 100));
  board.WriteDataFile("servers.dat", OldFile(ServerCases(), 127));
}

ByteVector ExpectedUsers(bool migrated) {
  std::vector<ByteVector> records;
  for (const UserCase& user : UserCases()) records.push_back(ExpectedUser(user, migrated));
  return Join(records);
}

const char* const kDataFiles[] = {"users.dat", "fbases.dat", "mbases.dat", "servers.dat",
                                  "event.dat"};
const char* const kNewFiles[] = {"users.new", "fbases.new", "mbases.new", "servers.new",
                                 "event.new"};

TEST(A37Conversions, OneRunBringsEveryFileToA40) {
  Installation board("1.12 A37");
  WriteOldFiles(board);

  RunResult run = board.Run();

  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output,
            Header("1.12 A37") + A37StepLines("Success", "Success", "Success") + ClosingLines());
  EXPECT_EQ(board.Revision(), "1.12 A40");
  EXPECT_EQ(board.ReadDataFile("users.dat"), ExpectedUsers(/*migrated=*/true));

  std::vector<ByteVector> bases;
  for (const BaseCase& base : MessageBaseCases()) bases.push_back(ExpectedMessageBase(base));
  EXPECT_EQ(board.ReadDataFile("mbases.dat"), Join(bases));

  bases.clear();
  for (const BaseCase& base : FileBaseCases()) bases.push_back(ExpectedFileBase(base));
  EXPECT_EQ(board.ReadDataFile("fbases.dat"), Join(bases));

  std::vector<ByteVector> events;
  int32_t number = 0;
  for (const ByteVector& old : EventCases()) events.push_back(ExpectedEvent(old, ++number));
  EXPECT_EQ(board.ReadDataFile("event.dat"), Join(events));

  std::vector<ByteVector> servers;
  for (const ByteVector& old : ServerCases()) {
    servers.push_back(ExpectedServer(old, board.root() + "/webroot/"));
  }
  EXPECT_EQ(board.ReadDataFile("servers.dat"), Join(servers));

  for (const char* name : kNewFiles) EXPECT_FALSE(board.DataExists(name)) << name;
}

// Runs `convert` in this process on the installation, returning its line.
std::string RunConversion(const Installation& board, bool (*convert)(), bool* result) {
  // The conversion takes no arguments, so the folders it works in have to be set before it is
  // called.
  SetInstallationPaths(board.data(), board.root() + "/");
  std::ostringstream captured;
  std::streambuf* saved = std::cout.rdbuf(captured.rdbuf());
  *result = convert();
  // The old buffer must be back before `captured` goes out of scope, or std::cout would keep a
  // pointer to a destroyed one.
  std::cout.rdbuf(saved);
  return captured.str();
}

// The run above only shows the passwords after their migration: between
// the steps they stand in both places, with their case as stored.
TEST(A37Conversions, UserConversionKeepsPasswordCase) {
  Installation board("1.12 A37");
  WriteOldFiles(board);
  ByteVector before = board.ReadDataFile("users.dat");
  bool result = false;

  EXPECT_EQ(RunConversion(board, ConvertUsers, &result),
            "Updating User records to 1.12 : Success\n");

  EXPECT_TRUE(result);
  // Called on its own, the conversion writes users.new and leaves users.dat alone; giving the new
  // file the old one's name is not part of it.
  EXPECT_EQ(board.ReadDataFile("users.new"), ExpectedUsers(/*migrated=*/false));
  EXPECT_EQ(board.ReadDataFile("users.dat"), before);
}

struct AbsentCase {
  const char* name;
  bool write_empty_files;
  std::string lines;
  // New files an earlier run left: none of them is this run's conversion.
  bool leftover_new_files = false;
};

// googletest finds this function through the type's namespace and prints the name where it would
// otherwise dump the bytes of the struct.
void PrintTo(const AbsentCase& c, std::ostream* os) { *os << c.name; }

class A37MissingOrEmpty : public ::testing::TestWithParam<AbsentCase> {};

TEST_P(A37MissingOrEmpty, EachConversionSaysSoAndTheStepGoesOn) {
  Installation board("1.12 A37");
  if (GetParam().write_empty_files) {
    for (const char* name : kDataFiles) board.WriteDataFile(name, {});
  }
  if (GetParam().leftover_new_files) {
    // 3072 bytes make two whole user records, so the size of a leftover users.new would not give
    // it away; the 0xEE filling would show if it were taken for a result.
    for (const char* name : kNewFiles) board.WriteDataFile(name, ByteVector(1536 * 2, 0xEE));
  }

  RunResult run = board.Run();

  EXPECT_EQ(run.output, Header("1.12 A37") + GetParam().lines + ClosingLines());
  // A missing or empty file is no failure: both steps go through and the revision moves on to A40.
  EXPECT_EQ(board.Revision(), "1.12 A40");
  for (const char* name : kDataFiles) {
    // A file that was missing must not be created, and one that was empty must still be there,
    // with no bytes in it.
    EXPECT_EQ(board.DataExists(name), GetParam().write_empty_files) << name;
    if (board.DataExists(name)) {
      EXPECT_TRUE(board.ReadDataFile(name).empty()) << name;
    }
  }
  for (const char* name : kNewFiles) EXPECT_FALSE(board.DataExists(name)) << name;
}

INSTANTIATE_TEST_SUITE_P(
    Files, A37MissingOrEmpty,
    ::testing::Values(
        AbsentCase{"Missing", false,
                   A37StepLines("No database found", "No database found", "File not found")},
        AbsentCase{"MissingBesideLeftoverNewFiles", false,
                   A37StepLines("No database found", "No database found", "File not found"), true},
        AbsentCase{"Empty", true, A37StepLines("Success", "Success", "Success")}),
    [](const auto& info) { return std::string(info.param.name); });

// A PASSWORD run without users.dat makes none out of a users.new an
// earlier run left.
TEST(A37MissingOrEmptyPasswordRun, LeavesNoUsersFileBesideALeftoverUsersNew) {
  Installation board("1.12 A40");
  board.WriteDataFile("users.new", ByteVector(1536 * 2, 0xEE));

  RunResult run = board.Run({"PASSWORD"});

  EXPECT_EQ(run.output, Header("1.12 A40") + "Updating User records to 1.12 : No database found\n");
  // Having no database ends the run with status 0, in contrast to the 4 that a failing PASSWORD
  // run gives in StepFailure.
  EXPECT_EQ(run.status, 0);
  EXPECT_FALSE(board.DataExists("users.dat"));
  EXPECT_FALSE(board.DataExists("users.new"));
}

// A failing conversion ends its step: the conversions after it are not
// called, the revision stays, the step leaves nothing behind and the run
// ends saying so.
struct FailureCase {
  const char* name;
  const char* revision;  // "1.12 A40": a PASSWORD run
  // Called after the old files are written and before the snapshot is taken, so it may also
  // replace files on the board: its changes belong to the state that the undo must restore.
  std::function<void(Installation&, FaultFileSystem&)> inject;
  // The conversion that fails, counted in its step from 0, its words, and
  // the file (below the root) and system error its cause line names.
  size_t failing;
  const char* words;
  const char* failed_file;
  int error;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// The conversions of each step in their order; from the second on, each
// "1.12 A37" conversion writes the ".new" file of the same place in kNewFiles.
const std::vector<std::string> kA37Titles = {
    "Updating Base configuration to 1.12 : ", "Updating User records to 1.12 : ",
    "Updating File Base records to 1.12 : ",  "Updating Message Base records to 1.12 : ",
    "Updating Server records to 1.12 : ",     "Updating Event records to 1.12 : "};
const std::vector<std::string> kA39Titles = {"Updating User records to 1.12 : ",
                                             "Updating Base configuration to 1.12 : "};
const std::vector<std::string> kA11Titles = {
    "Updating Lastread pointers: 1.10 -> 1.12 : ", "Updating group data       : 1.10 -> 1.12 : ",
    "Creating filebase list indexes           : "};

const std::vector<std::string>& TitlesOfStep(const std::string& revision) {
  if (revision == "1.10 A11") return kA11Titles;
  // A39 and A40 share a list, because the conversion of a PASSWORD run prints the same title as
  // the first one of the A39 step.
  return revision == "1.12 A37" ? kA37Titles : kA39Titles;
}

class StepFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(StepFailure, StopsTheStepAndKeepsEveryDataFile) {
  const FailureCase& c = GetParam();
  Installation board(c.revision);
  WriteOldFiles(board);
  FaultFileSystem faults;
  c.inject(board, faults);
  // Taken after the injection, which may have turned a data file into a folder or made it larger.
  // Comparing with the state before it would report those changes as leftovers of the step.
  const auto before = board.Snapshot();

  const bool password_run = std::string(c.revision) == "1.12 A40";
  RunResult run;
  {
    // The block ends before the checks, so that reading the board afterwards does not run into the
    // injected faults.
    ScopedFileSystem scoped(&faults);
    run = board.RunStepsInProcess(password_run ? std::vector<std::string>{"PASSWORD"}
                                               : std::vector<std::string>{});
  }

  const std::vector<std::string>& titles = TitlesOfStep(c.revision);
  const bool early = std::string(c.revision) == "1.10 A11";
  std::string lines;
  // Conversions before the failing one report success, in the 1.10 step with another word. With
  // `failing` 2 in the A37 step, the configuration and user lines end in "Success", then comes the
  // file base title with the failure's words and its cause line; no later title may appear.
  for (size_t i = 0; i < c.failing; ++i) lines += titles[i] + (early ? "DONE\n" : "Success\n");
  lines += titles[c.failing] + c.words + "\n" + CauseLine(board.Path(c.failed_file), c.error);
  EXPECT_EQ(run.output, Header(c.revision) + lines +
                            (password_run ? PasswordUndoneLines() : UndoneLines(c.revision)));
  EXPECT_EQ(run.status, 4);
  EXPECT_EQ(board.Revision(), c.revision);
  // The step is undone whole: orvane.dat as it was, and no ".new" file left.
  EXPECT_EQ(board.Snapshot(), before);
}

void DiskFull(FaultFileSystem& f, const char* name) { f.Fail(Call::kWrite, name, ENOSPC); }

INSTANTIATE_TEST_SUITE_P(
    Injections, StepFailure,
    ::testing::Values(
        FailureCase{"UsersDiskFull", "1.12 A37",
                    [](Installation&, FaultFileSystem& f) { DiskFull(f, "users.new"); }, 1,
                    "UNABLE TO WRITE USERS.NEW", "DATA/users.new", ENOSPC},
        FailureCase{"UsersReadFailsPartWay", "1.12 A37",
                    [](Installation& board, FaultFileSystem& f) {
                      // More users than one read takes: the second read fails.
                      std::vector<ByteVector> users(1000, UserCases()[0].old);
                      // 1000 records of 1536 bytes make 1,536,000 bytes. The skip lets the first
                      // read through, so the failure comes when part of users.new may already be
                      // written.
                      board.WriteDataFile("users.dat", Join(users));
                      f.Fail(Call::kRead, "users.dat", EIO, /*skip=*/1);
                    },
                    1, "UNABLE TO READ USERS.DAT", "DATA/users.dat", EIO},
        FailureCase{"FileBasesIsADirectory", "1.12 A37",
                    [](Installation& board, FaultFileSystem&) {
                      // The file has to go first, since a folder cannot be made under a name that
                      // is taken.
                      std::remove(board.DataFilePath("fbases.dat").c_str());
                      board.MakeDirectory("DATA/fbases.dat");
                    },
                    2, "UNABLE TO OPEN FBASES.DAT", "DATA/fbases.dat", EISDIR},
        FailureCase{
            "FileBasesCreateRefused", "1.12 A37",
            [](Installation&, FaultFileSystem& f) { f.Fail(Call::kOpen, "fbases.new", EACCES); }, 2,
            "UNABLE TO CREATE FBASES.NEW", "DATA/fbases.new", EACCES},
        FailureCase{
            "MessageBasesReadError", "1.12 A37",
            [](Installation&, FaultFileSystem& f) { f.Fail(Call::kRead, "mbases.dat", EIO); }, 3,
            "UNABLE TO READ MBASES.DAT", "DATA/mbases.dat", EIO},
        FailureCase{"ServersDiskFull", "1.12 A37",
                    [](Installation&, FaultFileSystem& f) { DiskFull(f, "servers.new"); }, 4,
                    "UNABLE TO WRITE SERVERS.NEW", "DATA/servers.new", ENOSPC},
        FailureCase{
            "EventsOpenRefused", "1.12 A37",
            [](Installation&, FaultFileSystem& f) { f.Fail(Call::kOpen, "event.dat", EACCES); }, 5,
            "UNABLE TO OPEN DATA FILE", "DATA/event.dat", EACCES},
        FailureCase{"EventsDiskFull", "1.12 A37",
                    [](Installation&, FaultFileSystem& f) { DiskFull(f, "event.new"); }, 5,
                    "UNABLE TO WRITE EVENT.NEW", "DATA/event.new", ENOSPC},
        FailureCase{"PasswordsDiskFull", "1.12 A39",
                    [](Installation&, FaultFileSystem& f) { DiskFull(f, "users.new"); }, 0,
                    "UNABLE TO WRITE USERS.NEW", "DATA/users.new", ENOSPC},
        FailureCase{"PasswordRunDiskFull", "1.12 A40",
                    [](Installation&, FaultFileSystem& f) { DiskFull(f, "users.new"); }, 0,
                    "UNABLE TO WRITE USERS.NEW", "DATA/users.new", ENOSPC},
        // The group data and the indexes are not touched after it.
        FailureCase{"LastReadsMessageBasesIsADirectory", "1.10 A11",
                    [](Installation& board, FaultFileSystem&) {
                      // Gives the next conversion something to work on, so that a step which went
                      // on after the failure would change the snapshot.
                      board.WriteDataFile("groups_g.dat", ByteVector(63, 1));
                      std::remove(board.DataFilePath("mbases.dat").c_str());
                      board.MakeDirectory("DATA/mbases.dat");
                    },
                    0, "UNABLE TO OPEN MBASES.DAT", "DATA/mbases.dat", EISDIR},
        FailureCase{"GroupsDiskFull", "1.10 A11",
                    [](Installation& board, FaultFileSystem& f) {
                      board.WriteDataFile("groups_g.dat", ByteVector(63, 1));
                      // With mbases.dat gone the lastread conversion is expected to end in "DONE",
                      // which leaves the group data, at index 1, as the first to fail.
                      std::remove(board.DataFilePath("mbases.dat").c_str());
                      DiskFull(f, "newgroups.temp");
                    },
                    1, "UNABLE TO WRITE NEWGROUPS.TEMP", "DATA/newgroups.temp", ENOSPC}),
    [](const auto& info) { return std::string(info.param.name); });

// An undo that cannot be completed says so in place of the line that the
// step was undone; its journal stays for the next run, which finishes it.
TEST(UndoFailure, SaysSoInPlaceOfTheUndoneLine) {
  Installation board("1.12 A37");
  WriteOldFiles(board);
  FaultFileSystem faults;
  DiskFull(faults, "users.new");
  // The new file cannot be removed: neither by the conversion nor by the undo.
  faults.Fail(Call::kUnlink, "users.new", EIO);
  RunResult run;
  {
    ScopedFileSystem scoped(&faults);
    run = board.RunInProcess();
  }

  const std::string undone_line = UndoneLines("1.12 A37");
  // Cuts off the first line of the usual ending, the one that says the step was undone. The rest
  // must still be printed, after the message about the undo.
  const std::string mend_line = undone_line.substr(undone_line.find('\n') + 1);
  // Two cause lines name the same file: ENOSPC for the write that stopped the conversion, then EIO
  // for the removal that stopped the undo.
  EXPECT_EQ(
      run.output,
      Header("1.12 A37") + kA37Titles[0] + "Success\n" + kA37Titles[1] +
          "UNABLE TO WRITE USERS.NEW\n" + CauseLine(board.DataFilePath("users.new"), ENOSPC) +
          "The step from 1.12 A37 failed and its undo could not be completed: its journal in " +
          JournalFolderFor(board.data()) + " keeps every file, and the next run finishes it\n" +
          CauseLine(board.DataFilePath("users.new"), EIO) + mend_line);
  EXPECT_EQ(run.status, 4);

  // The next run finishes the undo, then converts.
  RunResult rerun = board.Run();
  // This run has no injected faults, so users.new can be removed now. Reaching A40 with status 0
  // shows that the journal left behind does not block the conversion.
  EXPECT_EQ(rerun.status, 0) << rerun.output;
  EXPECT_EQ(board.Revision(), "1.12 A40");
}

struct WebRootCase {
  const char* name;
  std::string system_path;
  std::string web_root;
};

void PrintTo(const WebRootCase& c, std::ostream* os) { *os << c.name; }

class ServerWebRoot : public ::testing::TestWithParam<WebRootCase> {};

TEST_P(ServerWebRoot, IsTheSystemPathWithWebrootCutTo80) {
  Installation board("1.12 A37");
  board.SetSystemPath(GetParam().system_path);
  ByteVector old = ServerCases()[0];
  // The only data file on this board; the other conversions find nothing to convert and the step
  // still goes on to this one.
  board.WriteDataFile("servers.dat", old);

  board.Run();

  EXPECT_EQ(board.ReadDataFile("servers.dat"), ExpectedServer(old, GetParam().web_root));
}

// "webroot/" has 8 characters: after 72 it fills the field's 80 exactly, after 75 there is room
// for "webro" only, and after 80 for nothing.
const std::string k72(72, 'p');
const std::string k75(75, 'p');
const std::string k80(80, 'p');

INSTANTIATE_TEST_SUITE_P(
    Paths, ServerWebRoot,
    ::testing::Values(WebRootCase{"WithSeparator", "/srv/board/", "/srv/board/webroot/"},
                      WebRootCase{"WithoutSeparator", "/srv/board", "/srv/boardwebroot/"},
                      WebRootCase{"Empty", "", "webroot/"},
                      WebRootCase{"Fills80", k72, k72 + "webroot/"},
                      WebRootCase{"TailCut", k75, k75 + "webro"}, WebRootCase{"Full", k80, k80}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvane::testing
