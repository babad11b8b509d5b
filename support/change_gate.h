// The gate every change of the file layer passes before it reaches the disk.
// A stop asked for (SIGINT, SIGTERM and SIGHUP turn into one) closes it, so
// that the step in progress fails and the driver undoes it; otherwise the
// change is put to the observer in force, the rollback journal of the step
// that runs, which keeps what the change would lose or refuses it. The file
// layer knows only this gate; the journal puts itself behind it.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "support/result.h"
#include "support/status.h"

namespace orvane {

/// A file about to be rewritten in place, as its caller read it: every byte
/// it held, and its status as looked at through the open it was read by.
/// One its caller has not read is given with no bytes and a status of zeros.
struct FileAsRead {
  std::string path;  // its links followed
  std::span<const uint8_t> bytes;
  struct stat status;
};

/// How the step left a file it is done with.
enum class Left {
  kAsItStands,        // what stands there is the step's
  kWrittenByAnother,  // another program wrote to it before the step was done
};

/// Told of every change before it is made; a Status that is not ok refuses
/// it, and names the file whose bytes or name the observer could not keep.
class ChangeObserver {
 public:
  virtual ~ChangeObserver() = default;
  /// The bytes of `path` change: it is created, truncated or written into.
  virtual Status NoteRewrite(const std::string& path) = 0;
  /// `path` is unlinked.
  virtual Status NoteRemoval(const std::string& path) = 0;
  /// `from` is renamed onto `to`.
  virtual Status NoteRename(const std::string& from, const std::string& to) = 0;
  /// The step is done with a change of `path` (closed it after its writes,
  /// or put it in place), which `now` shows as it stands after it (nullptr:
  /// not looked at); `left` tells whether another program wrote to it first.
  virtual void NoteLeft(const std::string& path, const struct stat* now, Left left) = 0;
  /// Every path of `paths` is about to be created.
  virtual Status NoteBeforeCreating(const std::vector<std::string>& paths) = 0;
  /// The bytes of every file of `paths`, each a path whose links were
  /// followed, are about to change in place.
  virtual Status NoteBeforeRewriting(const std::vector<std::string>& paths) = 0;
  /// The same for files whose bytes the caller has read already: what they
  /// held need not be read again. Bytes that are not the whole of a regular
  /// file as the status given shows it (none, for one not read) are read.
  virtual Status NoteBeforeRewritingAsRead(const std::vector<FileAsRead>& files) = 0;
  /// Every path of `paths` is about to be renamed over, or to lose its name.
  /// `regular[i]`, where given, is true when the caller has just found a
  /// regular file at `paths[i]`, so that it need not be looked at again.
  virtual Status KeepBeforeReplacing(const std::vector<std::string>& paths,
                                     const std::vector<bool>& regular) = 0;
};

/// Makes `observer` (nullptr: none) the one told of every change.
void SetChangeObserver(ChangeObserver* observer);
/// The observer in force, or nullptr.
ChangeObserver* CurrentChangeObserver();

// Called by the record-file layer before it changes the disk. Each gives
// success when the change may go ahead, or why it must fail, for the cause
// line of the file it names: a stop was asked for, the file changed under
// the step, or the observer could not keep what the change would lose (for
// the system's reason, where the observer's failed call left one).
/// The bytes of `path` change: it is created, truncated or written into.
Status BeforeRewriting(const std::string& path);
/// `path` is unlinked.
Status BeforeRemoving(const std::string& path);
/// `from` is renamed onto `to`; a refusal names `to`.
Status BeforeRenaming(const std::string& from, const std::string& to);
/// Any write into `path`, whose change is announced already: only the stop
/// request is looked at.
Status BeforeWriting(const std::string& path);
// The same for batches, which the observer may cover at once; a refusal
// names the file the observer could not cover.
/// Every path of `paths` is about to be created.
Status BeforeCreatingAll(const std::vector<std::string>& paths);
/// The bytes of every existing file of `paths` (links followed) are about to
/// change in place.
Status BeforeRewritingAll(const std::vector<std::string>& paths);
/// The same for files the caller has read whole, each with its bytes and
/// its status when read.
Status BeforeRewritingAllAsRead(const std::vector<FileAsRead>& files);
/// Every path of `paths` is about to be renamed over, or to lose its name in
/// a rename; `regular` as for ChangeObserver::KeepBeforeReplacing.
Status BeforeReplacingAll(const std::vector<std::string>& paths,
                          const std::vector<bool>& regular = {});

/// The step is done with a change of `path`: closed after its writes, or
/// put in place; `now`, where given, its status after that, and `left`
/// whether another program's write came first. Told also where changes go
/// unjournaled: the stamp is the step's own write.
void AfterChanging(const std::string& path, const struct stat* now = nullptr,
                   Left left = Left::kAsItStands);

/// Why a change of a file the step read is refused when another program
/// wrote to it meanwhile.
inline constexpr const char* kChangedMeanwhileReason = "it changed while the upgrade ran";

/// The refusal `refused` told of `path` instead (each file of a refused
/// batch, or the other name of a rename); a failed look at a file the step
/// read keeps the file it could not look at.
Status RefusalOf(const std::string& path, const Status& refused);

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
