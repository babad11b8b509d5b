// The new scan records built from the old ones, and the scan files they are
// built for while a batch of them is written.
#pragma once

#include <sys/stat.h>

#include <ctime>
#include <optional>
#include <span>
#include <vector>

#include "convert/scan_bases.h"
#include "support/dos_time.h"
#include "support/record_cursor.h"
#include "support/record_file.h"

namespace orvane {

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
  DosDateTime Now();

 private:
  std::time_t second_ = -1;
  DosDateTime stamp_ = 0;
};

// The new scan records of `base` for the users of `user_ids`, into
// `*records`; `old` holds the old records of the first of them, as many as
// the old file has for them. Every record past those is the same but for
// its UserId: it is copied from one made once.
void BuildScanRecords(const ScanBase& base, ConstBytes old, std::span<const int32_t> user_ids,
                      DosClock& clock, std::vector<uint8_t>* records);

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
