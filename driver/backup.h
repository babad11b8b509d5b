// The backup (--backup DIR): a copy of every file a run may change, with a
// manifest naming each (backup_manifest.h), made under the upgrade's lock
// before its first step; after the run, the record of the state it left
// (after_record.h). Its restore (--restore DIR) is restore.h.
#pragma once

#include <string>
#include <vector>

#include "driver/after_record.h"
#include "driver/backup_manifest.h"
#include "driver/restore.h"

namespace orvane {

/// The files a run with `run_args` may change or create, from the revision
/// in ConfigHead on (LoadConfigHeadReadOnly, convert/config.h, has read it):
/// the files the catalogue names for the steps of the run, every base's own
/// files and the temporaries beside them. In a fixed order, each once.
std::vector<std::string> FilesTheRunMayTouch(const std::vector<std::string>& run_args,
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
