#include "driver/after_record.h"

#include <sys/stat.h>

#include <cerrno>
#include <iostream>

#include "driver/backup_manifest.h"
#include "driver/backup_text.h"
#include "support/change_gate.h"
#include "support/file_ops.h"
#include "support/file_system.h"
#include "support/record_file.h"
#include "support/result.h"
#include "support/status.h"

namespace orvane {

namespace {

constexpr const char* kAfterHeader = "orvane-update after 1";
constexpr const char* kAfterTempName = "after.tmp";

std::string FormatState(const std::string& path, const FileState& s) {
  if (!s.present) return "none " + Escape(path) + '\n';
  const std::string size_and_times = std::to_string(s.size) + ' ' +
                                     FormatTime(s.modified, s.modified_nanos) + ' ' +
                                     FormatTime(s.changed, s.changed_nanos) + ' ';
  if (!s.summed) return "seen " + size_and_times + Escape(path) + '\n';
  return "was " + size_and_times + Hex64(s.crc) + ' ' + Escape(path) + '\n';
}

// The first word and the word count together pick the form: 2 words for "none", 5 for "seen", 6
// for "was". Escape must therefore keep a path to a single word. After a false return, `path` and
// `s` may be partly filled.
bool ParseStateLine(const std::string& line, std::string* path, FileState* s) {
  const std::vector<std::string> w = Words(line);
  *s = FileState();
  if (w.size() == 2 && w[0] == "none") return Unescape(w[1], path);
  s->present = true;
  if (w.size() == 5 && w[0] == "seen") {
    s->summed = false;
    return ParseNumber(w[1], 10, &s->size) && ParseTime(w[2], &s->modified, &s->modified_nanos) &&
           ParseTime(w[3], &s->changed, &s->changed_nanos) && Unescape(w[4], path);
  }
  return w.size() == 6 && w[0] == "was" && ParseNumber(w[1], 10, &s->size) &&
         ParseTime(w[2], &s->modified, &s->modified_nanos) &&
         ParseTime(w[3], &s->changed, &s->changed_nanos) && ParseNumber(w[4], 16, &s->crc) &&
         Unescape(w[5], path);
}

// Appends to `record` without clearing it, so the caller passes an empty one. When a line is
// refused, the lines before it stay in `record`.
bool ParseBoardRecord(const std::string& text, BoardRecord* record, std::string* why) {
  std::vector<std::string> lines;
  if (!Unseal(text, kAfterHeader, &lines, why)) return false;
  for (const std::string& line : lines) {
    std::pair<std::string, FileState> state;
    if (!ParseStateLine(line, &state.first, &state.second)) {
      *why = "has a line that is no record line: " + line;
      return false;
    }
    record->push_back(state);
  }
  return true;
}

}  // namespace

namespace {

// The size and times of the file at `path`, without its CRC.
bool SizeAndTimesOf(const std::string& path, FileState* state, std::string* why) {
  *state = FileState();
  struct stat info;
  if (Fs().PathStat(path, &info) != 0) {
    if (NothingThere(errno)) return true;
    *why = "cannot look at " + path + ": " + SystemError();
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    *why = "cannot read " + path;
    return false;
  }
  state->present = true;
  state->summed = false;
  state->size = static_cast<uint64_t>(info.st_size);
  state->modified = info.st_mtim.tv_sec;
  state->modified_nanos = static_cast<uint32_t>(info.st_mtim.tv_nsec);
  state->changed = info.st_ctim.tv_sec;
  state->changed_nanos = static_cast<uint32_t>(info.st_ctim.tv_nsec);
  return true;
}

}  // namespace

bool StateOf(const std::string& path, FileState* state, std::string* why) {
  if (!SizeAndTimesOf(path, state, why)) return false;
  if (!state->present) return true;
  ContentSum contents;
  if (!SumOfFile(path, &contents)) {
    *why = "cannot read " + path;
    return false;
  }
  state->summed = true;
  state->size = contents.size;
  state->crc = contents.crc;
  return true;
}

// The change time is kept for the record, not compared: the journal of a
// restore that was undone gives a file a second name for a while, which
// changes it without touching a byte.
bool SameFile(const FileState& a, const FileState& b) {
  if (a.present != b.present) return false;
  // Two absent files are the same. A "seen" state of 500 bytes matches a "was" state of 500 bytes
  // with an equal modification time, whatever the CRC.
  return !a.present || (a.size == b.size && (a.crc == b.crc || !a.summed || !b.summed) &&
                        a.modified == b.modified && a.modified_nanos == b.modified_nanos);
}

bool RecordBoardAfterRun(const std::string& directory) {
  BackupManifest manifest;
  std::string why;
  std::string record = std::string(kAfterHeader) + '\n';
  bool recorded = LoadBackupManifest(directory, &manifest, &why);
  for (size_t i = 0; recorded && i < manifest.entries.size(); ++i) {
    const BackupEntry& entry = manifest.entries[i];
    if (!HoldsBytes(entry) && entry.kind != BackupEntry::Kind::kAbsent) continue;
    FileState state;
    // Once a stop is asked for, the bytes are no longer read.
    recorded = StopRequested() ? SizeAndTimesOf(entry.path, &state, &why)
                               : StateOf(entry.path, &state, &why);
    if (!recorded && StopRequested()) {
      why.clear();
      recorded = SizeAndTimesOf(entry.path, &state, &why);
    }
    record += FormatState(entry.path, state);
  }
  const std::string temp = JoinPath(directory, kAfterTempName);
  const std::string final_name = JoinPath(directory, kBoardAfterRunName);
  Fs().Unlink(temp);
  if (recorded && (!WriteNewFileFlushed(temp, Sealed(record), kBackupFileMode) ||
                   Fs().Rename(temp, final_name) != 0)) {
    why = "cannot write " + final_name + ": " + SystemError();
    Fs().Unlink(temp);
    recorded = false;
  }
  if (!recorded) {
    std::cerr << "orvane-update: the state the upgrade left is not recorded in the backup (" << why
              << "); a restore will need --force\n"
              << std::flush;
    return false;
  }
  SyncDirectoryOf(final_name);
  return true;
}

bool LoadBoardAfterRun(const std::string& directory, BoardRecord* record, std::string* why) {
  std::string text;
  const std::string path = JoinPath(directory, kBoardAfterRunName);
  if (!ReadWhole(path, &text)) {
    *why = "the backup holds no record of the state the upgrade left (" + path + ": " +
           SystemError() + "), so files the board changed since cannot be told";
    return false;
  }
  // ParseBoardRecord gives a reason without a subject ("has a line that ..."); the path is put in
  // front of it here.
  if (!ParseBoardRecord(text, record, why)) {
    *why = path + " " + *why;
    return false;
  }
  return true;
}

}  // namespace orvane
