// Files written beside the ones they will replace, renamed over them in one
// batch so that the flushes of the batch are shared.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "convert/console.h"
#include "support/record_file.h"
#include "support/replacing_file.h"

namespace orvane {

/// The name under which a file that is to take `target`'s name is written
/// beside it: `target` with `extension` (when it ends so) turned into
/// `new_extension`. Empty when that name is too long to be used whole: cut,
/// it could name another file, `target` itself among them.
std::string NameBeside(const std::string& target, std::string_view extension,
                       std::string_view new_extension);
/// The cause to tell of a new file that NameBeside could not name beside `target`.
FileFailure NoNameBeside(const std::string& target);

/// How one of a list of names, each named by a base, is converted.
struct Naming {
  size_t first = 0;          // the index of the first name of the same file
  bool converts = false;     // the first name of its file: the base converts it
  bool second_name = false;  // a later name in a folder entry of its own (a
                             // hard link): it takes the converted file too
};
/// The naming of each name a base gives, met in the bases' order with its
/// keys {FileIdentity, NameIdentity}: a file named twice is converted once,
/// by the first base that names it, and each other name of it gets the
/// converted file. The bases may come a batch at a time: the keys of a
/// later batch are taken after the files of the earlier ones took their
/// converted files' names. A converted file is a new inode, so a name met
/// again is known by its NameIdentity, which a rename in its folder leaves
/// as it was; another name of an earlier file (a hard link) still reaches
/// the old inode, which that name itself keeps. Both keys of every name are
/// kept, packed in blocks.
class Namings {
 public:
  Naming Next(std::string_view identity, std::string_view name);

 private:
  std::string_view Keep(std::string_view key);

  size_t count_ = 0;
  std::unordered_map<std::string_view, size_t> first_of_identity_;
  std::unordered_map<std::string_view, size_t> first_of_name_;
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t block_used_ = 0;
};

/// What a conversion over every base holds at once, whatever the size of
/// the board: the bases are listed, written and put in place a batch at a
/// time, and the UserIds of users.dat are held whole only up to a bound;
/// past it they are read a slice at a time, once for each group of bases
/// written together. Tests lower these to take a small board through the
/// ways of a large one.
struct BatchLimits {
  size_t bases = 1024;                // bases listed and put in place together
  size_t user_ids = size_t{1} << 20;  // UserIds held at once: 4 MB
  size_t open_bases = 64;             // bases written together while the users stream past
  // A scan file up to this size takes its new bytes where it stands:
  // writing them twice costs less than freeing the old file. Kept below the
  // size from which the file layer starts a closed file's writeback, so
  // that the new file, removed once copied, never reaches the disk.
  int64_t in_place_bytes = int64_t{64} << 10;
  // Bytes a batch holds of the small files it rewrites where they stand,
  // read whole once: of scan files their new bytes (the old ones are never
  // more), of lastread files their old ones, converted as they are held.
  size_t held_bytes = size_t{1} << 20;
};
BatchLimits& Limits();

/// Replacing files, each finished, put in their targets' places together.
class PendingReplacements {
 public:
  /// Adds `file`, finished; `failure` is what the console says when it
  /// cannot take its target's place, `slot` the base it stands for.
  void Add(std::unique_ptr<ReplacingFile> file, std::string failure, size_t slot);
  /// Adds `link`, made now a second name of `from` (added before), to be
  /// renamed over `to` in the same batch: `to` is another name (a hard link)
  /// of the file `from` replaces, and must reach the new file too. The
  /// words of `failure`, with its cause, when the link could not be made.
  std::string AddSecondName(const std::string& from, std::string link, std::string to,
                            std::string failure, size_t slot);
  /// Puts every pending file in its target's place. One that could not take
  /// it is removed, and `failed(slot, failure)` is called for it with the
  /// failure's words and cause.
  template <typename Failed>
  void ReplaceAll(Failed failed);
  /// Removes every pending file: a failure met before the renames keeps
  /// every target as it is.
  void DropAll();

 private:
  void Clear();

  std::vector<std::unique_ptr<ReplacingFile>> files_;
  std::vector<std::string> failures_;
  std::vector<size_t> slots_;
};

template <typename Failed>
void PendingReplacements::ReplaceAll(Failed failed) {
  std::vector<ReplacingFile*> files;
  files.reserve(files_.size());
  for (const auto& file : files_) files.push_back(file.get());
  std::vector<int32_t> results;
  std::vector<FileFailure> causes;
  ReplacingFile::CommitAll(files, &results, &causes);
  for (size_t i = 0; i < files_.size(); ++i) {
    if (results[i] == kOk) continue;
    files_[i].reset();
    failed(slots_[i], WithCause(failures_[i], causes[i]));
  }
  Clear();
}

}  // namespace orvane
