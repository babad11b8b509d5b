// The backup (--backup DIR) and its restore (--restore DIR). A backup holds a
// copy of every file a run may change and a manifest naming each file as the
// run names it, with its size, permission bits, owner, modification time and
// CRC-64. Files and folders the run may create but that did not exist are
// listed as absent, so that a restore removes them again. A data file that
// is a symbolic link stays one: its target's bytes are kept and put back
// where the link points. After the run, the backup also records the state
// the run left, so that a restore can tell what the board changed since.
//
// The manifest, text of lines each ended by LF, words separated by one blank:
//
//   manifest   = "orvane-update backup 2" LF "root " NAME LF "revision " NAME LF
//                *entry "end " CRC LF
//   entry      = "file " COPY SP file-facts SP NAME LF
//              / "link " COPY SP file-facts SP NAME SP NAME LF   ; the link, its text
//              / "absent " NAME LF                 ; a file the run may create
//              / "folder " MODE SP NAME LF         ; a folder that existed
//              / "absent-folder " NAME LF          ; a folder the run may create
//   file-facts = SIZE SP MODE SP TIME SP OWNER SP GROUP SP CRC
//   COPY       = the copy's file name inside the backup directory: letters,
//                digits, ".", "_" and "-" only
//   NAME       = a path or text, each byte below "!", above "~" or "%" written
//                as "%" and two upper-case hex digits; "%" alone is the empty text
//   SIZE, OWNER, GROUP = decimal; MODE = octal permission bits (at most 7777)
//   TIME       = decimal seconds since 1970 (may be negative) "." nine digits
//                of nanoseconds
//   CRC        = 16 upper-case hex digits of a CRC-64; after "end", the CRC-64
//                of every byte of the manifest before that line
//
// The record of the board after the run, in the file "after", the same way:
//
//   after      = "orvane-update after 1" LF *state "end " CRC LF
//   state      = "was " SIZE SP TIME SP TIME SP CRC SP NAME LF  ; modified, changed
//              / "none " NAME LF                   ; no file there
//
// A restore refuses, before it touches a file, a manifest that is not whole,
// whose CRC does not match, that names a path outside the installation's
// root and the folders its backed-up configuration and message bases name,
// a path with a ".." component or a link on the way, or a mode with
// set-user-id, set-group-id or write for others that the file does not have.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvane {

/// The manifest's name inside a backup directory; it is written last, so a
/// directory without it holds no usable backup.
inline constexpr const char* kBackupManifestName = "manifest";
/// The record of the state the run left, written once the run has ended.
inline constexpr const char* kBoardAfterRunName = "after";

/// One file or folder of a backup.
struct BackupEntry {
  enum class Kind {
    kFile,          // copied; `copy` names the copy
    kAbsent,        // a file that did not exist
    kFolder,        // a folder that existed; its files are entries of their own
    kAbsentFolder,  // a folder that did not exist
    kLink,          // a symbolic link to a file; `copy` holds its target's bytes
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

struct BackupManifest {
  std::string root;      // the installation's root directory
  std::string revision;  // the data-file revision when the backup was made
  std::vector<BackupEntry> entries;

  bool operator==(const BackupManifest&) const = default;
};

/// The manifest as text: one line per entry, every name escaped.
std::string FormatBackupManifest(const BackupManifest& manifest);
/// Parses FormatBackupManifest's text; false when it is not a whole manifest.
bool ParseBackupManifest(const std::string& text, BackupManifest* manifest);

/// The files a run with `run_args` may change or create, from the revision
/// in ConfigHead on (LoadConfigHeadReadOnly, convert/config.h, has read it): orvane.dat, the
/// DATA files the chain names, every base's own files and the temporary
/// files beside them. In a fixed order, each once.
std::vector<std::string> FilesTheRunMayTouch(const std::vector<std::string>& run_args);

/// Copies every file a run with `run_args` may change into `directory`
/// (called by the upgrade under its lock, before its first step)
/// (made when missing; it must be empty), writes the manifest and checks
/// every copy against it. True when the backup is complete and verified;
/// otherwise false after saying why on standard error, with what was
/// written removed again and nothing of the installation touched.
bool MakeBackup(const std::string& directory, const std::vector<std::string>& run_args);

/// Records in `directory`, whose backup MakeBackup made, the state of every
/// file of its manifest as the run left it; false after saying why on
/// standard error.
bool RecordBoardAfterRun(const std::string& directory);

/// How a restore ended.
enum class RestoreOutcome {
  kRestored,     // every file is back as the backup holds it
  kRefused,      // the backup, its manifest or the board was refused: nothing touched
  kFailed,       // the restore failed and was undone (or its journal stays for the next run)
  kInterrupted,  // a signal stopped it; it was undone
};

/// Checks the backup in `directory` whole and the board against the state
/// the run left (files changed since are lost only with `force`), then,
/// under a rollback journal, puts every file back in its place (each through
/// a complete sibling renamed over it, orvane.dat last) and removes the files
/// listed as absent, and a folder listed as absent once it is empty. Run in
/// the installation's root.
RestoreOutcome RestoreBackup(const std::string& directory, bool force);

}  // namespace orvane
