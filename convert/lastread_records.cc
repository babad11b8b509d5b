// The UserIds that lastread records are converted to, and the loops that
// convert a lastread file's records, in place or into a new file.

#include "convert/lastread_records.h"

#include <algorithm>
#include <array>

#include "convert/console.h"
#include "convert/pending_replacements.h"
#include "convert/users.h"

namespace orvane {

UserDirectory::UserDirectory(const RunContext& run)
    : users_(DataFile(run, kUsersFileName)), limits_(run.limits) {}

std::string UserDirectory::Load() {
  if (!OpenWithRetry(users_, kUserRecordSize, kUserLookupOpenMode)) {
    return WithCause("UNABLE TO OPEN " + UpperName(kUsersFileName), users_.failure());
  }
  RecordCursor& cursor = cursor_.emplace(users_, kUserRecordSize, CursorReads::kRetrying);
  int32_t count = 0;
  const Status counted = cursor.Count(&count);
  if (!counted.ok()) return WithCause(read_failed_, counted);
  count_ = count;
  if (static_cast<size_t>(count) > limits_.user_ids) return {};
  held_ = true;
  ids_.reserve(static_cast<size_t>(count));
  for (RecordRun run; ids_.size() < static_cast<size_t>(count);) {
    const Status read = cursor.Next(kUserBatch, &run);
    if (!read.ok() || run.empty()) return WithCause(read_failed_, read);
    for (int32_t i = 0; i < run.count; ++i) ids_.push_back(GetInt32(run[i], kUserIdOffset));
  }
  users_.Close();
  return {};
}

std::string UserDirectory::RewriteUserIds(Bytes records) {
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

std::string UserDirectory::ReadWanted(Bytes records) {
  std::sort(wanted_.begin(), wanted_.end());
  for (size_t at = 0; at < wanted_.size();) {
    const int32_t from = wanted_[at].first;
    size_t end = at;
    while (end < wanted_.size() && wanted_[end].first - from < kUserBatch) ++end;
    const int32_t count = wanted_[end - 1].first - from + 1;
    RecordRun run;
    Status read = cursor_->MoveTo(from - 1);
    if (read.ok()) read = cursor_->Next(count, &run);
    if (!read.ok() || run.count != count) return WithCause(read_failed_, read);
    for (; at < end; ++at) {
      const auto [number, offset] = wanted_[at];
      PutInt32(records.subspan(offset, kLastReadRecordSize), kLastReadUserIdOffset,
               GetInt32(run[number - from], kUserIdOffset));
    }
  }
  return {};
}

std::string WriteConverted(RecordFile& lastreads, RecordFile& temporary, int32_t whole,
                           int32_t fragment, UserDirectory& users, const LastReadWords& words) {
  RecordCursor cursor(lastreads, kLastReadRecordSize);
  cursor.ExpectCount(whole);
  for (RecordRun run;;) {
    const Status read = cursor.Next(kBatchRecords, &run);
    if (!read.ok()) return WithCause(words.read_failed, read);
    if (run.empty()) break;
    std::string failure = users.RewriteUserIds(run.bytes);
    if (!failure.empty()) return failure;
    if (temporary.WriteExact(run.bytes.data(), run.count) != kOk) {
      return WithCause(words.write_failed, temporary.failure());
    }
  }
  if (fragment > 0) {
    std::array<uint8_t, kLastReadRecordSize> tail;
    if (lastreads.ReadExact(tail.data(), fragment) != kOk) {
      return WithCause(words.read_failed, lastreads.failure());
    }
    // Reopened as bytes, to carry the fragment after the whole records.
    if (temporary.OpenExisting(1) != kOk || temporary.Seek(whole * kLastReadRecordSize) != kOk ||
        temporary.WriteExact(tail.data(), fragment) != kOk) {
      return WithCause(words.write_failed, temporary.failure());
    }
  }
  if (temporary.Close() != kOk) return WithCause(words.write_failed, temporary.failure());
  return {};
}

std::string ConvertInPlace(RecordFile& lastreads, int32_t whole, UserDirectory& users,
                           const LastReadWords& words) {
  RecordCursor cursor(lastreads, kLastReadRecordSize);
  cursor.ExpectCount(whole);
  for (RecordRun run;;) {
    const Status read = cursor.Next(kBatchRecords, &run);
    if (!read.ok()) return WithCause(words.read_failed, read);
    if (run.empty()) return {};
    std::string failure = users.RewriteUserIds(run.bytes);
    if (!failure.empty()) return failure;
    // Written back over the records read; the next run goes on after them.
    if (lastreads.Seek(static_cast<int32_t>(run.first) * kLastReadRecordSize) != kOk ||
        lastreads.WriteExact(run.bytes.data(), static_cast<int32_t>(run.bytes.size())) != kOk) {
      return WithCause(words.write_failed, lastreads.failure());
    }
  }
}

}  // namespace orvane
