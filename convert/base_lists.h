// The lists of the bases, mbases.dat and fbases.dat, in the layout the
// conversions read and in the one they leave: the base each record names,
// and the one reader every list is read through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "convert/data_files.h"
#include "convert/file_bases.h"
#include "convert/message_bases.h"
#include "support/bytes.h"
#include "support/record_cursor.h"
#include "support/record_file.h"

namespace orvane {

/// A message base or file base: its number (from 1), its FileName, and the
/// stem its own files are named by, the ending to be added.
struct BaseFiles {
  int32_t number = 0;
  std::string file_name;
  std::string stem;
  std::string folder;  // what the stem starts with: the Path field, or DataPath
};

/// The base a record of mbases.dat in its 640-byte layout describes: stem
/// Path + FileName, whatever the DATA directory `data_path`.
BaseFiles MessageBaseOf(const std::string& data_path, int32_t number, ConstBytes record);
/// The base a record of fbases.dat in its 495-byte layout describes: stem
/// `data_path` (DataPath) + FileName.
BaseFiles FileBaseOf(const std::string& data_path, int32_t number, ConstBytes record);

/// The same for a record in the layouts from "1.12 A39" on: mbases.dat's
/// 768-byte and fbases.dat's 640-byte records.
BaseFiles MessageBaseAtLatestOf(const std::string& data_path, int32_t number, ConstBytes record);
BaseFiles FileBaseAtLatestOf(const std::string& data_path, int32_t number, ConstBytes record);

/// A list of bases in one layout: its file in the DATA folder, the size of
/// its records and the base a record names, with the DATA directory given.
struct BaseListLayout {
  const char* file_name;
  int32_t record_size;
  BaseFiles (*base_of)(const std::string& data_path, int32_t number, ConstBytes record);
};
inline constexpr BaseListLayout kOldMessageBaseList{kMessageBasesFileName,
                                                    kOldMessageBaseRecordSize, &MessageBaseOf};
inline constexpr BaseListLayout kOldFileBaseList{kFileBasesFileName, kOldFileBaseRecordSize,
                                                 &FileBaseOf};
inline constexpr BaseListLayout kMessageBaseList{kMessageBasesFileName, kMessageBaseRecordSize,
                                                 &MessageBaseAtLatestOf};
inline constexpr BaseListLayout kFileBaseList{kFileBasesFileName, kFileBaseRecordSize,
                                              &FileBaseAtLatestOf};

/// Reads a list of bases, many records per read of the system.
class BaseListReader {
 public:
  /// `list` is open at its start, with records of the layout's size or of
  /// one byte; its bases' files are named with the DATA directory `data_path`.
  BaseListReader(RecordFile& list, const BaseListLayout& layout, std::string data_path)
      : cursor_(list, layout.record_size), layout_(layout), data_path_(std::move(data_path)) {}

  const BaseListLayout& layout() const { return layout_; }
  const std::string& data_path() const { return data_path_; }
  /// The bases of the list; every run then stops at that count (RecordCursor::Count).
  Status Count(int32_t* bases) { return cursor_.Count(bases); }
  /// The records of up to `bound` more bases, no more than one read holds.
  Status Next(size_t bound, RecordRun* run);
  /// The record of the base at `index` (from 0), the runs going on where they were.
  Status At(int64_t index, Bytes record) { return cursor_.At(index, record); }
  /// The next run starts at the base at `index`.
  Status MoveTo(int64_t index) { return cursor_.MoveTo(index); }
  /// The base the record at `index` (from 0) names.
  BaseFiles BaseOf(int64_t index, ConstBytes record) const {
    return layout_.base_of(data_path_, static_cast<int32_t>(index + 1), record);
  }
  /// Calls take(index, record) with the record of every base to the end of
  /// the list; the failure of a failed read.
  template <typename Take>
  Status ForEach(Take take) {
    for (RecordRun run;;) {
      Status status = Next(static_cast<size_t>(-1), &run);
      if (!status.ok() || run.empty()) return status;
      for (int32_t i = 0; i < run.count; ++i) take(run.first + i, ConstBytes(run[i]));
    }
  }

 private:
  RecordCursor cursor_;
  const BaseListLayout& layout_;
  std::string data_path_;
};

/// The bases of the list at `path` in `layout`, their files named with the
/// DATA directory `data_path`, read without writing; empty
/// when the file cannot be opened, cut short at a failed read. Then
/// `*unread`, where given and still ok, gets the failure, but for a file
/// that is not there, which holds no base.
std::vector<BaseFiles> ReadBaseList(const std::string& path, const BaseListLayout& layout,
                                    const std::string& data_path, Status* unread = nullptr);

}  // namespace orvane
