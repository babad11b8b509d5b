// The restore (--restore DIR) of a backup that --backup made (backup.h).
#pragma once

#include <string>

#include "convert/run_context.h"

namespace orvane {

/// How a restore ended.
enum class RestoreOutcome {
  kRestored,     // every file is back as the backup holds it
  kRefused,      // the backup, its manifest or the board was refused: nothing touched
  kFailed,       // the restore failed and was undone (or its journal stays for the next run)
  kInterrupted,  // a signal stopped it; it was undone
};

/// Checks the backup in `directory` whole and the board against the state
/// the run left (files changed since are lost only with `force`;
/// restore_plan.h), then, under a rollback journal, puts every file back in
/// its place (each through a complete sibling renamed over it, the
/// configuration last) and removes the files listed as absent, and a folder
/// listed as absent once it is empty. Run in the installation's root, as
/// `run`, whose directories it reads from the configuration.
RestoreOutcome RestoreBackup(RunContext& run, const std::string& directory, bool force);

}  // namespace orvane
