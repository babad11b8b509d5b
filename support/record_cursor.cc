#include "support/record_cursor.h"

#include <algorithm>
#include <cstdlib>

namespace orvane {

RecordCursor::RecordCursor(RecordFile& file, int32_t record_size, CursorReads reads)
    : file_(file),
      record_size_(record_size),
      per_record_(record_size / file.record_size()),
      reads_(reads) {
  // A file open with records of another size holds no whole record of this one.
  if (per_record_ < 1 || per_record_ * file.record_size() != record_size) std::abort();
  int32_t units = 0;
  if (file_.Position(&units) == kOk) position_ = units / per_record_;
}

Status RecordCursor::Count(int32_t* records) {
  int32_t units = 0;
  const bool sized = file_.Size(&units) == kOk;
  *records = units / per_record_;
  if (!sized) return file_.failure();
  count_ = *records;
  return {};
}

int32_t RecordCursor::UnitsOf(int64_t index) const {
  return static_cast<int32_t>(index * per_record_);
}

Status RecordCursor::MoveTo(int64_t index) {
  const bool moved = reads_ == CursorReads::kOnce ? file_.Seek(UnitsOf(index)) == kOk
                                                  : SeekWithRetry(file_, UnitsOf(index));
  if (!moved) return file_.failure();
  position_ = index;
  ended_ = false;
  return {};
}

bool RecordCursor::Read(void* into, int32_t units, int32_t* got) {
  if (count_ < 0) return file_.ReadCounted(into, units, got) == kOk;
  *got = units;
  if (reads_ == CursorReads::kRetrying) return ReadWithRetry(file_, into, units);
  return file_.ReadExact(into, units) == kOk;
}

Status RecordCursor::Next(int32_t bound, RecordRun* run) {
  run->first = position_;
  run->count = 0;
  run->record_size = record_size_;
  run->bytes = {};
  int64_t wanted = std::max<int32_t>(bound, 0);
  if (count_ >= 0) wanted = std::min<int64_t>(wanted, count_ - position_);
  if (ended_ || wanted <= 0) return {};
  // The file stands where the last run left it unless the caller moved it
  // (a record written back over the one read): then it is moved back.
  if (file_.Seek(UnitsOf(position_)) != kOk) return file_.failure();
  const size_t bytes = static_cast<size_t>(wanted) * static_cast<size_t>(record_size_);
  if (buffer_.size() < bytes) buffer_.resize(bytes);
  int32_t got = 0;
  if (!Read(buffer_.data(), UnitsOf(wanted), &got)) return file_.failure();
  const int32_t whole = got / per_record_;
  // Bytes of a partial record after the last whole one are the file's end.
  if (whole < wanted) ended_ = true;
  run->count = whole;
  run->bytes = Bytes(buffer_.data(), static_cast<size_t>(whole) * record_size_);
  position_ += whole;
  return {};
}

Status RecordCursor::At(int64_t index, Bytes record) {
  if (record.size() != static_cast<size_t>(record_size_)) std::abort();
  const bool read = file_.Seek(UnitsOf(index)) == kOk &&
                    file_.ReadExact(record.data(), per_record_) == kOk &&
                    file_.Seek(UnitsOf(position_)) == kOk;
  return read ? Status() : file_.failure();
}

}  // namespace orvane
