#include "support/replacing_file.h"

#include <utility>

namespace orvane {

ReplacingFile::ReplacingFile(std::string temporary, std::string target)
    : target_(std::move(target)), file_(temporary) {}

ReplacingFile::~ReplacingFile() {
  if (!made_) return;
  file_.Close();
  EraseFile(file_.name());
}

ResultCode ReplacingFile::Create(int32_t record_size, const std::vector<std::string>& models) {
  const ResultCode code = file_.CreateLike(record_size, models);
  made_ = code == kOk;
  return code;
}

int32_t ReplacingFile::Commit() {
  const int32_t code = ReplaceFile(file_.name(), target_);
  if (code == kOk) made_ = false;
  return code;
}

FileMove ReplacingFile::Release() {
  made_ = false;
  return {file_.name(), target_};
}

}  // namespace orvane
