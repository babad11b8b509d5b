// Lastread pointers: the user field of every JAM lastread record goes from
// the user's record number in users.dat to that user's UserId. A lastread
// file of one name is rewritten in place: the journal keeps the old bytes
// of a batch of bases' files with one flush before the first is written
// (of the small ones, read whole up to a bound per batch, the bytes the
// conversion read, so that each is read once), so
// that a failure part-way, or a crash, puts them all back, and the files
// written are flushed together before the step counts as done. A file of
// more names is rewritten into a temporary sibling that then takes the
// names the bases give; the temporaries of a batch are written first and
// renamed together, so that the disk is flushed once for all of them.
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
#include "convert/lastread_records.h"
#include "convert/message_bases.h"
#include "convert/pending_replacements.h"
#include "convert/rewritten_in_place.h"
#include "convert/run_context.h"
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

namespace {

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
  bool one_name = true;  // none other than the bases give, when it was looked at
  int64_t bytes = -1;    // the size of the regular file it was then, else -1
};

// A lastread file of one name read whole ahead of its rewriting: its bytes
// as read, its size and status as the open that read them looked at it.
struct HeldLastReads {
  bool read = false;  // there was a file holding a record to read
  int32_t size = 0;
  struct stat look = {};
  std::vector<uint8_t> bytes;
};

// Opens the lastread file of `base` that `lastreads` names, as bytes, so
// that a trailing fragment is seen; `*bytes` gets its size, left 0 where
// there is nothing to convert: no file (a base without one is passed over),
// or no whole record in it. The words of a failure, else empty: a file that
// refuses to open, or one holding records while the users could not be read.
std::string OpenToConvert(const LastReadBase& base, RecordFile& lastreads, UserDirectory& users,
                          const LastReadWords& words, int32_t* bytes, bool to_write = true) {
  *bytes = 0;
  const ResultCode opened = to_write ? lastreads.OpenExisting(1) : lastreads.OpenForReading(1);
  // A name whose folder is a file (ENOTDIR) names no lastread file either.
  if (opened == kFileNotFound || (opened != kOk && !PathExists(lastreads.name()))) return {};
  if (opened != kOk) {
    return WithCause("UNABLE TO OPEN " + UpperName(base.shown_name), lastreads.failure());
  }
  int32_t size = 0;
  if (lastreads.Size(&size) != kOk) return WithCause(words.read_failed, lastreads.failure());
  if (size < kLastReadRecordSize) return {};
  *bytes = size;
  return users.failure();
}

// Empty when the target's name is too long to take the ending.
std::string TemporaryOf(const LastReadBase& base) {
  return NameBeside(base.target, "", kLastReadTemporaryEnding);
}

// Clears the temporary's name of `base`, under which nothing is made, of
// what an earlier run left there; the words of a failure, else empty.
std::string ClearTemporary(const LastReadBase& base) {
  const std::string temporary = TemporaryOf(base);
  if (temporary.empty()) return {};
  const Status cleared = ClearLeftName(temporary);
  if (cleared.ok()) return {};
  return WithCause("UNABLE TO REMOVE " + UpperName(base.shown_name + kLastReadTemporaryEnding),
                   cleared);
}

std::string WriteFailed(const LastReadBase& base) {
  return "UNABLE TO WRITE " + UpperName(base.shown_name);
}

LastReadWords WordsOf(const LastReadBase& base) {
  return {"UNABLE TO READ " + UpperName(base.shown_name), WriteFailed(base)};
}

// Ends the rewriting where it stands of `lastreads`, which held `bytes`.
std::string CloseRewritten(RecordFile& lastreads, int32_t bytes, const LastReadWords& words,
                           WrittenFiles& to_flush) {
  bool size_unread = false;
  const Status closed = CloseRewrittenInPlace(lastreads, bytes, to_flush, &size_unread);
  if (closed.ok()) return {};
  return WithCause(size_unread ? words.read_failed : words.write_failed, closed);
}

