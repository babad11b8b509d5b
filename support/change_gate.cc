#include "support/change_gate.h"

#include <cerrno>
#include <iterator>


namespace orvane {

namespace {

ChangeObserver* observer = nullptr;
// A depth, not a flag, so that scopes can nest: when the inner of two ends, it drops from 2 to 1
// and changes still pass.
int unjournaled_depth = 0;
volatile sig_atomic_t stop_requested = 0;

}  // namespace

void SetChangeObserver(ChangeObserver* in_force) { observer = in_force; }
ChangeObserver* CurrentChangeObserver() { return observer; }

namespace {

constexpr const char* kStopReason = "the run was asked to stop";

// The refusal of a change of `path` while a stop is asked for.
Status Stopped(const std::string& path) {
  errno = EINTR;
  return Status::Refused(path, kStopReason, ResultFromErrno(EINTR));
}

// Why the change of `path` is refused, from what the observer said of it.
Status Refusal(const std::string& path, const Status& observed) {
  const ResultCode code = observed.code();
  if (code == kChangedMeanwhile) return Status::Refused(path, kChangedMeanwhileReason, code);
  if (StopRequested()) return Status::Refused(path, kStopReason, code);
  return Status::Refused(path, observed.reason(), code);
}

// Runs `note` on the observer in force, after the stop check; a refusal
// names `path`, or (when it is nullptr, for a batch) the file the observer
// could not cover, and `first` for a stop.
template <typename NoteChange>
Status Report(const std::string* path, const std::string& first, NoteChange note) {
  if (unjournaled_depth > 0) return {};
  if (StopRequested()) return Stopped(path ? *path : first);
  if (!observer) return {};
  const Status observed = note(*observer);
  if (observed.ok()) return observed;
  return Refusal(path ? *path : observed.path(), observed);
}

template <typename NoteChange>
Status ReportBatch(const std::vector<std::string>& paths, NoteChange note) {
  return Report(nullptr, paths.empty() ? std::string() : paths.front(), note);
}

}  // namespace

Status BeforeRewriting(const std::string& path) {
  return Report(&path, path, [&](ChangeObserver& journal) { return journal.NoteRewrite(path); });
}

Status BeforeRemoving(const std::string& path) {
  return Report(&path, path, [&](ChangeObserver& journal) { return journal.NoteRemoval(path); });
}

Status BeforeRenaming(const std::string& from, const std::string& to) {
  return Report(&to, to, [&](ChangeObserver& journal) { return journal.NoteRename(from, to); });
}

Status BeforeCreatingAll(const std::vector<std::string>& paths) {
  return ReportBatch(paths,
                     [&](ChangeObserver& journal) { return journal.NoteBeforeCreating(paths); });
}

Status BeforeRewritingAll(const std::vector<std::string>& paths) {
  return ReportBatch(paths,
                     [&](ChangeObserver& journal) { return journal.NoteBeforeRewriting(paths); });
}

Status BeforeRewritingAllAsRead(const std::vector<FileAsRead>& files) {
  const std::string first = files.empty() ? std::string() : files.front().path;
  return Report(nullptr, first,
                [&](ChangeObserver& journal) { return journal.NoteBeforeRewritingAsRead(files); });
}

Status BeforeReplacingAll(const std::vector<std::string>& paths,
                          const std::vector<bool>& regular) {
  return ReportBatch(
      paths, [&](ChangeObserver& journal) { return journal.KeepBeforeReplacing(paths, regular); });
}

void AfterChanging(const std::string& path, const struct stat* now, Left left) {
  if (observer) observer->NoteLeft(path, now, left);
}

Status BeforeWriting(const std::string& path) {
  if (unjournaled_depth > 0 || !StopRequested()) return {};
  return Stopped(path);
}

Status RefusalOf(const std::string& path, const Status& refused) {
  // The failed look names the file it could not look at.
  if (refused.ok() || refused.code() == kNotLookedAt) return refused;
  return Status::Refused(path, refused.reason(), refused.code());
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
    // The old action goes to the signal's own index, where the destructor looks for it; nested
    // objects must therefore end in reverse order.
    sigaction(kSignals[i], &action, &previous_[i]);
  }
}

StopSignals::~StopSignals() {
  for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &previous_[i], nullptr);
}

UnjournaledScope::UnjournaledScope() { ++unjournaled_depth; }
UnjournaledScope::~UnjournaledScope() { --unjournaled_depth; }

}  // namespace orvane
