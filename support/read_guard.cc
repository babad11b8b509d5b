#include "support/read_guard.h"

#include <fcntl.h>

#include <algorithm>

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
  return before.changed == now.changed || before.links != now.links;
}

bool SameSizeAndTime(const ChangeMarks& before, const ChangeMarks& now) {
  return before.size == now.size && before.modified == now.modified;
}

ReadGuard::ReadGuard() { active_guard = this; }

ReadGuard::~ReadGuard() {
  if (active_guard == this) active_guard = nullptr;
}

bool ReadGuard::AllUnchanged() {
  for (const auto& [path, seen] : seen_) {
    if (!changed_.empty()) break;
    if (seen.writers == 0) Check(std::string(path));
  }
  return changed_.empty();
}

bool ReadGuard::Opened(const std::string& path, int fd, struct stat* info) {
  if (seen_.count(path) || Fs().FileStat(fd, info) != 0) return false;
  seen_.emplace(KeepPath(path), Seen{ChangeMarksOf(*info), 0});
  return true;
}

ResultCode ReadGuard::Check(const std::string& path) {
  if (!Remembered(path)) return kOk;
  struct stat info;
  return CheckAs(path, Fs().PathStat(path, &info) == 0 ? &info : nullptr);
}

ResultCode ReadGuard::CheckAs(const std::string& path, const struct stat* info) {
  auto found = seen_.find(path);
  if (found == seen_.end() || found->second.writers > 0) return kOk;
  // A file gone from under the step has changed as much as one can.
  if (!info) return Changed(path);
  const ChangeMarks now = ChangeMarksOf(*info);
  if (!StandsAsBefore(found->second.state, now)) return Changed(path);
  // The journal's second name is taken in: later checks compare with it.
  found->second.state = now;
  return kOk;
}

void ReadGuard::StartedWriting(const std::string& path) {
  auto found = seen_.find(path);
  if (found != seen_.end()) ++found->second.writers;
}

void ReadGuard::Written(const std::string& path, int fd) {
  auto found = seen_.find(path);
  if (found == seen_.end()) return;
  if (found->second.writers > 0) --found->second.writers;
  if (!DescriptorState(fd, &found->second.state)) seen_.erase(found);
}

void ReadGuard::Left(const std::string& path, const ChangeMarks& state) {
  auto found = seen_.find(path);
  if (found != seen_.end()) {
    found->second = Seen{state, 0};
  } else {
    seen_.emplace(KeepPath(path), Seen{state, 0});
  }
}

void ReadGuard::Forget(const std::string& path) { seen_.erase(path); }

const ChangeMarks* ReadGuard::Remembered(const std::string& path) const {
  auto found = seen_.find(path);
  return found == seen_.end() || found->second.writers > 0 ? nullptr : &found->second.state;
}

std::string_view ReadGuard::KeepPath(const std::string& path) {
  constexpr size_t kBlockSize = 64 * 1024;
  if (path_blocks_.empty() || block_used_ + path.size() > kBlockSize) {
    path_blocks_.push_back(std::make_unique<char[]>(std::max(kBlockSize, path.size())));
    block_used_ = 0;
  }
  char* kept = path_blocks_.back().get() + block_used_;
  std::copy(path.begin(), path.end(), kept);
  block_used_ += path.size();
  return std::string_view(kept, path.size());
}

ResultCode ReadGuard::Changed(const std::string& path) {
  if (changed_.empty()) changed_ = path;
  return kChangedMeanwhile;
}

bool NoteOpened(const std::string& path, int fd, struct stat* info) {
  return active_guard && active_guard->Opened(Key(path), fd, info);
}

ResultCode CheckUnchanged(const std::string& path) {
  return active_guard ? active_guard->Check(Key(path)) : kOk;
}

ResultCode CheckUnchangedAs(const std::string& path, const struct stat* now) {
  return active_guard ? active_guard->CheckAs(Key(path), now) : kOk;
}

void WritingByStep(const std::string& path) {
  if (active_guard) active_guard->StartedWriting(Key(path));
}

void WrittenByStep(const std::string& path, int fd) {
  if (active_guard) active_guard->Written(Key(path), fd);
}

void ForgetPath(const std::string& path) {
  if (active_guard) active_guard->Forget(Key(path));
}

void RememberAsLeft(const std::string& path) {
  ChangeMarks now;
  if (active_guard && PathState(path, &now)) active_guard->Left(Key(path), now);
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
  if (active_guard->Remembered(to_)) replaced_fd_ = Fs().Open(to_, O_RDONLY | O_NONBLOCK, 0);
}

GuardedRename::~GuardedRename() {
  if (replaced_fd_ >= 0) Fs().Close(replaced_fd_);
}

void GuardedRename::Renamed() {
  if (!guarded_ || active_guard == nullptr) return;
  active_guard->Forget(from_);
  // The file renamed over keeps its content under the journal's name; its
  // change time moved with its names.
  const ChangeMarks* remembered = active_guard->Remembered(to_);
  ChangeMarks now;
  if (replaced_fd_ >= 0 && remembered &&
      (!DescriptorState(replaced_fd_, &now) || !SameSizeAndTime(*remembered, now))) {
    active_guard->Changed(to_);
  }
  if (!source_seen_) {
    active_guard->Forget(to_);
  } else if (!PathState(to_, &now) || !SameSizeAndTime(source_, now)) {
    active_guard->Changed(to_);
  } else {
    active_guard->Left(to_, now);
  }
}

}  // namespace orvane
