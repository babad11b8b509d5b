// The disagreements the verification finds in the records of a base's
// files, gathered while it reads and told as problems once it has read all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>

#include "convert/catalogue.h"
#include "driver/checker.h"

namespace orvane::verifying {

/// The kinds of a base's files, in the order their disagreements are told.
enum class BaseFile { kScan, kLastRead, kList, kIndex };

/// One base's file of one kind: its kind, the kind of base and the base's
/// place in its list.
using FileKey = std::tuple<BaseFile, Where, size_t>;

/// Records of one file that disagree with what they should hold: how many,
/// and the first of them (by its place, from 1).
struct Disagreement {
  std::string path;
  int64_t count = 0;
  int64_t first = 0;
  int64_t expected = 0;
  int64_t found = 0;
};

/// The disagreements of every file, one problem for each file.
class Disagreements {
 public:
  /// The record at `index` (from 0) of the file at `path` holds `found`
  /// where `expected` belongs.
  void Add(const FileKey& key, const std::string& path, int64_t index, int64_t expected,
           int64_t found);
  /// A problem of `checker` for each file, in the order of their keys.
  void Tell(Checker& checker) const;

 private:
  std::map<FileKey, Disagreement> by_file_;
};

}  // namespace orvane::verifying
