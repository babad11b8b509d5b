// users.dat: the "1.12 A37" -> "1.12 A39" conversion of every UserRecord,
// and the "1.12 A39" -> "1.12 A40" migration of pending passwords.
#include <array>
#include <iostream>

#include "convert/catalogue.h"
#include "convert/conversions.h"
#include "convert/record_conversion.h"
#include "convert/run_context.h"
#include "convert/users.h"
#include "support/bytes.h"

namespace orvane {

namespace {

// The "1.12 A39" UserRecord, filled from the "1.12 A37" one:
// name, new offset, new size, fill, old offset, old size.
constexpr std::array<FieldMove, 77> kUserMoves = {{
    {"UserId", 0, 4, Fill::kCopy, 0, 4},
    {"Long1", 4, 4, Fill::kCopy, 4, 4},
    {"PasswordRecord", 8, 101, Fill::kComputed},  // from the old Password (70)
    {"Text1", 109, 31, Fill::kString, 8, 31},
    {"Text2", 140, 31, Fill::kString, 39, 31},
    {"Text3", 171, 31, Fill::kString, 86, 31},
    {"Text4", 202, 26, Fill::kString, 117, 26},
    {"Text5", 228, 10, Fill::kString, 143, 10},
    {"Text6", 238, 16, Fill::kString, 153, 16},
    {"Text7", 254, 16, Fill::kString, 169, 16},
    {"Long2", 270, 4, Fill::kCopy, 185, 4},
    {"Byte1", 274, 1, Fill::kCopy, 189, 1},
    {"Text8", 275, 61, Fill::kString, 190, 61},
    {"TextList[1]", 336, 61, Fill::kString, 251, 61},
    {"TextList[2]", 397, 61, Fill::kString, 312, 61},
    {"TextList[3]", 458, 61, Fill::kString, 373, 61},
    {"TextList[4]", 519, 61, Fill::kString, 434, 61},
    {"TextList[5]", 580, 61, Fill::kString, 495, 61},
    {"TextList[6]", 641, 61, Fill::kString, 556, 61},
    {"TextList[7]", 702, 61, Fill::kString, 617, 61},
    {"TextList[8]", 763, 61, Fill::kString, 678, 61},
    {"TextList[9]", 824, 61, Fill::kString, 739, 61},
    {"TextList[10]", 885, 61, Fill::kString, 800, 61},
    {"Text9", 946, 31, Fill::kString, 861, 31},
    {"Text10", 977, 21, Fill::kString, 892, 21},
    {"Long3", 998, 4, Fill::kCopy, 913, 4},
    {"Long4", 1002, 4, Fill::kCopy, 917, 4},
    {"Short1", 1006, 2, Fill::kCopy, 921, 2},
    {"Date1", 1008, 4, Fill::kDateText, 923, 9},
    {"Byte2", 1012, 1, Fill::kCopy, 932, 1},
    {"Date2", 1013, 4, Fill::kDateText, 933, 9},
    {"Text11", 1017, 21, Fill::kString, 942, 21},
    {"Text12", 1038, 5, Fill::kString, 963, 5},
    {"Byte3", 1043, 1, Fill::kCopy, 968, 1},
    {"Byte4", 1044, 1, Fill::kCopy, 969, 1},
    {"Byte5", 1045, 1, Fill::kCopy, 970, 1},
    {"Byte6", 1046, 1, Fill::kCopy, 971, 1},
    {"Text13", 1047, 46, Fill::kString, 972, 21},  // widened from Str(20)
    {"Text14", 1093, 81, Fill::kString, 993, 51},  // widened from Str(50)
    {"(zero)", 1174, 61, Fill::kZero},
    {"Stamp1", 1235, 4, Fill::kDosToUnix, 1044, 4},
    {"Stamp2", 1239, 4, Fill::kDosToUnix, 1048, 4},
    {"Long5", 1243, 4, Fill::kCopy, 1052, 4},
    {"Short2", 1247, 2, Fill::kCopy, 1056, 2},
    {"Short3", 1249, 2, Fill::kCopy, 1058, 2},
    {"Short4", 1251, 2, Fill::kCopy, 1060, 2},
    {"Long6", 1253, 4, Fill::kCopy, 1062, 4},
    {"Long7", 1257, 4, Fill::kCopy, 1066, 4},
    {"Long8", 1261, 4, Fill::kCopy, 1070, 4},
    {"Long9", 1265, 4, Fill::kCopy, 1074, 4},
    {"Long10", 1269, 4, Fill::kCopy, 1078, 4},
    {"Long11", 1273, 4, Fill::kCopy, 1082, 4},
    {"Short5", 1277, 2, Fill::kCopy, 1086, 2},
    {"Short6", 1279, 2, Fill::kCopy, 1090, 2},
    {"Short7", 1281, 2, Fill::kCopy, 1100, 2},
    {"Short8", 1283, 2, Fill::kCopy, 1102, 2},
    {"Short9", 1285, 2, Fill::kCopy, 1104, 2},
    {"Short10", 1287, 2, Fill::kCopy, 1106, 2},
    {"ByteList", 1289, 20, Fill::kCopy, 1108, 20},
    {"(zero)", 1309, 79, Fill::kZero},
    {"Byte7", 1388, 1, Fill::kCopy, 1128, 1},
    {"Byte8", 1389, 1, Fill::kCopy, 1129, 1},
    {"Byte9", 1390, 1, Fill::kCopy, 1130, 1},
    {"Long12", 1391, 4, Fill::kCopy, 1131, 4},
    {"Byte10", 1395, 1, Fill::kCopy, 1135, 1},
    {"Byte11", 1396, 1, Fill::kCopy, 1136, 1},
    {"Byte12", 1397, 1, Fill::kCopy, 1137, 1},
    {"Byte13", 1398, 1, Fill::kCopy, 1138, 1},
    {"Byte14", 1399, 1, Fill::kCopy, 1139, 1},
    {"Byte15", 1400, 1, Fill::kCopy, 1140, 1},
    {"Byte16", 1401, 1, Fill::kCopy, 1141, 1},
    {"Byte17", 1402, 1, Fill::kCopy, 1146, 1},
    {"Byte18", 1403, 1, Fill::kCopy, 1148, 1},
    {"Long13", 1404, 4, Fill::kCopy, 1149, 4},
    {"Long14", 1408, 4, Fill::kZero},
    {"PendingPassword", 1412, 16, Fill::kString, 70, 16},  // the old Password
    {"(zero)", 1428, 108, Fill::kZero},
}};
static_assert(CoversRecord(kUserMoves, kUserRecordSize));
static_assert(ReadsInside(kUserMoves, kUserRecordSize));
static_assert(FindMove(kUserMoves, "UserId").old_offset == kUserIdOffset);
static_assert(FindMove(kUserMoves, "UserId").new_offset == kUserIdOffset);
static_assert(FindMove(kUserMoves, "PasswordRecord").new_offset == kPasswordRecordOffset);
static_assert(FindMove(kUserMoves, "PasswordRecord").new_size == kPasswordRecordSize);
static_assert(FindMove(kUserMoves, "PendingPassword").new_offset == kPendingPasswordOffset);
static_assert(FindMove(kUserMoves, "PendingPassword").old_offset == kOldPasswordOffset);

// The migration keeps the layout: each record starts as a copy of itself.
constexpr std::array<FieldMove, 1> kMigrationMoves = {{
    {"UserRecord", 0, kUserRecordSize, Fill::kCopy, 0, kUserRecordSize},
}};
static_assert(CoversRecord(kMigrationMoves, kUserRecordSize));
static_assert(ReadsInside(kMigrationMoves, kUserRecordSize));

// A type-0 record of the old Password with its case as stored; an empty
// password leaves all 101 bytes zero. A length byte above 15 (a damaged
// record) counts as 15.
void FillPasswordRecord(Bytes to, ConstBytes from, int32_t /*number*/) {
  ConstBytes password = StrChars(from, kOldPasswordOffset, kPasswordCapacity);
  Put8(to, kPasswordRecordOffset + kPasswordTypeOffset, kPasswordTypeUpperText);
  CopyBytes(to, kPasswordRecordOffset + kPasswordTextOffset, password, 0, password.size());
}

// Only the length byte tells whether a password is pending. The pending
// text lies apart from the PasswordRecord and is cleared last, so `to` may
// be `from` itself.
void MovePendingPassword(Bytes to, ConstBytes from, int32_t /*number*/) {
  if (Get8(from, kPendingPasswordOffset) == 0) return;
  static_assert(kPasswordRecordOffset + kPasswordRecordSize <= kPendingPasswordOffset);
  PutPasswordRecord(to.subspan(kPasswordRecordOffset, kPasswordRecordSize),
                    StrChars(from, kPendingPasswordOffset, kPasswordCapacity));
  ZeroBytes(to, kPendingPasswordOffset, kPasswordCapacity + 1);
}

// The texts of the old record, and the one text the migration reads.
constexpr auto kOldUserTexts = OldTexts<CountOldTexts(kUserMoves)>(kUserMoves);
constexpr std::array<TextField, 1> kPendingPasswordText = {
    {{kPendingPasswordOffset, kPasswordCapacity}}};
static_assert(TextsInside(kOldUserTexts, kUserRecordSize));

// The user conversion and the password migration of its result, record by
// record: the same bytes as the two passes.
void FillPasswordRecordAndMigrate(Bytes to, ConstBytes from, int32_t number) {
  FillPasswordRecord(to, from, number);
  MovePendingPassword(to, to, number);
}

}  // namespace

const Layout kOldUserLayout = {kUserRecordSize, kOldUserTexts};
const Layout kPendingPasswordLayout = {kUserRecordSize, kPendingPasswordText};

void CarryUsersThroughPasswords(RunContext& run, bool carry) { run.users = {carry, false}; }

bool ConvertUsersIn(RunContext& run) {
  UsersCarry& carry = run.users;
  if (!carry.requested) {
    return ConvertRecordFile(run, RecordConversionOf(kUsersEntry, kUserMoves, FillPasswordRecord));
  }
  bool found = false;
  const bool converted = ConvertRecordFile(run, 
      RecordConversionOf(kUsersEntry, kUserMoves, FillPasswordRecordAndMigrate), &found);
  carry.carried = converted && found;
  return converted;
}

bool MigratePasswordsIn(RunContext& run) {
  const UsersCarry& carry = run.users;
  if (carry.requested && carry.carried) {
    // The file the migration would read holds its result already.
    std::cout << kPasswordsEntry.title << "Success" << '\n' << std::flush;
    return true;
  }
  return ConvertRecordFile(run, 
      RecordConversionOf(kPasswordsEntry, kMigrationMoves, MovePendingPassword));
}

}  // namespace orvane
