// What the check knows of a file: read from the disk without writing a
// byte, or as an earlier step would leave it, and kept while the check
// may ask of it again.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "convert/layout.h"
#include "support/bytes.h"
#include "support/result.h"
#include "support/status.h"

namespace orvane {

/// What the check knows of one file: from the disk, or as an earlier step
/// would leave it.
struct FileFacts {
  enum class State { kPresent, kMissing, kNotRegular, kUnopenable, kUnreadable };
  State state = State::kMissing;
  ResultCode code = kOk;
  std::string reason;    // why it cannot be opened or read, in the system's words
  bool writable = true;  // the upgrade opens every file for reading and writing
  int32_t record_size = 1;
  int64_t bytes = 0;
  int64_t records = 0;
  int64_t trailing = 0;
  int64_t damaged_records = 0;
  std::string first_damage;
  std::string written_by;  // the step that writes it; empty for a file on the disk

  bool present() const { return state == State::kPresent; }
};

/// What keeps a file that is not present, or not writable, from serving
/// ("is missing", "cannot be opened: Permission denied", ...).
std::string StateWords(const FileFacts& facts);
/// The reason of `failure` where it met `path`; empty where it met another
/// file, or has no cause.
std::string FailureReasonFor(const Status& failure, const std::string& path);

/// How far the check reads the files it looks at.
enum class Reading {
  kWhole,     // every record: the report counts the damaged texts
  kDecisive,  // what decides whether the upgrade may start: each file's first block
};

/// Takes each whole record of a file the check reads, numbered from 1.
using RecordTaker = std::function<void(int32_t number, ConstBytes record)>;

/// What the disk holds at `path`, read as `reading` says; every whole record
/// goes to `also` too when it is given, and the whole file is read then.
FileFacts InspectOnDisk(const std::string& path, const Layout& layout, Reading reading,
                        const RecordTaker& also);

/// "3 records of 64 bytes".
std::string RecordsOf(int64_t records, int32_t record_size);

/// What the report says of a file it reads: its records, or why it cannot serve.
std::string Describe(const FileFacts& facts);

/// What the check knows of the files it has read or planned. A file of one
/// base is asked about again only while that base, or one near it in the
/// list, is looked at: such facts are kept for the paths last asked about,
/// and read from the disk again (which the check leaves as it is) should a
/// base far off name the same file. The files outside the bases are few and
/// kept for the whole check.
class FactsMemory {
 public:
  const FileFacts* Find(const std::string& path);
  void Keep(const std::string& path, const FileFacts& facts, bool of_base);

 private:
  // Enough for every file a base's conversion names, for many bases.
  static constexpr size_t kBaseFilesKept = 256;
  using Entry = std::pair<std::string, FileFacts>;

  std::map<std::string, FileFacts> lasting_;
  std::list<Entry> near_;  // most recent first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> near_by_path_;
};

}  // namespace orvane
