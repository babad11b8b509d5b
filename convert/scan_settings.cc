// Scan settings: every message base and file base keeps a scan file with one
// record of per-user settings. The old files are indexed by user record
// number and hold only the settings; the new ones hold one record per user
// record of users.dat, in its order, each starting with the user's UserId.
//
// The conversion takes the bases a batch at a time, so that memory does not
// grow with them: first every new scan file (".newscn") of the batch is
// written in full; then, only when no read or write failed, all take their
// scan files' names together, each in one rename. After a failed read or
// write every new file of the batch is removed. A rename that fails fails
// the conversion too: the scan files renamed, in this batch or an earlier
// one, are put back by the undo of the step. A small scan file of one name
// takes its new bytes where it stands instead, once the journal has kept
// its old ones: a file system pays for every file it makes and frees, and
// a board has thousands of them. Up to a bound of new bytes per batch it
// makes no new file at all: it is read whole once, its new bytes are built
// in memory, and the journal keeps the bytes read. Past that bound its new
// file is written as any other, then copied over it and removed before it
// ever reached the disk.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <iostream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "convert/base_lists.h"
#include "convert/catalogue.h"
#include "convert/chain_files.h"
#include "convert/console.h"
#include "convert/conversions.h"
#include "convert/file_bases.h"
#include "convert/installation.h"
#include "convert/message_bases.h"
#include "convert/pending_replacements.h"
#include "convert/rewritten_in_place.h"
#include "convert/temporary_names.h"
#include "convert/users.h"
#include "support/bytes.h"
#include "support/change_gate.h"
#include "support/dos_time.h"
#include "support/file_identity.h"
#include "support/file_system.h"
#include "support/journal.h"
#include "support/left_names.h"
#include "support/record_cursor.h"
#include "support/record_file.h"
#include "support/replace_files.h"
#include "support/replacing_file.h"

