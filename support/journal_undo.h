// The undo of what a journal's entries record: kept files put back, kept
// bytes written back, files the step made removed.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "support/journal_folder.h"
#include "support/journal_kept_aside.h"
#include "support/journal_manifest.h"

namespace orvane::journal_folder {

/// Undoes the entries newest first, then brings every folder they lie in to
/// the disk; what another program wrote since the step left a file is kept
/// aside first, and told in `*kept_aside`.
/// A failure says where the undo had to stop.
Status Undo(const std::string& folder, const std::vector<Entry>& entries,
            const std::function<bool(const std::string& path)>& untouched, bool restore,
            std::vector<KeptAside>* kept_aside);

}  // namespace orvane::journal_folder
