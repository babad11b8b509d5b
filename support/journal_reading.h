// The reading of a journal's folder: its manifest's entries, each checked
// against where its owner may have acted, before anything acts on them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/journal_folder.h"
#include "support/journal_manifest.h"

namespace orvane {

/// Whose journal it is: the revision its step began at and the one it
/// stamps (empty in journals of earlier builds), or a restore's.
struct JournalOwner {
  std::string from, to;
  bool restore = false;
};

/// What the owner of a journal may have done at a path, each more than the one before.
enum class MayDo : uint8_t {
  kNothing,         // no entry may name the path
  kChange,          // change, replace or remove the file there, never make one where none was
  kMakeWhereNone,   // also make a file where none was; rewritten where it stands, it keeps its bits
  kMakeWhole,       // make the file whole, with bits of its own choosing (a temporary)
};

/// Where an undo may act: the paths a step or a restore of the board can
/// have touched. The driver names them; an undo acts on nothing else.
struct JournalReach {
  /// Each ends with "/"; "" stands for the installation's root, where files
  /// are named by relative paths. A path lies in one when it starts with
  /// it, and the rest has no link before its file name. "/" is no folder.
  std::vector<std::string> folders;
  /// Every path, for the journal a run wrote itself in this run.
  bool anywhere = false;
  /// What the journal's owner may have done at a path, where given (else
  /// kMakeWhereNone everywhere): an entry for more refuses the journal.
  std::function<MayDo(const JournalOwner& owner, const std::string& path)> may_do = nullptr;
  /// False, with the reason in `*why`, when `path` lies in none of the
  /// folders or holds a ".." component.
  bool Covers(const std::string& path, std::string* why) const;
};

namespace journal_folder {

// How the reading of a journal ended.
enum class Read {
  kRead,        // every entry is one the journal may act on
  kUnreadable,  // the manifest cannot be read
  kRefused,     // the journal is damaged, or names what no step touches
};

/// Whose journal the entries are.
JournalOwner OwnerOf(const std::vector<Entry>& entries);
/// The entries of the manifest in `folder`, each checked against `reach`.
/// Where it is not kRead, `*failure` says why.
Read ReadEntries(const std::string& folder, const JournalReach& reach, std::vector<Entry>* entries,
                 Status* failure);

}  // namespace journal_folder

}  // namespace orvane
