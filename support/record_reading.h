// Reading record files without writing: every open for reading only, and
// every whole record through the record cursor.
#pragma once

#include <algorithm>
#include <cstdint>

#include "support/bytes.h"
#include "support/record_cursor.h"
#include "support/record_file.h"

namespace orvane {

/// Every existing file opened while this lives is opened for reading only.
class ReadOnlyOpens {
 public:
  ReadOnlyOpens() : saved_(DefaultOpenMode) { DefaultOpenMode = 0; }
  ~ReadOnlyOpens() { DefaultOpenMode = saved_; }
  ReadOnlyOpens(const ReadOnlyOpens&) = delete;
  ReadOnlyOpens& operator=(const ReadOnlyOpens&) = delete;

 private:
  uint8_t saved_;
};

/// Calls take(index, record) with every whole record of `file`, which is
/// open with 1-byte records at its start; stops at the end or a failed read,
/// whose failure it returns.
template <typename Take>
Status ForEachWholeRecord(RecordFile& file, int32_t record_size, Take take) {
  RecordCursor cursor(file, record_size);
  const int32_t per_run = std::max<int32_t>(1, kReadBatchBytes / record_size);
  for (RecordRun run;;) {
    Status status = cursor.Next(per_run, &run);
    if (!status.ok() || run.empty()) return status;
    for (int32_t i = 0; i < run.count; ++i) take(run.first + i, ConstBytes(run[i]));
  }
}

}  // namespace orvane
