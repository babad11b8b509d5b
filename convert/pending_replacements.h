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
#include "convert/run_context.h"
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
Status NoNameBeside(const std::string& target);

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
  std::vector<Status> results;
  ReplacingFile::CommitAll(files, &results);
  for (size_t i = 0; i < files_.size(); ++i) {
    if (results[i].ok()) continue;
    files_[i].reset();
    failed(slots_[i], WithCause(failures_[i], results[i]));
  }
  Clear();
}

}  // namespace orvane
