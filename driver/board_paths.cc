#include "driver/board_paths.h"

#include "convert/catalogue.h"
#include "convert/chain_files.h"
#include "support/file_identity.h"
#include "support/journal.h"
#include "support/status.h"

namespace orvane {

std::string RunJournalFolder(const RunContext& run) { return JournalFolderFor(run.data_path); }

std::vector<std::string> JournalFolders(const RunContext& run) {
  std::vector<std::string> folders = {RunJournalFolder(run)};
  if (folders[0] != kJournalFolderName) folders.emplace_back(kJournalFolderName);
  return folders;
}

RunFiles WhatTheRunMayTouch(const RunContext& run, const RunPlan& plan,
                            const std::function<std::string(const std::string&)>& copy_of,
                            Status* unread) {
  std::vector<std::string> temporaries;
  std::vector<std::string> files = copy_of
                                       ? FilesOfBackedUpRun(run, plan.steps, copy_of, &temporaries)
                                       : FilesOfRun(run, plan.steps, unread, &temporaries);
  return {std::move(files), JournalFolders(run),
          std::set<std::string>(temporaries.begin(), temporaries.end())};
}

bool FileBehindLink(const std::string& path, std::string* target, std::string* why) {
  switch (FollowLinks(path, target)) {
    case LinkEnd::kReached: return true;
    case LinkEnd::kUnreadable:
      *why = "cannot read the link " + *target + ": " + SystemError();
      break;
    case LinkEnd::kTooFar: *why = "the links from " + path + " go round or lead too far"; break;
  }
  return false;
}

}  // namespace orvane
