// The backup (--backup DIR) and its restore (--restore DIR). A backup holds a
// copy of every file a run may change and a manifest naming each file as the
// run names it, with its size, permission bits, owner, modification time and
// CRC-64. Files and folders the run may create but that did not exist are
// listed as absent, so that a restore removes them again.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvane {

/// The manifest's name inside a backup directory; it is written last, so a
/// directory without it holds no usable backup.
inline constexpr const char* kBackupManifestName = "manifest";

/// One file or folder of a backup.
struct BackupEntry {
  enum class Kind {
    kFile,          // copied; `copy` names the copy
    kAbsent,        // a file that did not exist
    kFolder,        // a folder that existed; its files are entries of their own
    kAbsentFolder,  // a folder that did not exist
  };
  Kind kind = Kind::kAbsent;
  std::string path;  // as the run names it, from the installation's root
  std::string copy;  // the copy's name inside the backup directory
  uint64_t size = 0;
  uint32_t mode = 0;  // permission bits
  int64_t modified = 0;
  uint32_t owner = 0;
  uint32_t group = 0;
  uint64_t crc = 0;  // CRC-64 of the bytes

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
/// in ConfigHead on (LoadConfigHeadReadOnly has read it): orvane.dat, the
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

/// Checks the backup in `directory` whole, then puts every file back in its
/// place (each through a complete sibling renamed over it) and removes the
/// files and folders listed as absent. Run in the installation's root.
/// True on success.
bool RestoreBackup(const std::string& directory);

}  // namespace orvane