// Converts the lastread file of `base` into its temporary; the words for the
// console when it was there but could not be converted, else empty.
// `*written`, when it is set, waits to take the file's name. A base without
// a lastread file is passed over; one whose file refuses to open is a
// failure.
std::string WriteTemporary(const LastReadBase& base, UserDirectory& users,
                           std::unique_ptr<ReplacingFile>* written) {
  const LastReadWords words = WordsOf(base);
  // Carried over: the fragment after the whole records.
  RecordFile lastreads(base.path);
  int32_t bytes = 0;
  std::string failure = OpenToConvert(base, lastreads, users, words, &bytes);
  const int32_t whole = bytes / kLastReadRecordSize;
  if (!failure.empty() || whole == 0) return failure;
  if (TemporaryOf(base).empty()) return WithCause(words.write_failed, NoNameBeside(base.target));
  auto temporary = std::make_unique<ReplacingFile>(TemporaryOf(base), base.target);
  const Status created = temporary->Create(kLastReadRecordSize, {lastreads.name()});
  if (!created.ok()) return WithCause(words.write_failed, created);
  failure = WriteConverted(lastreads, temporary->file(), whole,
                           bytes - whole * kLastReadRecordSize, users, words);
  lastreads.Close();
  if (failure.empty()) *written = std::move(temporary);
  return failure;
}

// Rewrites the lastread file of `base` in place; the words for the console
// when it was there but could not be converted, else empty. `*written`
// tells that bytes of it may have changed. A base without a lastread file
// is passed over; one whose file refuses to open is a failure.
std::string RewriteLastReads(const LastReadBase& base, UserDirectory& users, bool* written,
                             WrittenFiles& to_flush) {
  *written = false;
  const LastReadWords words = WordsOf(base);
  // Left alone: the fragment after the whole records.
  RecordFile lastreads(base.target);
  int32_t bytes = 0;
  std::string failure = OpenToConvert(base, lastreads, users, words, &bytes);
  const int32_t whole = bytes / kLastReadRecordSize;
  if (!failure.empty() || whole == 0) return failure;
  *written = true;
  failure = ConvertInPlace(lastreads, whole, users, words);
  if (!failure.empty()) {
    lastreads.Close();
    return failure;
  }
  return CloseRewritten(lastreads, bytes, words, to_flush);
}

// Reads the lastread file of `base` whole into `*held`, one byte more than
// its size so that one grown since shows; as OpenToConvert, nothing is read
// where there is nothing to convert.
std::string ReadWhole(const LastReadBase& base, UserDirectory& users, HeldLastReads* held) {
  const LastReadWords words = WordsOf(base);
  RecordFile lastreads(base.target);
  int32_t bytes = 0;
  // Read alone here: a board that writes into the file before it is opened
  // for writing is seen by the change check of the write.
  std::string failure = OpenToConvert(base, lastreads, users, words, &bytes, false);
  if (!failure.empty() || bytes == 0) return failure;
  if (lastreads.Stat(&held->look) != kOk || lastreads.ReadWhole(bytes, &held->bytes) != kOk) {
    return WithCause(words.read_failed, lastreads.failure());
  }
  held->size = bytes;
  held->read = true;
  return {};
}

// Rewrites the lastread file of `base` where it stands from the bytes
// `held` read of it. Bytes that are not the file as its size was looked at
// (it changed while read) are what the change check of the write refuses.
std::string RewriteHeld(const LastReadBase& base, HeldLastReads& held, UserDirectory& users,
                        bool* written, WrittenFiles& to_flush) {
  *written = false;
  if (!held.read) return {};
  const LastReadWords words = WordsOf(base);
  // Left alone: the fragment after the whole records.
  const size_t whole_bytes =
      std::min(held.bytes.size(), static_cast<size_t>(held.size)) / kLastReadRecordSize *
      kLastReadRecordSize;
  Bytes records(held.bytes.data(), whole_bytes);
  std::string failure = users.RewriteUserIds(records);
  if (!failure.empty()) return failure;
  *written = true;
  RecordFile lastreads(base.target);
  if (lastreads.OpenExisting(1) != kOk) {
    return WithCause("UNABLE TO OPEN " + UpperName(base.shown_name), lastreads.failure());
  }
  if (lastreads.WriteExact(records.data(), static_cast<int32_t>(whole_bytes)) != kOk) {
    return WithCause(words.write_failed, lastreads.failure());
  }
  return CloseRewritten(lastreads, held.size, words, to_flush);
}

std::string BasesReadFailed(const Status& failure) {
  return WithCause("UNABLE TO READ " + UpperName(kMessageBasesFileName), failure);
}

