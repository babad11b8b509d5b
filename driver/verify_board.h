// The board at the latest revision as the catalogue describes it, for its
// verification: the files in the root and the DATA directory, the files of
// each base, and what the disk holds of each before a byte of it is read.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "convert/catalogue.h"
#include "convert/chain_files.h"
#include "convert/run_context.h"
#include "driver/checker.h"

namespace orvane::verifying {

// The files of the bases, each the target of a conversion of the chain.
const Output& LastReadFile();
const Output& IndexFile();
/// The list an index has an entry for each whole record of.
const Input& ListFile();
/// The user file, whose users a scan file has a record for each of.
const Input& ScanUsersFile(const Output& scan);

/// A file in the root or the DATA directory as the chain leaves it.
struct WholeFile {
  FilePlace place;
  int32_t record_size;
  /// Written whole by the last step, which every upgrade runs: whatever it
  /// found there, the file holds whole records only.
  bool rewritten_by_every_upgrade;
};

/// Every such file a conversion writes, with the record size of the last
/// conversion that writes it; orvane.dat first.
std::vector<WholeFile> WholeFiles();

/// The revision the last step of the chain starts from: a board there is
/// upgraded by that step alone.
const char* LastStepStart();

/// Each base of the list of its kind in its layout at the latest revision,
/// in the DATA directory of `run`, read from the file every time (the verification holds none);
/// false when the list cannot be read to its end.
using BaseVisit = std::function<void(size_t at, const BaseFiles& base)>;
bool ForEachBase(const RunContext& run, Where where, const BaseVisit& visit);

/// "message base 3 (chat)", as a warning or a problem names a base.
std::string BaseName(Where where, const BaseFiles& base);

/// What the disk holds at `path` before a byte of it is read.
FileFacts LookAt(const std::string& path, int32_t record_size);

/// The words of a file's line: its records and the bytes after them, or
/// what keeps it from being read.
std::string Described(const FileFacts& facts);

/// "1 entry", "3 entries".
std::string Entries(int64_t count);

}  // namespace orvane::verifying
