// The bases whose scan files the scan settings conversion rewrites, and the
// UserIds of the users it writes them for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "convert/base_lists.h"
#include "convert/data_files.h"
#include "convert/installation.h"
#include "convert/pending_replacements.h"
#include "convert/run_context.h"
#include "convert/users.h"
#include "support/bytes.h"
#include "support/record_cursor.h"
#include "support/record_file.h"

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
ScanBase Located(ScanBase base);

constexpr int32_t OldScanSize(BaseKind kind) {
  return kind == BaseKind::kMessage ? kOldMessageScanRecordSize : kOldFileScanRecordSize;
}
constexpr int32_t NewScanSize(BaseKind kind) {
  return kind == BaseKind::kMessage ? kMessageScanRecordSize : kFileScanRecordSize;
}

ScanBase MessageBaseFrom(ConstBytes record);

/// Its files in the DATA directory `data_path`.
ScanBase FileBaseFrom(const std::string& data_path, ConstBytes record);

// The UserIds of users.dat, in file order: held whole when there are few
// enough, else read a slice at a time, so that memory does not grow with the
// users.
class UserIds {
 public:
  UserIds(RecordFile& users, const BatchLimits& limits)
      : users_(users, kUserRecordSize), limits_(limits) {}

  // Counts the users, and reads them all when they are held whole; the
  // words of a failure, else empty.
  std::string Start();
  size_t count() const { return count_; }
  // All of them fit in one slice: read once, for every base.
  bool held_whole() const { return count_ <= limits_.user_ids; }
  size_t slice_size() const { return std::max<size_t>(1, std::min(count_, limits_.user_ids)); }

  // The UserIds of the slice of users from `first` on, into `*ids`; read
  // unless that slice is held.
  std::string Slice(size_t first, std::span<const int32_t>* ids);

 private:
  RecordCursor users_;
  const BatchLimits& limits_;
  const std::string read_failed_ = "UNABLE TO READ " + UpperName(kUsersFileName);
  size_t count_ = 0;
  std::vector<int32_t> ids_;
  size_t held_first_ = static_cast<size_t>(-1);
};

// The bases of mbases.dat, then those of fbases.dat, a batch at a time.
class BothBaseLists {
 public:
  /// The file bases' files in the DATA directory `data_path`.
  BothBaseLists(RecordFile& message_bases, RecordFile& file_bases, const std::string& data_path)
      : message_bases_(message_bases, kOldMessageBaseList, data_path),
        file_bases_(file_bases, kOldFileBaseList, data_path) {}

  // Counts the bases of both files; the words of a failure, else empty.
  std::string Start();
  bool done() const { return next_ == total_; }
  size_t next() const { return next_; }

  // Up to `count` more bases, in order, into `*batch`; the words of a failed read, else empty.
  std::string Next(size_t count, std::vector<ScanBase>* batch);

  // The base at `index`, read again: the first base of a file that a later
  // batch names otherwise.
  std::string At(size_t index, ScanBase* base);

 private:
  bool IsMessageBase(size_t index) const { return index < message_count_; }
  BaseListReader& ListOf(size_t index);

  ScanBase Of(size_t index, ConstBytes record) const;

  static std::string ReadFailed(const BaseListReader& list, const Status& failure);

  BaseListReader message_bases_;
  BaseListReader file_bases_;
  size_t message_count_ = 0;
  size_t total_ = 0;
  size_t next_ = 0;
};

}  // namespace orvane
