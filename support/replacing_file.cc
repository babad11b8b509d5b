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

Status ReplacingFile::Create(int32_t record_size, const std::vector<std::string>& models) {
  made_ = file_.CreateLike(record_size, models) == kOk;
  return made_ ? Status() : file_.failure();
}

Status ReplacingFile::Finish() { return file_.Close() == kOk ? Status() : file_.failure(); }

Status ReplacingFile::Commit() {
  Status status = MoveFile(file_.name(), target_);
  if (status.ok()) made_ = false;
  return status;
}

Status ReplacingFile::Link(const std::string& existing) {
  // A name the link took part-way is the step's too.
  made_ = true;
  return LinkFile(existing, file_.name());
}

void ReplacingFile::CommitAll(const std::vector<ReplacingFile*>& files,
                              std::vector<Status>* results) {
  std::vector<FileMove> moves;
  moves.reserve(files.size());
  for (const ReplacingFile* file : files) moves.emplace_back(file->file_.name(), file->target_);
  // Each move's own status tells how it went.
  static_cast<void>(ReplaceFiles(moves, results));
  for (size_t i = 0; i < files.size(); ++i) {
    if ((*results)[i].ok()) files[i]->made_ = false;
  }
}

Status ReplacingFile::Remove() {
  made_ = false;
  return RemoveFile(file_.name());
}

FileMove ReplacingFile::Release() {
  made_ = false;
  return {file_.name(), target_};
}

}  // namespace orvane
