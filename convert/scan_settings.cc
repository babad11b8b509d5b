// Scan settings: every message base and file base keeps a scan file with one
// record of per-user settings. The old files are indexed by user record
// number and hold only the settings; the new ones hold one record per user
// record of users.dat, in its order, each starting with the user's UserId.
//
// The conversion works in two phases. First every base's new scan file
// (".newscn") is written in full; then, only when no read or write failed,
// all take their scan files' names together, each in one rename. After a
// failed read or write every new file is removed and no scan file has been
// touched. A rename that fails fails the conversion too: the scan files
// renamed are put back by the undo of the step.
#include <algorithm>
#include <ctime>
#include <iostream>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "convert/catalogue.h"
#include "convert/chain_files.h"
#include "convert/console.h"
#include "convert/conversions.h"
#include "convert/file_bases.h"
#include "convert/installation.h"
#include "convert/message_bases.h"
#include "convert/pending_replacements.h"
#include "convert/temporary_names.h"
#include "convert/users.h"
#include "support/bytes.h"
#include "support/dos_time.h"
#include "support/file_identity.h"
#include "support/file_system.h"
#include "support/journal.h"
#include "support/record_file.h"
#include "support/record_reading.h"

namespace orvane {

namespace {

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

constexpr size_t kNewScanUserIdOffset = 0;

// A message base's default of 2 is imposed on every user; a file base's
// default of 2 is given as 1 to users without a stored setting.
constexpr uint8_t kImposedSetting = 2;
constexpr uint8_t kFileDefaultForImposed = 1;

// The open mode the board leaves behind once it has read a message base's
// scan file; both modes in use read and write, so nothing else changes.
constexpr uint8_t kMessageScanOpenMode = kSharedReadWriteMode;

// Bytes of new scan records built and written per call.
constexpr int32_t kSliceBytes = 1 << 20;

enum class BaseKind { kMessage, kFile };

// One base's scan file and the defaults it gives its users.
struct ScanBase {
  BaseKind kind;
  std::string file_name;  // FileName, as the console names the base's files
  std::string scan_path;
  uint8_t default_a;  // ScanDefaultA, or a file base's ScanDefault
  uint8_t default_b;  // ScanDefaultB; a file base has none
  // The base's own file that a new scan file replacing none is derived
  // from: a message base's lastread file, a file base's list.
  std::string derived_from;
  // The file `scan_path` reaches through a symbolic link, else the same:
  // the new scan file takes its name, so a link stays a link.
  std::string target;
  // Written beside `target`; empty when that name would be too long.
  std::string new_scan_path;
  // The same for every name of the scan file, and for every spelling of
  // one name (support/file_identity.h).
  std::string identity;
  std::string name;
};

// Fills in where the scan file of `base` really is.
ScanBase Located(ScanBase base) {
  base.target = ResolveLinks(base.scan_path);
  base.new_scan_path = NameBeside(base.target, kScanEnding, kNewScanExtension);
  base.identity = FileIdentity(base.scan_path);
  base.name = NameIdentity(base.scan_path);
  return base;
}

int32_t OldScanSize(BaseKind kind) {
  return kind == BaseKind::kMessage ? kOldMessageScanRecordSize : kOldFileScanRecordSize;
}
int32_t NewScanSize(BaseKind kind) {
  return kind == BaseKind::kMessage ? kMessageScanRecordSize : kFileScanRecordSize;
}

ScanBase MessageBaseFrom(ConstBytes record) {
  const auto [number, file_name, stem, folder] = MessageBaseOf(0, record);
  return Located({BaseKind::kMessage,
                  file_name,
                  stem + kScanEnding,
                  Get8(record, kOldMessageBaseScanDefaultAOffset),
                  Get8(record, kOldMessageBaseScanDefaultBOffset),
                  stem + kLastReadEnding,
                  {},
                  {},
                  {},
                  {}});
}

ScanBase FileBaseFrom(ConstBytes record) {
  const auto [number, file_name, stem, folder] = FileBaseOf(0, record);
  return Located({BaseKind::kFile,
                  file_name,
                  stem + kScanEnding,
                  Get8(record, kOldFileBaseScanDefaultOffset),
                  0,
                  stem + kFileListEnding,
                  {},
                  {},
                  {},
                  {}});
}

// Everything the conversion reads before it writes a scan file.
struct ScanInputs {
  std::vector<int32_t> user_ids;  // of every user record, in file order
  std::vector<ScanBase> bases;    // the message bases, then the file bases
};

std::string ReadInputs(RecordFile& users, RecordFile& message_bases, RecordFile& file_bases,
                       ScanInputs* inputs) {
  // One UserId per user record, held at its size.
  inputs->user_ids.reserve(static_cast<size_t>(users.RecordCount()));
  if (!ReadEachRecord(users, [&](ConstBytes user) {
        inputs->user_ids.push_back(GetInt32(user, kUserIdOffset));
      })) {
    return WithCause("UNABLE TO READ " + UpperName(kUsersFileName));
  }
  if (!ReadEachRecord(message_bases,
                     [&](ConstBytes base) { inputs->bases.push_back(MessageBaseFrom(base)); })) {
    return WithCause("UNABLE TO READ " + UpperName(kMessageBasesFileName));
  }
  if (!ReadEachRecord(file_bases,
                     [&](ConstBytes base) { inputs->bases.push_back(FileBaseFrom(base)); })) {
    return WithCause("UNABLE TO READ " + UpperName(kFileBasesFileName));
  }
  return {};
}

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

void PutMessageScan(Bytes to, const ScanBase& base, ConstBytes old) {
  uint8_t a = base.default_a;
  uint8_t b = base.default_b;
  if (!old.empty()) {
    a = Get8(old, kOldScanSettingAOffset);
    b = Get8(old, kOldScanSettingBOffset);
  }
  if (base.default_a == kImposedSetting) a = kImposedSetting;
  if (base.default_b == kImposedSetting) b = kImposedSetting;
  Put8(to, kNewScanSettingAOffset, a);
  Put8(to, kNewScanSettingBOffset, b);
}

void PutFileScan(Bytes to, const ScanBase& base, ConstBytes old, DosClock& clock) {
  if (!old.empty()) {
    // A stored setting stands as it is, 2 included.
    Put8(to, kNewScanSettingOffset, Get8(old, kOldScanSettingOffset));
    Put32(to, kNewScanStampOffset, Get32(old, kOldScanStampOffset));
    return;
  }
  uint8_t setting = base.default_a == kImposedSetting ? kFileDefaultForImposed : base.default_a;
  Put8(to, kNewScanSettingOffset, setting);
  Put32(to, kNewScanStampOffset, clock.Now());
}

// The new scan records of `base` for the users of `user_ids`, into
// `*records`; `old` holds the old records of the first of them, as many as
// the old file has for them.
void BuildScanRecords(const ScanBase& base, ConstBytes old, std::span<const int32_t> user_ids,
                      DosClock& clock, std::vector<uint8_t>* records) {
  const size_t old_size = static_cast<size_t>(OldScanSize(base.kind));
  const size_t new_size = static_cast<size_t>(NewScanSize(base.kind));
  const size_t old_count = old.size() / old_size;
  records->assign(user_ids.size() * new_size, 0);
  for (size_t u = 0; u < user_ids.size(); ++u) {
    Bytes to(records->data() + u * new_size, new_size);
    ConstBytes from = u < old_count ? old.subspan(u * old_size, old_size) : ConstBytes();
    PutInt32(to, kNewScanUserIdOffset, user_ids[u]);
    if (base.kind == BaseKind::kMessage) {
      PutMessageScan(to, base, from);
    } else {
      PutFileScan(to, base, from, clock);
    }
  }
}

// The new scan files of one run, written in full before any takes its
// scan file's place.
class NewScanFiles {
 public:
  // A scan file named by more than one base, however each spells it, is
  // converted once, as the first base's (message bases come first); the
  // later bases leave it as converted, and another name of it (a hard link)
  // takes the converted file too.
  explicit NewScanFiles(const ScanInputs& inputs) : inputs_(inputs) {
    std::vector<std::pair<std::string, std::string>> keys;
    for (const ScanBase& base : inputs_.bases) keys.emplace_back(base.identity, base.name);
    const std::vector<Naming> namings = NamingsOf(keys);
    for (size_t i = 0; i < namings.size(); ++i) {
      if (namings[i].converts) converted_.push_back(&inputs_.bases[i]);
      if (namings[i].second_name) {
        second_names_.push_back({&inputs_.bases[i], &inputs_.bases[namings[i].first]});
      }
    }
  }

