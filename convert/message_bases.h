// mbases.dat: one MessageBaseRecord per message base, 640 bytes up to
// "1.12 A37" and 768 bytes from "1.12 A39" on. The earlier steps read the
// 640-byte layout; these are the fields they need.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvane {

inline constexpr int32_t kOldMessageBaseRecordSize = 640;  // up to "1.12 A37"
inline constexpr int32_t kMessageBaseRecordSize = 768;     // from "1.12 A39"

// 640-byte layout. The base's message files are Path + FileName + extension.
inline constexpr size_t kOldMessageBaseFileNameOffset = 116;  // Str(40)
inline constexpr size_t kMessageBaseFileNameCapacity = 40;
inline constexpr size_t kOldMessageBasePathOffset = 157;  // Str(80), ends with its separator
inline constexpr size_t kMessageBasePathCapacity = 80;
// 768-byte layout: FileName and Path, where the steps after "1.12 A37" leave them.
inline constexpr size_t kMessageBaseFileNameOffset = 138;
inline constexpr size_t kMessageBasePathOffset = 179;
inline constexpr size_t kOldMessageBaseScanDefaultAOffset = 485;  // byte
inline constexpr size_t kOldMessageBaseScanDefaultBOffset = 486;  // byte

}  // namespace orvane
