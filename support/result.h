// Result codes: what every operation of the file layer and the journal
// yields, 0 for success. errno becomes a code in exactly one place,
// ResultFromErrno.
#pragma once

#include <cstdint>
#include <string>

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

/// The result of a change refused because a file the step read has changed
/// since: someone else wrote to it while the step ran.
inline constexpr ResultCode kChangedMeanwhile = 150;
/// The result of a change refused because a file the step read could not be
/// looked at to tell whether it changed; its status carries the look's cause.
inline constexpr ResultCode kNotLookedAt = 153;

/// Maps a system error number to a result code.
ResultCode ResultFromErrno(int error);
/// True when a call on a name failed with `error` because nothing is there:
/// no such name, or a part of its path that is no folder.
bool NothingThere(int error);

}  // namespace orvane
