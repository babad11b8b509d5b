// The new scan records built from the old ones, a kind of base per loop.

#include "convert/scan_records.h"

#include <algorithm>
#include <array>

#include "support/bytes.h"
#include "support/file_system.h"

namespace orvane {

DosDateTime DosClock::Now() {
  std::time_t second = Fs().Now();
  if (second != second_) {
    // CurrentDosTime reads the clock after `second`: if that is already a
    // later second, the next call sees it too and asks again.
    second_ = second;
    stamp_ = CurrentDosTime();
  }
  return stamp_;
}

namespace {

// Of one kind of base, `kKind`: the kind is fixed per loop, so every record
// size and offset is a constant there.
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

}  // namespace

void BuildScanRecords(const ScanBase& base, ConstBytes old, std::span<const int32_t> user_ids,
                      DosClock& clock, std::vector<uint8_t>* records) {
  if (base.kind == BaseKind::kMessage) {
    BuildScanRecordsOf<BaseKind::kMessage>(base, old, user_ids, clock, records);
  } else {
    BuildScanRecordsOf<BaseKind::kFile>(base, old, user_ids, clock, records);
  }
}

}  // namespace orvane
