/*
 * Fills board records in an old layout with random but plausible content, and converts records to
 * newer layouts. Makers draw from the caller's Random, so adding or moving a draw shifts the
 * values that follow, and a damage rate, where one is taken, goes through to PutText. Most
 * converters zero the new record, let ApplyMoves run a table of field moves, then add values the
 * old record cannot supply. Config and user records take two steps, A39 and then A40, and the
 * second expects the layout the first leaves behind.
 */
#include "tools/synthetic/layouts.h"

#include <array>
#include <cstring>

#include "tools/synthetic/checks.h"
#include "tools/synthetic/content.h"

namespace orvane::synthetic {

namespace {

// ---------------------------------------------------------------------------
// Field moves from an old layout to a new one.

enum class How : uint8_t {
  kCopy,    // `size` bytes unchanged
  kString,  // string copy into a Str(size)
  kStamp,   // DOS stamp -> Unix time
  kWiden,   // unsigned 16-bit -> 32-bit
  kDate,    // Str(8) date text -> day number
};

// One field's move. For kCopy, `size` is a byte count. For kString it is the destination's
// capacity without the length byte, so {109, 8, 30, kString} may fill bytes 109 to 139; the
// source's capacity is not recorded. The other kinds have fixed widths and ignore it, which is why
// their rows hold 0.
struct Move {
  uint16_t to;
  uint16_t from;
  uint16_t size;
  How how;
};

// Runs the rows in order and leaves bytes that no row names as they were, so callers zero `to`
// first. The two records must not overlap: rows shift fields, and an early write could land on a
// source that a later row still has to read.
void ApplyMoves(std::span<const Move> moves, Bytes to, ConstBytes from) {
  for (const Move& m : moves) {
    switch (m.how) {
      case How::kCopy: CopyBytes(to, m.to, from, m.from, m.size); break;
      case How::kString: CopyStr(to, m.to, m.size, from, m.from); break;
      case How::kStamp: PutInt32(to, m.to, DosStampToUnix(Get32(from, m.from))); break;
      case How::kWiden: Put32(to, m.to, Get16(from, m.from)); break;
      // The source is always a Str(8), nine bytes with its length byte, and the result takes four.
      // In the user table, bytes 923 to 931 become 1008 to 1011.
      case How::kDate: PutInt32(to, m.to, DateTextDayNumber(StrText(from, m.from, 8))); break;
    }
  }
}

void Zero(Bytes record) { std::memset(record.data(), 0, record.size()); }

void RandomBytes(Bytes record, size_t offset, size_t size, Random& rng) {
  // The check has to come first, because taking a subspan past the end of a span is undefined
  // behaviour.
  CheckField(record.size(), offset, size);
  rng.Fill(record.subspan(offset, size));
}

/// Small counters and flags as boards keep them.
void PutCounter(Bytes r, size_t offset, Random& rng) { Put32(r, offset, rng.Below(100000)); }
void PutShort(Bytes r, size_t offset, Random& rng) {
  Put16(r, offset, static_cast<uint16_t>(rng.Below(1000)));
}
void PutFlag(Bytes r, size_t offset, Random& rng) {
  Put8(r, offset, static_cast<uint8_t>(rng.Below(4)));
}

// ---------------------------------------------------------------------------
// orvane.dat

constexpr size_t kRevisionOffset = 0, kSystemPathOffset = 17, kDataPathOffset = 98;
constexpr size_t kHeadSize = 341, kBoardNameOffset = 503, kBoardNameCopyOffset = 4558;

}  // namespace

// Returns views of string literals, so they stay valid for the whole run. MakeConfig stores the
// text in a Str(8), and "1.12 A40" already uses all eight characters.
std::string_view RevisionText(Revision revision) {
  switch (revision) {
    case Revision::k110A11: return "1.10 A11";
    case Revision::k112A3: return "1.12 A3";
    case Revision::k112A19: return "1.12 A19";
    case Revision::k112A37: return "1.12 A37";
    case Revision::k112A39: return "1.12 A39";
    case Revision::k112A40: return "1.12 A40";
  }
  return "";
}

// Accepts the full text or just the part after the blank, so "1.12 A39" and "A39" give the same
// revision. The match is exact, including case, and any other text gives nullopt. A new revision
// needs an entry in this list as well as in RevisionText.
std::optional<Revision> ParseRevision(std::string_view text) {
  for (Revision r : {Revision::k110A11, Revision::k112A3, Revision::k112A19, Revision::k112A37,
                     Revision::k112A39, Revision::k112A40}) {
    std::string_view full = RevisionText(r);
    if (text == full || text == full.substr(full.find(' ') + 1)) return r;
  }
  return std::nullopt;
}

// Works from coarse to fine: random bytes everywhere, a cleared head, random bytes again in parts
// of the head, then the texts. Moving the fills after the texts would overwrite them.
void MakeConfig(Bytes r, Random& rng, Revision revision, const std::string& system_path,
                const std::string& data_path) {
  rng.Fill(r);  // settings this tool never reads
  // After the two fills below, only bytes 0 to 8 and 17 to 178 of the head are still zero. Those
  // are the places of the revision text and the two paths.
  ZeroBytes(r, 0, kHeadSize);
  RandomBytes(r, 9, 8, rng);
  RandomBytes(r, 179, kHeadSize - 179, rng);
  // The Str(8) covers bytes 0 to 8. "1.12 A3" has seven characters in bytes 1 to 7, so byte 8 lies
  // past its end and can carry a leftover without changing the text.
  PutStr(r, kRevisionOffset, 8, RevisionText(revision));
  // A chain that passed "1.10 A11" left its last character behind "1.12 A3".
  if (revision == Revision::k112A3) Put8(r, 8, '1');
  PutStr(r, kSystemPathOffset, kPathCapacity, std::string_view(system_path));
  PutStr(r, kDataPathOffset, kPathCapacity, std::string_view(data_path));
  PutStr(r, kBoardNameOffset, 80,
         std::string_view(std::string("Orvane Test Board - ") + Words(rng, 3)));
}

// Changes the record in place. The cleared runs include 2586 to 2795 and 4883 to 5281, where
// ConfigToA40Layout later puts its values, so running this step after that one would wipe them.
void ConfigToA39Layout(Bytes r) {
  constexpr std::array<std::array<size_t, 2>, 8> kZeroed = {{{2586, 210},
                                                             {1137, 21},
                                                             {4391, 22},
                                                             {4414, 22},
                                                             {4471, 33},
                                                             {4639, 7},
                                                             {4735, 31},
                                                             {4883, 399}}};
  for (const auto& [offset, size] : kZeroed) ZeroBytes(r, offset, size);
  Put32(r, 13, 0);
  Put8(r, 4525, 0);
  // Source and copy lie in the same record but do not overlap: the name takes bytes 503 to 583,
  // the copy 4558 to 4638. The copy ends just before the run cleared from 4639.
  PutStr(r, kBoardNameCopyOffset, 80, StrChars(r, kBoardNameOffset, 80));
  Put8(r, 4727, 1);
  Put8(r, 4728, 0);
}

// Changes a record that has been through ConfigToA39Layout, in place. Apart from byte 4124,
// everything it writes falls in runs which that step cleared.
void ConfigToA40Layout(Bytes r) {
  Put8(r, 4883, 1);
  Put8(r, 4884, 7);
  ZeroBytes(r, 4885, 4);
  Put32(r, 4889, 1000);
  // Four blocks of 35 bytes start at 2656, 2691, 2726 and 2761, and the last ends at 2795. Within
  // a block, nine bytes of numbers come before a Str(25), which takes 26 bytes with its length
  // byte.
  for (size_t block = 2656; block <= 2761; block += 35) {
    Put8(r, block, 0);
    Put8(r, block + 1, 0);
    Put16(r, block + 2, 9);
    Put32(r, block + 4, 1000);
    Put8(r, block + 8, 1);
    PutStr(r, block + 9, 25, std::string_view("YYYY.MM.DD HH:II:SS"));
  }
  Put8(r, 4124, 50);
}

// ---------------------------------------------------------------------------
// users.dat

namespace {

// The new password record covers bytes 8 to 108 and ends right before the first text that
// kUserMoves places, at 109.
constexpr size_t kOldPassword = 70, kNewPasswordRecord = 8, kPasswordRecordSize = 101;
constexpr size_t kPendingPassword = 1412;

// Rows are sorted by destination, and places no row covers, such as 1174 to 1234, stay zero. Some
// texts gain room: the one at 972 grows from 20 to 45 characters and the one at 993 from 50 to 80.
// The last row keeps the old password as a Str(15) at kPendingPassword, where UserToA40Layout
// looks for it.
constexpr auto kUserMoves = std::to_array<Move>({
    {0, 0, 8, How::kCopy},  // UserId, Long1
    {109, 8, 30, How::kString},   {140, 39, 30, How::kString},   {171, 86, 30, How::kString},
    {202, 117, 25, How::kString}, {228, 143, 9, How::kString},   {238, 153, 15, How::kString},
    {254, 169, 15, How::kString}, {270, 185, 5, How::kCopy},     {275, 190, 60, How::kString},
    {336, 251, 60, How::kString}, {397, 312, 60, How::kString},  {458, 373, 60, How::kString},
    {519, 434, 60, How::kString}, {580, 495, 60, How::kString},  {641, 556, 60, How::kString},
    {702, 617, 60, How::kString}, {763, 678, 60, How::kString},  {824, 739, 60, How::kString},
    {885, 800, 60, How::kString}, {946, 861, 30, How::kString},  {977, 892, 20, How::kString},
    {998, 913, 10, How::kCopy},   {1008, 923, 0, How::kDate},    {1012, 932, 1, How::kCopy},
    {1013, 933, 0, How::kDate},   {1017, 942, 20, How::kString}, {1038, 963, 4, How::kString},
    {1043, 968, 4, How::kCopy},   {1047, 972, 45, How::kString}, {1093, 993, 80, How::kString},
    {1235, 1044, 0, How::kStamp}, {1239, 1048, 0, How::kStamp},  {1243, 1052, 4, How::kCopy},
    {1247, 1056, 6, How::kCopy},  {1253, 1062, 24, How::kCopy},  {1277, 1086, 2, How::kCopy},
    {1279, 1090, 2, How::kCopy},  {1281, 1100, 8, How::kCopy},   {1289, 1108, 20, How::kCopy},
    {1388, 1128, 14, How::kCopy}, {1402, 1146, 1, How::kCopy},   {1403, 1148, 1, How::kCopy},
    {1404, 1149, 4, How::kCopy},  {1412, 70, 15, How::kString},
});

void PutUserTexts(Bytes r, Random& rng, uint32_t damage) {
  PutText(r, 8, 30, Handle(rng), rng, damage);
  PutText(r, 39, 30, PersonName(rng), rng, damage);
  PutText(r, 86, 30, StreetAddress(rng), rng, damage);
  PutText(r, 117, 25, CityState(rng), rng, damage);
  PutText(r, 143, 9, ZipCode(rng), rng, damage);
  PutText(r, 153, 15, PhoneNumber(rng), rng, damage);
  PutText(r, 169, 15, rng.OneIn(3) ? PhoneNumber(rng) : "", rng, damage);
  PutText(r, 190, 60, Words(rng, rng.Between(0, 8)), rng, damage);
  // The ten Str(60) entries are 61 bytes apart, from 251 to 800. The first `list_entries` get text
  // and the rest are empty, but the empty ones still go through PutText, so their length bytes can
  // be damaged too.
  int list_entries = rng.Between(0, 10);
  for (int k = 0; k < 10; ++k) {
    PutText(r, 251 + 61 * k, 60, k < list_entries ? Words(rng, rng.Between(1, 9)) : "", rng,
            damage);
  }
  PutText(r, 861, 30, Words(rng, rng.Between(1, 4)), rng, damage);
  PutText(r, 892, 20, rng.OneIn(4) ? NetAddress(rng) : "", rng, damage);
  PutText(r, 942, 20, Words(rng, rng.Between(0, 2)), rng, damage);
  PutText(r, 963, 4, rng.OneIn(2) ? "ANSI" : "", rng, damage);
  PutText(r, 972, 20, rng.OneIn(3) ? Handle(rng) : "", rng, damage);
  PutText(r, 993, 50, Words(rng, rng.Between(0, 7)), rng, damage);
}

// The offsets follow the field widths: counters take four bytes, shorts two and flags one.
// Neighbours may later move as one copy, such as the counter at 185 and the flag at 189, which
// kUserMoves takes as five bytes.
void PutUserNumbers(Bytes r, Random& rng) {
  for (size_t offset : {4, 185, 913, 917, 1052, 1062, 1066, 1070, 1074, 1078, 1082, 1131, 1149}) {
    PutCounter(r, offset, rng);
  }
  for (size_t offset : {921, 1056, 1058, 1060, 1086, 1090, 1100, 1102, 1104, 1106}) {
    PutShort(r, offset, rng);
  }
  for (size_t offset : {189, 932, 968, 969, 970, 971, 1128, 1129, 1130, 1146, 1148}) {
    PutFlag(r, offset, rng);
  }
  for (size_t offset = 1135; offset <= 1141; ++offset) PutFlag(r, offset, rng);
  for (size_t offset = 1108; offset < 1128; ++offset) PutFlag(r, offset, rng);
}

/// Bytes of the old layout that no later revision keeps.
void PutUserLeftovers(Bytes r, Random& rng) {
  // These ranges are the gaps between the sources in kUserMoves; bytes 1088 and 1089, for example,
  // lie between the copies from 1086 and 1090. Random content here makes it show if a conversion
  // reads from a gap.
  RandomBytes(r, 1088, 2, rng);
  RandomBytes(r, 1092, 8, rng);
  RandomBytes(r, 1142, 4, rng);
  RandomBytes(r, 1147, 1, rng);
  RandomBytes(r, 1153, kUserSize - 1153, rng);
}

}  // namespace

// The record is zeroed first, then every part writes its own offsets. Password and dates are
// stored with PutStr instead of PutText, so `damage` does not reach their length bytes.
void MakeOldUser(Bytes r, Random& rng, int32_t user_id, uint32_t damage) {
  Zero(r);
  PutInt32(r, 0, user_id);
  PutUserTexts(r, rng, damage);
  PutStr(r, kOldPassword, 15, std::string_view(Password(rng)));
  PutStr(r, 923, 8, std::string_view(DateText(rng)));
  PutStr(r, 933, 8, std::string_view(DateText(rng)));
  Put32(r, 1044, DosStamp(rng));
  Put32(r, 1048, DosStamp(rng));
  PutUserNumbers(r, rng);
  PutUserLeftovers(r, rng);
}

void UserToA39Layout(Bytes to, ConstBytes from) {
  Zero(to);
  ApplyMoves(kUserMoves, to, from);
  // The password block starts as a type-0 record of the text as stored.
  ConstBytes password = StrChars(from, kOldPassword, 15);
  // Only the characters are copied, without a length byte. Byte 8 and the rest of the block are
  // still zero from Zero(to), which supplies the type 0 and the padding after the text.
  CopyBytes(to, kNewPasswordRecord + 1, password, 0, password.size());
}

// Rebuilds the password record in upper case from the pending copy, then clears that copy. An
// empty pending text leaves the record untouched, so a second call changes nothing.
void UserToA40Layout(Bytes r) {
  ConstBytes pending = StrChars(r, kPendingPassword, 15);
  if (pending.empty()) return;
  // Sized for the capacity handed to StrChars above; the two have to change together, or the loop
  // could write past the array.
  std::array<uint8_t, 15> upper{};
  for (size_t i = 0; i < pending.size(); ++i) {
    uint8_t c = pending[i];
    // Only ASCII a to z change, whatever the locale: "NightOwl42" becomes "NIGHTOWL42", and digits
    // and bytes above 127 stay as they are.
    upper[i] = (c >= 'a' && c <= 'z') ? static_cast<uint8_t>(c - 32) : c;
  }
  size_t length = pending.size();
  ZeroBytes(r, kNewPasswordRecord, kPasswordRecordSize);
  CopyBytes(r, kNewPasswordRecord + 1, upper, 0, length);
  // Sixteen bytes cover the length byte and all fifteen characters.
  ZeroBytes(r, kPendingPassword, 16);
}

// ---------------------------------------------------------------------------
// mbases.dat

namespace {

// The base number moves from 554 to the front. The access rules keep their order except for the
// last two, which trade places: 335 goes to 387 and 366 to 356. The new bytes 418 to 448 have no
// source and stay zero, while the old bytes 238 and 397 to 427 are dropped.
constexpr auto kMessageBaseMoves = std::to_array<Move>({
    {0, 554, 2, How::kCopy},      {2, 0, 60, How::kString},     {63, 41, 13, How::kString},
    {77, 55, 60, How::kString},   {138, 116, 40, How::kString}, {179, 157, 80, How::kString},
    {260, 239, 3, How::kCopy},    {263, 242, 30, How::kString}, {294, 273, 30, How::kString},
    {325, 304, 30, How::kString}, {356, 366, 30, How::kString}, {387, 335, 30, How::kString},
    {449, 428, 6, How::kCopy},    {455, 434, 50, How::kString}, {506, 485, 2, How::kCopy},
    {508, 487, 0, How::kWiden},   {512, 489, 2, How::kCopy},    {514, 491, 20, How::kString},
    {535, 512, 20, How::kString}, {556, 533, 20, How::kString}, {577, 556, 4, How::kCopy},
    {581, 560, 0, How::kStamp},   {585, 564, 40, How::kString}, {626, 605, 4, How::kCopy},
    {630, 609, 2, How::kCopy},
});

/// A base default: mostly 0 or 1, now and then 2 (imposed on every user).
uint8_t ScanDefault(Random& rng) { return static_cast<uint8_t>(rng.OneIn(10) ? 2 : rng.Below(2)); }

}  // namespace

// File name and path are the caller's values and are stored with PutStr, so `damage` cannot touch
// them; the other texts go through PutText. Bytes that no move reads get random content.
void MakeOldMessageBase(Bytes r, Random& rng, uint16_t number, const std::string& path,
                        const std::string& file_name, uint32_t damage) {
  Zero(r);
  std::string topic = Topic(rng);
  PutText(r, 0, 40, topic + " " + std::to_string(number), rng, damage);
  PutText(r, 41, 13, std::string("BASE") + std::to_string(number), rng, damage);
  PutText(r, 55, 60, std::string("alt.bbs.") + file_name, rng, damage);
  PutStr(r, kMessageBaseFileName, 40, std::string_view(file_name));
  PutStr(r, kMessageBasePath, 80, std::string_view(path));
  RandomBytes(r, 238, 1, rng);
  for (size_t offset : {239, 240, 241, 428, 429, 430, 431, 432, 433}) PutFlag(r, offset, rng);
  for (size_t slot = 0; slot < 5; ++slot)
    PutText(r, 242 + 31 * slot, 30, AccessRule(rng), rng, damage);
  RandomBytes(r, 397, 31, rng);
  PutText(r, 434, 50, std::string("Origin: ") + Words(rng, 4), rng, damage);
  Put8(r, kMessageScanDefaultA, ScanDefault(rng));
  Put8(r, kMessageScanDefaultB, ScanDefault(rng));
  // Now and then the largest 16-bit value is used. The kWiden move must carry it over as 65535,
  // not as -1.
  Put16(r, 487, static_cast<uint16_t>(rng.OneIn(20) ? 65535 : rng.Below(10000)));
  PutShort(r, 489, rng);
  PutText(r, 491, 20, NetAddress(rng), rng, damage);
  PutText(r, 512, 20, rng.OneIn(2) ? NetAddress(rng) : "", rng, damage);
  PutText(r, 533, 20, rng.OneIn(3) ? NetAddress(rng) : "", rng, damage);
  Put16(r, 554, number);
  PutCounter(r, 556, rng);
  Put32(r, 560, DosStamp(rng));
  PutText(r, 564, 40, Words(rng, rng.Between(0, 5)), rng, damage);
  PutCounter(r, 605, rng);
  PutShort(r, 609, rng);
  RandomBytes(r, 611, kOldMessageBaseSize - 611, rng);
}

void MessageBaseToNewLayout(Bytes to, ConstBytes from) {
  Zero(to);
  ApplyMoves(kMessageBaseMoves, to, from);
}

// ---------------------------------------------------------------------------
// fbases.dat

namespace {

// The six access rules, 31 bytes apart from 187, move as a group to 207 onwards. After them the
// new layout has 31 bytes, 393 to 423, with no source, and these stay zero. The five bytes from
// 454 include the counter that MakeOldFileBase puts at 455.
constexpr auto kFileBaseMoves = std::to_array<Move>({
    {0, 0, 2, How::kCopy},
    {2, 2, 60, How::kString},
    {63, 43, 60, How::kString},
    {124, 104, 40, How::kString},
    {165, 145, 20, How::kString},
    {186, 166, 20, How::kString},
    {207, 187, 30, How::kString},
    {238, 218, 30, How::kString},
    {269, 249, 30, How::kString},
    {300, 280, 30, How::kString},
    {331, 311, 30, How::kString},
    {362, 342, 30, How::kString},
    {424, 373, 80, How::kString},
    {505, 454, 5, How::kCopy},
    {510, 459, 0, How::kStamp},
    {514, 463, 1, How::kCopy},
});
constexpr size_t kOldFileBaseText6 = 464, kNewFileBaseText6 = 515;

}  // namespace

void MakeOldFileBase(Bytes r, Random& rng, uint16_t number, const std::string& file_name,
                     uint32_t damage) {
  Zero(r);
  Put16(r, 0, number);
  PutText(r, 2, 40, Topic(rng) + " files " + std::to_string(number), rng, damage);
  PutText(r, 43, 60, Words(rng, rng.Between(2, 8)), rng, damage);
  PutStr(r, kFileBaseFileName, 40, std::string_view(file_name));
  PutText(r, 145, 20, AccessRule(rng), rng, damage);
  PutText(r, 166, 20, rng.OneIn(5) ? Password(rng) : "", rng, damage);
  for (size_t slot = 0; slot < 6; ++slot)
    PutText(r, 187 + 31 * slot, 30, AccessRule(rng), rng, damage);
  PutText(r, 373, 80, std::string("/srv/files/") + file_name + "/", rng, damage);
  Put8(r, kFileBaseScanDefault, ScanDefault(rng));
  PutCounter(r, 455, rng);
  Put32(r, 459, DosStamp(rng));
  PutFlag(r, 463, rng);
  // Never damaged: how an overlong length byte here widens is left open.
  PutStr(r, kOldFileBaseText6, 30, std::string_view(Words(rng, rng.Between(0, 4))));
}

void FileBaseToNewLayout(Bytes to, ConstBytes from) {
  Zero(to);
  ApplyMoves(kFileBaseMoves, to, from);
  // Works like a kString row that widens a Str(30) to a Str(40). Its source is the one text that
  // MakeOldFileBase keeps free of damage for this reason.
  CopyStr(to, kNewFileBaseText6, 40, from, kOldFileBaseText6);
}

// ---------------------------------------------------------------------------
// event.dat

namespace {

// Destinations start at 4 because EventToNewLayout puts the event number in bytes 0 to 3. The text
// at 213 is used twice, for 218 and for 379. Bytes 5 and 541 to 546 have no source and stay zero,
// and the old bytes 374 and 381 to 411 are dropped.
constexpr auto kEventMoves = std::to_array<Move>({
    {4, 0, 1, How::kCopy},
    {6, 1, 40, How::kString},
    {47, 42, 1, How::kCopy},
    {48, 43, 2, How::kCopy},
    {50, 45, 7, How::kCopy},
    {57, 52, 160, How::kString},
    {218, 213, 160, How::kString},
    {379, 213, 160, How::kString},
    {540, 375, 1, How::kCopy},
    {547, 376, 4, How::kCopy},
    {551, 380, 1, How::kCopy},
});

}  // namespace

void MakeOldEvent(Bytes r, Random& rng, uint32_t damage) {
  Zero(r);
  PutFlag(r, 0, rng);
  PutText(r, 1, 40, Words(rng, rng.Between(1, 4)), rng, damage);
  PutFlag(r, 42, rng);
  // A minute of the day, from 0 to 1439.
  Put16(r, 43, static_cast<uint16_t>(rng.Below(24 * 60)));
  for (size_t day = 0; day < 7; ++day) Put8(r, 45 + day, static_cast<uint8_t>(rng.Below(2)));
  PutText(r, 52, 160,
          std::string("/srv/board/bin/") + Words(rng, 1) + " " + Words(rng, rng.Between(0, 20)),
          rng, damage);
  PutText(r, 213, 160, Words(rng, rng.Between(0, 25)), rng, damage);
  RandomBytes(r, 374, 1, rng);
  PutFlag(r, 375, rng);
  PutCounter(r, 376, rng);
  PutFlag(r, 380, rng);
  RandomBytes(r, 381, 31, rng);
}

// The old record holds no number of its own, so the caller supplies it. It has to be written after
// Zero; the moves start at byte 4 and leave it alone.
void EventToNewLayout(Bytes to, ConstBytes from, int32_t number) {
  Zero(to);
  PutInt32(to, 0, number);
  ApplyMoves(kEventMoves, to, from);
}

// ---------------------------------------------------------------------------
// servers.dat

namespace {

// Fields keep their offsets up to 66, where a Str(6) grows to a Str(8) and pushes the rest back by
// two bytes. From 83 on the order changes as well: the old byte 92 goes to 86 and the old bytes 81
// to 83 go to 87. The rows fill bytes 0 to 95 without a gap, right up to kWebRootPath.
constexpr auto kServerMoves = std::to_array<Move>({
    {0, 0, 1, How::kCopy},
    {1, 1, 19, How::kString},
    {21, 21, 39, How::kString},
    {61, 61, 1, How::kCopy},
    {62, 62, 4, How::kCopy},
    {66, 66, 8, How::kString},
    {75, 73, 2, How::kCopy},
    {77, 75, 2, How::kCopy},
    {79, 77, 1, How::kCopy},
    {80, 78, 1, How::kCopy},
    {81, 79, 2, How::kCopy},
    {83, 84, 2, How::kCopy},
    {85, 86, 1, How::kCopy},
    {86, 92, 1, How::kCopy},
    {87, 81, 3, How::kCopy},
    {90, 87, 2, How::kCopy},
    {92, 89, 3, How::kCopy},
    {95, 93, 1, How::kCopy},
});
constexpr std::array<std::string_view, 8> kServerNames = {"Telnet", "SSH",  "Rlogin", "FTP",
                                                          "HTTP",   "NNTP", "POP3",   "SMTP"};
constexpr size_t kWebRootPath = 96;

}  // namespace

void MakeOldServer(Bytes r, Random& rng, uint32_t damage) {
  Zero(r);
  PutFlag(r, 0, rng);
  PutText(r, 1, 19, std::string(rng.Pick(std::span<const std::string_view>(kServerNames))), rng,
          damage);
  PutText(r, 21, 39, Words(rng, rng.Between(1, 5)), rng, damage);
  PutFlag(r, 61, rng);
  Put32(r, 62, rng.Below(65536));
  PutText(r, 66, 6, rng.OneIn(2) ? "ANSI" : "", rng, damage);
  for (size_t offset : {73, 75, 79, 84, 87}) PutShort(r, offset, rng);
  for (size_t offset : {77, 78, 81, 82, 83, 86, 89, 90, 91, 92, 93}) PutFlag(r, offset, rng);
  RandomBytes(r, 94, kOldServerSize - 94, rng);
}

// `system_path` must already end in a separator, since none is added: "/srv/board/" gives
// "/srv/board/webroot/".
void ServerToNewLayout(Bytes to, ConstBytes from, const std::string& system_path) {
  Zero(to);
  ApplyMoves(kServerMoves, to, from);
  PutStr(to, kWebRootPath, 80, std::string_view(system_path + "webroot/"));
}

// ---------------------------------------------------------------------------
// groups_g.dat, groups_f.dat

void MakeOldGroup(Bytes r, Random& rng, uint32_t damage) {
  Zero(r);
  PutText(r, 0, 30, Topic(rng), rng, damage);
  PutText(r, 31, 30, Words(rng, rng.Between(0, 4)), rng, damage);
  PutFlag(r, 62, rng);
}

// Everything moves back by four bytes to make room for the number, so the flag at 62 ends up at
// 66. Both texts keep their capacity of 30.
void GroupToNewLayout(Bytes to, ConstBytes from, int32_t number) {
  Zero(to);
  PutInt32(to, 0, number);
  CopyStr(to, 4, 30, from, 0);
  CopyStr(to, 35, 30, from, 31);
  CopyBytes(to, 66, from, 62, 1);
}

// ---------------------------------------------------------------------------
// theme.dat

namespace {

// Offsets stay the same up to 396. Bytes 397 to 401 are left out because ThemeToNewLayout gives
// them fixed values, and the rows end at 482, just before the colour blocks. The old bytes 570 to
// 579 are read by the colour block code instead.
constexpr auto kThemeMoves = std::to_array<Move>({
    {0, 0, 4, How::kCopy},
    {4, 4, 20, How::kString},
    {25, 25, 40, How::kString},
    {66, 66, 80, How::kString},
    {147, 147, 80, How::kString},
    {228, 228, 80, How::kString},
    {309, 309, 80, How::kString},
    {390, 390, 7, How::kCopy},
    {402, 398, 5, How::kCopy},
    {407, 403, 13, How::kCopy},
    {420, 416, 13, How::kCopy},
    {433, 429, 13, How::kCopy},
    {446, 442, 13, How::kCopy},
    {459, 468, 13, How::kCopy},
    {472, 559, 11, How::kCopy},
});
constexpr size_t kColourBlocks = 483, kColourBlockSize = 16;

// Spreads ten old bytes over the first block and sets its last four to fixed values. Bytes 1 and 9
// of the block are not written and rely on the record having been zeroed.
void PutFirstColourBlock(Bytes to, ConstBytes from) {
  size_t b = kColourBlocks;
  CopyBytes(to, b, from, 570, 1);
  CopyBytes(to, b + 2, from, 571, 4);
  CopyBytes(to, b + 6, from, 575, 2);
  CopyBytes(to, b + 8, from, 577, 1);
  CopyBytes(to, b + 10, from, 578, 2);
  for (auto [k, value] : {std::pair<size_t, uint8_t>{12, 113}, {13, 127}, {14, 30}, {15, 31}}) {
    Put8(to, b + k, value);
  }
}

// Writes the fixed part of the second block. Bytes 6, 7 and 10 are missing here because they come
// from the old record; ThemeToNewLayout fills them in afterwards.
void PutSecondColourBlock(Bytes to) {
  size_t b = kColourBlocks + kColourBlockSize;
  constexpr std::array<std::pair<size_t, uint8_t>, 12> kFixed = {{{0, 1},
                                                                  {1, 0},
                                                                  {2, 9},
                                                                  {3, 1},
                                                                  {4, 9},
                                                                  {5, 9},
                                                                  {8, 11},
                                                                  {9, 0},
                                                                  {11, 7},
                                                                  {12, 7},
                                                                  {13, 15},
                                                                  {14, 31}}};
  for (auto [k, value] : kFixed) Put8(to, b + k, value);
  Put8(to, b + 15, 27);
}

}  // namespace

void MakeOldTheme(Bytes r, Random& rng, uint32_t damage) {
  Zero(r);
  Put32(r, 0, rng.Below(1000));
  PutText(r, 4, 20, Words(rng, rng.Between(1, 2)), rng, damage);
  PutText(r, 25, 40, Words(rng, rng.Between(2, 6)), rng, damage);
  for (size_t offset : {66, 147, 228, 309}) {
    PutText(r, offset, 80, std::string("/srv/board/themes/") + Words(rng, 1) + "/", rng, damage);
  }
  RandomBytes(r, 390, kOldThemeSize - 390, rng);  // colours, flags, dropped bytes
}

void ThemeToNewLayout(Bytes to, ConstBytes from) {
  Zero(to);
  ApplyMoves(kThemeMoves, to, from);
  for (auto [offset, value] :
       {std::pair<size_t, uint8_t>{397, 0}, {398, 93}, {399, 9}, {400, 91}, {401, 9}}) {
    Put8(to, offset, value);
  }
  PutFirstColourBlock(to, from);
  // Blocks 2 and 3, at 515 and 531, repeat block 0, so that block has to be complete before the
  // loop runs. Block 1 is skipped because its values differ.
  for (size_t copy : {2, 3}) {
    CopyBytes(to, kColourBlocks + copy * kColourBlockSize, to, kColourBlocks, kColourBlockSize);
  }
  PutSecondColourBlock(to);
  // Fills the places PutSecondColourBlock left open: bytes 6 and 7 of the block from 575, and byte
  // 10 from 578 alone, since byte 11 has a fixed value.
  CopyBytes(to, kColourBlocks + kColourBlockSize + 6, from, 575, 2);
  CopyBytes(to, kColourBlocks + kColourBlockSize + 10, from, 578, 1);
}

// ---------------------------------------------------------------------------
// Lastread pointers (JAM .jlr)

void MakeOldLastRead(Bytes r, Random& rng, uint32_t user_count) {
  Put32(r, 0, static_cast<uint32_t>(rng.Next()));  // CRC of the user's name
  int32_t number = static_cast<int32_t>(1 + rng.Below(user_count));
  // Picks a number that matches no user: either 0 or one beyond the end. With 50 users the latter
  // lies between 51 and 150. LastReadToNewLayout turns both into -1.
  if (rng.OneIn(200) || user_count == 0) {  // a user deleted since, or junk
    number = rng.OneIn(2) ? 0 : static_cast<int32_t>(user_count + 1 + rng.Below(100));
  }
  PutInt32(r, 4, number);
  uint32_t last = rng.Below(20000);
  Put32(r, 8, last);
  // Based on `last`, so this pointer is never below the one at offset 8; it is at most 199 higher.
  Put32(r, 12, last + rng.Below(200));
}

// Replaces the user's record number, which counts from 1, with that user's id. With ids {7, 12},
// number 2 becomes 12, while 0, 3 and negative numbers become -1. The change is made in place, so
// a second run would take the id for a record number.
void LastReadToNewLayout(Bytes r, std::span<const int32_t> user_ids) {
  int32_t number = GetInt32(r, 4);
  bool names_user = number >= 1 && static_cast<size_t>(number) <= user_ids.size();
  PutInt32(r, 4, names_user ? user_ids[static_cast<size_t>(number) - 1] : -1);
}

// ---------------------------------------------------------------------------
// File lists (.dir). Only the name at offset 0 has a fixed place; the rest is
// a plausible list entry: size, upload and last download stamps, download
// count, uploader, flags and a short description.

std::string MakeFileListRecord(Bytes r, Random& rng) {
  // The fields run up to byte 120, so the record needs at least 121 bytes. The name is also
  // returned, which saves the caller from reading it back.
  Zero(r);
  std::string name = ListedFileName(rng);
  PutStr(r, 0, 40, std::string_view(name));
  Put32(r, 41, 1000 + rng.Below(50'000'000));
  Put32(r, 45, DosStamp(rng));
  Put32(r, 49, DosStamp(rng));
  Put16(r, 53, static_cast<uint16_t>(rng.Below(5000)));
  PutStr(r, 55, 30, std::string_view(Handle(rng)));
  PutFlag(r, 86, rng);
  PutStr(r, 87, 30, std::string_view(Words(rng, rng.Between(1, 4))));
  Put16(r, 118, static_cast<uint16_t>(rng.Below(6)));
  PutFlag(r, 120, rng);
  return name;
}

// ---------------------------------------------------------------------------
// Scan settings (.scn)

void MakeOldMessageScan(Bytes r, Random& rng) {
  // Both bytes are only ever 0 or 1, so a 2 in a converted record comes from the base's defaults.
  Put8(r, 0, static_cast<uint8_t>(rng.OneIn(4) ? 0 : 1));
  Put8(r, 1, static_cast<uint8_t>(rng.OneIn(3) ? 0 : 1));
}

// A user without an old entry gets the base's defaults. `base` is read at the offsets
// MakeOldMessageBase writes, so it has to be the record in the old layout.
void MessageScanToNewLayout(Bytes to, std::optional<ConstBytes> old, int32_t user_id,
                            ConstBytes base) {
  uint8_t default_a = Get8(base, kMessageScanDefaultA);
  uint8_t default_b = Get8(base, kMessageScanDefaultB);
  uint8_t a = old ? Get8(*old, 0) : default_a;
  uint8_t b = old ? Get8(*old, 1) : default_b;
  // A default of 2 overrides the user's own choice: an old 0 becomes 2. Defaults of 0 and 1 count
  // only when there is no old entry.
  if (default_a == 2) a = 2;
  if (default_b == 2) b = 2;
  PutInt32(to, 0, user_id);
  Put8(to, 4, a);
  Put8(to, 5, b);
}

void MakeOldFileScan(Bytes r, Random& rng) {
  Put8(r, 0, static_cast<uint8_t>(rng.Below(3)));
  Put32(r, 1, DosStamp(rng));
}

// Unlike message scans, an existing entry wins here even when the base default is 2. Without one,
// a default of 2 is stored as 1 and the stamp comes from `default_stamp`.
void FileScanToNewLayout(Bytes to, std::optional<ConstBytes> old, int32_t user_id, ConstBytes base,
                         uint32_t default_stamp) {
  uint8_t base_default = Get8(base, kFileBaseScanDefault);
  PutInt32(to, 0, user_id);
  if (old) {
    // The whole old entry moves behind the user id: its flag to 4 and its stamp to 5. The stamp is
    // not converted and stays a DOS stamp, so `default_stamp` needs the same form.
    CopyBytes(to, 4, *old, 0, kOldFileScanSize);
  } else {
    Put8(to, 4, base_default == 2 ? 1 : base_default);
    Put32(to, 5, default_stamp);
  }
}

}  // namespace orvane::synthetic
