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

ResultCode RecordCursor::Count(int32_t* records) {
  int32_t units = 0;
  const ResultCode code = file_.Size(&units);
  *records = units / per_record_;
  if (code == kOk) count_ = *records;
  return code;
}

int32_t RecordCursor::UnitsOf(int64_t index) const {
  return static_cast<int32_t>(index * per_record_);
}

ResultCode RecordCursor::MoveTo(int64_t index) {
  const ResultCode code =
      reads_ == CursorReads::kOnce
          ? file_.Seek(UnitsOf(index))
          : (SeekWithRetry(file_, UnitsOf(index)) ? kOk : static_cast<ResultCode>(LastFileResult));
  if (code == kOk) {
    position_ = index;
    ended_ = false;
  }
  return code;
}

ResultCode RecordCursor::Read(void* into, int32_t units, int32_t* got) {
  if (count_ < 0) return file_.ReadCounted(into, units, got);
  *got = units;
  if (reads_ == CursorReads::kRetrying) {
    return ReadWithRetry(file_, into, units) ? kOk : static_cast<ResultCode>(LastFileResult);
  }
  return file_.ReadExact(into, units);
}

ResultCode RecordCursor::Next(int32_t bound, RecordRun* run) {
  run->first = position_;
  run->count = 0;
  run->record_size = record_size_;
  run->bytes = {};
  int64_t wanted = std::max<int32_t>(bound, 0);
  if (count_ >= 0) wanted = std::min<int64_t>(wanted, count_ - position_);
  if (ended_ || wanted <= 0) return kOk;
  // The file stands where the last run left it unless the caller moved it
  // (a record written back over the one read): then it is moved back.
  ResultCode code = file_.Seek(UnitsOf(position_));
  if (code != kOk) return code;
  const size_t bytes = static_cast<size_t>(wanted) * static_cast<size_t>(record_size_);
  if (buffer_.size() < bytes) buffer_.resize(bytes);
  int32_t got = 0;
  code = Read(buffer_.data(), UnitsOf(wanted), &got);
  if (code != kOk) return code;
  const int32_t whole = got / per_record_;
  // Bytes of a partial record after the last whole one are the file's end.
  if (whole < wanted) ended_ = true;
  run->count = whole;
  run->bytes = Bytes(buffer_.data(), static_cast<size_t>(whole) * record_size_);
  position_ += whole;
  return kOk;
}

ResultCode RecordCursor::At(int64_t index, Bytes record) {
  if (record.size() != static_cast<size_t>(record_size_)) std::abort();
  ResultCode code = file_.Seek(UnitsOf(index));
  if (code == kOk) code = file_.ReadExact(record.data(), per_record_);
  if (code == kOk) code = file_.Seek(UnitsOf(position_));
  return code;
}

}  // namespace orvane
