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
#include "support/status.h"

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
  Status Create(int32_t record_size, const std::vector<std::string>& models);
  /// The same with the target as the model.
  Status Create(int32_t record_size) { return Create(record_size, {target_}); }

  /// The temporary, open for writing once made.
  RecordFile& file() { return file_; }
  const std::string& target() const { return target_; }

  /// Closes the temporary, complete.
  Status Finish();
  /// Takes the temporary as made by another writer (a buffered stream that
  /// makes its own file under its name, which it may have taken part-way):
  /// it is removed unless committed, as one made here.
  void MadeElsewhere() { made_ = true; }

  /// Makes the temporary a second name of `existing`, complete already (a
  /// hard link, support/replace_files.h LinkFile): it takes the target's
  /// place as a file made here would.
  Status Link(const std::string& existing);

  /// Puts the finished temporary in the target's place (MoveFile), after
  /// which it is no longer removed.
  Status Commit();
  /// Removes the finished temporary now that its bytes took the target's
  /// place another way (copied over it where it stands).
  Status Remove();
  /// Leaves the finished temporary for another to put in place (the step's
  /// swap), which then removes it on failure.
  FileMove Release();

  /// Puts every finished file of `files` in its target's place in one batch
  /// (ReplaceFiles): `(*results)[i]` tells how each went. One that could
  /// not take its target's place is removed when destroyed.
  static void CommitAll(const std::vector<ReplacingFile*>& files, std::vector<Status>* results);

 private:
  std::string target_;
  RecordFile file_;
  bool made_ = false;  // the temporary may be there, and is the step's
};

}  // namespace orvane
