#include "support/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <vector>

#include "support/file_system.h"
#include "support/record_file.h"

namespace orvane {

namespace {

// The manifest is a sequence of entries "<tag> <index> <length> <text>\n":
//   R 0 <n> <revision>  first: the revision at which the step began
//   K <i> <n> <path>    the file at path before the change, kept as file i
//   C 0 <n> <path>      a file the step brings into being
constexpr char kRevisionTag = 'R';
constexpr char kKeptTag = 'K';
constexpr char kCreatedTag = 'C';

// Beside a file restored by copying, until it is renamed over the file.
constexpr const char* kRestoreStagingName = ".orvane-restore.tmp";
constexpr size_t kCopyChunk = 32768;

StepJournal* active_journal = nullptr;
int unjournaled_depth = 0;
volatile sig_atomic_t stop_requested = 0;

struct Entry {
  char tag;
  int index;
  std::string text;
};

ResultCode LastError() { return ResultFromErrno(errno); }

std::string FormatEntry(char tag, int index, const std::string& text) {
  return std::string(1, tag) + ' ' + std::to_string(index) + ' ' + std::to_string(text.size()) +
         ' ' + text + '\n';
}

// Reads a decimal number ended by a blank; false when there is none.
bool ParseNumber(const std::string& bytes, size_t* at, size_t* value) {
  size_t start = *at;
  *value = 0;
  while (*at < bytes.size() && bytes[*at] >= '0' && bytes[*at] <= '9') {
    *value = *value * 10 + static_cast<size_t>(bytes[*at] - '0');
    if (*value > (1u << 20)) return false;
    ++*at;
  }
  if (*at == start || *at >= bytes.size() || bytes[*at] != ' ') return false;
  ++*at;
  return true;
}

// The entries of a manifest up to the first incomplete one: an entry torn by
// a crash covers a change that was never made.
std::vector<Entry> ParseManifest(const std::string& bytes) {
  std::vector<Entry> entries;
  size_t at = 0;
  while (at + 2 <= bytes.size()) {
    char tag = bytes[at];
    if ((tag != kRevisionTag && tag != kKeptTag && tag != kCreatedTag) || bytes[at + 1] != ' ') {
      break;
    }
    at += 2;
    size_t index, length;
    if (!ParseNumber(bytes, &at, &index) || !ParseNumber(bytes, &at, &length)) break;
    if (at + length >= bytes.size() || bytes[at + length] != '\n') break;
    entries.push_back({tag, static_cast<int>(index), bytes.substr(at, length)});
    at += length + 1;
  }
  return entries;
}

std::string KeptName(const std::string& folder, int index) {
  return folder + "/" + std::to_string(index);
}

std::string ManifestName(const std::string& folder) { return folder + "/" + kManifestName; }

std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Opens, repeating a call cut short by a signal.
int OpenFile(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = Fs().Open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

ResultCode WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = Fs().Write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return LastError();
    if (n == 0) return kWriteFailed;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return kOk;
}

// Closes `fd`, keeping `code` when it already tells of a failure.
ResultCode CloseKeeping(int fd, ResultCode code) {
  if (Fs().Close(fd) != 0 && code == kOk) code = LastError();
  return code;
}

bool ReadWhole(const std::string& path, std::string* bytes) {
  bytes->clear();
  int fd = OpenFile(path, O_RDONLY, 0);
  if (fd < 0) return false;
  char buffer[4096];
  for (;;) {
    ssize_t n = Fs().Read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int error = errno;
      Fs().Close(fd);
      errno = error;
      return n == 0;
    }
    bytes->append(buffer, static_cast<size_t>(n));
  }
}

// Copies the file `from` to the new file `to` with its permission bits,
// owner (where allowed) and times, and brings the copy to the disk.
ResultCode CopyWhole(const std::string& from, const std::string& to) {
  int source = OpenFile(from, O_RDONLY, 0);
  if (source < 0) return LastError();
  struct stat info;
  if (Fs().FileStat(source, &info) != 0) return CloseKeeping(source, LastError());
  int target = OpenFile(to, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (target < 0) return CloseKeeping(source, LastError());
  std::vector<char> buffer(kCopyChunk);
  ResultCode code = kOk;
  for (;;) {
    ssize_t n = Fs().Read(source, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) code = LastError();
    if (n <= 0) break;
    code = WriteAll(target, buffer.data(), static_cast<size_t>(n));
    if (code != kOk) break;
  }
  if (code == kOk && Fs().ChangeMode(target, info.st_mode & 07777) != 0) code = LastError();
  if (code == kOk) Fs().ChangeOwner(target, info.st_uid, info.st_gid);
  if (code == kOk && Fs().Sync(target) != 0) code = LastError();
  code = CloseKeeping(target, code);
  code = CloseKeeping(source, code);
  if (code == kOk) Fs().SetTimes(to, info.st_atime, info.st_mtime);
  return code;
}

// Unlinks `path`; a name that is already gone is no failure.
ResultCode RemoveName(const std::string& path) {
  if (Fs().Unlink(path) == 0 || errno == ENOENT || errno == ENOTDIR) return kOk;
  return LastError();
}

// Puts the kept file back at `path`: by rename where both lie on one file
// system, else by a complete copy beside `path` renamed over it.
ResultCode Restore(const std::string& kept, const std::string& path) {
  if (Fs().Rename(kept, path) == 0) return kOk;
  if (errno != EXDEV) return LastError();
  const std::string staging = DirectoryOf(path) + "/" + kRestoreStagingName;
  ResultCode code = CopyWhole(kept, staging);
  if (code == kOk && Fs().Rename(staging, path) != 0) code = LastError();
  if (code != kOk) {
    Fs().Unlink(staging);
    return code;
  }
  return RemoveName(kept);
}

// Undoes the entries newest first and brings every directory they touched
// to the disk. Idempotent: a kept file already put back is gone from the
// folder, and a created file already removed is no failure.
ResultCode Undo(const std::string& folder, const std::vector<Entry>& entries) {
  std::map<std::string, std::string> touched;  // directory -> a path in it
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
    ResultCode code = kOk;
    if (entry->tag == kKeptTag) {
      const std::string kept = KeptName(folder, entry->index);
      struct stat info;
      if (Fs().PathStat(kept, &info) != 0) {
        if (errno != ENOENT) return LastError();
        continue;
      }
      code = Restore(kept, entry->text);
    } else if (entry->tag == kCreatedTag) {
      struct stat info;
      bool directory = Fs().PathStat(entry->text, &info) == 0 && S_ISDIR(info.st_mode);
      if (!directory) code = RemoveName(entry->text);
    } else {
      continue;
    }
    if (code != kOk) return code;
    touched.emplace(DirectoryOf(entry->text), entry->text);
  }
  touched.emplace(folder, ManifestName(folder));
  for (const auto& [directory, path] : touched) {
    if (!SyncDirectoryOf(path)) return kWriteFailed;
  }
  return kOk;
}

// Removes the journal folder. The manifest goes first: a folder without one
// holds nothing to undo.
ResultCode DropFolder(const std::string& folder) {
  ResultCode code = RemoveName(ManifestName(folder));
  if (code != kOk) return code;
  std::vector<std::string> names;
  if (Fs().ReadDirectory(folder, &names) != 0) {
    return errno == ENOENT ? kOk : LastError();
  }
  for (const std::string& name : names) {
    code = RemoveName(folder + "/" + name);
    if (code != kOk) return code;
  }
  if (Fs().RemoveDirectory(folder) != 0 && errno != ENOENT) return LastError();
  SyncDirectoryOf(folder);
  return kOk;
}

bool IsDirectory(const std::string& path) {
  struct stat info;
  return Fs().PathStat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

std::string JournalFolderFor(const std::string& data_path) {
  if (!data_path.empty() && IsDirectory(data_path)) return CutName(data_path + kJournalFolderName);
  return kJournalFolderName;
}

Recovery RecoverJournal(const std::string& folder, const std::string& revision) {
  struct stat info;
  if (Fs().PathStat(folder, &info) != 0)
    return errno == ENOENT ? Recovery::kNone : Recovery::kFailed;
  std::string manifest;
  std::vector<Entry> entries;
  if (ReadWhole(ManifestName(folder), &manifest)) {
    entries = ParseManifest(manifest);
  } else if (errno != ENOENT) {
    return Recovery::kFailed;
  }
  bool interrupted =
      !entries.empty() && entries[0].tag == kRevisionTag && entries[0].text == revision;
  if (interrupted && Undo(folder, entries) != kOk) return Recovery::kFailed;
  if (DropFolder(folder) != kOk) return Recovery::kFailed;
  return interrupted ? Recovery::kRolledBack : Recovery::kDropped;
}

StepJournal::~StepJournal() { CloseManifest(); }

// Ends the recording of changes; the journal on the disk stays as it is.
void StepJournal::CloseManifest() {
  if (manifest_fd_ >= 0) Fs().Close(manifest_fd_);
  manifest_fd_ = -1;
  if (active_journal == this) active_journal = nullptr;
}

ResultCode StepJournal::Begin(const std::string& folder, const std::string& revision) {
  CloseManifest();
  begun_ = false;
  folder_ = folder;
  kept_count_ = 0;
  broken_ = kOk;
  noted_.clear();
  if (RecoverJournal(folder, revision) == Recovery::kFailed) return kAccessDenied;
  if (Fs().MakeDirectory(folder, 0700) != 0) return LastError();
  if (!SyncDirectoryOf(folder)) return kWriteFailed;
  const std::string manifest = ManifestName(folder);
  int fd = OpenFile(manifest, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
  if (fd < 0) return LastError();
  const std::string header = FormatEntry(kRevisionTag, 0, revision);
  ResultCode code = WriteAll(fd, header.data(), header.size());
  if (code == kOk && Fs().Sync(fd) != 0) code = LastError();
  if (code == kOk && !SyncDirectoryOf(manifest)) code = kWriteFailed;
  if (code != kOk) {
    Fs().Close(fd);
    return code;
  }
  manifest_fd_ = fd;
  begun_ = true;
  active_journal = this;
  return kOk;
}

ResultCode StepJournal::Refuse(ResultCode code) {
  if (broken_ == kOk) broken_ = code;
  return code;
}

ResultCode StepJournal::Keep(const std::string& path, bool copy, Batch* batch) {
  const std::string kept = KeptName(folder_, kept_count_);
  bool linked = !copy && Fs().Link(path, kept) == 0;
  if (!linked) {
    // A file on another file system, or one whose bytes are about to change.
    ResultCode code = CopyWhole(path, kept);
    if (code != kOk) return code;
  }
  batch->entries += FormatEntry(kKeptTag, kept_count_, path);
  batch->paths.push_back(path);
  batch->links.push_back(linked ? kept_count_ : -1);
  batch->named = true;
  ++kept_count_;
  return kOk;
}

// A file kept under a second name that is about to be written in place
// (its unlink or the rename over it failed) would change its kept bytes too:
// the second name becomes a copy of its own first.
ResultCode StepJournal::SeparateKept(const std::string& path, int index) {
  const std::string kept = KeptName(folder_, index);
  struct stat file, kept_file;
  if (Fs().PathStat(path, &file) != 0 || Fs().PathStat(kept, &kept_file) != 0 ||
      file.st_dev != kept_file.st_dev || file.st_ino != kept_file.st_ino) {
    noted_[path] = -1;
    return kOk;
  }
  const std::string staging = kept + ".copy";
  ResultCode code = CopyWhole(path, staging);
  if (code == kOk && Fs().Rename(staging, kept) != 0) code = LastError();
  if (code == kOk && !SyncDirectoryOf(kept)) code = kWriteFailed;
  if (code != kOk) return code;
  noted_[path] = -1;
  return kOk;
}

ResultCode StepJournal::Note(const std::string& path, Need need, Batch* batch) {
  auto noted = noted_.find(path);
  if (noted != noted_.end()) {
    return need == Need::kRewrite && noted->second >= 0 ? SeparateKept(path, noted->second) : kOk;
  }
  if (std::find(batch->paths.begin(), batch->paths.end(), path) != batch->paths.end()) {
    return kOk;
  }
  struct stat info;
  if (Fs().PathStat(path, &info) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) return LastError();
    // Nothing to lose; a file that comes into being is removed by an undo.
    if (need == Need::kRemove) return kOk;
    batch->entries += FormatEntry(kCreatedTag, 0, path);
    batch->paths.push_back(path);
    batch->links.push_back(-1);
    return kOk;
  }
  // The layer itself refuses to erase or rewrite a directory.
  if (!S_ISREG(info.st_mode)) return kOk;
  return Keep(path, need == Need::kRewrite, batch);
}

// Brings the batch's entries and the kept files' names to the disk; only
// then are its paths noted, so that a failed flush leaves nothing unkept.
ResultCode StepJournal::Flush(const Batch& batch) {
  if (batch.entries.empty()) return kOk;
  ResultCode code = WriteAll(manifest_fd_, batch.entries.data(), batch.entries.size());
  if (code == kOk && Fs().Sync(manifest_fd_) != 0) code = LastError();
  if (code == kOk && batch.named && !SyncDirectoryOf(ManifestName(folder_))) {
    code = kWriteFailed;
  }
  if (code != kOk) return Refuse(code);
  for (size_t i = 0; i < batch.paths.size(); ++i) noted_[batch.paths[i]] = batch.links[i];
  return kOk;
}

ResultCode StepJournal::NoteRewrite(const std::string& path) {
  if (broken_ != kOk) return broken_;
  Batch batch;
  ResultCode code = Note(path, Need::kRewrite, &batch);
  return code != kOk ? Refuse(code) : Flush(batch);
}

ResultCode StepJournal::NoteRemoval(const std::string& path) {
  if (broken_ != kOk) return broken_;
  Batch batch;
  ResultCode code = Note(path, Need::kRemove, &batch);
  return code != kOk ? Refuse(code) : Flush(batch);
}

ResultCode StepJournal::NoteRename(const std::string& from, const std::string& to) {
  if (broken_ != kOk) return broken_;
  Batch batch;
  ResultCode code = Note(to, Need::kReplace, &batch);
  if (code == kOk) code = Note(from, Need::kRemove, &batch);
  return code != kOk ? Refuse(code) : Flush(batch);
}

ResultCode StepJournal::KeepBeforeReplacing(const std::vector<std::string>& paths) {
  if (manifest_fd_ < 0) return kNotOpen;
  if (broken_ != kOk) return broken_;
  Batch batch;
  for (const std::string& path : paths) {
    ResultCode code = Note(path, Need::kReplace, &batch);
    if (code != kOk) return Refuse(code);
  }
  return Flush(batch);
}

ResultCode StepJournal::NoteBeforeCreating(const std::vector<std::string>& paths) {
  if (manifest_fd_ < 0) return kNotOpen;
  if (broken_ != kOk) return broken_;
  Batch batch;
  std::set<std::string> in_batch;
  for (const std::string& path : paths) {
    if (noted_.contains(path) || !in_batch.insert(path).second) continue;
    struct stat info;
    if (Fs().PathStat(path, &info) == 0 || (errno != ENOENT && errno != ENOTDIR)) continue;
    batch.entries += FormatEntry(kCreatedTag, 0, path);
    batch.paths.push_back(path);
    batch.links.push_back(-1);
  }
  return Flush(batch);
}

ResultCode StepJournal::Commit() {
  if (!active()) return kNotOpen;
  CloseManifest();
  // Without its manifest the journal holds nothing to undo, so its removal
  // reaches the disk first. Until it does, the step can still be rolled back.
  ResultCode code = RemoveName(ManifestName(folder_));
  if (code == kOk && !SyncDirectoryOf(ManifestName(folder_))) code = kWriteFailed;
  if (code != kOk) return code;
  begun_ = false;
  // What is left is no more than litter, which the next start also removes.
  return DropFolder(folder_);
}

ResultCode StepJournal::RollBack() {
  if (!active()) return kNotOpen;
  CloseManifest();
  std::string manifest;
  if (!ReadWhole(ManifestName(folder_), &manifest)) return LastError();
  ResultCode code = Undo(folder_, ParseManifest(manifest));
  if (code == kOk) code = DropFolder(folder_);
  if (code == kOk) begun_ = false;
  return code;
}

namespace {

ResultCode StopCheck() {
  if (!stop_requested) return kOk;
  errno = EINTR;
  return ResultFromErrno(EINTR);
}

// Runs `note` on the active journal, after the stop check.
template <typename NoteChange>
ResultCode Report(NoteChange note) {
  if (unjournaled_depth > 0) return kOk;
  ResultCode code = StopCheck();
  if (code == kOk && active_journal) code = note(*active_journal);
  return code;
}

}  // namespace

ResultCode BeforeRewriting(const std::string& path) {
  return Report([&](StepJournal& journal) { return journal.NoteRewrite(path); });
}

ResultCode BeforeRemoving(const std::string& path) {
  return Report([&](StepJournal& journal) { return journal.NoteRemoval(path); });
}

ResultCode BeforeRenaming(const std::string& from, const std::string& to) {
  return Report([&](StepJournal& journal) { return journal.NoteRename(from, to); });
}

ResultCode BeforeCreatingAll(const std::vector<std::string>& paths) {
  return Report([&](StepJournal& journal) { return journal.NoteBeforeCreating(paths); });
}

ResultCode BeforeReplacingAll(const std::vector<std::string>& paths) {
  return Report([&](StepJournal& journal) { return journal.KeepBeforeReplacing(paths); });
}

ResultCode BeforeWriting() { return unjournaled_depth > 0 ? kOk : StopCheck(); }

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
