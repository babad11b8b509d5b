// How the step journal keeps what a change would lose: the file under a
// second name, a copy of it, or its bytes in the step's pack.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "support/file_identity.h"
#include "support/file_ops.h"
#include "support/file_system.h"
#include "support/journal.h"
#include "support/journal_folder.h"
#include "support/journal_manifest.h"
#include "support/read_guard.h"

namespace orvane {

using journal_folder::CopyWhole;
using journal_folder::FactsOf;
using journal_folder::Failed;
using journal_folder::KeptName;
using journal_folder::kKeptTag;
using journal_folder::kPackedFileBytes;
using journal_folder::kPackedTag;
using journal_folder::WriteWhole;

namespace {

// Kept bytes a batch holds before they go to the pack.
constexpr size_t kPackBufferBytes = size_t{1} << 20;

}  // namespace

Status StepJournal::Keep(const std::string& path, bool copy, Batch* batch) {
  if (!copy) {
    const Status linked = KeepByLink(path, batch);
    if (linked.code() != kNotLinked) return linked;
    // A copy of a link is a file: the undo would put it where a link was.
    // The refusal tells why the second name could not be made.
    struct stat info;
    if (Fs().LinkStat(path, &info) == 0 && S_ISLNK(info.st_mode)) {
      return Status::FromErrno(path, linked.error(), kAccessDenied);
    }
  }
  // A file on another file system, or one whose bytes are about to change.
  const std::string kept = KeptName(folder_, kept_count_);
  NameChanged(kept);
  const Status copied = CopyWhole(path, kept);
  if (!copied.ok()) return copied;
  struct stat info;
  if (Fs().LinkStat(kept, &info) != 0) return Failed(kept, errno);
  Kept(path, -1, FactsOf(info, true), batch);
  return {};
}

// Keeps the bytes of the small file `path`, about to be rewritten in place,
// for the step's pack.
Status StepJournal::Pack(const std::string& path, Batch* batch) {
  ScopedFd in(OpenRepeating(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0));
  // What is not there has nothing to keep; anything else is looked at as
  // any other file.
  if (!in.ok()) {
    return NothingThere(errno) ? Status::FromErrno(path, errno, kFileNotFound)
                               : Status::Code(kNotPacked);
  }
  struct stat info;
  // The change check knows the file from here on as its bytes were kept.
  if (!NoteOpened(path, in.get(), &info) && Fs().FileStat(in.get(), &info) != 0) {
    return Failed(path, errno);
  }
  if (!S_ISREG(info.st_mode)) return Status::Code(kNotPacked);
  if (info.st_size > kPackedFileBytes) return Keep(path, true, batch);
  const size_t start = batch->packed.size();
  const size_t size = static_cast<size_t>(info.st_size);
  // One byte more than the file holds shows a file that grew meanwhile.
  batch->packed.resize(start + size + 1);
  // A read may stop short of the end on a file system over a network: the
  // reads go on until one gives nothing or the size looked at is reached.
  size_t got = 0;
  while (got <= size) {
    const ssize_t n = Fs().Read(in.get(), batch->packed.data() + start + got, size + 1 - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failed(path, errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
    if (got == size) break;
  }
  batch->packed.resize(start + size);
  if (got != size) {
    return Status::Refused(path, "it changed while the journal kept it", kChangedMeanwhile);
  }
  return Packed(path, info, start, batch);
}

// Keeps `file.bytes`, all that the small file `path` (`file.path`, its links
// followed) held as its caller read it, for the step's pack; kNotPacked
// where they are not the whole of a regular file as its status shows it.
Status StepJournal::PackAsRead(const std::string& path, const FileAsRead& file, Batch* batch) {
  const struct stat& info = file.status;
  if (!S_ISREG(info.st_mode) || info.st_size > kPackedFileBytes ||
      static_cast<int64_t>(file.bytes.size()) != static_cast<int64_t>(info.st_size)) {
    return Status::Code(kNotPacked);
  }
  const size_t start = batch->packed.size();
  batch->packed.append(file.bytes.begin(), file.bytes.end());
  return Packed(path, info, start, batch);
}

// Notes the bytes of `path`, of status `info`, kept in the batch from
// `start` on, as a packed entry.
Status StepJournal::Packed(const std::string& path, const struct stat& info, size_t start,
                           Batch* batch) {
  if (pack_index_ < 0) pack_index_ = kept_count_++;
  const PackedPlace place = {pack_size_ + static_cast<int64_t>(start),
                             info.st_size,
                             static_cast<int64_t>(info.st_mtim.tv_sec),
                             info.st_mtim.tv_nsec,
                             static_cast<int64_t>(info.st_mode & 07777),
                             static_cast<int64_t>(info.st_uid),
                             static_cast<int64_t>(info.st_gid)};
  batch->entries.push_back({kPackedTag, pack_index_, path, place});
  batch->Add(path, -1);
  batch->packs = true;
  return batch->packed.size() >= kPackBufferBytes ? WritePacked(batch) : Status();
}

// Writes the kept bytes the batch holds to the pack, made at its first.
// A batch of empty files alone makes it too: its entries name it, and its
// flush and an undo open it.
Status StepJournal::WritePacked(Batch* batch) {
  if (batch->packed.empty() && pack_fd_ >= 0) return {};
  const std::string pack = KeptName(folder_, pack_index_);
  if (pack_fd_ < 0) {
    NameChanged(pack);
    pack_fd_ = OpenRepeating(pack, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (pack_fd_ < 0) return Failed(pack, errno);
    batch->pack_made = true;
  }
  const Status written = WriteWhole(pack, pack_fd_, batch->packed.data(), batch->packed.size());
  // A pack cut short refuses every later change: no entry names its end.
  if (!written.ok()) return written;
  pack_size_ += static_cast<int64_t>(batch->packed.size());
  batch->packed.clear();
  return {};
}

// Keeps `path` by a second name; kNotLinked, with nothing noted, where it
// cannot be given one.
Status StepJournal::KeepByLink(const std::string& path, Batch* batch) {
  const std::string kept = KeptName(folder_, kept_count_);
  NameChanged(kept);
  if (Fs().Link(path, kept) != 0) return Status::FromErrno(path, errno, kNotLinked);
  struct stat info;
  if (Fs().LinkStat(kept, &info) != 0) {
    // The second name, unlooked at, is never taken again: a copy made
    // under it would be written into the file it names.
    const Status failed = Failed(kept, errno);
    ++kept_count_;
    return failed;
  }
  Kept(path, kept_count_, FactsOf(info, false), batch);
  return {};
}

// Notes `path` kept as the next kept file, a second name of it when `link`
// is that file's number, and what that file is.
void StepJournal::Kept(const std::string& path, int link, const KeptFacts& facts,
                       Batch* batch) {
  Batch::Pending entry{kKeptTag, kept_count_, path};
  entry.kept = facts;
  batch->entries.push_back(std::move(entry));
  batch->Add(path, link);
  batch->named = true;
  ++kept_count_;
}

}  // namespace orvane
