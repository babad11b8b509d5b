// The rollback journal that makes each step of the revision chain atomic.
//
// While a step runs, the record-file layer announces every change before it
// makes it. The journal first keeps what the change would lose (a second name
// for a file about to be renamed over or erased, a copy of one about to be
// truncated or written in place) and notes every file that comes into being;
// its manifest is on the disk before the change goes ahead. Writing the
// step's new revision into orvane.dat commits the step, and the journal then
// goes. At start, a journal whose revision is still the installation's
// belongs to a step that never reached its stamp and is undone; any other
// journal is left over from a committed step and is dropped.
//
// The same file keeps the stop request that SIGINT, SIGTERM and SIGHUP turn
// into: the record-file layer refuses every change once a stop is asked for,
// so the step in progress fails and the driver undoes it.
#pragma once

#include <signal.h>

#include <map>
#include <string>
#include <vector>

#include "support/result.h"

namespace orvane {

/// The journal's folder name; the board names none of its files with a dot.
inline constexpr const char* kJournalFolderName = ".orvane-journal";
/// The manifest inside the folder; the kept files are named 0, 1, 2, ...
inline constexpr const char* kManifestName = "manifest";

/// The journal folder of an installation: in the DATA directory, or in the
/// current directory when `data_path` names no directory.
std::string JournalFolderFor(const std::string& data_path);

/// What the start of a run found in a journal folder.
enum class Recovery {
  kNone,        // no journal
  kRolledBack,  // an interrupted step was undone
  kDropped,     // a journal of a committed step was removed
  kFailed,      // the journal could not be undone or removed; it stays
};

/// Undoes the journal in `folder` when its step began at `revision` (the
/// installation's revision now), else drops it.
Recovery RecoverJournal(const std::string& folder, const std::string& revision);

class StepJournal {
 public:
  StepJournal() = default;
  /// A journal neither committed nor rolled back stays on the disk, for the
  /// next run to undo.
  ~StepJournal();
  StepJournal(const StepJournal&) = delete;
  StepJournal& operator=(const StepJournal&) = delete;

  /// Starts the journal of a step that begins at `revision`, in `folder`, and
  /// makes it the one the record-file layer reports to. A journal already in
  /// the folder is recovered first.
  ResultCode Begin(const std::string& folder, const std::string& revision);
  /// Keeps every file of `paths` ahead of a batch of renames over them, with
  /// one flush of the manifest for all.
  ResultCode KeepBeforeReplacing(const std::vector<std::string>& paths);
  /// Notes every path of `paths` that names nothing yet as one the step
  /// brings into being, with one flush of the manifest for all; their
  /// creation then needs no flush of its own. A path that exists, or that
  /// could not be looked at, is left to be noted when it is made.
  ResultCode NoteBeforeCreating(const std::vector<std::string>& paths);
  /// The step is stamped: drops the journal.
  ResultCode Commit();
  /// Undoes every change of the step, newest first, then drops the journal;
  /// a journal that could not be undone whole stays for the next run.
  ResultCode RollBack();
  /// Begun, and neither committed nor rolled back yet.
  bool active() const { return begun_; }
  /// A change was refused because the journal could not cover it. The step
  /// must not be stamped then, even where its conversions took the refusal
  /// for a file to pass over.
  bool failed() const { return broken_ != kOk; }

  // What the record-file layer reports (see the Before... functions below).
  ResultCode NoteRewrite(const std::string& path);
  ResultCode NoteRemoval(const std::string& path);
  ResultCode NoteRename(const std::string& from, const std::string& to);

 private:
  enum class Need {
    kRewrite,  // the file's bytes change: keep a copy, or note its creation
    kRemove,   // the file loses its name: keep it under a second name
    kReplace,  // another file takes the name: keep it, or note its creation
  };
  struct Batch {
    std::string entries;
    std::vector<std::string> paths;
    std::vector<int> links;  // per path: the kept file that is a second name of it, or -1
    bool named = false;      // a kept file got its name in the folder
  };
  ResultCode Note(const std::string& path, Need need, Batch* batch);
  ResultCode Keep(const std::string& path, bool copy, Batch* batch);
  ResultCode SeparateKept(const std::string& path, int index);
  ResultCode Flush(const Batch& batch);
  ResultCode Refuse(ResultCode code);
  void CloseManifest();

  std::string folder_;
  bool begun_ = false;
  int manifest_fd_ = -1;
  int kept_count_ = 0;
  ResultCode broken_ = kOk;  // the first failure; every later change is refused
  // Paths already journaled in this step, each with the kept file that is a
  // second name of it (or -1): their later changes need nothing more.
  std::map<std::string, int> noted_;
};

// Called by the record-file layer before it changes the disk. Each gives kOk
// when the change may go ahead, or the code with which it must fail: a stop
// was asked for, or the journal could not keep what the change would lose.
/// The bytes of `path` change: it is created, truncated or written into.
ResultCode BeforeRewriting(const std::string& path);
/// `path` is unlinked.
ResultCode BeforeRemoving(const std::string& path);
/// `from` is renamed onto `to`.
ResultCode BeforeRenaming(const std::string& from, const std::string& to);
/// Any write: only the stop request is looked at.
ResultCode BeforeWriting();
// The same for batches, with one flush of the manifest for all: kOk outside
// a step as well.
/// Every path of `paths` is about to be created (see NoteBeforeCreating).
ResultCode BeforeCreatingAll(const std::vector<std::string>& paths);
/// Every path of `paths` is about to be renamed over, or to lose its name in
/// a rename (see KeepBeforeReplacing).
ResultCode BeforeReplacingAll(const std::vector<std::string>& paths);

/// Asks the run to stop at its next change; safe inside a signal handler.
void RequestStop();
bool StopRequested();
void ClearStopRequest();

/// While alive, SIGINT, SIGTERM and SIGHUP ask for a stop instead of ending
/// the process, and SIGPIPE is ignored so that a closed console cannot cut
/// an undo short; the previous handling comes back at destruction.
class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
  struct sigaction previous_[4];
};

/// While alive, changes go ahead unjournaled and unchecked: the stamp that
/// commits a step, or writes one back when the stamp failed.
class UnjournaledScope {
 public:
  UnjournaledScope();
  ~UnjournaledScope();
  UnjournaledScope(const UnjournaledScope&) = delete;
  UnjournaledScope& operator=(const UnjournaledScope&) = delete;
};

}  // namespace orvane
