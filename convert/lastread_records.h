// The UserIds that lastread records are converted to, and the loops that
// convert a lastread file's records, in place or into a new file.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "convert/base_lists.h"
#include "convert/catalogue.h"
#include "convert/chain_files.h"
#include "convert/console.h"
#include "convert/conversions.h"
#include "convert/installation.h"
#include "convert/message_bases.h"
#include "convert/pending_replacements.h"
#include "convert/rewritten_in_place.h"
#include "convert/temporary_names.h"
#include "convert/users.h"
#include "support/bytes.h"
#include "support/change_gate.h"
#include "support/file_identity.h"
#include "support/journal.h"
#include "support/left_names.h"
#include "support/record_cursor.h"
#include "support/record_file.h"
#include "support/replace_files.h"
#include "support/replacing_file.h"

namespace orvane {

constexpr uint8_t kUserLookupOpenMode = kSharedReadWriteMode;

// mbases.dat in its 640-byte layout: where a base's message files are.

// The JAM lastread record: UserCrc, UserId, LastReadMessage, HighReadMessage.
// Added to a lastread file's name for its temporary sibling: the board
// names no file of its own "*.jlr.tmp".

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
  // Reads every UserId, or opens users.dat to read them as needed; the
  // words of a failure, else empty. A users.dat that is missing, refuses to
  // open or cannot be read is a failure: every pointer would lose its user,
  // and putting users.dat back could not bring them back.
  std::string Load() {
    if (!OpenWithRetry(users_, kUserRecordSize, kUserLookupOpenMode)) {
      return WithCause("UNABLE TO OPEN " + UpperName(kUsersFileName));
    }
    RecordCursor& cursor = cursor_.emplace(users_, kUserRecordSize, CursorReads::kRetrying);
    int32_t count = 0;
    if (cursor.Count(&count) != kOk) return WithCause(read_failed_);
    count_ = count;
    if (static_cast<size_t>(count) > Limits().user_ids) return {};
    held_ = true;
    ids_.reserve(static_cast<size_t>(count));
    for (RecordRun run; ids_.size() < static_cast<size_t>(count);) {
      if (cursor.Next(kUserBatch, &run) != kOk || run.empty()) return WithCause(read_failed_);
      for (int32_t i = 0; i < run.count; ++i) ids_.push_back(GetInt32(run[i], kUserIdOffset));
    }
    users_.Close();
    return {};
  }

  /// Loads the users; a failure is kept, for the first lastread file that
  /// holds a record.
  void LoadOrKeepFailure() { failure_ = Load(); }
  const std::string& failure() const { return failure_; }

  // Puts in the user field of every lastread record of `records` the UserId
  // of the user record it numbers (counted from 1), or kNoUser; the words of
  // a failed read of users.dat, else empty.
  std::string RewriteUserIds(Bytes records) {
    wanted_.clear();
    for (size_t at = 0; at + kLastReadRecordSize <= records.size(); at += kLastReadRecordSize) {
      Bytes record = records.subspan(at, kLastReadRecordSize);
      const int32_t number = GetInt32(record, kLastReadUserIdOffset);
      if (number < 1 || number > count_) {
        PutInt32(record, kLastReadUserIdOffset, kNoUser);
      } else if (held_) {
        PutInt32(record, kLastReadUserIdOffset, ids_[static_cast<size_t>(number) - 1]);
      } else {
        wanted_.emplace_back(number, at);
      }
    }
    return ReadWanted(records);
  }

 private:
  // Fills in the records of `wanted_` from users.dat.
  std::string ReadWanted(Bytes records) {
    std::sort(wanted_.begin(), wanted_.end());
    for (size_t at = 0; at < wanted_.size();) {
      const int32_t from = wanted_[at].first;
      size_t end = at;
      while (end < wanted_.size() && wanted_[end].first - from < kUserBatch) ++end;
      const int32_t count = wanted_[end - 1].first - from + 1;
      RecordRun run;
      if (cursor_->MoveTo(from - 1) != kOk || cursor_->Next(count, &run) != kOk ||
          run.count != count) {
        return WithCause(read_failed_);
      }
      for (; at < end; ++at) {
        const auto [number, offset] = wanted_[at];
        PutInt32(records.subspan(offset, kLastReadRecordSize), kLastReadUserIdOffset,
                 GetInt32(run[number - from], kUserIdOffset));
      }
    }
    return {};
  }

  RecordFile users_{DataFile(kUsersFileName)};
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
inline std::string WriteConverted(RecordFile& lastreads, RecordFile& temporary, int32_t whole,
                                  int32_t fragment, UserDirectory& users,
                                  const LastReadWords& words) {
  RecordCursor cursor(lastreads, kLastReadRecordSize);
  cursor.ExpectCount(whole);
  for (RecordRun run;;) {
    if (cursor.Next(kBatchRecords, &run) != kOk) return WithCause(words.read_failed);
    if (run.empty()) break;
    std::string failure = users.RewriteUserIds(run.bytes);
    if (!failure.empty()) return failure;
    if (temporary.WriteExact(run.bytes.data(), run.count) != kOk) {
      return WithCause(words.write_failed);
    }
  }
  if (fragment > 0) {
    std::array<uint8_t, kLastReadRecordSize> tail;
    if (lastreads.ReadExact(tail.data(), fragment) != kOk) return WithCause(words.read_failed);
    // Reopened as bytes, to carry the fragment after the whole records.
    if (temporary.OpenExisting(1) != kOk || temporary.Seek(whole * kLastReadRecordSize) != kOk ||
        temporary.WriteExact(tail.data(), fragment) != kOk) {
      return WithCause(words.write_failed);
    }
  }
  if (temporary.Close() != kOk) return WithCause(words.write_failed);
  return {};
}

// Converts the `whole` records of `lastreads` (opened as bytes) in place, a
// slice at a time; a fragment after them stays as it is.
inline std::string ConvertInPlace(RecordFile& lastreads, int32_t whole, UserDirectory& users,
                                  const LastReadWords& words) {
  RecordCursor cursor(lastreads, kLastReadRecordSize);
  cursor.ExpectCount(whole);
  for (RecordRun run;;) {
    if (cursor.Next(kBatchRecords, &run) != kOk) return WithCause(words.read_failed);
    if (run.empty()) return {};
    std::string failure = users.RewriteUserIds(run.bytes);
    if (!failure.empty()) return failure;
    // Written back over the records read; the next run goes on after them.
    if (lastreads.Seek(static_cast<int32_t>(run.first) * kLastReadRecordSize) != kOk ||
        lastreads.WriteExact(run.bytes.data(), static_cast<int32_t>(run.bytes.size())) != kOk) {
      return WithCause(words.write_failed);
    }
  }
}

}  // namespace orvane
