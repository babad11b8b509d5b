// fbases.dat: one FileBaseRecord per file base, 495 bytes up to "1.12 A37"
// and 640 bytes from "1.12 A39" on. The earlier steps read the 495-byte
// layout; these are the fields they need.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvane {

inline constexpr int32_t kOldFileBaseRecordSize = 495;  // up to "1.12 A37"
inline constexpr int32_t kFileBaseRecordSize = 640;     // from "1.12 A39"

// 495-byte layout. The base's files are DataPath + FileName + extension.
inline constexpr size_t kOldFileBaseFileNameOffset = 104;  // Str(40)
inline constexpr size_t kFileBaseFileNameCapacity = 40;
inline constexpr size_t kOldFileBaseScanDefaultOffset = 454;  // byte
// 640-byte layout: FileName, where the steps after "1.12 A37" leave it.
inline constexpr size_t kFileBaseFileNameOffset = 124;

}  // namespace orvane
