// The backup (--backup DIR): a copy of every file a run may change, with a
// manifest naming each (backup_manifest.h), made under the upgrade's lock
// before its first step; after the run, the record of the state it left
// (after_record.h). Its restore (--restore DIR) is restore.h.
#pragma once

#include <string>

#include "driver/after_record.h"
#include "driver/backup_manifest.h"
#include "driver/run_state.h"

namespace orvane {

/// Copies every file the run of `state` may change into `directory` (made
/// when missing; it must be empty), writes the manifest and checks every
/// copy against it; called by the upgrade under its lock, before its first
/// step, with the plan it made there. True when the backup is complete and verified;
/// otherwise false after saying why on standard output, with what was
/// written removed again (a stop may leave copies it says it left) and
/// nothing of the installation touched.
bool MakeBackup(const std::string& directory, const RunState& state);

}  // namespace orvane
