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

int32_t ReplacingFile::Link(const std::string& existing) {
  // A name the link took part-way is the step's too.
  made_ = true;
  return LinkFile(existing, file_.name());
}

void ReplacingFile::CommitAll(const std::vector<ReplacingFile*>& files,
                              std::vector<int32_t>* results, std::vector<FileFailure>* causes) {
  std::vector<FileMove> moves;
  moves.reserve(files.size());
  for (const ReplacingFile* file : files) moves.emplace_back(file->file_.name(), file->target_);
  ReplaceFiles(moves, results, causes);
  for (size_t i = 0; i < files.size(); ++i) {
    if ((*results)[i] == kOk) files[i]->made_ = false;
  }
}

bool ReplacingFile::Remove() {
  made_ = false;
  return EraseFile(file_.name());
}

FileMove ReplacingFile::Release() {
  made_ = false;
  return {file_.name(), target_};
}

}  // namespace orvane
