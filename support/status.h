// What an operation of the project comes to: success, or the failure it met
// with the file it met it on and why (the system's error number where a
// system call failed, or the layer's own words), carried unchanged up to
// where the console tells the failure's words and cause line.
#pragma once

#include <cerrno>
#include <string>

#include "support/result.h"

namespace orvane {

class [[nodiscard]] Status {
 public:
  /// Success.
  Status() = default;
  /// A system call on `path` failed with the error number `error`.
  static Status FromErrno(std::string path, int error);
  /// The same, failing with `code` rather than the one `error` maps to.
  static Status FromErrno(std::string path, int error, ResultCode code);
  /// A failure no system call reported (a file that ends inside a record, a
  /// file another program changed), told in `reason`, with `code`.
  static Status Refused(std::string path, std::string reason, ResultCode code);
  /// A failure with `code` whose cause is not known here: no cause line.
  static Status Code(ResultCode code);

  bool ok() const { return code_ == kOk; }
  ResultCode code() const { return code_; }
  /// The path as the operation named it; empty where no cause is known.
  const std::string& path() const { return path_; }
  /// The system's error number; 0 when no system call failed.
  int error() const { return error_; }
  /// Why, in the system's words or the layer's own.
  const std::string& reason() const { return reason_; }
  /// True when the failure names a file and why, for a cause line.
  bool has_cause() const { return !path_.empty(); }
  /// The same failure, with `code`: what it made another operation fail with.
  Status WithCode(ResultCode code) const;

  /// A status is its code where only the code matters: a caller that tells
  /// a missing file apart compares it with kFileNotFound.
  friend bool operator==(const Status& status, ResultCode code) { return status.code_ == code; }

 private:
  ResultCode code_ = kOk;
  std::string path_;
  int error_ = 0;
  std::string reason_;
};

/// The system's words for the error number `error`, as a cause line gives them.
std::string SystemReason(int error);
/// The same for the call that has just failed, by errno.
inline std::string SystemError() { return SystemReason(errno); }

/// The cause line of a failure: "  <path>: <reason>"; empty when it has none.
std::string CauseLine(const Status& status);

}  // namespace orvane