  // Writes the new scan file of every base; the words of the first failed
  // read or write, else empty.
  std::string WriteAll() {
    std::vector<std::string> new_paths;
    for (const ScanBase* base : converted_) {
      if (!base->new_scan_path.empty()) new_paths.push_back(base->new_scan_path);
    }
    for (const auto& [base, first] : second_names_) {
      if (!base->new_scan_path.empty()) new_paths.push_back(base->new_scan_path);
    }
    // One note for all; a new file it could not note is noted when it is made.
    BeforeCreatingAll(new_paths);
    for (const ScanBase* base : converted_) {
      std::string failure = Write(*base);
      if (!failure.empty()) return failure;
    }
    return {};
  }

  // Removes every new scan file made so far.
  void RemoveAll() {
    for (const ScanBase* base : written_) EraseFile(base->new_scan_path);
  }

  // Puts every new scan file in its scan file's place; the words of a
  // failure, else empty. Every new file that could not take its place is
  // removed: the step must not be counted done over a scan file in the old
  // layout.
  std::string ReplaceAll() {
    const std::string cannot_replace = "CANNOT REPLACE SCAN FILE";
    PendingReplacements pending;
    for (const ScanBase* base : written_) {
      pending.Add(base->new_scan_path, base->target, cannot_replace, 0);
    }
    for (const auto& [base, first] : second_names_) {
      if (std::find(written_.begin(), written_.end(), first) == written_.end()) continue;
      std::string failure = pending.AddSecondName(first->new_scan_path, base->new_scan_path,
                                                  base->target, cannot_replace, 0);
      if (!failure.empty()) {
        pending.DropAll();
        return failure;
      }
    }
    std::string failure;
    pending.ReplaceAll([&failure](size_t, const std::string& words) {
      if (failure.empty()) failure = words;
    });
    return failure;
  }

