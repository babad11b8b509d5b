// The verification of a board at the latest revision, one run of it: what
// it has learned of the files before it reads their records, and what it
// has read so far.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "convert/catalogue.h"
#include "convert/chain_files.h"
#include "driver/checker.h"
#include "driver/user_id_window.h"
#include "driver/verify_bounds.h"
#include "driver/verify_report.h"
#include "support/result.h"
#include "support/status.h"

namespace orvane::verifying {

/// Reads every data file of the board once it has looked at them all,
/// telling each disagreement to the checker.
class Verifier {
 public:
  Verifier(std::ostream& out, Checker& checker, const VerifyTally& tally,
           const VerifyBounds& bounds)
      : out_(out), c_(checker), tally_(tally), bounds_(bounds), window_(bounds.window_bits) {}

  void Run();

 private:
  // ---- what the files are before they are read

  void Line(const std::string& path, const std::string& what);
  // The line, the problem of a file that is there but cannot be used, and
  // the warning of a symbolic link; true when its records can be read.
  bool Looked(const std::string& path, const FileFacts& facts, const std::string& lacking);
  void TrailingProblem(const std::string& path, const FileFacts& facts);
  // Bytes after the last whole record of a file the upgrade reads as it is,
  // and `fate` says what it makes of them.
  void TrailingWarning(const std::string& path, const FileFacts& facts, const std::string& fate);
  void LookAtWholeFiles();
  bool Skipped(BaseFile kind, Where where, size_t at) const;
  void LookAtBaseFiles();
  void LookAtScanFile(const Output& scan, size_t at, const BaseFiles& base);
  void LookAtLastReadFile(size_t at, const BaseFiles& base);
  void LookAtIndex(size_t at, const BaseFiles& base);

  // ---- the records

  void Read(uint64_t bytes);
  void CannotRead(const std::string& path, const Status& failure, bool opening);
  // Every whole record of the file at `path`, if it is there; false when it
  // cannot be opened or read, which is a problem.
  template <typename Take>
  bool ReadRecords(const std::string& path, int32_t record_size, Take take);
  void ReadWholeFiles();
  // The user file once: its UserIds matched against the scan files a pass at a
  // time, and the first window of them kept for the lastread files. False
  // when it cannot be read, so that nothing is matched against it.
  bool ReadUsers();
  // The scan records of the users from `start`, whose UserIds `ids` holds.
  void MatchScanFiles(int64_t start, const std::vector<int32_t>& ids);
  void MatchScanFile(const std::string& path, int32_t record_size, const FileKey& key,
                     int64_t start, const std::vector<int32_t>& ids);
  // Every lastread record names a user of the user file, or none: the first
  // window's users and those of no window of theirs at once, then each
  // window that others fall in, a pass over the user file and the lastread files
  // each.
  void ReadLastReads();
  uint64_t TotalOfLastReads();
  void ForEachLastReadFile(const std::function<void(const std::string&, const FileKey&)>& visit);
  // Those of the window read now; with `first`, also those of no window of
  // the user file's, and the other windows asked for are put in `*later`.
  void MatchLastReads(bool first, std::set<uint32_t>* later);
  void ReadIndexes();
  // Each entry of `index_path` against the record of `list_path` at its place.
  void MatchIndex(const std::string& list_path, const std::string& index_path, const FileKey& key);

  std::ostream& out_;
  Checker& c_;
  const VerifyTally& tally_;
  const VerifyBounds bounds_;
  uint64_t total_ = 0;
  uint64_t done_ = 0;
  uint64_t told_ = 0;
  int64_t users_ = 0;
  bool users_known_ = true;
  UserIdWindow window_;
  std::set<uint32_t> windows_;  // those the UserIds of users.dat fall in
  std::set<FileKey> skipped_;   // a base's file that an earlier base names too
  std::set<FileKey> unreadable_;
  Disagreements disagreements_;
};

}  // namespace orvane::verifying
