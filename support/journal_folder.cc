// The journal's folder: the names of its files, and the small operations
// on them that the journal, its undo and its recovery share.
#include "support/journal_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "support/file_identity.h"
#include "support/file_ops.h"
#include "support/file_system.h"
#include "support/record_file.h"

namespace orvane {

namespace journal_folder {

std::string KeptName(const std::string& folder, int index) {
  return folder + "/" + std::to_string(index);
}

std::string ManifestName(const std::string& folder) { return folder + "/" + kManifestName; }

std::string LeftName(const std::string& folder) { return folder + "/" + kLeftName; }

// All of `data`, written to `fd`, the file `path`.
Status WriteWhole(const std::string& path, int fd, const char* data, size_t size) {
  return WriteAll(fd, data, size) ? Status() : Failed(path, errno);
}

// Copies the file `from` to the new file `to` with its permission bits,
// owner (where allowed) and times, and brings the copy to the disk.
Status CopyWhole(const std::string& from, const std::string& to) {
  return CopyFileFlushed(from, to) ? Status() : Failed(to, errno);
}

// Unlinks `path`; a name that is already gone is no failure.
Status RemoveName(const std::string& path) {
  if (Fs().Unlink(path) == 0 || NothingThere(errno)) return {};
  return Failed(path, errno);
}

// A failed call with no error number left (none should) tells no reason.
Status Failed(const std::string& path, int error) {
  return error != 0 ? Status::FromErrno(path, error) : Failed(path, std::string());
}

Status Failed(const std::string& path, const std::string& reason) {
  return Status::Refused(path, reason, kAccessDenied);
}

// Whether `path` names something; a failure where that cannot be told. A
// name whose folder is gone or is a file names nothing.
Status Exists(const std::string& path, bool* exists) {
  struct stat info;
  *exists = Fs().PathStat(path, &info) == 0;
  return *exists || NothingThere(errno) ? Status() : Failed(path, errno);
}

// Makes `directory` and every missing folder above it.
Status MakeFolders(const std::string& directory) {
  bool exists = false;
  Status status = Exists(directory, &exists);
  if (!status.ok() || exists) return status;
  const std::string parent = DirectoryOf(directory);
  if (parent != directory) {
    status = MakeFolders(parent);
    if (!status.ok()) return status;
  }
  if (Fs().MakeDirectory(directory, 0777) != 0 && errno != EEXIST) {
    return Failed(directory, errno);
  }
  return {};
}

// The bytes the packed `entry` keeps, read from the step's pack.
Status ReadPacked(const std::string& folder, const Entry& entry, std::string* bytes) {
  const std::string pack = KeptName(folder, entry.index);
  ScopedFd in(OpenRepeating(pack, O_RDONLY | O_NOFOLLOW, 0));
  if (!in.ok()) return Failed(pack, errno);
  bytes->assign(static_cast<size_t>(entry.place.size), '\0');
  if (Fs().Seek(in.get(), entry.place.offset, SEEK_SET) < 0) return Failed(pack, errno);
  for (size_t got = 0; got < bytes->size();) {
    const ssize_t n = Fs().Read(in.get(), bytes->data() + got, bytes->size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failed(pack, errno);
    if (n == 0) return Failed(pack, "it ends before the bytes the journal kept there");
    got += static_cast<size_t>(n);
  }
  return {};
}

// Brings `directory` to the disk. A folder that is not there needs no
// flush, nor one on a file system that flushes no directories.
Status FlushFolder(const std::string& directory) {
  int fd = OpenRepeating(directory, O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return NothingThere(errno) ? Status() : Failed(directory, errno);
  const bool flushed = Fs().Sync(fd) == 0 || errno == EINVAL;
  const int error = errno;
  Fs().Close(fd);
  return flushed ? Status() : Failed(directory, error);
}

// Removes the journal folder. The manifest goes first: a folder without one
// holds nothing to undo.
Status DropFolder(const std::string& folder) {
  ForgetNames();
  const Status removed = RemoveName(ManifestName(folder));
  if (!removed.ok()) return removed;
  std::vector<std::string> names;
  if (Fs().ReadDirectory(folder, &names) != 0) {
    return errno == ENOENT ? Status() : Failed(folder, errno);
  }
  // Removed together: freeing a kept file may wait for the disk, and a
  // step keeps a thousand.
  for (std::string& name : names) name = folder + "/" + name;
  std::vector<int> errors;
  Fs().UnlinkAll(names, &errors);
  for (size_t i = 0; i < names.size(); ++i) {
    if (errors[i] != 0 && !NothingThere(errors[i])) return Failed(names[i], errors[i]);
  }
  if (Fs().RemoveDirectory(folder) != 0 && errno != ENOENT) return Failed(folder, errno);
  SyncDirectoryOf(folder);
  return {};
}

}  // namespace journal_folder

}  // namespace orvane
