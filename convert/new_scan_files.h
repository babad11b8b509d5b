// The new scan files of one run, written a batch of bases at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "convert/pending_replacements.h"
#include "convert/scan_bases.h"
#include "convert/scan_records.h"
#include "support/replace_files.h"
#include "support/replacing_file.h"

namespace orvane {

constexpr const char* kCannotReplace = "CANNOT REPLACE SCAN FILE";

// Bytes of new scan records built and written per call.
constexpr int32_t kSliceBytes = 1 << 20;

// The new scan files of one run, a batch of bases at a time: every new file
// of a batch is written in full before any of them takes its scan file's
// place.
class NewScanFiles {
 public:
  NewScanFiles(UserIds& users, BothBaseLists& bases, const BatchLimits& limits)
      : users_(users), bases_(bases), limits_(limits) {}

  // Converts the scan file of every base; the words of the first failure,
  // else empty. After one, no new file of its batch is left; the scan
  // files that earlier batches put in place are put back by the undo of the
  // step.
  std::string ConvertAll();

 private:
  // A scan file named by more than one base, however each spells it, is
  // converted once, as the first base's (message bases come first); the
  // later bases leave it as converted, and another name of it (a hard link)
  // takes the converted file too. One note for all new files of the batch;
  // a new file it could not note is noted when it is made.
  std::string NameBatch();

  // Writes the new scan file of every base of the batch that converts one
  // (or builds its bytes in memory): one base at a time when every UserId is
  // held, else a group of bases over each slice of the users.
  std::string WriteBatch();

  // How the scan file of a base of the batch takes its new bytes.
  enum class Way : uint8_t {
    kRenamed,  // a new file takes its name
    kHeld,     // built in memory, written where it stands
    kCopied,   // a new file, copied where it stands and removed
  };
  Way WayOf(const ScanBase& base) const;

  size_t NewBytes(const ScanBase& base) const;

  std::string WriteGroup(std::span<const ScanBase* const> bases);

  // The words of a failed read of the old scan file of `base`, with its cause.
  static std::string ReadFailed(const ScanBase& base, const Status& failure);

  static std::string WriteFailed(const ScanBase& base);

  // Creates the new scan file of `file.base` and opens its old one, or reads
  // the old one whole where it takes its new bytes where it stands; `*made`
  // tells that the new file exists, or that the bytes are held.
  std::string Open(OpenScan& file, bool* made);

  // Reads the old scan file of `file.base` whole, each byte once: the
  // records it gives and the journal's copy come from that one read. Its
  // new bytes are held from then on; `*gone` tells that there is no file
  // to read after all.
  std::string ReadWhole(OpenScan& file, bool* gone);

  // Writes the records of `file` for the users from `first` on, of `ids`.
  std::string WriteSlice(OpenScan& file, size_t first, std::span<const int32_t> ids);

  // Opens the old scan file of `base` in `file.scan`; `file.old_count` gets
  // the number of its records to take, at most one per user. Without an old
  // scan file every user gets the defaults; one that is there but refuses to
  // open is a failure, since its users' settings would be lost.
  std::string OpenOldRecords(const ScanBase& base, OpenScan& file);

  // Whether the scan file of `base`, which it converts, takes its new bytes
  // where it stands, with no new file. A file that grew since it was looked
  // at fails the write (WriteInPlace).
  bool InPlace(const ScanBase& base) const;

  // Writes `bytes`, the new scan records of `base`, over its old scan file,
  // where it stands.
  static std::string WriteInPlace(const ScanBase& base, const std::vector<uint8_t>& bytes,
                                  WrittenFiles& to_flush);

  // Copies the new scan file of `base` over its old one, where it stands.
  static std::string CopyInto(const ScanBase& base, WrittenFiles& to_flush);

  // Writes the new bytes of every scan file of the batch that takes them
  // where it stands, the journal keeping the old bytes of all of these
  // first (of those held from the bytes read): those held, then those of
  // the new files copied over their old ones and removed.
  std::string RewriteBatchInPlace();

  // Removes every new scan file of the batch made so far.
  void RemoveWritten() { written_.clear(); }

  // Puts every new scan file of the batch in its scan file's place; the
  // words of a failure, else empty. Every new file that could not take its
  // place is removed: the step must not be counted done over a scan file in
  // the old layout.
  std::string ReplaceBatch();

  UserIds& users_;
  BothBaseLists& bases_;
  const BatchLimits& limits_;
  DosClock clock_;
  Namings namings_;
  // Per base so far, in order: its new scan file was made.
  std::vector<bool> written_anywhere_;
  // The batch of bases, and the index of its first among all.
  std::vector<ScanBase> batch_;
  size_t batch_first_ = 0;
  // The bases of the batch that convert their scan file, in order.
  std::vector<const ScanBase*> converted_;
  // The bases of the batch that name the scan file of an earlier base under
  // a name of their own, each with the index of that earlier base.
  std::vector<std::pair<const ScanBase*, size_t>> second_names_;
  // The bases of the batch whose new scan file exists, in order, each with
  // that file, removed unless it takes its scan file's place.
  struct WrittenScan {
    const ScanBase* base;
    std::unique_ptr<ReplacingFile> file;
  };
  std::vector<WrittenScan> written_;
  std::vector<uint8_t> records_;
  // The scan files written where they stand, to flush.
  WrittenFiles in_place_;
  // The new bytes of the batch's files to write where their old ones stand
  // without a new file, held up to a bound (of new bytes; the old ones
  // beside them are never more) until they are written there.
  std::vector<std::unique_ptr<HeldScan>> held_;
  // Per base of the batch: how its scan file takes its new bytes.
  std::vector<Way> ways_;
};

}  // namespace orvane
