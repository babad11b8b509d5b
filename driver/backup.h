// The backup (--backup DIR): a copy of every file a run may change, with a
// manifest naming each (backup_manifest.h), made under the upgrade's lock
// before its first step; after the run, the record of the state it left
// (after_record.h). Its restore (--restore DIR) is restore.h.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "driver/after_record.h"
#include "driver/backup_manifest.h"
#include "driver/restore.h"

namespace orvane {

/// What a backup lists for the run from `revision` (the password migration
/// alone when `password`), with the installation's paths in force: the
/// files the catalogue names for the steps of the run, every base's own
/// files and the temporaries beside them, in a fixed order, each once; then
/// the folders its journals go in. The bases are those the board's lists
/// name, or with `copy_of` those of the backed-up lists it gives
/// (FilesOfBackedUpRun, convert/chain_files.h). `*whole` as for FilesOfRun.
struct RunFiles {
  std::vector<std::string> files;
  std::vector<std::string> folders;
};
RunFiles WhatTheRunMayTouch(const std::string& revision, bool password,
                            const std::function<std::string(const std::string&)>& copy_of = {},
                            bool* whole = nullptr);

/// Where a step's rollback journal goes: the folders the upgrade looks in.
std::vector<std::string> JournalFolders();

/// The file the data file `path` leads to, through every link on the way
/// (`path` itself when it is no link); false, with the reason in `why`, when
/// the links go round or cannot be read.
bool FileBehindLink(const std::string& path, std::string* target, std::string* why);

/// Copies every file a run with `run_args` may change into `directory`
/// (called by the upgrade under its lock, before its first step)
/// (made when missing; it must be empty), writes the manifest and checks
/// every copy against it. True when the backup is complete and verified;
/// otherwise false after saying why on standard output, with what was
/// written removed again and nothing of the installation touched.
bool MakeBackup(const std::string& directory, const std::vector<std::string>& run_args);

}  // namespace orvane