namespace orvane {

namespace {

constexpr const char* kCannotReplace = "CANNOT REPLACE SCAN FILE";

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
  // The size of a regular scan file of one name when it was looked at, else
  // -1: only such a file may take its new bytes where it stands.
  int64_t one_name_bytes = -1;
};

// Fills in where the scan file of `base` really is.
ScanBase Located(ScanBase base) {
  base.target = ResolveLinks(base.scan_path);
  base.new_scan_path = NameBeside(base.target, kScanEnding, kNewScanExtension);
  struct stat info;
  bool seen = false;
  base.identity = FileIdentity(base.scan_path, &info, &seen);
  if (seen && S_ISREG(info.st_mode) && info.st_nlink == 1) base.one_name_bytes = info.st_size;
  base.name = NameIdentity(base.scan_path);
  return base;
}

constexpr int32_t OldScanSize(BaseKind kind) {
  return kind == BaseKind::kMessage ? kOldMessageScanRecordSize : kOldFileScanRecordSize;
}
constexpr int32_t NewScanSize(BaseKind kind) {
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

// The UserIds of users.dat, in file order: held whole when there are few
// enough, else read a slice at a time, so that memory does not grow with the
// users.
class UserIds {
 public:
  explicit UserIds(RecordFile& users) : users_(users, kUserRecordSize) {}

  // Counts the users, and reads them all when they are held whole; the
  // words of a failure, else empty.
  std::string Start() {
    int32_t count = 0;
    if (users_.Count(&count) != kOk) return WithCause(read_failed_);
    count_ = static_cast<size_t>(count);
    if (!held_whole()) return {};
    std::span<const int32_t> all;
    return Slice(0, &all);
  }
  size_t count() const { return count_; }
  // All of them fit in one slice: read once, for every base.
  bool held_whole() const { return count_ <= Limits().user_ids; }
  size_t slice_size() const { return std::max<size_t>(1, std::min(count_, Limits().user_ids)); }

  // The UserIds of the slice of users from `first` on, into `*ids`; read
  // unless that slice is held.
  std::string Slice(size_t first, std::span<const int32_t>* ids) {
    const size_t count = std::min(slice_size(), count_ - first);
    if (first != held_first_ || ids_.size() != count) {
      held_first_ = static_cast<size_t>(-1);
      ids_.clear();
      ids_.reserve(count);
      if (users_.MoveTo(static_cast<int64_t>(first)) != kOk) return WithCause(read_failed_);
      const size_t per_read = static_cast<size_t>(kReadBatchBytes / kUserRecordSize);
      for (RecordRun run; ids_.size() < count;) {
        const size_t records = std::min(per_read, count - ids_.size());
        if (users_.Next(static_cast<int32_t>(records), &run) != kOk || run.empty()) {
          return WithCause(read_failed_);
        }
        for (int32_t i = 0; i < run.count; ++i) ids_.push_back(GetInt32(run[i], kUserIdOffset));
      }
      held_first_ = first;
    }
    *ids = ids_;
    return {};
  }

 private:
  RecordCursor users_;
  const std::string read_failed_ = "UNABLE TO READ " + UpperName(kUsersFileName);
  size_t count_ = 0;
  std::vector<int32_t> ids_;
  size_t held_first_ = static_cast<size_t>(-1);
};

// The bases of mbases.dat, then those of fbases.dat, a batch at a time.
class BothBaseLists {
 public:
  BothBaseLists(RecordFile& message_bases, RecordFile& file_bases)
      : message_bases_(message_bases, kOldMessageBaseList),
        file_bases_(file_bases, kOldFileBaseList) {}

  // Counts the bases of both files; the words of a failure, else empty.
  std::string Start() {
    int32_t count = 0;
    if (message_bases_.Count(&count) != kOk) return ReadFailed(message_bases_);
    message_count_ = static_cast<size_t>(count);
    if (file_bases_.Count(&count) != kOk) return ReadFailed(file_bases_);
    total_ = message_count_ + static_cast<size_t>(count);
    return {};
  }
  bool done() const { return next_ == total_; }
  size_t next() const { return next_; }

  // Up to `count` more bases, in order, into `*batch`; the words of a failed read, else empty.
  std::string Next(size_t count, std::vector<ScanBase>* batch) {
    batch->clear();
    while (next_ < total_ && batch->size() < count) {
      // Many records per read, never past the end of the file they are in.
      BaseListReader& list = ListOf(next_);
      RecordRun run;
      if (list.Next(count - batch->size(), &run) != kOk || run.empty()) return ReadFailed(list);
      for (int32_t i = 0; i < run.count; ++i) batch->push_back(Of(next_++, run[i]));
    }
    return {};
  }

  // The base at `index`, read again: the first base of a file that a later
  // batch names otherwise.
  std::string At(size_t index, ScanBase* base) {
    BaseListReader& list = ListOf(index);
    std::vector<uint8_t> record(static_cast<size_t>(list.layout().record_size));
    const size_t number = IsMessageBase(index) ? index : index - message_count_;
    if (list.At(static_cast<int64_t>(number), record) != kOk) return ReadFailed(list);
    *base = Of(index, record);
    return {};
  }

 private:
  bool IsMessageBase(size_t index) const { return index < message_count_; }
  BaseListReader& ListOf(size_t index) {
    return IsMessageBase(index) ? message_bases_ : file_bases_;
  }

  ScanBase Of(size_t index, ConstBytes record) const {
    return IsMessageBase(index) ? MessageBaseFrom(record) : FileBaseFrom(record);
  }

  static std::string ReadFailed(const BaseListReader& list) {
    return WithCause("UNABLE TO READ " + UpperName(list.layout().file_name));
  }

  BaseListReader message_bases_;
  BaseListReader file_bases_;
  size_t message_count_ = 0;
  size_t total_ = 0;
  size_t next_ = 0;
};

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

void BuildScanRecords(const ScanBase& base, ConstBytes old, std::span<const int32_t> user_ids,
                      DosClock& clock, std::vector<uint8_t>* records) {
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

// The new scan files of one run, a batch of bases at a time: every new file
// of a batch is written in full before any of them takes its scan file's
// place.
class NewScanFiles {
 public:
  NewScanFiles(UserIds& users, BothBaseLists& bases) : users_(users), bases_(bases) {}

  // Converts the scan file of every base; the words of the first failure,
  // else empty. After one, no new file of its batch is left; the scan
  // files that earlier batches put in place are put back by the undo of the
  // step.
  std::string ConvertAll() {
    while (!bases_.done()) {
      std::string failure = bases_.Next(std::max<size_t>(1, Limits().bases), &batch_);
      if (failure.empty()) failure = NameBatch();
      if (failure.empty()) failure = WriteBatch();
      if (!failure.empty()) {
        RemoveWritten();
        return failure;
      }
      failure = RewriteBatchInPlace();
      if (failure.empty()) failure = ReplaceBatch();
      if (!failure.empty()) return failure;
    }
    // The scan files written where they stand reach the disk before the
    // step's stamp.
    std::string failed;
    if (in_place_.Flush(&failed) == kOk) return {};
    return WithCause(kCannotReplace);
  }

 private:
  // A scan file named by more than one base, however each spells it, is
  // converted once, as the first base's (message bases come first); the
  // later bases leave it as converted, and another name of it (a hard link)
  // takes the converted file too. One note for all new files of the batch;
  // a new file it could not note is noted when it is made.
  std::string NameBatch() {
    converted_.clear();
    second_names_.clear();
    written_.clear();
    held_.clear();
    ways_.assign(batch_.size(), Way::kRenamed);
    size_t held = 0;
    const size_t batch_first = bases_.next() - batch_.size();
    std::vector<std::string> new_paths;
    for (size_t i = 0; i < batch_.size(); ++i) {
      const ScanBase& base = batch_[i];
      const Naming naming = namings_.Next(base.identity, base.name);
      written_anywhere_.push_back(false);
      if (naming.converts) converted_.push_back(&base);
      if (naming.second_name) second_names_.emplace_back(&base, naming.first);
      if (naming.converts && InPlace(base)) {
        // Where something in the way of the new file's name stays, the new
        // bytes are held whatever the bound: no new file is made there.
        const LeftName left = LookAtLeftName(base.new_scan_path);
        const bool fits =
            held + NewBytes(base) <= Limits().held_bytes || left == LeftName::kInTheWay;
        if (fits) held += NewBytes(base);
        ways_[i] = fits ? Way::kHeld : Way::kCopied;
        // Held, the bytes make no new file: what an earlier run left under
        // its name is cleared before the scan file is read.
        if (fits && left != LeftName::kFree && left != LeftName::kInTheWay &&
            ClearLeftName(base.new_scan_path) != kOk) {
          return WithCause("UNABLE TO REMOVE " + UpperName(base.file_name + kNewScanExtension));
        }
      }
      // One whose new bytes are held makes no new file.
      const bool by_new_file = naming.second_name || (naming.converts && ways_[i] != Way::kHeld);
      if (by_new_file && !base.new_scan_path.empty()) new_paths.push_back(base.new_scan_path);
    }
    batch_first_ = batch_first;
    BeforeCreatingAll(new_paths);
    return {};
  }

  // Writes the new scan file of every base of the batch that converts one
  // (or builds its bytes in memory): one base at a time when every UserId is
  // held, else a group of bases over each slice of the users.
  std::string WriteBatch() {
    const size_t group = users_.held_whole() ? 1 : std::max<size_t>(1, Limits().open_bases);
    for (size_t first = 0; first < converted_.size(); first += group) {
      const size_t end = std::min(converted_.size(), first + group);
      std::string failure = WriteGroup({converted_.begin() + first, converted_.begin() + end});
      if (!failure.empty()) return failure;
    }
    return {};
  }

  // How the scan file of a base of the batch takes its new bytes.
  enum class Way : uint8_t {
    kRenamed,  // a new file takes its name
    kHeld,     // built in memory, written where it stands
    kCopied,   // a new file, copied where it stands and removed
  };
  Way WayOf(const ScanBase& base) const {
    return ways_[static_cast<size_t>(&base - batch_.data())];
  }

  size_t NewBytes(const ScanBase& base) const {
    return users_.count() * static_cast<size_t>(NewScanSize(base.kind));
  }

  std::string WriteGroup(std::span<const ScanBase* const> bases) {
    std::vector<std::unique_ptr<OpenScan>> open;
    for (const ScanBase* base : bases) {
      auto file = std::make_unique<OpenScan>();
      file->base = base;
      bool made = false;
      std::string failure = Open(*file, &made);
      if (!failure.empty()) return failure;
      if (made) open.push_back(std::move(file));
    }
    const size_t slice = users_.slice_size();
    for (size_t first = 0; first < users_.count(); first += slice) {
      std::span<const int32_t> ids;
      std::string failure = users_.Slice(first, &ids);
      if (!failure.empty()) return failure;
      for (const auto& file : open) {
        failure = WriteSlice(*file, first, ids);
        if (!failure.empty()) return failure;
      }
    }
    for (const auto& file : open) {
      if (file->held) continue;
      if (file->fresh->Close() != kOk) return WithCause(WriteFailed(*file->base));
      // Read whole, an old scan file that is renamed over once the batch is
      // done gives its bytes in memory back now; one that takes its new
      // bytes where it stands from its new file is read again, by the journal.
      if (WayOf(*file->base) == Way::kRenamed) file->scan.DropCachedBytes();
    }
    return {};
  }

  // The words of a failed read of the old scan file of `base`, with its cause.
  static std::string ReadFailed(const ScanBase& base) {
    return WithCause("UNABLE TO READ " + UpperName(base.file_name + kScanEnding));
  }

  static std::string WriteFailed(const ScanBase& base) {
    return "UNABLE TO WRITE " + UpperName(base.file_name + kNewScanExtension);
  }

  // Creates the new scan file of `file.base` and opens its old one, or reads
  // the old one whole where it takes its new bytes where it stands; `*made`
  // tells that the new file exists, or that the bytes are held.
  std::string Open(OpenScan& file, bool* made) {
    const ScanBase& base = *file.base;
    if (WayOf(base) == Way::kHeld) {
      bool gone = false;
      std::string failure = ReadWhole(file, &gone);
      *made = failure.empty() && !gone;
      if (!gone) return failure;
      // A file gone since it was looked at gets a new one after all.
      ways_[static_cast<size_t>(&base - batch_.data())] = Way::kRenamed;
    }
    if (base.new_scan_path.empty()) {
      return WithCause("CANNOT CREATE NEW SCAN FILE", NoNameBeside(base.target));
    }
    auto fresh = std::make_unique<ReplacingFile>(base.new_scan_path, base.target);
    // A new scan file replaces the old one, else it is derived from the
    // base's own file.
    if (fresh->Create(NewScanSize(base.kind), {base.target, base.derived_from}) != kOk) {
      // A scan file that is there would stay in the old layout. Where there
      // is none (its directory is gone) nothing is lost: the base goes without.
      std::string failure = WithCause("CANNOT CREATE NEW SCAN FILE");
      if (PathExists(base.scan_path)) return failure;
      FailureLine(failure);
      return {};
    }
    *made = true;
    file.fresh = &fresh->file();
    written_.push_back({&base, std::move(fresh)});
    written_anywhere_[batch_first_ + static_cast<size_t>(&base - batch_.data())] = true;
    file.scan.Name(base.scan_path);
    return OpenOldRecords(base, file);
  }

  // Reads the old scan file of `file.base` whole, each byte once: the
  // records it gives and the journal's copy come from that one read. Its
  // new bytes are held from then on; `*gone` tells that there is no file
  // to read after all.
  std::string ReadWhole(OpenScan& file, bool* gone) {
    const ScanBase& base = *file.base;
    // As where the old records are read from the file as they are needed.
    if (base.kind == BaseKind::kMessage && users_.count() > 0) {
      DefaultOpenMode = kMessageScanOpenMode;
    }
    RecordFile scan(base.scan_path);
    const ResultCode opened = scan.OpenExisting(1);
    *gone = opened == kFileNotFound;
    if (*gone) return {};
    if (opened != kOk) {
      return WithCause("UNABLE TO OPEN " + UpperName(base.file_name + kScanEnding));
    }
    auto held = std::make_unique<HeldScan>();
    held->base = &base;
    int32_t size = 0;
    if (scan.Size(&size) != kOk || scan.Status(&held->read_look) != kOk) return ReadFailed(base);
    // One byte more than the file held shows one that grew since: its bytes
    // are then not what the journal may keep of it, and its change check
    // fails the write.
    if (scan.ReadWhole(size, &held->old_bytes) != kOk) return ReadFailed(base);
    scan.Close();
    const size_t old_size = static_cast<size_t>(OldScanSize(base.kind));
    file.old_count = std::min(held->old_bytes.size() / old_size, users_.count());
    held->new_bytes.reserve(NewBytes(base));
    file.held = held.get();
    held_.push_back(std::move(held));
    written_anywhere_[batch_first_ + static_cast<size_t>(&base - batch_.data())] = true;
    return {};
  }

  // Writes the records of `file` for the users from `first` on, of `ids`.
  std::string WriteSlice(OpenScan& file, size_t first, std::span<const int32_t> ids) {
    const ScanBase& base = *file.base;
    const size_t old_size = static_cast<size_t>(OldScanSize(base.kind));
    // The same number of new records, at most, per call of the file layer.
    const size_t per_write = static_cast<size_t>(kSliceBytes / NewScanSize(base.kind));
    for (size_t at = 0; at < ids.size(); at += per_write) {
      const size_t user = first + at;
      const size_t count = std::min(per_write, ids.size() - at);
      const size_t old_here = user < file.old_count ? std::min(count, file.old_count - user) : 0;
      if (file.held) {
        // The old records, read whole already.
        ConstBytes old(file.held->old_bytes.data() + user * old_size, old_here * old_size);
        BuildScanRecords(base, old, ids.subspan(at, count), clock_, &records_);
        file.held->new_bytes.insert(file.held->new_bytes.end(), records_.begin(), records_.end());
        continue;
      }
      RecordRun old;
      if (old_here > 0 &&
          file.old_records->Next(static_cast<int32_t>(old_here), &old) != kOk) {
        return ReadFailed(base);
      }
      BuildScanRecords(base, old.bytes, ids.subspan(at, count), clock_, &records_);
      if (file.fresh->WriteExact(records_.data(), static_cast<int32_t>(count)) != kOk) {
        return WithCause(WriteFailed(base));
      }
    }
    return {};
  }

  // Opens the old scan file of `base` in `file.scan`; `file.old_count` gets
  // the number of its records to take, at most one per user. Without an old
  // scan file every user gets the defaults; one that is there but refuses to
  // open is a failure, since its users' settings would be lost.
  std::string OpenOldRecords(const ScanBase& base, OpenScan& file) {
    file.old_count = 0;
    const size_t users = users_.count();
    if (users == 0) return {};
    if (base.kind == BaseKind::kMessage) DefaultOpenMode = kMessageScanOpenMode;
    const ResultCode opened = file.scan.OpenExisting(OldScanSize(base.kind));
    if (opened == kFileNotFound) return {};
    if (opened != kOk) {
      return WithCause("UNABLE TO OPEN " + UpperName(base.file_name + kScanEnding));
    }
    file.old_records.emplace(file.scan, OldScanSize(base.kind));
    int32_t count = 0;
    if (file.old_records->Count(&count) != kOk) return ReadFailed(base);
    file.old_count = std::min(static_cast<size_t>(count), users);
    return {};
  }

  // Whether the scan file of `base`, which it converts, takes its new bytes
  // where it stands, with no new file. A file that grew since it was looked
  // at fails the write (WriteInPlace).
  bool InPlace(const ScanBase& base) const {
    return ScanFileRewrittenWhereItStands(base.one_name_bytes,
                                          static_cast<int64_t>(NewBytes(base)));
  }

  // Writes `bytes`, the new scan records of `base`, over its old scan file,
  // where it stands.
  static std::string WriteInPlace(const ScanBase& base, const std::vector<uint8_t>& bytes,
                                  WrittenFiles& to_flush) {
    RecordFile old(base.target);
    const auto size = static_cast<int32_t>(bytes.size());
    bool written = old.OpenExisting(1) == kOk && old.WriteExact(bytes.data(), size) == kOk;
    if (written) {
      written = CloseRewrittenInPlace(old, size, to_flush) == kOk;
    } else {
      old.Close();
    }
    return written ? std::string() : WithCause(kCannotReplace);
  }

  // Copies the new scan file of `base` over its old one, where it stands.
  static std::string CopyInto(const ScanBase& base, WrittenFiles& to_flush) {
    RecordFile fresh(base.new_scan_path);
    int32_t size = 0;
    std::vector<uint8_t> bytes;
    bool read = fresh.OpenExisting(1) == kOk && fresh.Size(&size) == kOk;
    if (read) bytes.resize(static_cast<size_t>(size));
    read = read && fresh.ReadExact(bytes.data(), size) == kOk;
    fresh.Close();
    return read ? WriteInPlace(base, bytes, to_flush) : WithCause(kCannotReplace);
  }

  // Writes the new bytes of every scan file of the batch that takes them
  // where it stands, the journal keeping the old bytes of all of these
  // first (of those held from the bytes read): those held, then those of
  // the new files copied over their old ones and removed.
  std::string RewriteBatchInPlace() {
    std::vector<FileAsRead> kept;
    kept.reserve(held_.size());
    for (const auto& held : held_) {
      kept.push_back({held->base->target, held->old_bytes, held->read_look});
    }
    std::vector<WrittenScan> copied, renamed;
    for (WrittenScan& written : written_) {
      const bool in_place = WayOf(*written.base) == Way::kCopied;
      // Unread here: the journal reads it.
      if (in_place) kept.push_back({written.base->target, {}, {}});
      (in_place ? copied : renamed).push_back(std::move(written));
    }
    written_.clear();
    // One flush for all; a file the journal could not keep refuses its
    // first write.
    if (!kept.empty()) BeforeRewritingAllAsRead(kept);
    for (const auto& held : held_) {
      std::string failure = WriteInPlace(*held->base, held->new_bytes, in_place_);
      if (!failure.empty()) return failure;
    }
    held_.clear();
    for (WrittenScan& written : copied) {
      // A new file left behind would be litter of a step that counts as done.
      std::string failure = CopyInto(*written.base, in_place_);
      if (failure.empty() && !written.file->Remove()) failure = WithCause(kCannotReplace);
      if (!failure.empty()) return failure;
    }
    written_ = std::move(renamed);
    return {};
  }

  // Removes every new scan file of the batch made so far.
  void RemoveWritten() { written_.clear(); }

  // Puts every new scan file of the batch in its scan file's place; the
  // words of a failure, else empty. Every new file that could not take its
  // place is removed: the step must not be counted done over a scan file in
  // the old layout.
  std::string ReplaceBatch() {
    const std::string cannot_replace = kCannotReplace;
    PendingReplacements pending;
    for (WrittenScan& written : written_) pending.Add(std::move(written.file), cannot_replace, 0);
    for (const auto& [base, first] : second_names_) {
      if (!written_anywhere_[first]) continue;
      // The converted file: still beside its target when the first base is
      // of this batch and goes by a rename, else in its place already.
      std::string from;
      if (first >= batch_first_) {
        const ScanBase& converted = batch_[first - batch_first_];
        const bool renamed = ways_[first - batch_first_] == Way::kRenamed;
        from = renamed ? converted.new_scan_path : converted.target;
      } else {
        ScanBase earlier;
        std::string failure = bases_.At(first, &earlier);
        if (!failure.empty()) {
          pending.DropAll();
          return failure;
        }
        from = earlier.target;
      }
      std::string failure =
          pending.AddSecondName(from, base->new_scan_path, base->target, cannot_replace, 0);
      if (!failure.empty()) {
        pending.DropAll();
        return failure;
      }
    }
    written_.clear();
    std::string failure;
    pending.ReplaceAll([&failure](size_t, const std::string& words) {
      if (failure.empty()) failure = words;
    });
    return failure;
  }

  UserIds& users_;
  BothBaseLists& bases_;
  DosClock clock_;
  Namings namings_;
  // Per base so far, in order: its new scan file was made.
  std::vector<bool> written_anywhere_;
  // The batch of bases, and the index of its first among all.
  std::vector<ScanBase> batch_;
  size_t batch_first_ = 0;
  // The bases of the batch that convert their scan file, in order.
  std::vector<const ScanBase*> converted_;
  // The bases of the batch that name the scan file of an earlier base under
  // a name of their own, each with the index of that earlier base.
  std::vector<std::pair<const ScanBase*, size_t>> second_names_;
  // The bases of the batch whose new scan file exists, in order, each with
  // that file, removed unless it takes its scan file's place.
  struct WrittenScan {
    const ScanBase* base;
    std::unique_ptr<ReplacingFile> file;
  };
  std::vector<WrittenScan> written_;
  std::vector<uint8_t> records_;
  // The scan files written where they stand, to flush.
  WrittenFiles in_place_;
  // The new bytes of the batch's files to write where their old ones stand
  // without a new file, held up to a bound (of new bytes; the old ones
  // beside them are never more) until they are written there.
  std::vector<std::unique_ptr<HeldScan>> held_;
  // Per base of the batch: how its scan file takes its new bytes.
  std::vector<Way> ways_;
};

}  // namespace

bool ConvertScanSettings() {
  std::cout << kScanSettingsEntry.title << std::flush;
  // Without one of these the conversion says nothing after its title: the
  // driver's line lands there, and the failure noted here is told after it.
  RecordFile users(DataFile(kUsersFileName));
  if (users.OpenExisting(kUserRecordSize) != kOk) return false;
  RecordFile message_bases(DataFile(kOldMessageBaseList.file_name));
  if (message_bases.OpenExisting(kOldMessageBaseList.record_size) != kOk) return false;
  RecordFile file_bases(DataFile(kOldFileBaseList.file_name));
  if (file_bases.OpenExisting(kOldFileBaseList.record_size) != kOk) return false;
  UserIds user_ids(users);
  BothBaseLists bases(message_bases, file_bases);
  std::string failure = user_ids.Start();
  if (failure.empty()) failure = bases.Start();
  // Every UserId read already: users.dat is done with.
  if (user_ids.held_whole()) users.Close();
  if (failure.empty()) failure = NewScanFiles(user_ids, bases).ConvertAll();
  file_bases.Close();
  message_bases.Close();
  users.Close();
  EndConversionLine(failure, "OK");
  // Told above, with what the clean-up met.
  TakeLastFailure();
  return failure.empty();
}

}  // namespace orvane
