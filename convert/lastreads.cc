// Lastread pointers: the user field of every JAM lastread record goes from
// the user's record number in users.dat to that user's UserId. Each lastread
// file is rewritten into a temporary sibling that then takes its name in one
// rename: the same bytes as rewriting it in place, but a failure part-way
// leaves the file as it was. The temporaries of all bases are written first
// and renamed together, so that the disk is flushed once for all of them.
#include <algorithm>
#include <array>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "convert/catalogue.h"
#include "convert/chain_files.h"
#include "convert/console.h"
#include "convert/conversions.h"
#include "convert/installation.h"
#include "convert/message_bases.h"
#include "convert/pending_replacements.h"
#include "convert/temporary_names.h"
#include "convert/users.h"
#include "support/bytes.h"
#include "support/file_identity.h"
#include "support/journal.h"
#include "support/record_file.h"

namespace orvane {

namespace {

constexpr uint8_t kUserLookupOpenMode = kSharedReadWriteMode;

// mbases.dat in its 640-byte layout: where a base's message files are.

// The JAM lastread record: UserCrc, UserId, LastReadMessage, HighReadMessage.
constexpr size_t kLastReadUserIdOffset = 4;
constexpr int32_t kNoUser = -1;
// Added to a lastread file's name for its temporary sibling: the board
// names no file of its own "*.jlr.tmp".

// User records read per call of the file layer.
constexpr int32_t kUserBatch = 64;
// Lastread records moved per call of the file layer.
constexpr int32_t kBatchRecords = 4096;

// The UserIds of users.dat, read once per conversion. Looking a record
// number up here answers as opening users.dat for each lookup would: no
// user for a number below 1 or past the last whole record.
class UserDirectory {
 public:
  // Reads every UserId; the words of a failure, else empty. A users.dat
  // that is missing, refuses to open or cannot be read is a failure: every
  // pointer would lose its user, and putting users.dat back could not bring
  // them back.
  std::string Load() {
    RecordFile users(DataFile(kUsersFileName));
    if (!OpenWithRetry(users, kUserRecordSize, kUserLookupOpenMode)) {
      return WithCause("UNABLE TO OPEN " + UpperName(kUsersFileName));
    }
    const std::string read_failed = "UNABLE TO READ " + UpperName(kUsersFileName);
    int32_t count = 0;
    if (users.Size(&count) != kOk) return WithCause(read_failed);
    ids_.reserve(static_cast<size_t>(count));
    std::vector<uint8_t> batch(static_cast<size_t>(std::min(count, kUserBatch)) * kUserRecordSize);
    for (int32_t done = 0; done < count;) {
      const int32_t records = std::min(kUserBatch, count - done);
      if (!ReadWithRetry(users, batch.data(), records)) return WithCause(read_failed);
      for (int32_t i = 0; i < records; ++i) {
        ConstBytes user(batch.data() + static_cast<size_t>(i) * kUserRecordSize, kUserRecordSize);
        ids_.push_back(GetInt32(user, kUserIdOffset));
      }
      done += records;
    }
    users.Close();
    return {};
  }

  /// Loads the users; a failure is kept, for the first lastread file that
  /// holds a record.
  void LoadOrKeepFailure() { failure_ = Load(); }
  const std::string& failure() const { return failure_; }

  // True with the UserId of user record `number` (counted from 1).
  bool FindUserRecord(int32_t number, int32_t* user_id) const {
    if (number < 1 || static_cast<size_t>(number) > ids_.size()) return false;
    *user_id = ids_[static_cast<size_t>(number) - 1];
    return true;
  }

