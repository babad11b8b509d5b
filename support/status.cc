#include "support/status.h"

#include <cstring>
#include <utility>

namespace orvane {

Status Status::FromErrno(std::string path, int error) {
  Status status;
  status.code_ = error == 0 ? kWriteFailed : ResultFromErrno(error);
  status.path_ = std::move(path);
  status.error_ = error;
  status.reason_ = SystemReason(error);
  return status;
}

Status Status::FromErrno(std::string path, int error, ResultCode code) {
  Status status = FromErrno(std::move(path), error);
  status.code_ = code;
  return status;
}

Status Status::Refused(std::string path, std::string reason, ResultCode code) {
  Status status;
  status.code_ = code;
  status.path_ = std::move(path);
  status.reason_ = std::move(reason);
  return status;
}

Status Status::WithCode(ResultCode code) const {
  Status status = *this;
  status.code_ = code;
  return status;
}

Status Status::Code(ResultCode code) {
  Status status;
  status.code_ = code;
  return status;
}

std::string SystemReason(int error) { return std::strerror(error); }

std::string CauseLine(const Status& status) {
  return status.has_cause() ? "  " + status.path() + ": " + status.reason() : std::string();
}

}  // namespace orvane
