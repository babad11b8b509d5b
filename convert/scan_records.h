// The new scan records built from the old ones, and the scan files they are
// built for while a batch of them is written.
#pragma once

#include <array>
#include <ctime>
#include <optional>

#include "convert/scan_bases.h"

namespace orvane {

// mbases.dat in its 640-byte layout.

// fbases.dat in its 495-byte layout.

// The files a base's new scan file may be derived from.

// Message-base scan records: old {A, B}, new {UserId, A, B}.
constexpr size_t kOldScanSettingAOffset = 0;
constexpr size_t kOldScanSettingBOffset = 1;
constexpr size_t kNewScanSettingAOffset = 4;
constexpr size_t kNewScanSettingBOffset = 5;

// File-base scan records: old {setting, stamp}, new {UserId, setting, stamp}.
constexpr size_t kOldScanSettingOffset = 0;
constexpr size_t kOldScanStampOffset = 1;
constexpr size_t kNewScanSettingOffset = 4;
constexpr size_t kNewScanStampOffset = 5;

constexpr size_t kNewScanUserIdOffset = kScanUserIdOffset;

// Both new layouts are the UserId and then the old record's fields, in
// their old order and back to back.
constexpr size_t kNewScanFieldsOffset = 4;
static_assert(kNewScanSettingAOffset - kNewScanFieldsOffset == kOldScanSettingAOffset);
static_assert(kNewScanSettingBOffset - kNewScanFieldsOffset == kOldScanSettingBOffset);
static_assert(kNewScanSettingOffset - kNewScanFieldsOffset == kOldScanSettingOffset);
static_assert(kNewScanStampOffset - kNewScanFieldsOffset == kOldScanStampOffset);

// A message base's default of 2 is imposed on every user; a file base's
// default of 2 is given as 1 to users without a stored setting.
constexpr uint8_t kImposedSetting = 2;
constexpr uint8_t kFileDefaultForImposed = 1;

// The open mode the board leaves behind once it has read a message base's
// scan file; both modes in use read and write, so nothing else changes.
constexpr uint8_t kMessageScanOpenMode = kSharedReadWriteMode;

// CurrentDosTime, asked for anew only when the clock's second has changed:
// every caller gets the stamp of the moment it asks, at a fraction of the work.
class DosClock {
 public:
  DosDateTime Now() {
    std::time_t second = Fs().Now();
    if (second != second_) {
      // CurrentDosTime reads the clock after `second`: if that is already a
      // later second, the next call sees it too and asks again.
      second_ = second;
      stamp_ = CurrentDosTime();
    }
    return stamp_;
  }

 private:
  std::time_t second_ = -1;
  DosDateTime stamp_ = 0;
};

// The new scan records of `base`, a base of kind `kKind`, for the users of
// `user_ids`, into `*records`; `old` holds the old records of the first of
// them, as many as the old file has for them. Every record past those is
// the same but for its UserId: it is copied from one made once. The kind is
// fixed per loop, so every record size and offset is a constant there.
template <BaseKind kKind>
void BuildScanRecordsOf(const ScanBase& base, ConstBytes old, std::span<const int32_t> user_ids,
                        DosClock& clock, std::vector<uint8_t>* records) {
  constexpr bool message = kKind == BaseKind::kMessage;
  constexpr size_t old_size = static_cast<size_t>(OldScanSize(kKind));
  constexpr size_t new_size = static_cast<size_t>(NewScanSize(kKind));
  static_assert(new_size == kNewScanFieldsOffset + old_size);
  const size_t old_count = std::min(old.size() / old_size, user_ids.size());
  records->resize(user_ids.size() * new_size);
  uint8_t* const all = records->data();
  // A message base's default of 2 is imposed on every user; a file base's
  // default of 2 is given as 1 to users without a stored setting, and a
  // stored setting stands as it is, 2 included.
  const bool impose_a = message && base.default_a == kImposedSetting;
  const bool impose_b = message && base.default_b == kImposedSetting;
  for (size_t u = 0; u < old_count; ++u) {
    Bytes to(all + u * new_size, new_size);
    PutInt32(to, kNewScanUserIdOffset, user_ids[u]);
    // The old fields follow the UserId as they stood, in one piece.
    CopyBytes(to, kNewScanFieldsOffset, old, u * old_size, old_size);
    if (impose_a) Put8(to, kNewScanSettingAOffset, kImposedSetting);
    if (impose_b) Put8(to, kNewScanSettingBOffset, kImposedSetting);
  }
  if (old_count == user_ids.size()) return;
  std::array<uint8_t, new_size> fresh{};
  if constexpr (message) {
    Put8(fresh, kNewScanSettingAOffset, base.default_a);
    Put8(fresh, kNewScanSettingBOffset, base.default_b);
  } else {
    Put8(fresh, kNewScanSettingOffset,
         base.default_a == kImposedSetting ? kFileDefaultForImposed : base.default_a);
    // The moment these records are made, asked once for all of them.
    Put32(fresh, kNewScanStampOffset, clock.Now());
  }
  // The pattern is copied whole, then the UserId put in its copy: a UserId
  // put in the pattern first would make every copy wait for that store.
  for (size_t u = old_count; u < user_ids.size(); ++u) {
    Bytes to(all + u * new_size, new_size);
    CopyBytes(to, 0, fresh, 0, new_size);
    PutInt32(to, kNewScanUserIdOffset, user_ids[u]);
  }
}

inline void BuildScanRecords(const ScanBase& base, ConstBytes old,
                             std::span<const int32_t> user_ids, DosClock& clock,
                             std::vector<uint8_t>* records) {
  if (base.kind == BaseKind::kMessage) {
    BuildScanRecordsOf<BaseKind::kMessage>(base, old, user_ids, clock, records);
  } else {
    BuildScanRecordsOf<BaseKind::kFile>(base, old, user_ids, clock, records);
  }
}

// A scan file that takes its new bytes where it stands: they are built in
// memory, beside the bytes it held as read, with its status then, for the
// journal to keep.
struct HeldScan {
  const ScanBase* base = nullptr;
  std::vector<uint8_t> old_bytes;
  struct stat read_look = {};
  std::vector<uint8_t> new_bytes;
};

// One base's new scan file while it is written, with its old scan file and
// the number of that file's records to take, at most one per user.
struct OpenScan {
  const ScanBase* base = nullptr;
  RecordFile* fresh = nullptr;  // the new scan file's, while it is written
  RecordFile scan;
  size_t old_count = 0;
  std::optional<RecordCursor> old_records;  // of `scan`, once it is open
  // The base's bytes where they are built in memory instead of a new file;
  // else nullptr.
  HeldScan* held = nullptr;
};

}  // namespace orvane
