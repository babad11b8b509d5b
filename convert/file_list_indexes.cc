// File list indexes: every file base's list of files (<FileName>.dir, 121-byte
// records) gets a companion index (<FileName>.dfx) holding one 8-byte check
// value per list record, taken from the listed name without regard to case.
// Each index is written complete beside the old one and only then renamed
// over it, so a failed read or write never leaves a partial index in place.
// The new indexes of all bases are written first and renamed together, so
// that the disk is flushed once for all of them.
#include <algorithm>
#include <array>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "convert/catalogue.h"
#include "convert/chain_files.h"
#include "convert/config.h"
#include "convert/console.h"
#include "convert/conversions.h"
#include "convert/file_list_indexes.h"
#include "convert/file_bases.h"
#include "convert/installation.h"
#include "convert/pending_replacements.h"
#include "convert/run_context.h"
#include "convert/temporary_names.h"
#include "support/bytes.h"
#include "support/crc64.h"
#include "support/file_buffer.h"
#include "support/file_identity.h"
#include "support/journal.h"
#include "support/left_names.h"
#include "support/record_file.h"
#include "support/replacing_file.h"

namespace orvane {

namespace {

// FileListRecord: the listed file's name leads the record. A length byte may
// claim up to 255 characters, but only the bytes inside the record are taken.
constexpr size_t kListedNameOffset = 0;
constexpr size_t kListedNameCapacity = kFileListRecordSize - 1;

// FileIndexFile: one little-endian 64-bit check value per list record
// (kFileIndexEntrySize bytes).

constexpr int32_t kBaseStreamCapacity = 8192;
constexpr int32_t kListStreamCapacity = 16384;
constexpr int32_t kIndexStreamCapacity = 4096;
constexpr uint8_t kFileMode = kSharedReadWriteMode;

// The index is built under this name: no data file of the board ends so.

static_assert(kOldFileBaseFileNameOffset + kFileBaseFileNameCapacity + 1 <= kOldFileBaseRecordSize);
static_assert(kListedNameOffset + kListedNameCapacity + 1 == kFileListRecordSize);
static_assert(kFileListRecordSize <= kListStreamCapacity);
constexpr std::array<TextField, 1> kListedNameText = {{{kListedNameOffset, kListedNameCapacity}}};
static_assert(kOldFileBaseRecordSize <= kBaseStreamCapacity);
// DataPath + FileName + extension is never cut, so the new index's name can
// never turn into the old index's name.
static_assert(kPathCapacity + kFileBaseFileNameCapacity +
                  std::string_view(kNewIndexExtension).size() <=
              kMaxNameLength);

uint8_t UpperAscii(uint8_t c) {
  return c >= 'a' && c <= 'z' ? static_cast<uint8_t>(c - 'a' + 'A') : c;
}

// The name of a base's file as the console shows it.
std::string ConsoleName(const std::string& base_name, const char* extension) {
  return UpperName(base_name + extension);
}

// Copies one entry per whole list record into the index; false when the
// list could not be read to its end. A trailing partial record gets no entry.
bool WriteEntries(TFileBuffer& list, TFileBuffer& index) {
  std::array<uint8_t, kFileListRecordSize> record{};
  while (!list.AtEnd()) {
    if (!list.GetRecord(record)) break;
    index.PutRecord(IndexEntry(record));
  }
  // A short record anywhere but at the end of the file is a failed read.
  return !list.ReadFailed() && list.AtEnd();
}

std::string WriteFailed(const std::string& base_name) {
  return "UNABLE TO WRITE " + ConsoleName(base_name, kFileIndexEnding);
}

// The files of one file base.
struct IndexedBase {
  std::string name;  // FileName, as fbases.dat holds it
  std::string list;
  // The index as named, and the file that name reaches through a symbolic
  // link (else the same): the new index takes the latter's name beside it,
  // so a link stays a link.
  std::string index;
  std::string index_target;
  // Empty when the target's name is too long to take the new extension.
  std::string new_index;
  // The same for every name of the index, and for every spelling of one
  // name (support/file_identity.h).
  std::string identity;
  std::string name_identity;
};

IndexedBase IndexedBaseOf(const RunContext& run, const std::string& base_name) {
  IndexedBase base;
  base.name = base_name;
  base.list = DataFile(run, base_name + kFileListEnding);
  base.index = DataFile(run, base_name + kFileIndexEnding);
  base.index_target = ResolveLinks(base.index);
  base.new_index = NameBeside(base.index_target, kFileIndexEnding, kNewIndexExtension);
  base.identity = FileIdentity(base.index);
  base.name_identity = NameIdentity(base.index);
  return base;
}

// Builds the new index of `base`. Returns the words of a failure, or
// nothing when the new index was built (`*written`) or the base has no list
// to index. A list that is there but cannot be opened, or an index that
// cannot be made, is a failure: the base would be left without its index
// while the step counts as done.
std::optional<std::string> BuildNewIndex(const IndexedBase& base,
                                         std::unique_ptr<ReplacingFile>* written) {
  const std::string& base_name = base.name;
  // Declared before the streams, so that they are closed before a new index
  // that is not to take its place is removed.
  auto replacing = std::make_unique<ReplacingFile>(base.new_index, base.index_target);
  // Declared in this order so that the index stream is destroyed first.
  TFileBuffer list(kListStreamCapacity);
  TFileBuffer index(kIndexStreamCapacity);
  if (!list.Open(base.list, kFileListRecordSize, TFileBuffer::OpenExisting, kFileMode)) {
    if (list.failure() == kFileNotFound) return std::nullopt;
    return WithCause("UNABLE TO OPEN " + ConsoleName(base_name, kFileListEnding), list.failure());
  }
  if (base.new_index.empty()) {
    return WithCause("UNABLE TO CREATE " + ConsoleName(base_name, kFileIndexEnding),
                     NoNameBeside(base.index_target));
  }
  // The stream makes the new index itself, through the file layer.
  replacing->MadeElsewhere();
  // A new index replaces the old one, else it is derived from the list.
  if (!index.OpenReplacing(base.new_index, kFileIndexEntrySize, kFileMode,
                           {base.index_target, base.list})) {
    return WithCause("UNABLE TO CREATE " + ConsoleName(base_name, kFileIndexEnding),
                     index.failure());
  }
  const bool read = WriteEntries(list, index);
  std::optional<std::string> failure;
  if (!read) {
    failure = WithCause("UNABLE TO READ " + ConsoleName(base_name, kFileListEnding), list.failure());
  }
  if (!index.Close() && !failure) failure = WithCause(WriteFailed(base_name), index.failure());
  list.Close();
  if (!failure) *written = std::move(replacing);
  return failure;
}

// What the conversion keeps from batch to batch of bases.
struct EveryIndex {
  const RunContext& run;
  Namings namings;
  std::vector<bool> written;  // per base so far: its new index was made
};

// Indexes the bases of `base_names` from the `batch_first`th on, up to
// `batch_end`, and puts their new indexes in place together; the words of
// the first failure, else empty. An index named by more than one base is
// built once, by the first base that names it; another name of it (a hard
// link) takes the new index too, in the same batch of renames.
std::string IndexBatch(const std::vector<std::string>& base_names, size_t batch_first,
                       size_t batch_end, EveryIndex& every) {
  std::vector<IndexedBase> bases;
  std::vector<Naming> namings;
  std::vector<std::string> new_indexes;
  for (size_t i = batch_first; i < batch_end; ++i) {
    bases.push_back(IndexedBaseOf(every.run, base_names[i]));
    namings.push_back(every.namings.Next(bases.back().identity, bases.back().name_identity));
    every.written.push_back(false);
    const bool written_here = namings.back().converts || namings.back().second_name;
    if (written_here && !bases.back().new_index.empty())
      new_indexes.push_back(bases.back().new_index);
  }
  // One note for all; a new index it could not note is noted when it is made.
  static_cast<void>(BeforeCreatingAll(new_indexes));
  PendingReplacements pending;
  for (size_t i = 0; i < bases.size(); ++i) {
    const size_t first = namings[i].first;
    std::optional<std::string> failure;
    if (namings[i].converts) {
      std::unique_ptr<ReplacingFile> made;
      failure = BuildNewIndex(bases[i], &made);
      every.written[batch_first + i] = made != nullptr;
      if (made) {
        pending.Add(std::move(made), WriteFailed(bases[i].name), i);
      } else if (!failure && !bases[i].new_index.empty()) {
        // A base without a list makes no index: what an earlier run left
        // under its new index's name is cleared.
        const Status cleared = ClearLeftName(bases[i].new_index);
        if (!cleared.ok()) {
          failure = WithCause("UNABLE TO REMOVE " + ConsoleName(bases[i].name, kNewIndexExtension),
                              cleared);
        }
      }
    } else if (namings[i].second_name && every.written[first]) {
      // The new index: still beside its target when its base is of this
      // batch, else in its place already.
      const std::string from = first >= batch_first ? bases[first - batch_first].new_index
                                                    : IndexedBaseOf(every.run, base_names[first]).index_target;
      std::string words = pending.AddSecondName(from, bases[i].new_index, bases[i].index_target,
                                                WriteFailed(bases[i].name), i);
      if (!words.empty()) failure = words;
    }
    if (failure) {
      pending.DropAll();
      return *failure;
    }
  }
  std::string first;
  pending.ReplaceAll([&first](size_t, const std::string& words) {
    if (first.empty()) first = words;
  });
  return first;
}

// Indexes every base of `base_names`, a batch of bases at a time, so that
// memory does not grow with them; the words of the first failure, else
// empty. The first failure ends the conversion: the step is undone anyway,
// the indexes of earlier batches too, and on a full disk every later base
// would fail the same way.
std::string IndexEveryBase(const RunContext& run, const std::vector<std::string>& base_names) {
  EveryIndex every{run, {}, {}};
  const size_t batch = std::max<size_t>(1, run.limits.bases);
  for (size_t first = 0; first < base_names.size(); first += batch) {
    std::string failure =
        IndexBatch(base_names, first, std::min(base_names.size(), first + batch), every);
    if (!failure.empty()) return failure;
  }
  return {};
}

}  // namespace

std::array<uint8_t, kFileIndexEntrySize> IndexEntry(ConstBytes list_record) {
  ConstBytes name = StrChars(list_record, kListedNameOffset, kListedNameCapacity);
  // Only the name's own characters are read: the rest need not be cleared.
  std::array<uint8_t, kListedNameCapacity> upper;
  std::transform(name.begin(), name.end(), upper.begin(), UpperAscii);
  std::array<uint8_t, kFileIndexEntrySize> entry{};
  Put64(entry, 0, StringCrc64(ConstBytes(upper.data(), name.size())));
  return entry;
}

const Layout kFileListLayout = {kFileListRecordSize, kListedNameText};

bool BuildFileListIndexesIn(RunContext& run) {
  std::cout << kFileListIndexesEntry.title << std::flush;
  std::string failure;
  TFileBuffer bases(kBaseStreamCapacity);
  if (!bases.Open(DataFile(run, kFileBasesFileName), kOldFileBaseRecordSize, TFileBuffer::OpenExisting,
                  kFileMode)) {
    // Without file bases there is nothing to index; a list of bases that
    // refuses to open would leave every base without its index.
    if (bases.failure() != kFileNotFound) {
      failure = WithCause("UNABLE TO OPEN FBASES.DAT", bases.failure());
    }
  } else {
    std::array<uint8_t, kOldFileBaseRecordSize> base{};
    std::vector<std::string> base_names;
    // A trailing partial record is not taken for a base.
    while (!bases.AtEnd() && bases.GetRecord(base)) {
      base_names.push_back(FileBaseOf(run.data_path, 0, base).file_name);
    }
    // A list that could not be read whole is the first failure: no base is indexed.
    const bool listed = !bases.ReadFailed() && bases.AtEnd();
    failure = listed ? IndexEveryBase(run, base_names)
                     : WithCause("UNABLE TO READ FBASES.DAT", bases.failure());
    bases.Close();
  }
  EndConversionLine(failure, "DONE");
  return failure.empty();
}

}  // namespace orvane
