#include "support/read_guard.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "support/change_gate.h"
#include "support/file_identity.h"
#include "support/file_system.h"

namespace orvane {

namespace {

ReadGuard* active_guard = nullptr;

// A file reached through a symbolic link is remembered, checked and
// replaced as the file the link points to.
std::string Key(const std::string& path) { return ResolveLinks(path); }

int64_t Nanoseconds(const struct timespec& time) {
  return static_cast<int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

bool PathState(const std::string& path, ChangeMarks* state) {
  struct stat info;
  if (Fs().PathStat(path, &info) != 0) return false;
  *state = ChangeMarksOf(info);
  return true;
}

// The refusal of a change of `path`, which another program wrote to.
Status ChangedRefusal(const std::string& path) {
  return Status::Refused(path, kChangedMeanwhileReason, kChangedMeanwhile);
}

// The refusal of a change of the remembered `path`, which could not be
// looked at: the look's failure, `error`.
Status LookRefusal(const std::string& path, int error) {
  return Status::FromErrno(path, error, kNotLookedAt);
}

bool DescriptorState(int fd, ChangeMarks* state) {
  struct stat info;
  if (Fs().FileStat(fd, &info) != 0) return false;
  *state = ChangeMarksOf(info);
  return true;
}

}  // namespace

ChangeMarks ChangeMarksOf(const struct stat& info) {
  return {static_cast<int64_t>(info.st_size), Nanoseconds(info.st_mtim), Nanoseconds(info.st_ctim),
          static_cast<uint32_t>(info.st_nlink)};
}

bool StandsAsBefore(const ChangeMarks& before, const ChangeMarks& now) {
  if (!SameSizeAndTime(before, now)) return false;
  // With size and modification time equal, a change time going from 100 to 105 passes if the links
  // went from 1 to 2, but fails if they stayed at 1.
  return before.changed == now.changed || before.links != now.links;
}

bool SameSizeAndTime(const ChangeMarks& before, const ChangeMarks& now) {
  return before.size == now.size && before.modified == now.modified;
}

ReadGuard::ReadGuard() { active_guard = this; }

ReadGuard::~ReadGuard() {
  // A guard made later has taken the pointer over, and the end of an older one must not clear it.
  if (active_guard == this) active_guard = nullptr;
}

ReadGuard::Seen* ReadGuard::Find(const std::string& path) {
  return const_cast<Seen*>(static_cast<const ReadGuard*>(this)->Find(path));
}

const ReadGuard::Seen* ReadGuard::Find(const std::string& path) const {
  const uint32_t index = paths_.Find(path);
  // Path numbers double as indexes into seen_. The table cannot drop a single path, so a forgotten
  // one keeps its entry and is only marked.
  if (index == PathTable::kAbsent || seen_[index].writers == kForgotten) return nullptr;
  return &seen_[index];
}

void ReadGuard::Remember(const std::string& path, const ChangeMarks& state) {
  const uint32_t index = paths_.Add(path);
  if (index == seen_.size()) seen_.emplace_back();
  // This also revives a forgotten entry and sets the writer count back to 0, so checks compare
  // with the new state at once.
  seen_[index] = Seen{state, 0};
}

bool ReadGuard::AllUnchanged() {
  if (!changed_.empty() || !unlooked_.ok()) return false;
  for (uint32_t index = 0; index < seen_.size(); ++index) {
    if (seen_[index].writers == 0 && !Check(paths_.Path(index)).ok()) return false;
  }
  return true;
}

bool ReadGuard::Opened(const std::string& path, int fd, struct stat* info) {
  // A file opened again keeps its first state; taking a newer one would hide a change made between
  // the two openings.
  if (Find(path) || Fs().FileStat(fd, info) != 0) return false;
  Remember(path, ChangeMarksOf(*info));
  return true;
}

Status ReadGuard::Check(const std::string& path) {
  if (!Remembered(path)) return {};
  struct stat info;
  if (Fs().PathStat(path, &info) == 0) return CheckAs(path, &info);
  // A file gone has changed as much as one can (CheckAs); one the system
  // cannot look at has not been seen to.
  const int error = errno;
  if (NothingThere(error)) return CheckAs(path, nullptr);
  NoteLookFailed(path, error);
  return LookRefusal(path, error);
}

Status ReadGuard::CheckAs(const std::string& path, const struct stat* info) {
  Seen* found = Find(path);
  if (!found || found->writers > 0) return {};
  // A file gone from under the step has changed as much as one can.
  if (!info || !StandsAsBefore(found->state, ChangeMarksOf(*info))) {
    NoteChanged(path);
    return ChangedRefusal(path);
  }
  // The journal's second name is taken in: later checks compare with it.
  found->state = ChangeMarksOf(*info);
  return {};
}

void ReadGuard::StartedWriting(const std::string& path) {
  if (Seen* found = Find(path)) ++found->writers;
}

void ReadGuard::Written(const std::string& path, int fd, const struct stat* look) {
  Seen* found = Find(path);
  if (!found) return;
  // The test keeps an unmatched call from taking 0 to -1, which is kForgotten and would end the
  // checks of this path.
  if (found->writers > 0) --found->writers;
  if (look) {
    found->state = ChangeMarksOf(*look);
  } else if (!DescriptorState(fd, &found->state)) {
    // Without a fresh look the old state would make the step's own writes seem foreign, so the
    // path is dropped.
    found->writers = kForgotten;
  }
}

void ReadGuard::Left(const std::string& path, const ChangeMarks& state) { Remember(path, state); }

void ReadGuard::Forget(const std::string& path) {
  if (Seen* found = Find(path)) found->writers = kForgotten;
}

const ChangeMarks* ReadGuard::Remembered(const std::string& path) const {
  const Seen* found = Find(path);
  return !found || found->writers > 0 ? nullptr : &found->state;
}

void ReadGuard::NoteChanged(const std::string& path) {
  if (changed_.empty()) changed_ = path;
}

// A look that failed (an I/O error, say) tells nothing of a change: the
// operator is given its cause, not told that the board ran meanwhile.
void ReadGuard::NoteLookFailed(const std::string& path, int error) {
  if (unlooked_.ok()) unlooked_ = LookRefusal(path, error);
}

bool NoteOpened(const std::string& path, int fd, struct stat* info) {
  return active_guard && active_guard->Opened(Key(path), fd, info);
}

// A refusal names the file as the caller named it; a failed look, the file
// it could not look at.
Status CheckUnchanged(const std::string& path) {
  return active_guard ? RefusalOf(path, active_guard->Check(Key(path))) : Status();
}

Status CheckUnchangedAs(const std::string& path, const struct stat* now) {
  return active_guard ? RefusalOf(path, active_guard->CheckAs(Key(path), now)) : Status();
}

Status CheckUnchangedAfterLook(const std::string& path, bool seen, const struct stat& info,
                               int error) {
  if (seen || NothingThere(error)) return CheckUnchangedAs(path, seen ? &info : nullptr);
  if (!active_guard || !active_guard->Remembered(Key(path))) return {};
  active_guard->NoteLookFailed(Key(path), error);
  return LookRefusal(Key(path), error);
}

Status NoteChangedMeanwhile(const std::string& path) {
  if (active_guard) active_guard->NoteChanged(Key(path));
  return ChangedRefusal(path);
}

void WritingByStep(const std::string& path) {
  if (active_guard) active_guard->StartedWriting(Key(path));
}

void WrittenByStep(const std::string& path, int fd, const struct stat* look) {
  if (!active_guard && !CurrentChangeObserver()) return;
  // One look after the step's last write serves the guard and the journal.
  struct stat now;
  if (!look && Fs().FileStat(fd, &now) == 0) look = &now;
  if (active_guard) active_guard->Written(Key(path), fd, look);
  AfterChanging(path, look);
}

void ForgetPath(const std::string& path) {
  if (active_guard) active_guard->Forget(Key(path));
}

void RememberAsLeft(const std::string& path) {
  struct stat now;
  if ((!active_guard && !CurrentChangeObserver()) || Fs().PathStat(path, &now) != 0) return;
  if (active_guard) active_guard->Left(Key(path), ChangeMarksOf(now));
  AfterChanging(path, &now);
}

GuardedRename::GuardedRename(const std::string& from, const std::string& to,
                             const struct stat* source)
    : from_(from), to_(to), guarded_(active_guard != nullptr) {
  if (!guarded_) return;
  if (source) {
    source_seen_ = true;
    source_ = ChangeMarksOf(*source);
  } else {
    source_seen_ = PathState(from_, &source_);
  }
  // After the rename the name leads to the new file, so only a descriptor opened now still reaches
  // the old one. O_NONBLOCK keeps the open from waiting on a FIFO.
  if (active_guard->Remembered(to_)) replaced_fd_ = Fs().Open(to_, O_RDONLY | O_NONBLOCK, 0);
}

GuardedRename::~GuardedRename() {
  if (replaced_fd_ >= 0) Fs().Close(replaced_fd_);
}

void GuardedRename::Renamed() {
  const bool guarded = guarded_ && active_guard != nullptr;
  // One look at the file put in place serves the guard and the journal.
  struct stat info;
  bool looked = false;
  int look_error = 0;
  if ((guarded && source_seen_) || CurrentChangeObserver()) {
    looked = Fs().PathStat(to_, &info) == 0;
    if (!looked) look_error = errno;
  }
  Left left = Left::kAsItStands;
  if (guarded) {
    active_guard->Forget(from_);
    // The file renamed over keeps its content under the journal's name; its
    // change time moved with its names. A look at it that fails tells no
    // change.
    const ChangeMarks* remembered = active_guard->Remembered(to_);
    ChangeMarks now;
    if (replaced_fd_ >= 0 && remembered) {
      if (!DescriptorState(replaced_fd_, &now)) {
        active_guard->NoteLookFailed(to_, errno);
      } else if (!SameSizeAndTime(*remembered, now)) {
        active_guard->NoteChanged(to_);
      }
    }
    if (!source_seen_) {
      active_guard->Forget(to_);
    } else if (!looked && !NothingThere(look_error)) {
      active_guard->NoteLookFailed(to_, look_error);
    } else if (!looked || !SameSizeAndTime(source_, ChangeMarksOf(info))) {
      active_guard->NoteChanged(to_);
      // Written between the rename and the look: not the step's.
      if (looked) left = Left::kWrittenByAnother;
    } else {
      active_guard->Left(to_, ChangeMarksOf(info));
    }
  }
  AfterChanging(to_, looked ? &info : nullptr, left);
}

}  // namespace orvane
