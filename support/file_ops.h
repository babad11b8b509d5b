// Small whole-file operations through the file-system seam, shared by the
// file layer, the journal and the backup.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "support/crc64.h"

namespace orvane {

/// True when `name` holds a NUL byte: the system would cut it there and name
/// another file, so it names no file at all.
inline bool HoldsNul(std::string_view name) { return name.find('\0') != std::string_view::npos; }

/// The directory part of `path`: "." when it has none, "/" for a file there.
std::string DirectoryOf(std::string_view path);

/// Opens `path`, repeating an open cut short by a signal; -1 with errno set.
int OpenRepeating(const std::string& path, int flags, mode_t mode);

/// Writes all `size` bytes, repeating writes cut short by a signal; false
/// with errno set (ENOSPC for a write that took nothing).
bool WriteAll(int fd, const void* data, size_t size);

/// The whole content of the file at `path`; false with errno set.
bool ReadWhole(const std::string& path, std::string* bytes);

/// `name` inside `directory`, joined by one "/".
std::string JoinPath(const std::string& directory, const std::string& name);

/// True when `path` leads to a folder.
bool IsFolder(const std::string& path);

/// Closes a descriptor of the file layer when the scope ends.
class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd();
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  /// Closes now; false when the close failed or nothing was open.
  bool Close();

 private:
  int fd_;
};

/// The size and CRC-64 of the bytes that went by.
struct ContentSum {
  uint64_t size = 0;
  uint64_t crc = kCrc64Initial;

  void Add(const uint8_t* data, size_t length);
};

/// Told how many bytes a long read has just passed on.
using ReadTally = std::function<void(uint64_t bytes)>;
/// Takes each piece a read passes on; false stops the read.
using PieceSink = std::function<bool(const uint8_t* data, size_t size)>;

/// Whether a stop request ends a long read. One that puts a kept file back
/// runs to its end: stopping it would leave the file half restored.
enum class OnStop { kEnd, kGoOn };

/// Reads `fd` to its end, giving every piece to `sink` and its size to
/// `tally`; false when a read or the sink failed, or a stop was asked for
/// (errno EINTR then): a long read must not keep the operator waiting.
bool ReadPieces(int fd, const PieceSink& sink, const ReadTally& tally = {},
                OnStop on_stop = OnStop::kEnd);

/// Size and CRC-64 of the file at `path`; false (errno set) when unreadable.
bool SumOfFile(const std::string& path, ContentSum* sum, const ReadTally& tally = {});

/// Which side of a copy failed.
enum class CopyFailure { kNone, kSource, kTarget };
/// Copies the file `from` into the open file `out`; `copied` sums what went
/// through. On failure errno tells why.
CopyFailure CopyIntoOpen(const std::string& from, int out, ContentSum* copied,
                         const ReadTally& tally = {});

/// Copies the rest of the open `in` into the open `out`; `copied`, when
/// given, sums what went through. On failure errno tells why.
CopyFailure CopyOpenInto(int in, int out, ContentSum* copied, const ReadTally& tally = {},
                         OnStop on_stop = OnStop::kEnd);

/// Copies the file `from` to the file `to` (made, or emptied), with the
/// permission bits, owner (where allowed) and times of `from`, and brings it
/// to the disk before this returns. A stop request does not end it: it puts
/// kept files back. False with errno set when any of it failed. With
/// `exclusive`, `to` is never a file that was there (EEXIST).
bool CopyFileFlushed(const std::string& from, const std::string& to, bool exclusive = false);

/// Writes `bytes` into the new file `path`, made with `mode`, and brings it
/// to the disk; false (errno set) when any of it failed.
bool WriteNewFileFlushed(const std::string& path, std::string_view bytes, mode_t mode);

/// Brings every file written on the file system holding `path` to the disk
/// with one flush.
bool FlushFileSystemOf(const std::string& path);

}  // namespace orvane
