// Small whole-file operations through the file-system seam, shared by the
// file layer, the journal and the backup.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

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

}  // namespace orvane
