// The journal a run finds at its start: read, planned for, undone or dropped.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "support/journal_folder.h"
#include "support/journal_kept_aside.h"
#include "support/journal_reading.h"

namespace orvane {

/// The journal folder of an installation: in the DATA directory, or in the
/// current directory when `data_path` names no directory.
std::string JournalFolderFor(const std::string& data_path);

/// A journal folder as the start of a run finds it.
struct FoundJournal {
  enum class State {
    kNone,        // no journal
    kReadable,    // a journal whose manifest could be read
    kNotAFolder,  // the journal's name is taken by something not a folder
    kUnreadable,  // its manifest cannot be read: what to undo is not known
    kRefused,     // damaged, or naming what no step touches: never acted on
  };
  State state = State::kNone;
  std::string from;  // the revision the step began at; empty when the
                     // manifest holds no whole first entry (nothing was changed)
  std::string to;    // the revision it stamps; empty in earlier journals
  bool restore = false;    // the journal of a restore, not of a step
  Status failure;          // for kNotAFolder, kUnreadable and kRefused
};

/// Reads the journal in `folder` without changing anything, and checks
/// that it is the updater's own: its folder no link and only this user's,
/// its manifest whole but for a torn last entry, every path it names within
/// `reach`, every kept file a plain file of its folder. Each entry must be
/// one its owner could have written (reach.may_do): a file it changes, or a
/// created one where it makes one, and the bits an undo gives back those the file had
/// when the step began. A file rewritten where it stands has them still (no
/// such rewrite changes them); a kept file, one its owner wrote whole, or
/// one that is gone vouch for no set-user-id or set-group-id bit the file at
/// its place does not have. Unless `reach` is anywhere: a run's own journal.
FoundJournal ReadJournal(const std::string& folder, const JournalReach& reach);

/// What the start of a run does with a readable journal, given the
/// installation's revision now.
enum class RecoveryPlan {
  kUndo,           // the step never reached its stamp
  kDrop,           // left over from a stamped step, or from one that changed nothing
  kCompleteStamp,  // a torn stamp: write `to` again, then drop the journal
  kRefuse,         // orvane.dat names neither revision of the step: touch nothing
};
RecoveryPlan PlanRecovery(const FoundJournal& journal, const std::string& revision);

/// Undoes every change the journal in `folder` notes, newest first, and
/// flushes every folder it touched. Idempotent: what is already undone (a
/// kept file put back, a created file gone, or never made) is passed over,
/// so an undo cut short and done again ends as one undo. A failure says
/// where it could not go on; the journal stays.
/// A journal ReadJournal would refuse is not acted on. Where `untouched` is
/// given, the bytes kept (in the pack or as a copy) of each file for which
/// `untouched(path)` is true are passed over: a file the run knows it never
/// changed, whose bytes now are not the step's to take back. Each file
/// another program wrote to since the step left it is kept aside first, and
/// told in `*kept_aside` (when given), also where the undo stops later.
Status UndoJournal(const std::string& folder, const JournalReach& reach,
                   const std::function<bool(const std::string& path)>& untouched = {},
                   std::vector<KeptAside>* kept_aside = nullptr);

/// Removes the journal folder, its manifest first.
Status DropJournal(const std::string& folder);

/// What would stop an undo of the journal in `folder` now, found without
/// changing anything; success when nothing is seen to.
Status FindUndoObstacle(const std::string& folder, const JournalReach& reach);

/// What the start of a run found in a journal folder.
enum class Recovery {
  kNone,        // no journal
  kRolledBack,  // an interrupted step was undone
  kDropped,     // a journal of a committed step was removed
  kFailed,      // the journal could not be undone or removed; it stays
};

/// Undoes the journal in `folder` when its step began at `revision` (the
/// installation's revision now), drops it when its step was stamped, and
/// leaves it (kFailed) in every other case: a torn stamp is the driver's.
/// Why it failed is told in `*failure`, and what an undo kept aside in
/// `*kept_aside`, each when given.
Recovery RecoverJournal(const std::string& folder, const std::string& revision,
                        const JournalReach& reach, Status* failure = nullptr,
                        std::vector<KeptAside>* kept_aside = nullptr);

}  // namespace orvane
