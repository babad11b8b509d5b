// Reading record files without writing: every open for reading only, and
// every whole record in batches of one system read.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "support/bytes.h"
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

/// Bytes read per call of the file layer when a file is walked record by record.
inline constexpr int32_t kReadBatchBytes = 1 << 16;

/// Calls take(index, record) with every whole record of `file`, which is
/// open with 1-byte records at its start; stops at the end or a failed read,
/// whose code it returns.
template <typename Take>
ResultCode ForEachWholeRecord(RecordFile& file, int32_t record_size, Take take) {
  const int32_t per_batch = std::max<int32_t>(1, kReadBatchBytes / record_size);
  std::vector<uint8_t> buffer(static_cast<size_t>(per_batch) * static_cast<size_t>(record_size));
  const int32_t wanted = static_cast<int32_t>(buffer.size());
  int64_t index = 0;
  for (;;) {
    int32_t got = 0;
    ResultCode code = file.ReadCounted(buffer.data(), wanted, &got);
    if (code != kOk) return code;
    for (int32_t at = 0; at + record_size <= got; at += record_size) {
      take(index++, ConstBytes(buffer.data() + at, static_cast<size_t>(record_size)));
    }
    // One system read per batch: a short one is the end of the file.
    if (got < wanted) return kOk;
  }
}

/// Calls take(record) with every whole record of `file`, which is open with
/// its own record size at its first record, many records per read; false
/// when a read failed.
template <typename Take>
bool ReadEachRecord(RecordFile& file, Take take) {
  const int32_t size = file.record_size();
  int32_t total = 0;
  if (file.Size(&total) != kOk) return false;
  const int32_t batch = std::max<int32_t>(1, kReadBatchBytes / size);
  std::vector<uint8_t> buffer(static_cast<size_t>(std::min(batch, total)) * size);
  for (int32_t done = 0; done < total;) {
    const int32_t count = std::min(batch, total - done);
    if (file.ReadExact(buffer.data(), count) != kOk) return false;
    for (int32_t i = 0; i < count; ++i) {
      take(ConstBytes(buffer.data() + static_cast<size_t>(i) * size, size));
    }
    done += count;
  }
  return true;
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
