// The journal's folder on the disk, as the journal and its recovery share it:
// the manifest's entries, the files kept beside it, and the undo of what they
// record. Only the journal's own files include this.
#pragma once

#include <cstddef>
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "support/journal.h"
#include "support/result.h"

namespace orvane::journal_folder {

// The tags of the manifest's entries (its grammar is in journal.h).
inline constexpr char kRevisionTag = 'R';
inline constexpr char kStampTag = 'S';
inline constexpr char kKindTag = 'T';
inline constexpr char kKeptTag = 'K';
inline constexpr char kCreatedTag = 'C';
inline constexpr char kPackedTag = 'P';
/// The tag of the lines of "left".
inline constexpr char kLeftTag = 'L';
/// What the kind entry of a restore's journal says.
inline constexpr const char* kRestoreKind = "restore";

/// Files up to this size whose bytes change in place are kept in the step's
/// pack, one kept file for the bytes of many: a file system pays for every
/// file it frees, and a board has thousands of small ones.
inline constexpr int64_t kPackedFileBytes = int64_t{1} << 20;

/// The text of a packed entry: "offset size seconds nanoseconds mode owner
/// group path".
std::string PackedText(const PackedPlace& place, const std::string& path);
/// The text of a kept entry: "kind size device inode path".
std::string KeptText(const KeptFacts& facts, const std::string& path);
/// What the kept file of `info`, just made by the journal (`copied`: as a
/// copy, else as a second name), is.
KeptFacts FactsOf(const struct stat& info, bool copied);

/// The code of the failed call that left errno.
ResultCode LastError();
/// One entry of the manifest with its check: `*crc`, the CRC-64 register
/// run over the manifest so far, is run over the entry too.
std::string FormatEntry(char tag, int index, const std::string& text, uint64_t* crc);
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
/// Removes the journal in `folder`, its kept files and the folder.
bool DropFolder(const std::string& folder, JournalFailure* failure);

}  // namespace orvane::journal_folder
