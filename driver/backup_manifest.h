// The backup's manifest: every file a run may change, named as the run
// names it, with its size, permission bits, owner, modification time and
// CRC-64, and the copy that holds its bytes. Files and folders the run may
// create but that did not exist are listed as absent, so that a restore
// removes them again. A data file that is a symbolic link stays one: its
// target's bytes are kept under the link's entry.
//
// The manifest is a sealed text (backup_text.h gives NAME, MODE, TIME, CRC
// and the end line):
//
//   manifest   = "orvane-update backup 3" LF "root " NAME LF "revision " NAME LF
//                "run " RUN LF *identity *entry "end " CRC LF
//   RUN        = "chain" / "password"              ; the chain of steps, or the
//                                                  ; password migration alone
//   entry      = "file " COPY SP file-facts SP NAME LF
//              / "link " COPY SP file-facts SP NAME SP NAME LF   ; the link, its text
//              / "absent " NAME LF                 ; a file the run may create
//              / "folder " MODE SP NAME LF         ; a folder that existed
//              / "absent-folder " NAME LF          ; a folder the run may create
//              / "left-alone " NAME LF             ; a name the run makes its file
//                                                  ; under, taken by what it leaves
//                                                  ; alone (a folder, a pipe)
//   identity   = "identity " DEVICE SP INODE SP NAME LF
//                ; a folder that holds a file or folder of an entry (a link's
//                ; target included), links followed: the folder a restore
//                ; may write into there, and no other
//   file-facts = SIZE SP MODE SP TIME SP OWNER SP GROUP SP CRC
//   COPY       = the copy's file name inside the backup directory: letters,
//                digits, ".", "_" and "-" only
//   SIZE, OWNER, GROUP, DEVICE, INODE = decimal
//
// A manifest headed "orvane-update backup 2" is the same without the run
// and identity lines: it names no folder's identity, and says the run only
// through its revision. One headed "orvane-update backup 1" carries no
// checksum and is refused.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvane {

/// The manifest's name inside a backup directory; it is written last, so a
/// directory without it holds no usable backup.
inline constexpr const char* kBackupManifestName = "manifest";
/// The permission bits of every file a backup or its restore writes before
/// the file has its own: copies hold users' passwords, so the owner alone
/// may read them.
inline constexpr uint32_t kBackupFileMode = 0600;

/// One file or folder of a backup.
struct BackupEntry {
  enum class Kind {
    kFile,          // copied; `copy` names the copy
    kAbsent,        // a file that did not exist
    kFolder,        // a folder that existed; its files are entries of their own
    kAbsentFolder,  // a folder that did not exist
    kLink,          // a symbolic link to a file; `copy` holds its target's bytes
    // A temporary's name that an earlier run left taken by something the
    // run cannot write or remove as a file, and leaves as it is: the backup
    // holds nothing of it, and a restore neither writes nor removes it.
    kLeftAlone,
  };
  Kind kind = Kind::kAbsent;
  std::string path;  // as the run names it, from the installation's root
  std::string copy;  // the copy's name inside the backup directory
  uint64_t size = 0;
  uint32_t mode = 0;            // permission bits
  int64_t modified = 0;         // seconds
  uint32_t modified_nanos = 0;  // and nanoseconds
  uint32_t owner = 0;
  uint32_t group = 0;
  uint64_t crc = 0;    // CRC-64 of the bytes
  std::string target;  // a link's text

  bool operator==(const BackupEntry&) const = default;
};

/// True for an entry whose bytes the backup holds in a copy.
bool HoldsBytes(const BackupEntry& entry);

/// A folder as the backup found it, links followed.
struct FolderIdentity {
  std::string path;  // as DirectoryOf gives it for the paths of the entries
  uint64_t device = 0;
  uint64_t inode = 0;

  bool operator==(const FolderIdentity&) const = default;
};

/// The run a backup was made for.
enum class BackedUpRun {
  kChain,     // the steps from the backed-up revision
  kPassword,  // the password migration alone
  kUnknown,   // a manifest of the earlier format, which does not say
};

struct BackupManifest {
  std::string root;      // the installation's root directory
  std::string revision;  // the data-file revision when the backup was made
  BackedUpRun run = BackedUpRun::kChain;
  std::vector<BackupEntry> entries;
  // Every folder that held an entry's file or folder when the backup was
  // made and was there; none in a manifest of the earlier format.
  std::vector<FolderIdentity> folders;
  bool folders_recorded = true;  // false for a manifest of the earlier format

  bool operator==(const BackupManifest&) const = default;
};

/// The manifest as text: one line per entry, every name escaped.
std::string FormatBackupManifest(const BackupManifest& manifest);
/// Parses FormatBackupManifest's text; false when it is not a whole manifest.
bool ParseBackupManifest(const std::string& text, BackupManifest* manifest);

/// A copy's name for the `number`th copy, of the file at `path`: the number,
/// then the file's own name made a COPY.
std::string CopyName(size_t number, const std::string& path);
/// True when `copy` is a name CopyName gives a copy of the file at `path`.
bool IsCopyNameOf(const std::string& copy, const std::string& path);

/// Reads and parses the manifest of the backup in `directory`; false, with
/// the reason in `why`, when there is none or it is not whole.
bool LoadBackupManifest(const std::string& directory, BackupManifest* manifest, std::string* why);

}  // namespace orvane