 private:
  std::string Write(const ScanBase& base) {
    const std::string write_failed =
        "UNABLE TO WRITE " + UpperName(base.file_name + kNewScanExtension);
    if (base.new_scan_path.empty()) return "CANNOT CREATE NEW SCAN FILE";
    RecordFile fresh(base.new_scan_path);
    // A new scan file replaces the old one, else it is derived from the
    // base's own file.
    if (fresh.CreateLike(NewScanSize(base.kind), {base.target, base.derived_from}) != kOk) {
      // A scan file that is there would stay in the old layout. Where there
      // is none (its directory is gone) nothing is lost: the base goes without.
      std::string failure = WithCause("CANNOT CREATE NEW SCAN FILE");
      if (PathExists(base.scan_path)) return failure;
      FailureLine(failure);
      return {};
    }
    written_.push_back(&base);
    RecordFile scan(base.scan_path);
    size_t old_count = 0;
    std::string failure = OpenOldRecords(base, scan, &old_count);
    if (!failure.empty()) return failure;
    const std::string read_failed = "UNABLE TO READ " + UpperName(base.file_name + kScanEnding);
    // A slice of the users at a time, so that memory does not grow with them.
    const std::span<const int32_t> user_ids(inputs_.user_ids);
    const size_t slice = static_cast<size_t>(kSliceBytes / NewScanSize(base.kind));
    const size_t old_size = static_cast<size_t>(OldScanSize(base.kind));
    std::vector<uint8_t> old;
    std::vector<uint8_t> records;
    for (size_t first = 0; first < user_ids.size(); first += slice) {
      const size_t count = std::min(slice, user_ids.size() - first);
      const size_t old_here = first < old_count ? std::min(count, old_count - first) : 0;
      old.resize(old_here * old_size);
      if (old_here > 0 && scan.ReadExact(old.data(), static_cast<int32_t>(old_here)) != kOk) {
        return WithCause(read_failed);
      }
      BuildScanRecords(base, old, user_ids.subspan(first, count), clock_, &records);
      if (fresh.WriteExact(records.data(), static_cast<int32_t>(count)) != kOk) {
        return WithCause(write_failed);
      }
    }
    if (fresh.Close() != kOk) return WithCause(write_failed);
    return {};
  }

