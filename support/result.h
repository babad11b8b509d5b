// Result codes: what every operation of the file layer and the journal
// yields, 0 for success. errno becomes a code in exactly one place,
// ResultFromErrno.
#pragma once

#include <cstdint>

namespace orvane {

using ResultCode = uint16_t;

inline constexpr ResultCode kOk = 0;
inline constexpr ResultCode kFileNotFound = 2;
inline constexpr ResultCode kPathNotUsable = 3;
inline constexpr ResultCode kTooManyOpenFiles = 4;
inline constexpr ResultCode kAccessDenied = 5;
inline constexpr ResultCode kInvalidHandle = 6;
inline constexpr ResultCode kReadPastEnd = 100;
inline constexpr ResultCode kWriteFailed = 101;
inline constexpr ResultCode kWrongState = 102;
inline constexpr ResultCode kNotOpen = 103;
inline constexpr ResultCode kNotOpenForReading = 104;
inline constexpr ResultCode kNotOpenForWriting = 105;
inline constexpr ResultCode kOutOfMemory = 217;
inline constexpr ResultCode kInvalidArgument = 218;

/// Maps a system error number to a result code.
ResultCode ResultFromErrno(int error);

}  // namespace orvane
