// The one way the whole records of a record file are read: many records per
// system read, a run at a time, or one record at an index apart from the run.
// A trailing partial record is never read as a record. A failure is the
// file's own (RecordFile::failure), with its cause.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "support/bytes.h"
#include "support/record_file.h"

namespace orvane {

/// Bytes read per call of the file layer when a file is walked record by record.
inline constexpr int32_t kReadBatchBytes = 1 << 16;

/// Whole records read in one run, held by the cursor until its next read.
struct RecordRun {
  int64_t first = 0;  // the index of the first record, counted from 0
  int32_t count = 0;
  int32_t record_size = 1;
  Bytes bytes;  // count * record_size bytes

  bool empty() const { return count == 0; }
  /// The record `i` of the run.
  Bytes operator[](int32_t i) const {
    return bytes.subspan(static_cast<size_t>(i) * static_cast<size_t>(record_size),
                         static_cast<size_t>(record_size));
  }
};

/// How the cursor's reads meet a refusal of access.
enum class CursorReads {
  kOnce,      // a read fails as the system fails it
  kRetrying,  // as ReadWithRetry and SeekWithRetry: tried again while access is denied
};

class RecordCursor {
 public:
  /// Walks the whole records of `record_size` bytes of `file`, which is open
  /// with records of that size or of one byte, from where it stands.
  RecordCursor(RecordFile& file, int32_t record_size, CursorReads reads = CursorReads::kOnce);
  RecordCursor(const RecordCursor&) = delete;
  RecordCursor& operator=(const RecordCursor&) = delete;

  /// The whole records the file holds, as the file layer gives its size (the
  /// look of the open where no write came since). Once counted, every run
  /// stops at that count and must be read whole: a file that ends before it
  /// fails the read (kReadPastEnd).
  Status Count(int32_t* records);
  /// Takes `records` for the count, known from a look made already.
  void ExpectCount(int64_t records) { count_ = records; }
  /// The index of the next record a run starts at.
  int64_t position() const { return position_; }
  /// The next run starts at record `index`.
  Status MoveTo(int64_t index);

  /// Reads the next run of up to `bound` whole records into `*run`, empty at
  /// the end. Uncounted, a run that comes short is the last one: the reads
  /// of the file layer went on until the file gave nothing, so a short read
  /// of the system is no end of the file.
  Status Next(int32_t bound, RecordRun* run);
  /// Reads the record at `index` into `record` (record_size bytes); the next
  /// run starts where it would have without it.
  Status At(int64_t index, Bytes record);

 private:
  // The position of record `index` in the units the file is open with.
  int32_t UnitsOf(int64_t index) const;
  bool Read(void* into, int32_t units, int32_t* got);

  RecordFile& file_;
  const int32_t record_size_;
  const int32_t per_record_;  // units of the open file per record
  const CursorReads reads_;
  int64_t position_ = 0;
  int64_t count_ = -1;  // -1 while not counted
  bool ended_ = false;  // an uncounted run came short
  std::vector<uint8_t> buffer_;
};

}  // namespace orvane
