// The bases whose scan files the scan settings conversion rewrites, and the
// UserIds of the users it writes them for.
#pragma once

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
inline ScanBase Located(ScanBase base) {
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

inline ScanBase MessageBaseFrom(ConstBytes record) {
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

inline ScanBase FileBaseFrom(ConstBytes record) {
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

}  // namespace orvane
