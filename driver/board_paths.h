// What the run, the backup and the restore each ask of the board's paths:
// the files a run may touch, where the run keeps its journal, and where a
// board's links lead.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "convert/run_context.h"
#include "driver/run_plan.h"
#include "support/status.h"

namespace orvane {

/// What a backup lists for the run of `plan`, in the directories of the
/// run it is handed: the files the catalogue names for the steps of the run,
/// every base's own files and the temporaries beside them, in a fixed
/// order, each once; then
/// the folders its journals go in. The bases are those the board's lists
/// name, or with `copy_of` those of the backed-up lists it gives
/// (FilesOfBackedUpRun, convert/chain_files.h). `*unread` as for FilesOfRun.
/// The temporaries are those of the files that the run makes its files
/// under, which a backup lists as left alone where the run leaves them so.
struct RunFiles {
  std::vector<std::string> files;
  std::vector<std::string> folders;
  std::set<std::string> temporaries;
};
RunFiles WhatTheRunMayTouch(const RunContext& run, const RunPlan& plan,
                            const std::function<std::string(const std::string&)>& copy_of = {},
                            Status* unread = nullptr);

/// The folder `run` keeps its journal in.
std::string RunJournalFolder(const RunContext& run);

/// Where a step's rollback journal goes: the folders the upgrade looks in,
/// the run's own first, then the one it went to while the DATA directory
/// was missing.
std::vector<std::string> JournalFolders(const RunContext& run);

/// The file the data file `path` leads to, through every link on the way
/// (`path` itself when it is no link); false, with the reason in `why`, when
/// the links go round or cannot be read.
bool FileBehindLink(const std::string& path, std::string* target, std::string* why);

}  // namespace orvane
