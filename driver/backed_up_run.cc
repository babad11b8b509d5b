#include "driver/backed_up_run.h"

#include <algorithm>
#include <string>
#include <vector>

#include "convert/catalogue.h"
#include "driver/board_paths.h"

namespace orvane {

namespace {

bool NamesAFileOf(const BackupManifest& manifest, const std::vector<std::string>& paths) {
  for (const BackupEntry& entry : manifest.entries) {
    if (std::find(paths.begin(), paths.end(), entry.path) != paths.end()) return true;
  }
  return false;
}

}  // namespace

bool MadeForThePasswordRun(const RunContext& run, const BackupManifest& manifest) {
  if (manifest.run != BackedUpRun::kUnknown) return manifest.run == BackedUpRun::kPassword;
  if (manifest.revision != kLatestRevision) return false;
  std::vector<std::string> only_its =
      WhatTheRunMayTouch(run, PlanOf(true, manifest.revision)).files;
  for (const std::string& path : WhatTheRunMayTouch(run, PlanOf(false, manifest.revision)).files) {
    std::erase(only_its, path);
  }
  return NamesAFileOf(manifest, only_its);
}

}  // namespace orvane
