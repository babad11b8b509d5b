// The journal's folder on the disk: its files' names, the failures met
// there, and the small operations the journal, its undo and its recovery
// share on it.
#pragma once

#include <cstddef>

#include <string>

#include "support/journal_manifest.h"
#include "support/result.h"
#include "support/status.h"

namespace orvane {

/// The journal's folder name; the board names none of its files with a dot.
inline constexpr const char* kJournalFolderName = ".orvane-journal";
/// The manifest inside the folder; the kept files are named 0, 1, 2, ...
inline constexpr const char* kManifestName = "manifest";
/// What the step left of the files it was done with, beside the manifest.
inline constexpr const char* kLeftName = "left";

namespace journal_folder {

/// The kept file `index` of the journal in `folder`.
std::string KeptName(const std::string& folder, int index);
std::string ManifestName(const std::string& folder);
std::string LeftName(const std::string& folder);
/// Writes all of `data` to `fd`, open on the file `path`.
Status WriteWhole(const std::string& path, int fd, const char* data, size_t size);
/// Copies the file `from` to the new file `to` with its permission bits,
/// owner (where allowed) and times, and brings the copy to the disk.
Status CopyWhole(const std::string& from, const std::string& to);
/// Unlinks `path`; a name that is already gone is no failure.
Status RemoveName(const std::string& path);
/// Where the journal, its undo or the reading of it had to stop: the call
/// on `path` failed with the system's `error`.
Status Failed(const std::string& path, int error);
/// The same where no system call failed: `reason` says what is wrong.
Status Failed(const std::string& path, const std::string& reason);
/// Whether `path` names something; a failure where that cannot be told.
Status Exists(const std::string& path, bool* exists);
/// Makes `directory` and every missing folder above it.
Status MakeFolders(const std::string& directory);
/// The bytes the packed `entry` keeps, read from the step's pack.
Status ReadPacked(const std::string& folder, const Entry& entry, std::string* bytes);
/// Brings `directory` to the disk, where it is there.
Status FlushFolder(const std::string& directory);
/// Removes the journal in `folder`, its kept files and the folder.
Status DropFolder(const std::string& folder);

}  // namespace journal_folder

}  // namespace orvane