 private:
  std::vector<int32_t> ids_;
  std::string failure_;
};

void RewriteUserIds(Bytes records, const UserDirectory& users) {
  for (size_t at = 0; at + kLastReadRecordSize <= records.size(); at += kLastReadRecordSize) {
    Bytes record = records.subspan(at, kLastReadRecordSize);
    int32_t user_id;
    if (!users.FindUserRecord(GetInt32(record, kLastReadUserIdOffset), &user_id)) user_id = kNoUser;
    PutInt32(record, kLastReadUserIdOffset, user_id);
  }
}

// What goes wrong with one lastread file, in the words of the console.
struct LastReadWords {
  std::string read_failed;
  std::string write_failed;
};

// Writes the `whole` records of `lastreads` (opened as bytes) converted to
// `temporary`, then the fragment after them, which in-place conversion
// would have left where it is.
std::string WriteConverted(RecordFile& lastreads, RecordFile& temporary, int32_t whole,
                           int32_t fragment, const UserDirectory& users,
                           const LastReadWords& words) {
  std::vector<uint8_t> batch(static_cast<size_t>(std::min(whole, kBatchRecords)) *
                             kLastReadRecordSize);
  for (int32_t done = 0; done < whole;) {
    const int32_t count = std::min(kBatchRecords, whole - done);
    Bytes records(batch.data(), static_cast<size_t>(count) * kLastReadRecordSize);
    if (lastreads.ReadExact(records.data(), count * kLastReadRecordSize) != kOk) {
      return WithCause(words.read_failed);
    }
    RewriteUserIds(records, users);
    if (temporary.WriteExact(records.data(), count) != kOk) return WithCause(words.write_failed);
    done += count;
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

// One message base's lastread file, as mbases.dat names it.
struct LastReadBase {
  std::string path;
  std::string shown_name;
  // The file `path` reaches through a symbolic link, else `path`: the
  // converted file takes this name, so a link stays a link.
  std::string target;
  // The same for every name of one file, and for every spelling of one
  // name (support/file_identity.h).
  std::string identity;
  std::string name;
};

// Empty when the target's name is too long to take the ending.
std::string TemporaryOf(const LastReadBase& base) {
  return NameBeside(base.target, "", kLastReadTemporaryEnding);
}

std::string WriteFailed(const LastReadBase& base) {
  return "UNABLE TO WRITE " + UpperName(base.shown_name);
}

// Converts the lastread file of `base` into its temporary; the words for the
// console when it was there but could not be converted, else empty.
// `*written` tells that the temporary waits to take the file's name. A base
// without a lastread file is passed over; one whose file refuses to open is
// a failure.
std::string WriteTemporary(const LastReadBase& base, const UserDirectory& users, bool* written) {
  *written = false;
  const LastReadWords words = {"UNABLE TO READ " + UpperName(base.shown_name), WriteFailed(base)};
  // Opened as bytes, so that a trailing fragment is seen and carried over.
  RecordFile lastreads(base.path);
  const ResultCode opened = lastreads.OpenExisting(1);
  // A name whose folder is a file (ENOTDIR) names no lastread file either.
  if (opened == kFileNotFound || (opened != kOk && !PathExists(base.path))) return {};
  if (opened != kOk) return WithCause("UNABLE TO OPEN " + UpperName(base.shown_name));
  int32_t bytes = 0;
  if (lastreads.Size(&bytes) != kOk) return WithCause(words.read_failed);
  const int32_t whole = bytes / kLastReadRecordSize;
  // No whole record: nothing changes, so the file is left alone.
  if (whole == 0) return {};
  if (!users.failure().empty()) return users.failure();
  if (TemporaryOf(base).empty()) return words.write_failed;
  RecordFile temporary(TemporaryOf(base));
  if (temporary.CreateReplacing(kLastReadRecordSize, lastreads.name()) != kOk) {
    return WithCause(words.write_failed);
  }
  std::string failure = WriteConverted(lastreads, temporary, whole,
                                       bytes - whole * kLastReadRecordSize, users, words);
  lastreads.Close();
  if (!failure.empty()) {
    temporary.Close();
    EraseFile(temporary.name());
  }
  *written = failure.empty();
  return failure;
}

// The lastread file of every base listed in `bases`; `*read_failure` gets
// the words of a failed read of the list, after which no base is taken.
std::vector<LastReadBase> ListBases(RecordFile& bases, std::string* read_failure) {
  std::vector<LastReadBase> list;
  int32_t count = 0;
  if (bases.Size(&count) != kOk) {
    *read_failure = WithCause("UNABLE TO READ " + UpperName(kMessageBasesFileName));
    return list;
  }
  std::array<uint8_t, kOldMessageBaseRecordSize> base;
  for (int32_t i = 0; i < count; ++i) {
    if (bases.ReadRecord(base.data()) != kOk) {
      *read_failure = WithCause("UNABLE TO READ " + UpperName(kMessageBasesFileName));
      break;
    }
    const BaseFiles files = MessageBaseOf(i + 1, base);
    std::string file_name = files.file_name + kLastReadEnding;
    std::string path = files.stem + kLastReadEnding;
    std::string target = ResolveLinks(path);
    // Taken before any file changes: a converted file is a new inode.
    std::string identity = FileIdentity(path);
    std::string name = NameIdentity(path);
    list.push_back({std::move(path), std::move(file_name), std::move(target), std::move(identity),
                    std::move(name)});
  }
  return list;
}

// Converts the lastread file of every message base listed in `bases`; the
// words of the first failure, else empty. The first failure ends the
// conversion: the step is undone anyway. A file named by more than one
// base, however each spells its name, is converted once, by the first base
// that names it; another name of it (a hard link) takes the converted file
// in the same batch.
std::string ConvertEveryBase(RecordFile& bases, const UserDirectory& users) {
  std::string read_failure;
  const std::vector<LastReadBase> list = ListBases(bases, &read_failure);
  if (!read_failure.empty()) return read_failure;
  std::vector<std::pair<std::string, std::string>> keys;
  for (const LastReadBase& base : list) keys.emplace_back(base.identity, base.name);
  const std::vector<Naming> namings = NamingsOf(keys);
  std::vector<std::string> temporaries;
  for (size_t i = 0; i < list.size(); ++i) {
    const bool written_here = namings[i].converts || namings[i].second_name;
    if (written_here && !TemporaryOf(list[i]).empty()) temporaries.push_back(TemporaryOf(list[i]));
  }
  // One note for all; a temporary it could not note is noted when it is made.
  BeforeCreatingAll(temporaries);
  std::vector<bool> written(list.size(), false);
  PendingReplacements pending;
  for (size_t i = 0; i < list.size(); ++i) {
    const LastReadBase& base = list[i];
    const size_t first = namings[i].first;
    std::string failure;
    if (namings[i].converts) {
      bool made = false;
      failure = WriteTemporary(base, users, &made);
      written[i] = made;
      if (made) pending.Add(TemporaryOf(base), base.target, WriteFailed(base), i);
    } else if (namings[i].second_name && written[first]) {
      failure = pending.AddSecondName(TemporaryOf(list[first]), TemporaryOf(base), base.target,
                                      WriteFailed(base), i);
    }
    if (!failure.empty()) {
      pending.DropAll();
      return failure;
    }
  }
  std::string first;
  pending.ReplaceAll([&first](size_t, const std::string& words) {
    if (first.empty()) first = words;
  });
  return first;
}

std::string ConvertLastReadsOf(RecordFile& bases) {
  UserDirectory users;
  // Without every user record no lastread record is touched: a user who
  // was not read would lose all his pointers. Files without a record have
  // nothing to lose.
  users.LoadOrKeepFailure();
  return ConvertEveryBase(bases, users);
}

}  // namespace

bool ConvertLastReads() {
  std::cout << kLastReadsEntry.title << std::flush;
  std::string failure;
  RecordFile bases(DataFile(kMessageBasesFileName));
  const ResultCode opened = bases.OpenExisting(kOldMessageBaseRecordSize);
  if (opened == kOk) {
    failure = ConvertLastReadsOf(bases);
    bases.Close();
  } else if (opened != kFileNotFound) {
    // Without its bases no lastread file is converted, yet the step would count as done.
    failure = WithCause("UNABLE TO OPEN " + UpperName(kMessageBasesFileName));
  }
  EndConversionLine(failure, "DONE");
  return failure.empty();
}

}  // namespace orvane
