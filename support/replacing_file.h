// A file that is to take another's place, written beside it first: made
// with the owner and bits the file it replaces has (support/record_file.h,
// CreateLike), put in that file's place through the journal only by an
// explicit Commit, and removed when it is destroyed uncommitted, so that an
// incomplete file never takes a complete one's place and none is left
// behind. A name an earlier run left where it is made follows the rule of
// support/left_names.h: the file made there replaces a file, detaches a
// link, and fails on anything else.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/record_file.h"
#include "support/replace_files.h"
#include "support/result.h"

namespace orvane {

class ReplacingFile {
 public:
  /// The file `temporary`, which is to take `target`'s place.
  ReplacingFile(std::string temporary, std::string target);
  /// Removes the temporary unless it was committed or released.
  ~ReplacingFile();
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;

  /// Makes the temporary, empty, with records of `record_size`, taking the
  /// owner and bits of the first of `models` that exists (the target, then
  /// the files it is derived from).
  ResultCode Create(int32_t record_size, const std::vector<std::string>& models);
  /// The same with the target as the model.
  ResultCode Create(int32_t record_size) { return Create(record_size, {target_}); }

  /// The temporary, open for writing once made.
  RecordFile& file() { return file_; }
  const std::string& target() const { return target_; }

  /// Closes the temporary, complete: the close's code.
  ResultCode Finish() { return file_.Close(); }
  /// Puts the finished temporary in the target's place (ReplaceFile), after
  /// which it is no longer removed; the code of the move.
  int32_t Commit();
  /// Leaves the finished temporary for another to put in place (the step's
  /// swap, a batch of renames), which then removes it on failure.
  FileMove Release();

 private:
  std::string target_;
  RecordFile file_;
  bool made_ = false;  // the temporary may be there, and is the step's
};

}  // namespace orvane
