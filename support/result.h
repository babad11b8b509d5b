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
/// looked at to tell whether it changed; the look noted its own cause.
inline constexpr ResultCode kNotLookedAt = 153;

/// Maps a system error number to a result code.
ResultCode ResultFromErrno(int error);
/// True when a call on a name failed with `error` because nothing is there:
/// no such name, or a part of its path that is no folder.
bool NothingThere(int error);

/// A failure met by an operation on a file: the path as the operation named
/// it, and why, in the system's words where a system call failed.
struct FileFailure {
  std::string path;
  int error = 0;  // the system's error number; 0 when no system call failed
  std::string reason;
};

/// Kept by the operation that met the failure, which then returns `error`'s
/// code: the one place where the system's reason is still known.
ResultCode NoteFailure(const std::string& path, int error);
/// The same for a failure that no system call reported (a file that ends
/// inside a record); returns `code`.
ResultCode NoteFailure(const std::string& path, const std::string& reason, ResultCode code);
/// The failure noted last, forgotten once taken so that each is told once;
/// empty when none was noted since.
FileFailure TakeLastFailure();

/// While alive, what is noted goes when it ends, and the failure noted
/// before it comes back: the look it guards tells nobody of a failure.
class LastFailureKept {
 public:
  LastFailureKept() : kept_(TakeLastFailure()) {}
  ~LastFailureKept();
  LastFailureKept(const LastFailureKept&) = delete;
  LastFailureKept& operator=(const LastFailureKept&) = delete;

 private:
  FileFailure kept_;
};

}  // namespace orvane
