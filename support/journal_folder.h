// The journal's folder on the disk: its files' names, the failures met
// there, and the small operations the journal, its undo and its recovery
// share on it.
#pragma once

#include <cstddef>

#include <string>

#include "support/journal_manifest.h"
#include "support/result.h"

namespace orvane {

/// The journal's folder name; the board names none of its files with a dot.
inline constexpr const char* kJournalFolderName = ".orvane-journal";
/// The manifest inside the folder; the kept files are named 0, 1, 2, ...
inline constexpr const char* kManifestName = "manifest";
/// What the step left of the files it was done with, beside the manifest.
inline constexpr const char* kLeftName = "left";

/// Where an undo, or the reading of a journal, had to stop: the path it
/// could not deal with and why. The journal and every kept file stay.
struct JournalFailure {
  std::string path;
  int error = 0;       // the errno of the call that failed, or 0
  std::string reason;  // when `error` is 0: what is wrong, in words
};

/// The cause line of a failure: "  <path>: <system reason>".
std::string CauseLine(const JournalFailure& failure);

namespace journal_folder {

/// The code of the failed call that left errno.
ResultCode LastError();
/// The kept file `index` of the journal in `folder`.
std::string KeptName(const std::string& folder, int index);
std::string ManifestName(const std::string& folder);
std::string LeftName(const std::string& folder);
/// All of `data`, or the code of the failure.
ResultCode WriteWhole(int fd, const char* data, size_t size);
/// Copies the file `from` to the new file `to` with its permission bits,
/// owner (where allowed) and times, and brings the copy to the disk.
ResultCode CopyWhole(const std::string& from, const std::string& to);
/// Unlinks `path`; a name that is already gone is no failure.
ResultCode RemoveName(const std::string& path);
/// Fills `*failure`; always false, for the caller to return.
bool Fail(JournalFailure* failure, const std::string& path, int error);
/// Whether `path` names something; false with `*failure` where that cannot
/// be told.
bool Exists(const std::string& path, bool* exists, JournalFailure* failure);
/// Makes `directory` and every missing folder above it.
bool MakeFolders(const std::string& directory, JournalFailure* failure);
/// The bytes the packed `entry` keeps, read from the step's pack.
bool ReadPacked(const std::string& folder, const Entry& entry, std::string* bytes,
                JournalFailure* failure);
/// Brings `directory` to the disk, where it is there.
bool FlushFolder(const std::string& directory, JournalFailure* failure);
/// Removes the journal in `folder`, its kept files and the folder.
bool DropFolder(const std::string& folder, JournalFailure* failure);

}  // namespace journal_folder

}  // namespace orvane
