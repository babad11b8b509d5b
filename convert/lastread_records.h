// The UserIds that lastread records are converted to, and the loops that
// convert a lastread file's records, in place or into a new file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "convert/data_files.h"
#include "convert/installation.h"
#include "convert/run_context.h"
#include "support/bytes.h"
#include "support/record_cursor.h"
#include "support/record_file.h"

namespace orvane {

constexpr uint8_t kUserLookupOpenMode = kSharedReadWriteMode;

// User records read per call of the file layer.
constexpr int32_t kUserBatch = 64;
// Lastread records moved per call of the file layer.
constexpr int32_t kBatchRecords = 4096;

// The UserIds of users.dat, for lookups by record number. Looking a record
// number up here answers as opening users.dat for each lookup would: no
// user for a number below 1 or past the last whole record. Up to a bound
// every UserId is read once per conversion and held; past it, so that
// memory does not grow with the users, users.dat stays open and the users a
// batch of lastread records names are read in the order of their numbers,
// those near each other in one read.
class UserDirectory {
 public:
  /// The users of the DATA directory of `run`, under its bounds.
  explicit UserDirectory(const RunContext& run);

  // Reads every UserId, or opens users.dat to read them as needed; the
  // words of a failure, else empty. A users.dat that is missing, refuses to
  // open or cannot be read is a failure: every pointer would lose its user,
  // and putting users.dat back could not bring them back.
  std::string Load();

  /// Loads the users; a failure is kept, for the first lastread file that
  /// holds a record.
  void LoadOrKeepFailure() { failure_ = Load(); }
  const std::string& failure() const { return failure_; }

  // Puts in the user field of every lastread record of `records` the UserId
  // of the user record it numbers (counted from 1), or kNoUser; the words of
  // a failed read of users.dat, else empty.
  std::string RewriteUserIds(Bytes records);

 private:
  // Fills in the records of `wanted_` from users.dat.
  std::string ReadWanted(Bytes records);

  RecordFile users_;
  const BatchLimits& limits_;
  std::optional<RecordCursor> cursor_;  // of users_, once it is open
  const std::string read_failed_ = "UNABLE TO READ " + UpperName(kUsersFileName);
  int32_t count_ = 0;
  bool held_ = false;
  std::vector<int32_t> ids_;
  // The lastread records to fill in from users.dat: {record number, offset}.
  std::vector<std::pair<int32_t, size_t>> wanted_;
  std::string failure_;
};

// What goes wrong with one lastread file, in the words of the console.
struct LastReadWords {
  std::string read_failed;
  std::string write_failed;
};

// Writes the `whole` records of `lastreads` (opened as bytes) converted to
// `temporary`, then the fragment after them, which in-place conversion
// would have left where it is.
std::string WriteConverted(RecordFile& lastreads, RecordFile& temporary, int32_t whole,
                           int32_t fragment, UserDirectory& users, const LastReadWords& words);

// Converts the `whole` records of `lastreads` (opened as bytes) in place, a
// slice at a time; a fragment after them stays as it is.
std::string ConvertInPlace(RecordFile& lastreads, int32_t whole, UserDirectory& users,
                           const LastReadWords& words);

}  // namespace orvane
