// Files that change under a step. A board left running goes on appending to
// the files a step is converting; what it writes after the step read a file
// would be lost when the converted file takes that file's name, or would
// land, in the old layout, in a file already converted. So while a step
// runs, the record-file layer remembers every file it opens as it stood
// then (size, modification time and change time, to the nanosecond), and
// before the step replaces a file, and before the step is stamped, the file
// must still stand so. A file the step rewrites is remembered as the step
// leaves it, once closed after the step's writes; a file the step makes is
// its own until it takes a file's name, and is remembered from then on.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/file_identity.h"
#include "support/path_table.h"
#include "support/result.h"
#include "support/status.h"

namespace orvane {

/// What shows that a file was written: its size, its modification and
/// change times (in nanoseconds), and its link count.
struct ChangeMarks {
  int64_t size = 0;
  int64_t modified = 0;
  int64_t changed = 0;
  uint32_t links = 0;
};
ChangeMarks ChangeMarksOf(const struct stat& info);

/// True when `now` is the file `before` was: same size, modification time
/// and change time. A change time moved along with the link count is the
/// step's own (the rollback journal gives a file it keeps a second name).
bool StandsAsBefore(const ChangeMarks& before, const ChangeMarks& now);

/// True when `now` has the size and modification time of `before`: what
/// stays of a file's state when it gains or loses a name.
bool SameSizeAndTime(const ChangeMarks& before, const ChangeMarks& now);

class ReadGuard {
 public:
  /// Becomes the guard the record-file layer reports to; while it lives,
  /// the links of each name are followed once (LinkMemory).
  ReadGuard();
  ~ReadGuard();
  ReadGuard(const ReadGuard&) = delete;
  ReadGuard& operator=(const ReadGuard&) = delete;

  /// Every file remembered still stands as remembered, and none was found
  /// changed during the step; otherwise changed() names the first that was.
  bool AllUnchanged();
  /// The first file found changed, empty while none was.
  const std::string& changed() const { return changed_; }
  /// The first remembered file that could not be looked at, and why;
  /// success while none.
  const Status& unlooked() const { return unlooked_; }

  // What the record-file layer reports (see the functions below).
  bool Opened(const std::string& path, int fd, struct stat* info);
  Status Check(const std::string& path);
  /// Check with `info` the status of `path` now (nullptr: it is gone).
  Status CheckAs(const std::string& path, const struct stat* info);
  void StartedWriting(const std::string& path);
  void Written(const std::string& path, int fd, const struct stat* look);
  void Left(const std::string& path, const ChangeMarks& state);
  void Forget(const std::string& path);
  /// The remembered state of `path`, or nullptr (also while the step writes it).
  const ChangeMarks* Remembered(const std::string& path) const;
  /// Notes `path` as changed under the step.
  void NoteChanged(const std::string& path);
  /// Notes that a look at the remembered `path` failed with `error`.
  void NoteLookFailed(const std::string& path, int error);

 private:
  struct Seen {
    ChangeMarks state;
    // Open files of the step writing it (its state is the step's to set);
    // kForgotten where the path is no longer remembered.
    int32_t writers = 0;
  };
  static constexpr int32_t kForgotten = -1;

  /// The entry of `path` while it is remembered, else nullptr.
  Seen* Find(const std::string& path);
  const Seen* Find(const std::string& path) const;
  void Remember(const std::string& path, const ChangeMarks& state);

  // One entry for every file the step read or put in place, by the number
  // of its path; a board of many bases has many, so each is kept small.
  PathTable paths_;
  std::vector<Seen> seen_;
  std::string changed_;
  Status unlooked_;
  LinkMemory names_;
};

// Called by the record-file layer; each does nothing while no guard lives.
/// `path`, an existing file, was opened as `fd`: remembered at its first
/// opening. True, with `*info` its status, when it was looked at for that.
bool NoteOpened(const std::string& path, int fd, struct stat* info);
/// Before the step changes `path` (writes into it, truncates it, renames
/// over it or erases it): success when it stands as remembered or is not
/// remembered, else a refusal of `path` with kChangedMeanwhile.
Status CheckUnchanged(const std::string& path);
/// CheckUnchanged of `path` with `now` its status looked at just before
/// (nullptr: it could not be looked at), so the caller's look serves both.
Status CheckUnchangedAs(const std::string& path, const struct stat* now);
/// CheckUnchangedAs after the caller's look at `path`: `seen` when it gave
/// `info`, else `error` its errno. Nothing there: the file is gone; any
/// other error gives kNotLookedAt, with the look's cause, for a remembered
/// file (whether it changed cannot be told).
Status CheckUnchangedAfterLook(const std::string& path, bool seen, const struct stat& info,
                               int error);
/// `path`, written by the step where it stands, was found written by
/// someone else too (grown past the step's bytes): notes it as changed under
/// the step and gives the refusal of `path` with kChangedMeanwhile.
Status NoteChangedMeanwhile(const std::string& path);
/// The step opened `path` to write into it; until WrittenByStep the state
/// of a remembered file is the step's. A file the step makes anew is its own
/// and is not remembered.
void WritingByStep(const std::string& path);
/// The step closes `fd`, through which it wrote into `path`: a remembered
/// file is remembered as the step left it, as `look` shows it when given (a
/// look at `fd` taken after the step's last write), else as a look now does.
void WrittenByStep(const std::string& path, int fd, const struct stat* look = nullptr);
/// `path` is the step's own from now on (a temporary of the step about to be
/// renamed or erased), or lost its name to the step.
void ForgetPath(const std::string& path);
/// `path`, a file the step put in place, is remembered as it stands now: a
/// later rename of another name of it moved its change time.
void RememberAsLeft(const std::string& path);

/// Brackets the step's rename of a file of its own, `from`, onto `to`. A
/// write that lands between the last check of `to` and the rename, in the
/// file `to` named or in the one it names after, is found as a change of
/// `to`; once renamed, `to` is remembered as the step left it.
class GuardedRename {
 public:
  /// `source`, when given, is the status of `from` as the step left it,
  /// looked at after its last write: `from` is not looked at again.
  GuardedRename(const std::string& from, const std::string& to,
                const struct stat* source = nullptr);
  ~GuardedRename();
  GuardedRename(const GuardedRename&) = delete;
  GuardedRename& operator=(const GuardedRename&) = delete;

  /// The rename was made.
  void Renamed();

 private:
  const std::string& from_;
  const std::string& to_;
  bool guarded_ = false;
  bool source_seen_ = false;
  ChangeMarks source_;
  int replaced_fd_ = -1;  // the file `to` named before the rename
};

}  // namespace orvane