// The lastread file of the message base `files`.
LastReadBase LastReadBaseOf(const BaseFiles& files) {
  std::string file_name = files.file_name + kLastReadEnding;
  std::string path = files.stem + kLastReadEnding;
  std::string target = ResolveLinks(path);
  struct stat info;
  bool seen = false;
  std::string identity = FileIdentity(path, &info, &seen);
  std::string name = NameIdentity(path);
  // A file that is no regular file is not rewritten where it stands.
  const bool one_name =
      !seen || (S_ISREG(info.st_mode) && LastReadFileRewrittenWhereItStands(info.st_nlink));
  const int64_t bytes = seen && S_ISREG(info.st_mode) ? static_cast<int64_t>(info.st_size) : -1;
  return {std::move(path), std::move(file_name), std::move(target), std::move(identity),
          std::move(name), one_name, bytes};
}

// The lastread files of up to `count` more bases of `bases`, from the
// `*next`th on, into `*list`; many records per read. The words of a failed
// read, else empty.
std::string ListBatch(BaseListReader& bases, int32_t total, size_t count, int32_t* next,
                      std::vector<LastReadBase>* list) {
  list->clear();
  while (*next < total && list->size() < count) {
    RecordRun run;
    const Status read = bases.Next(count - list->size(), &run);
    if (!read.ok() || run.empty()) return BasesReadFailed(read);
    for (int32_t i = 0; i < run.count; ++i) {
      list->push_back(LastReadBaseOf(bases.BaseOf((*next)++, run[i])));
    }
  }
  return {};
}

// Where the lastread file of the `index`th base is, read again from `bases`,
// which goes on where it was: the base whose file an earlier batch converted
// and a later base names otherwise.
std::string TargetOf(BaseListReader& bases, int32_t index, std::string* target) {
  std::array<uint8_t, kOldMessageBaseRecordSize> record;
  const Status read = bases.At(index, record);
  if (!read.ok()) return BasesReadFailed(read);
  *target = LastReadBaseOf(bases.BaseOf(index, record)).target;
  return {};
}

// What the conversion keeps from batch to batch of bases.
struct EveryBase {
  const BatchLimits& limits;
  Namings namings;
  std::vector<bool> written;  // per base so far: its converted file was made
  WrittenFiles in_place;      // the files converted in place, to flush
};

