// What another program wrote to a file after the step was done with it,
// kept whole beside the file an undo puts back ("left" tells the undo how
// the step left each file: support/journal_manifest.h).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/journal_folder.h"
#include "support/journal_manifest.h"
#include "support/read_guard.h"

namespace orvane {

/// Added to a file's name for what another program wrote to it meanwhile.
inline constexpr const char* kWrittenDuringUpgradeEnding = ".written-during-upgrade";

/// A file that another program wrote to after the step was done with it,
/// which an undo kept whole beside the file it put back.
struct KeptAside {
  std::string path;    // the file put back
  std::string kept;    // where the other program's file is kept
  int64_t bytes = 0;   // its size
  bool restore = false;  // the undo was a restore's
};

/// The line that tells of `aside`: "Kept what another program wrote to
/// <path> while the upgrade ran (<n> bytes) as <kept>".
std::string KeptAsideLine(const KeptAside& aside);

namespace journal_folder {

// What "left" says of each file the step was done with, by its path.
using LeftMarks = std::map<std::string, ChangeMarks>;

/// The last whole line "left" holds of each file.
Status ReadLeft(const std::string& folder, LeftMarks* left);
/// Keeps the file at `path`, of status `now`, under a name of its own beside it.
Status KeepAside(const std::string& path, const struct stat& now, bool copy, bool restore,
                 std::vector<KeptAside>* kept_aside);
/// Whether the undo of `entry` finds a file that another program wrote to
/// since the step left it; `*now` is its status then.
Status WrittenByAnother(const std::string& folder, const Entry& entry, const LeftMarks& left,
                        struct stat* now, bool* written);

}  // namespace journal_folder

}  // namespace orvane
