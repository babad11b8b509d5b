// The record of the board after the run, kept in the backup directory beside
// the manifest: the state of every file the manifest lists (copied or
// absent) as the run left it, so that a restore can tell what the board
// changed since. A sealed text (backup_text.h gives NAME, TIME, CRC and the
// end line):
//
//   after      = "orvane-update after 1" LF *state "end " CRC LF
//   state      = "was " SIZE SP TIME SP TIME SP CRC SP NAME LF  ; modified, changed
//              / "seen " SIZE SP TIME SP TIME SP NAME LF  ; no checksum:
//                                                  ; a stop cut the reading short
//              / "none " NAME LF                   ; no file there
//   SIZE       = decimal
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace orvane {

/// The record's name inside a backup directory, written once the run has ended.
inline constexpr const char* kBoardAfterRunName = "after";

/// One file as the board holds it: where a link is, the file it leads to.
struct FileState {
  bool present = false;
  uint64_t size = 0;
  int64_t modified = 0;
  uint32_t modified_nanos = 0;
  int64_t changed = 0;
  uint32_t changed_nanos = 0;
  uint64_t crc = 0;
  bool summed = true;  // false: the size and times alone were taken, not the CRC
};

/// The state of every file of a record, in its order.
using BoardRecord = std::vector<std::pair<std::string, FileState>>;

/// The state of the file at `path` now; false, with the reason in `why`,
/// when it cannot be looked at or read.
bool StateOf(const std::string& path, FileState* state, std::string* why);

/// True when both states describe the same bytes with the same modification
/// time (the same size and time, where one has no CRC).
bool SameFile(const FileState& a, const FileState& b);

/// Records in `directory`, whose backup MakeBackup made, the state of every
/// file of its manifest as the run left it; false after saying why on
/// standard error. A stop asked for ends the reading of the files' bytes:
/// the files not yet read are recorded by size and times alone, so that the
/// wait for the record does not grow with the board.
bool RecordBoardAfterRun(const std::string& directory);

/// Reads the record in the backup `directory`; false, with the reason in
/// `why`, when there is none or it is not whole.
bool LoadBoardAfterRun(const std::string& directory, BoardRecord* record, std::string* why);

}  // namespace orvane
