// Where each base's scan file is, and the UserIds and bases the scan
// settings conversion reads, a slice or a batch at a time.

#include "convert/scan_bases.h"

#include <sys/stat.h>

#include <algorithm>

#include "convert/console.h"
#include "convert/temporary_names.h"
#include "support/file_identity.h"

namespace orvane {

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

ScanBase MessageBaseFrom(ConstBytes record) {
  // A message base's files lie in its own Path, whatever the DATA directory.
  const auto [number, file_name, stem, folder] = MessageBaseOf({}, 0, record);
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

ScanBase FileBaseFrom(const std::string& data_path, ConstBytes record) {
  const auto [number, file_name, stem, folder] = FileBaseOf(data_path, 0, record);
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

std::string UserIds::Start() {
  int32_t count = 0;
  const Status counted = users_.Count(&count);
  if (!counted.ok()) return WithCause(read_failed_, counted);
  count_ = static_cast<size_t>(count);
  if (!held_whole()) return {};
  std::span<const int32_t> all;
  return Slice(0, &all);
}

std::string UserIds::Slice(size_t first, std::span<const int32_t>* ids) {
  const size_t count = std::min(slice_size(), count_ - first);
  if (first != held_first_ || ids_.size() != count) {
    held_first_ = static_cast<size_t>(-1);
    ids_.clear();
    ids_.reserve(count);
    const Status moved = users_.MoveTo(static_cast<int64_t>(first));
    if (!moved.ok()) return WithCause(read_failed_, moved);
    const size_t per_read = static_cast<size_t>(kReadBatchBytes / kUserRecordSize);
    for (RecordRun run; ids_.size() < count;) {
      const size_t records = std::min(per_read, count - ids_.size());
      const Status read = users_.Next(static_cast<int32_t>(records), &run);
      if (!read.ok() || run.empty()) return WithCause(read_failed_, read);
      for (int32_t i = 0; i < run.count; ++i) ids_.push_back(GetInt32(run[i], kUserIdOffset));
    }
    held_first_ = first;
  }
  *ids = ids_;
  return {};
}

std::string BothBaseLists::Start() {
  int32_t count = 0;
  Status counted = message_bases_.Count(&count);
  if (!counted.ok()) return ReadFailed(message_bases_, counted);
  message_count_ = static_cast<size_t>(count);
  counted = file_bases_.Count(&count);
  if (!counted.ok()) return ReadFailed(file_bases_, counted);
  total_ = message_count_ + static_cast<size_t>(count);
  return {};
}

std::string BothBaseLists::Next(size_t count, std::vector<ScanBase>* batch) {
  batch->clear();
  while (next_ < total_ && batch->size() < count) {
    // Many records per read, never past the end of the file they are in.
    BaseListReader& list = ListOf(next_);
    RecordRun run;
    const Status read = list.Next(count - batch->size(), &run);
    if (!read.ok() || run.empty()) return ReadFailed(list, read);
    for (int32_t i = 0; i < run.count; ++i) batch->push_back(Of(next_++, run[i]));
  }
  return {};
}

std::string BothBaseLists::At(size_t index, ScanBase* base) {
  BaseListReader& list = ListOf(index);
  std::vector<uint8_t> record(static_cast<size_t>(list.layout().record_size));
  const size_t number = IsMessageBase(index) ? index : index - message_count_;
  const Status read = list.At(static_cast<int64_t>(number), record);
  if (!read.ok()) return ReadFailed(list, read);
  *base = Of(index, record);
  return {};
}

BaseListReader& BothBaseLists::ListOf(size_t index) {
  return IsMessageBase(index) ? message_bases_ : file_bases_;
}

ScanBase BothBaseLists::Of(size_t index, ConstBytes record) const {
  return IsMessageBase(index) ? MessageBaseFrom(record)
                              : FileBaseFrom(file_bases_.data_path(), record);
}

std::string BothBaseLists::ReadFailed(const BaseListReader& list, const Status& failure) {
  return WithCause("UNABLE TO READ " + UpperName(list.layout().file_name), failure);
}

}  // namespace orvane
