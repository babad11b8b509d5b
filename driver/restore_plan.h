// What a restore works from, and the checks it makes before it touches a
// file: the manifest whole and sealed; every path it names inside the
// installation's root and the folders its backed-up configuration and
// message bases name, with no ".." component and no link on the way; at
// each place the kind of thing the backup holds; no mode with set-user-id,
// set-group-id or write for others, nor an owner, that the file does not
// have now; every copy whole; and the board as the run left it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "convert/run_context.h"
#include "driver/backup_manifest.h"

namespace orvane {

/// A restore's backup, once checked.
struct RestorePlan {
  std::string directory;
  BackupManifest manifest;
  // The folders the backed-up configuration and message bases name, each
  // ending with "/"; "" stands for the installation's root, where the run
  // names its files by relative paths.
  std::vector<std::string> folders;
  std::string data_path, system_path;  // of the backed-up configuration
  // Per entry that holds bytes: where they go (a link's target, through it).
  std::map<std::string, std::string> destinations;
  // Files no longer on the board whose backed-up mode had set-user-id,
  // set-group-id or write for others: they get it without those bits.
  struct NarrowedMode {
    std::string path;
    uint32_t backed_up, given;
  };
  std::vector<NarrowedMode> narrowed_modes;
};

/// Reads the manifest of the backup in `plan->directory` and checks it
/// whole against the board; false, with the reason in `why`, when a restore
/// must not start. The directories of `run` are those the backed-up
/// configuration names once it returns.
bool PlanRestore(RunContext& run, RestorePlan* plan, std::string* why);

/// Every copy is there and whole; false, with the reason in `why`, when one is not.
bool VerifyCopies(const RestorePlan& plan, std::string* why);

/// The board as it is now holds no change made after the run that the
/// backup would lose; false, with the files or the reason in `why`.
bool BoardUnchangedSinceTheRun(const RestorePlan& plan, std::string* why);

/// Where the bytes of `entry` go.
std::string Destination(const RestorePlan& plan, const BackupEntry& entry);

}  // namespace orvane
