#include "support/file_ops.h"

#include <fcntl.h>

#include <cerrno>

#include "support/file_system.h"

namespace orvane {

std::string DirectoryOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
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
      const int error = errno;
      Fs().Close(fd);
      errno = error;
      return n == 0;
    }
    bytes->append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace orvane
