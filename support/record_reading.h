// Reading record files without writing: every open for reading only, and
// every whole record through the record cursor.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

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
/// whose code it returns.
template <typename Take>
ResultCode ForEachWholeRecord(RecordFile& file, int32_t record_size, Take take) {
  RecordCursor cursor(file, record_size);
  const int32_t per_run = std::max<int32_t>(1, kReadBatchBytes / record_size);
  for (RecordRun run;;) {
    const ResultCode code = cursor.Next(per_run, &run);
    if (code != kOk || run.empty()) return code;
    for (int32_t i = 0; i < run.count; ++i) take(run.first + i, ConstBytes(run[i]));
  }
}

/// make(number, record) of every whole record of the file at `path`, numbered
/// from 1, read without writing; empty when the file cannot be opened, and
/// cut short at a failed read. Then `*whole`, where given, is set false, but
/// for a file that is not there, which holds no record.
template <typename Make>
auto MakeFromEachRecord(const std::string& path, int32_t record_size, Make make,
                        bool* whole = nullptr) {
  std::vector<std::invoke_result_t<Make, int32_t, ConstBytes>> made;
  ReadOnlyOpens read_only;
  RecordFile file(path);
  if (file.OpenExisting(1) != kOk) {
    if (whole && PathExists(path)) *whole = false;
    return made;
  }
  const ResultCode read =
      ForEachWholeRecord(file, record_size, [&](int64_t index, ConstBytes record) {
        made.push_back(make(static_cast<int32_t>(index + 1), record));
      });
  if (whole && read != kOk) *whole = false;
  return made;
}

}  // namespace orvane
