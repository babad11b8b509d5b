#include "support/change_gate.h"

#include <cerrno>
#include <cstring>
#include <iterator>


namespace orvane {

namespace {

ChangeObserver* observer = nullptr;
int unjournaled_depth = 0;
volatile sig_atomic_t stop_requested = 0;

}  // namespace

void SetChangeObserver(ChangeObserver* in_force) { observer = in_force; }
ChangeObserver* CurrentChangeObserver() { return observer; }

namespace {

ResultCode StopCheck() {
  if (!StopRequested()) return kOk;
  errno = EINTR;
  return ResultFromErrno(EINTR);
}

// Runs `note` on the observer in force, after the stop check.
template <typename NoteChange>
ResultCode Report(NoteChange note) {
  if (unjournaled_depth > 0) return kOk;
  ResultCode code = StopCheck();
  if (code == kOk && observer) code = note(*observer);
  return code;
}

}  // namespace

ResultCode BeforeRewriting(const std::string& path) {
  return Report([&](ChangeObserver& journal) { return journal.NoteRewrite(path); });
}

ResultCode BeforeRemoving(const std::string& path) {
  return Report([&](ChangeObserver& journal) { return journal.NoteRemoval(path); });
}

ResultCode BeforeRenaming(const std::string& from, const std::string& to) {
  return Report([&](ChangeObserver& journal) { return journal.NoteRename(from, to); });
}

ResultCode BeforeCreatingAll(const std::vector<std::string>& paths) {
  return Report([&](ChangeObserver& journal) { return journal.NoteBeforeCreating(paths); });
}

ResultCode BeforeRewritingAll(const std::vector<std::string>& paths) {
  return Report([&](ChangeObserver& journal) { return journal.NoteBeforeRewriting(paths); });
}

ResultCode BeforeRewritingAllAsRead(const std::vector<FileAsRead>& files) {
  return Report([&](ChangeObserver& journal) { return journal.NoteBeforeRewritingAsRead(files); });
}

ResultCode BeforeReplacingAll(const std::vector<std::string>& paths,
                              const std::vector<bool>& regular) {
  return Report(
      [&](ChangeObserver& journal) { return journal.KeepBeforeReplacing(paths, regular); });
}

void AfterChanging(const std::string& path, const struct stat* now, Left left) {
  if (observer) observer->NoteLeft(path, now, left);
}

ResultCode BeforeWriting() { return unjournaled_depth > 0 ? kOk : StopCheck(); }

ResultCode NoteRefusal(const std::string& path, ResultCode code) {
  if (code == kNotLookedAt) return code;  // the failed look noted its cause
  if (code == kChangedMeanwhile) {
    return NoteFailure(path, "it changed while the upgrade ran", code);
  }
  if (StopRequested()) return NoteFailure(path, "the run was asked to stop", code);
  // The journal's own failed call, not errno now: the calls made since (a
  // look at the file, the clean-up of a kept copy) have set it anew.
  return NoteFailure(path, JournalRefusalReason(observer ? observer->RefusalError() : 0), code);
}

std::string JournalRefusalReason(int error) {
  std::string reason = "the rollback journal could not keep it";
  if (error != 0) reason += std::string(": ") + std::strerror(error);
  return reason;
}

void RequestStop() { stop_requested = 1; }
bool StopRequested() { return stop_requested != 0; }
void ClearStopRequest() { stop_requested = 0; }

namespace {
// Only sets the flag: everything else waits for the next change.
void OnStopSignal(int) { RequestStop(); }
}  // namespace

StopSignals::StopSignals() {
  for (size_t i = 0; i < std::size(kSignals); ++i) {
    struct sigaction action {};
    action.sa_handler = kSignals[i] == SIGPIPE ? SIG_IGN : OnStopSignal;
    sigemptyset(&action.sa_mask);
    // Calls in progress go on; the request is seen at the next change.
    action.sa_flags = SA_RESTART;
    sigaction(kSignals[i], &action, &previous_[i]);
  }
}

StopSignals::~StopSignals() {
  for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &previous_[i], nullptr);
}

UnjournaledScope::UnjournaledScope() { ++unjournaled_depth; }
UnjournaledScope::~UnjournaledScope() { --unjournaled_depth; }

}  // namespace orvane
