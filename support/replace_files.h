// Copying a file, and putting complete files in the place of others. Every
// change passes the gate of the file layer first (support/change_gate.h).
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.h"
#include "support/status.h"

namespace orvane {

class RecordFile;

/// In the folder of a file replaced across file systems: the complete copy
/// of its replacement, renamed over it.
inline constexpr const char* kReplaceStagingName = ".orvane-replace.tmp";

/// Copies a whole file in 32 KB chunks; with keep_time the copy takes the
/// source's modification time rounded down to an even second.
bool CopyFile(std::string_view source, std::string_view destination, bool keep_time);
/// Moves `old_name` onto `new_name`. The target is replaced atomically, never
/// removed before its replacement is complete and on the disk.
Status MoveFile(std::string_view old_name, std::string_view new_name);
/// MoveFile, with its code.
int32_t ReplaceFile(std::string_view old_name, std::string_view new_name);
/// Gives the file `existing` the second name `new_name`, in place of any
/// file of that name; the journal hears of the name first. A hard link of a
/// complete file, to be renamed over another name of the file it replaces.
Status LinkFile(std::string_view existing, std::string_view new_name);
/// A file to put in another's place: {source, target}.
using FileMove = std::pair<std::string, std::string>;
/// ReplaceFile for a batch, each move on its own, in rounds of a thousand or
/// so: every source of a round is on the disk first, the journal keeps every
/// target with one flush, then each source takes its target's name and each
/// directory is flushed once. A move
/// whose source could not be flushed or whose target could not be kept is
/// not made. `results`, when given, gets each move's status; the first
/// failure is returned. Targets must be distinct.
Status ReplaceFiles(const std::vector<FileMove>& moves, std::vector<Status>* results = nullptr);

/// Files written in place, to bring to the disk together before the step
/// that wrote them counts as done: one flush per file system holding many,
/// else one per file. Only a few names are held per file system.
class WrittenFiles {
 public:
  /// `path`, on the file system `device`, was written into.
  void Add(const std::string& path, dev_t device);
  /// Brings every file added to the disk; the first failure, which names
  /// the file it met it at.
  Status Flush();

 private:
  struct OnFileSystem {
    std::vector<std::string> names;  // all of them while they are few, else one
    bool whole = false;              // many: one flush of the file system
  };
  std::map<dev_t, OnFileSystem> file_systems_;
};

/// Ends the step's rewrite of `file` where it stands, into which it wrote
/// `bytes` bytes in all: a file of another size now was written to by
/// someone else meanwhile (a board still running, whose records would stay
/// in the old layout unseen), which is noted as a change under the step.
/// Closes the file and adds it to `to_flush`. The first failure;
/// `*size_unread`, when given, tells that the look at the size failed.
Status CloseRewrittenInPlace(RecordFile& file, int32_t bytes, WrittenFiles& to_flush,
                             bool* size_unread = nullptr);

}  // namespace orvane
