// Which run a backup was made for, read from its manifest.
#pragma once

#include "convert/run_context.h"
#include "driver/backup_manifest.h"

namespace orvane {

// Whether the backup was made for the password migration. A manifest of the
// earlier format does not say: at the latest revision, where that run is
// the only one, one that names a file only it changes was made for it, as
// the files of `run`'s directories are named.
bool MadeForThePasswordRun(const RunContext& run, const BackupManifest& manifest);

}  // namespace orvane