// Converts the lastread files of the batch `list`, whose first base is the
// `list_first`th of `bases`, and puts them in place together; the words of
// the first failure, else empty. A file named by more than one base, however
// each spells its name, is converted once, by the first base that names it;
// another name of it (a hard link) takes the converted file in the same
// batch of renames.
std::string ConvertBatch(BaseListReader& bases, const std::vector<LastReadBase>& list,
                         size_t list_first, UserDirectory& users, EveryBase& every) {
  std::vector<Naming> namings;
  std::vector<bool> in_place;
  std::vector<std::string> temporaries;
  for (const LastReadBase& base : list) {
    namings.push_back(every.namings.Next(base.identity, base.name));
    every.written.push_back(false);
    in_place.push_back(namings.back().converts && base.one_name);
    const bool written_here = namings.back().converts || namings.back().second_name;
    if (!in_place.back() && written_here && !TemporaryOf(base).empty()) {
      temporaries.push_back(TemporaryOf(base));
    }
    // Rewritten where it stands, before it is read: nothing is made under
    // the temporary's name.
    if (in_place.back()) {
      std::string failure = ClearTemporary(base);
      if (!failure.empty()) return failure;
    }
  }
  // Small files of one name are read whole first, up to a bound of bytes
  // held, so that the journal keeps the bytes they held as read.
  std::vector<HeldLastReads> held(list.size());
  std::vector<bool> held_way(list.size(), false);
  // Those not read are given with no bytes, for the journal to read.
  std::vector<FileAsRead> kept;
  size_t held_bytes = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    if (!in_place[i]) continue;
    const LastReadBase& base = list[i];
    const bool fits =
        base.bytes >= 0 && held_bytes + static_cast<size_t>(base.bytes) <= every.limits.held_bytes;
    if (!fits) {
      kept.push_back({base.target, {}, {}});
      continue;
    }
    held_bytes += static_cast<size_t>(base.bytes);
    held_way[i] = true;
    std::string failure = ReadWhole(base, users, &held[i]);
    if (!failure.empty()) return failure;
    if (held[i].read) kept.push_back({base.target, held[i].bytes, held[i].look});
  }
  // One note for all; a temporary it could not note is noted when it is
  // made, and a file the journal could not keep refuses its first write.
  static_cast<void>(BeforeRewritingAllAsRead(kept));
  static_cast<void>(BeforeCreatingAll(temporaries));
  PendingReplacements pending;
  for (size_t i = 0; i < list.size(); ++i) {
    const LastReadBase& base = list[i];
    const size_t first = namings[i].first;
    std::string failure;
    if (in_place[i]) {
      bool changed = false;
      failure = held_way[i] ? RewriteHeld(base, held[i], users, &changed, every.in_place)
                            : RewriteLastReads(base, users, &changed, every.in_place);
      every.written[list_first + i] = changed;
    } else if (namings[i].converts) {
      std::unique_ptr<ReplacingFile> made;
      failure = WriteTemporary(base, users, &made);
      every.written[list_first + i] = made != nullptr;
      if (made) {
        pending.Add(std::move(made), WriteFailed(base), i);
      } else if (failure.empty()) {
        // A file with no record to convert makes none.
        failure = ClearTemporary(base);
      }
    } else if (namings[i].second_name && every.written[first]) {
      // The converted file: still a temporary when its base is of this
      // batch, else in its place already.
      std::string from;
      if (first >= list_first) {
        from = TemporaryOf(list[first - list_first]);
      } else {
        failure = TargetOf(bases, static_cast<int32_t>(first), &from);
      }
      if (failure.empty()) {
        failure = pending.AddSecondName(from, TemporaryOf(base), base.target, WriteFailed(base), i);
      }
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

// Converts the lastread file of every message base listed in `bases`, a
// batch of bases at a time, so that memory does not grow with them; the
// words of the first failure, else empty. The first failure ends the
// conversion: the step is undone anyway, the files of earlier batches too.
std::string ConvertEveryBase(const RunContext& run, RecordFile& bases_file, UserDirectory& users) {
  const BatchLimits& limits = run.limits;
  BaseListReader bases(bases_file, kOldMessageBaseList, run.data_path);
  int32_t total = 0;
  const Status counted = bases.Count(&total);
  if (!counted.ok()) return BasesReadFailed(counted);
  EveryBase every{limits, {}, {}, {}};
  std::vector<LastReadBase> list;
  for (int32_t next = 0; next < total;) {
    const size_t list_first = static_cast<size_t>(next);
    std::string failure =
        ListBatch(bases, total, std::max<size_t>(1, limits.bases), &next, &list);
    if (failure.empty()) failure = ConvertBatch(bases, list, list_first, users, every);
    if (!failure.empty()) return failure;
  }
  // The files written in place are on the disk before the step's stamp.
  const Status flushed = every.in_place.Flush();
  if (flushed.ok()) return {};
  const std::string& failed = flushed.path();
  return WithCause("UNABLE TO WRITE " + UpperName(failed.substr(failed.rfind('/') + 1)), flushed);
}

std::string ConvertLastReadsOf(const RunContext& run, RecordFile& bases) {
  UserDirectory users(run);
  // Without every user record no lastread record is touched: a user who
  // was not read would lose all his pointers. Files without a record have
  // nothing to lose.
  users.LoadOrKeepFailure();
  return ConvertEveryBase(run, bases, users);
}

}  // namespace

bool ConvertLastReadsIn(RunContext& run) {
  std::cout << kLastReadsEntry.title << std::flush;
  std::string failure;
  RecordFile bases(DataFile(run, kOldMessageBaseList.file_name));
  const ResultCode opened = bases.OpenExisting(kOldMessageBaseList.record_size);
  if (opened == kOk) {
    failure = ConvertLastReadsOf(run, bases);
    bases.Close();
  } else if (opened != kFileNotFound) {
    // Without its bases no lastread file is converted, yet the step would count as done.
    failure = WithCause("UNABLE TO OPEN " + UpperName(kMessageBasesFileName), bases.failure());
  }
  EndConversionLine(failure, "DONE");
  return failure.empty();
}

}  // namespace orvane