  // Opens the old scan file of `base` in `scan`; `*old_count` gets the number
  // of its records to take, at most one per user. Without an old scan file
  // every user gets the defaults; one that is there but refuses to open is a
  // failure, since its users' settings would be lost.
  std::string OpenOldRecords(const ScanBase& base, RecordFile& scan, size_t* old_count) {
    *old_count = 0;
    const size_t users = inputs_.user_ids.size();
    if (users == 0) return {};
    if (base.kind == BaseKind::kMessage) DefaultOpenMode = kMessageScanOpenMode;
    const ResultCode opened = scan.OpenExisting(OldScanSize(base.kind));
    if (opened == kFileNotFound) return {};
    if (opened != kOk) {
      return WithCause("UNABLE TO OPEN " + UpperName(base.file_name + kScanEnding));
    }
    int32_t count = 0;
    if (scan.Size(&count) != kOk) {
      return WithCause("UNABLE TO READ " + UpperName(base.file_name + kScanEnding));
    }
    *old_count = std::min(static_cast<size_t>(count), users);
    return {};
  }

  const ScanInputs& inputs_;
  DosClock clock_;
  // The first base of every scan file, in order.
  std::vector<const ScanBase*> converted_;
  // The later bases that name the scan file of an earlier one under a name
  // of their own, each with that earlier base.
  std::vector<std::pair<const ScanBase*, const ScanBase*>> second_names_;
  // The bases whose new scan file exists, in order.
  std::vector<const ScanBase*> written_;
};

}  // namespace

bool ConvertScanSettings() {
  std::cout << kScanSettingsEntry.title << std::flush;
  // Without one of these the conversion says nothing after its title: the
  // driver's line lands there, and the failure noted here is told after it.
  RecordFile users(DataFile(kUsersFileName));
  if (users.OpenExisting(kUserRecordSize) != kOk) return false;
  RecordFile message_bases(DataFile(kMessageBasesFileName));
  if (message_bases.OpenExisting(kOldMessageBaseRecordSize) != kOk) return false;
  RecordFile file_bases(DataFile(kFileBasesFileName));
  if (file_bases.OpenExisting(kOldFileBaseRecordSize) != kOk) return false;
  ScanInputs inputs;
  std::string failure = ReadInputs(users, message_bases, file_bases, &inputs);
  file_bases.Close();
  message_bases.Close();
  users.Close();
  NewScanFiles new_files(inputs);
  if (failure.empty()) failure = new_files.WriteAll();
  if (!failure.empty()) {
    new_files.RemoveAll();
  } else {
    failure = new_files.ReplaceAll();
  }
  EndConversionLine(failure, "OK");
  // Told above, with what the clean-up met.
  TakeLastFailure();
  return failure.empty();
}

}  // namespace orvane
