#include "support/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "support/change_gate.h"
#include "support/file_system.h"

namespace orvane {

std::string DirectoryOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  // "a/b/c" has its last slash at 3 and gives "a/b"; "a/b/" loses only its final slash and gives
  // "a/b" too.
  return std::string(path.substr(0, slash));
}

int OpenRepeating(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = Fs().Open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool WriteAll(int fd, const void* data, size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = Fs().Write(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that takes nothing sets no errno, and repeating it could go on for ever, so it
      // ends here as a full disk.
      if (n == 0) errno = ENOSPC;
      return false;
    }
    at += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadWhole(const std::string& path, std::string* bytes) {
  bytes->clear();
  const int fd = OpenRepeating(path, O_RDONLY, 0);
  if (fd < 0) return false;
  char buffer[4096];
  for (;;) {
    const ssize_t n = Fs().Read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The close may overwrite errno, which must still tell of the read.
      const int error = errno;
      Fs().Close(fd);
      errno = error;
      return n == 0;
    }
    bytes->append(buffer, static_cast<size_t>(n));
  }
}

std::string JoinPath(const std::string& directory, const std::string& name) {
  return !directory.empty() && directory.back() == '/' ? directory + name : directory + "/" + name;
}

bool IsFolder(const std::string& path) {
  struct stat info;
  return Fs().PathStat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

ScopedFd::~ScopedFd() {
  if (fd_ >= 0) Fs().Close(fd_);
}

bool ScopedFd::Close() {
  const int fd = fd_;
  // Forgotten before the close, so the destructor cannot close the number again when another open
  // may already have been given it.
  fd_ = -1;
  return fd >= 0 && Fs().Close(fd) == 0;
}

void ContentSum::Add(const uint8_t* data, size_t length) {
  crc = Crc64Update(data, static_cast<uint32_t>(length), crc);
  size += length;
}

bool ReadPieces(int fd, const PieceSink& sink, const ReadTally& tally, OnStop on_stop) {
  constexpr size_t kPiece = 1 << 16;
  std::vector<uint8_t> buffer(kPiece);
  for (;;) {
    // Looked at before each read, also after one cut short by a signal, so a stop asked for
    // meanwhile is seen before reading goes on.
    if (on_stop == OnStop::kEnd && StopRequested()) {
      errno = EINTR;
      return false;
    }
    const ssize_t n = Fs().Read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!sink(buffer.data(), static_cast<size_t>(n))) return false;
    // Told only after the sink took the piece, so a refused piece is not counted.
    if (tally) tally(static_cast<uint64_t>(n));
  }
}

bool SumOfFile(const std::string& path, ContentSum* sum, const ReadTally& tally) {
  ScopedFd in(Fs().Open(path, O_RDONLY, 0));
  if (!in.ok()) return false;
  const auto add = [sum](const uint8_t* data, size_t size) {
    sum->Add(data, size);
    return true;
  };
  return ReadPieces(in.get(), add, tally);
}

CopyFailure CopyIntoOpen(const std::string& from, int out, ContentSum* copied,
                         const ReadTally& tally) {
  ScopedFd in(Fs().Open(from, O_RDONLY, 0));
  if (!in.ok()) return CopyFailure::kSource;
  return CopyOpenInto(in.get(), out, copied, tally);
}

CopyFailure CopyOpenInto(int in, int out, ContentSum* copied, const ReadTally& tally,
                         OnStop on_stop) {
  // ReadPieces returns the same false for a failed read and a failed sink; this flag tells them
  // apart. A stop request leaves it true and so counts as kSource, with errno EINTR.
  bool wrote = true;
  const auto write = [&](const uint8_t* data, size_t size) {
    if (copied) copied->Add(data, size);
    wrote = WriteAll(out, data, size);
    return wrote;
  };
  if (ReadPieces(in, write, tally, on_stop)) return CopyFailure::kNone;
  return wrote ? CopyFailure::kSource : CopyFailure::kTarget;
}

namespace {

// Closes `fd`; `ok` becomes false when the close fails and it was true, so
// that errno keeps telling of the first failure.
void CloseKeeping(int fd, bool* ok) {
  const int error = errno;
  if (Fs().Close(fd) != 0 && *ok) {
    *ok = false;
    return;
  }
  errno = error;
}

// Gives the open copy `out` the permission bits and owner of `info` (the
// owner only where the process may give files away) and flushes it.
bool FinishCopy(int out, const struct stat& info) {
  // The owner first: giving a file an owner clears its set-ID bits.
  Fs().ChangeOwner(out, info.st_uid, info.st_gid);
  // The mask drops the file type: 0100644 becomes 0644.
  if (Fs().ChangeMode(out, info.st_mode & 07777) != 0) return false;
  // The time to the nanosecond, as a file put back by its name has it; the
  // bytes matter more than the time.
  Fs().SetModified(out, info.st_mtim);
  return Fs().Sync(out) == 0;
}

}  // namespace

bool CopyFileFlushed(const std::string& from, const std::string& to, bool exclusive) {
  const int in = OpenRepeating(from, O_RDONLY, 0);
  if (in < 0) return false;
  struct stat info;
  bool ok = false;
  if (Fs().FileStat(in, &info) != 0) {
    CloseKeeping(in, &ok);
    return false;
  }
  // Never through a link put in the copy's place: the copy goes where it is named.
  const int out =
      OpenRepeating(to, O_WRONLY | O_CREAT | (exclusive ? O_EXCL : O_TRUNC) | O_NOFOLLOW, 0600);
  if (out < 0) {
    CloseKeeping(in, &ok);
    return false;
  }
  ok = CopyOpenInto(in, out, nullptr, {}, OnStop::kGoOn) == CopyFailure::kNone &&
       FinishCopy(out, info);
  CloseKeeping(out, &ok);
  CloseKeeping(in, &ok);
  return ok;
}

bool WriteNewFileFlushed(const std::string& path, std::string_view bytes, mode_t mode) {
  ScopedFd out(Fs().Open(path, O_WRONLY | O_CREAT | O_EXCL, mode));
  // Closed here and not left to the destructor, which drops the result: a failed close must make
  // this false. A failure after the open leaves the file in place.
  return out.ok() && WriteAll(out.get(), bytes.data(), bytes.size()) &&
         Fs().Sync(out.get()) == 0 && out.Close();
}

bool FlushFileSystemOf(const std::string& path) {
  ScopedFd file(Fs().Open(path, O_RDONLY, 0));
  return file.ok() && Fs().SyncFileSystem(file.get()) == 0;
}

}  // namespace orvane
