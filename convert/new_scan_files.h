// The new scan files of one run, written a batch of bases at a time.
#pragma once

#include <memory>
#include <utility>

#include "convert/scan_records.h"

namespace orvane {

constexpr const char* kCannotReplace = "CANNOT REPLACE SCAN FILE";

// Bytes of new scan records built and written per call.
constexpr int32_t kSliceBytes = 1 << 20;

// The new scan files of one run, a batch of bases at a time: every new file
// of a batch is written in full before any of them takes its scan file's
// place.
class NewScanFiles {
 public:
  NewScanFiles(UserIds& users, BothBaseLists& bases) : users_(users), bases_(bases) {}

  // Converts the scan file of every base; the words of the first failure,
  // else empty. After one, no new file of its batch is left; the scan
  // files that earlier batches put in place are put back by the undo of the
  // step.
  std::string ConvertAll() {
    while (!bases_.done()) {
      std::string failure = bases_.Next(std::max<size_t>(1, Limits().bases), &batch_);
      if (failure.empty()) failure = NameBatch();
      if (failure.empty()) failure = WriteBatch();
      if (!failure.empty()) {
        RemoveWritten();
        return failure;
      }
      failure = RewriteBatchInPlace();
      if (failure.empty()) failure = ReplaceBatch();
      if (!failure.empty()) return failure;
    }
    // The scan files written where they stand reach the disk before the
    // step's stamp.
    std::string failed;
    if (in_place_.Flush(&failed) == kOk) return {};
    return WithCause(kCannotReplace);
  }

 private:
  // A scan file named by more than one base, however each spells it, is
  // converted once, as the first base's (message bases come first); the
  // later bases leave it as converted, and another name of it (a hard link)
  // takes the converted file too. One note for all new files of the batch;
  // a new file it could not note is noted when it is made.
  std::string NameBatch() {
    converted_.clear();
    second_names_.clear();
    written_.clear();
    held_.clear();
    ways_.assign(batch_.size(), Way::kRenamed);
    size_t held = 0;
    const size_t batch_first = bases_.next() - batch_.size();
    std::vector<std::string> new_paths;
    for (size_t i = 0; i < batch_.size(); ++i) {
      const ScanBase& base = batch_[i];
      const Naming naming = namings_.Next(base.identity, base.name);
      written_anywhere_.push_back(false);
      if (naming.converts) converted_.push_back(&base);
      if (naming.second_name) second_names_.emplace_back(&base, naming.first);
      if (naming.converts && InPlace(base)) {
        // Where something in the way of the new file's name stays, the new
        // bytes are held whatever the bound: no new file is made there.
        const LeftName left = LookAtLeftName(base.new_scan_path);
        const bool fits =
            held + NewBytes(base) <= Limits().held_bytes || left == LeftName::kInTheWay;
        if (fits) held += NewBytes(base);
        ways_[i] = fits ? Way::kHeld : Way::kCopied;
        // Held, the bytes make no new file: what an earlier run left under
        // its name is cleared before the scan file is read.
        if (fits && left != LeftName::kFree && left != LeftName::kInTheWay &&
            ClearLeftName(base.new_scan_path) != kOk) {
          return WithCause("UNABLE TO REMOVE " + UpperName(base.file_name + kNewScanExtension));
        }
      }
      // One whose new bytes are held makes no new file.
      const bool by_new_file = naming.second_name || (naming.converts && ways_[i] != Way::kHeld);
      if (by_new_file && !base.new_scan_path.empty()) new_paths.push_back(base.new_scan_path);
    }
    batch_first_ = batch_first;
    BeforeCreatingAll(new_paths);
    return {};
  }

  // Writes the new scan file of every base of the batch that converts one
  // (or builds its bytes in memory): one base at a time when every UserId is
  // held, else a group of bases over each slice of the users.
  std::string WriteBatch() {
    const size_t group = users_.held_whole() ? 1 : std::max<size_t>(1, Limits().open_bases);
    for (size_t first = 0; first < converted_.size(); first += group) {
      const size_t end = std::min(converted_.size(), first + group);
      std::string failure = WriteGroup({converted_.begin() + first, converted_.begin() + end});
      if (!failure.empty()) return failure;
    }
    return {};
  }

  // How the scan file of a base of the batch takes its new bytes.
  enum class Way : uint8_t {
    kRenamed,  // a new file takes its name
    kHeld,     // built in memory, written where it stands
    kCopied,   // a new file, copied where it stands and removed
  };
  Way WayOf(const ScanBase& base) const {
    return ways_[static_cast<size_t>(&base - batch_.data())];
  }

  size_t NewBytes(const ScanBase& base) const {
    return users_.count() * static_cast<size_t>(NewScanSize(base.kind));
  }

  std::string WriteGroup(std::span<const ScanBase* const> bases) {
    std::vector<std::unique_ptr<OpenScan>> open;
    for (const ScanBase* base : bases) {
      auto file = std::make_unique<OpenScan>();
      file->base = base;
      bool made = false;
      std::string failure = Open(*file, &made);
      if (!failure.empty()) return failure;
      if (made) open.push_back(std::move(file));
    }
    const size_t slice = users_.slice_size();
    for (size_t first = 0; first < users_.count(); first += slice) {
      std::span<const int32_t> ids;
      std::string failure = users_.Slice(first, &ids);
      if (!failure.empty()) return failure;
      for (const auto& file : open) {
        failure = WriteSlice(*file, first, ids);
        if (!failure.empty()) return failure;
      }
    }
    for (const auto& file : open) {
      if (file->held) continue;
      if (file->fresh->Close() != kOk) return WithCause(WriteFailed(*file->base));
      // Read whole, an old scan file that is renamed over once the batch is
      // done gives its bytes in memory back now; one that takes its new
      // bytes where it stands from its new file is read again, by the journal.
      if (WayOf(*file->base) == Way::kRenamed) file->scan.DropCachedBytes();
    }
    return {};
  }

  // The words of a failed read of the old scan file of `base`, with its cause.
  static std::string ReadFailed(const ScanBase& base) {
    return WithCause("UNABLE TO READ " + UpperName(base.file_name + kScanEnding));
  }

  static std::string WriteFailed(const ScanBase& base) {
    return "UNABLE TO WRITE " + UpperName(base.file_name + kNewScanExtension);
  }

  // Creates the new scan file of `file.base` and opens its old one, or reads
  // the old one whole where it takes its new bytes where it stands; `*made`
  // tells that the new file exists, or that the bytes are held.
  std::string Open(OpenScan& file, bool* made) {
    const ScanBase& base = *file.base;
    if (WayOf(base) == Way::kHeld) {
      bool gone = false;
      std::string failure = ReadWhole(file, &gone);
      *made = failure.empty() && !gone;
      if (!gone) return failure;
      // A file gone since it was looked at gets a new one after all.
      ways_[static_cast<size_t>(&base - batch_.data())] = Way::kRenamed;
    }
    if (base.new_scan_path.empty()) {
      return WithCause("CANNOT CREATE NEW SCAN FILE", NoNameBeside(base.target));
    }
    auto fresh = std::make_unique<ReplacingFile>(base.new_scan_path, base.target);
    // A new scan file replaces the old one, else it is derived from the
    // base's own file.
    if (fresh->Create(NewScanSize(base.kind), {base.target, base.derived_from}) != kOk) {
      // A scan file that is there would stay in the old layout. Where there
      // is none (its directory is gone) nothing is lost: the base goes without.
      std::string failure = WithCause("CANNOT CREATE NEW SCAN FILE");
      if (PathExists(base.scan_path)) return failure;
      FailureLine(failure);
      return {};
    }
    *made = true;
    file.fresh = &fresh->file();
    written_.push_back({&base, std::move(fresh)});
    written_anywhere_[batch_first_ + static_cast<size_t>(&base - batch_.data())] = true;
    file.scan.Name(base.scan_path);
    return OpenOldRecords(base, file);
  }

  // Reads the old scan file of `file.base` whole, each byte once: the
  // records it gives and the journal's copy come from that one read. Its
  // new bytes are held from then on; `*gone` tells that there is no file
  // to read after all.
  std::string ReadWhole(OpenScan& file, bool* gone) {
    const ScanBase& base = *file.base;
    // As where the old records are read from the file as they are needed.
    if (base.kind == BaseKind::kMessage && users_.count() > 0) {
      DefaultOpenMode = kMessageScanOpenMode;
    }
    RecordFile scan(base.scan_path);
    const ResultCode opened = scan.OpenExisting(1);
    *gone = opened == kFileNotFound;
    if (*gone) return {};
    if (opened != kOk) {
      return WithCause("UNABLE TO OPEN " + UpperName(base.file_name + kScanEnding));
    }
    auto held = std::make_unique<HeldScan>();
    held->base = &base;
    int32_t size = 0;
    if (scan.Size(&size) != kOk || scan.Status(&held->read_look) != kOk) return ReadFailed(base);
    // One byte more than the file held shows one that grew since: its bytes
    // are then not what the journal may keep of it, and its change check
    // fails the write.
    if (scan.ReadWhole(size, &held->old_bytes) != kOk) return ReadFailed(base);
    scan.Close();
    const size_t old_size = static_cast<size_t>(OldScanSize(base.kind));
    file.old_count = std::min(held->old_bytes.size() / old_size, users_.count());
    held->new_bytes.reserve(NewBytes(base));
    file.held = held.get();
    held_.push_back(std::move(held));
    written_anywhere_[batch_first_ + static_cast<size_t>(&base - batch_.data())] = true;
    return {};
  }

  // Writes the records of `file` for the users from `first` on, of `ids`.
  std::string WriteSlice(OpenScan& file, size_t first, std::span<const int32_t> ids) {
    const ScanBase& base = *file.base;
    const size_t old_size = static_cast<size_t>(OldScanSize(base.kind));
    // The same number of new records, at most, per call of the file layer.
    const size_t per_write = static_cast<size_t>(kSliceBytes / NewScanSize(base.kind));
    for (size_t at = 0; at < ids.size(); at += per_write) {
      const size_t user = first + at;
      const size_t count = std::min(per_write, ids.size() - at);
      const size_t old_here = user < file.old_count ? std::min(count, file.old_count - user) : 0;
      if (file.held) {
        // The old records, read whole already.
        ConstBytes old(file.held->old_bytes.data() + user * old_size, old_here * old_size);
        BuildScanRecords(base, old, ids.subspan(at, count), clock_, &records_);
        file.held->new_bytes.insert(file.held->new_bytes.end(), records_.begin(), records_.end());
        continue;
      }
      RecordRun old;
      if (old_here > 0 &&
          file.old_records->Next(static_cast<int32_t>(old_here), &old) != kOk) {
        return ReadFailed(base);
      }
      BuildScanRecords(base, old.bytes, ids.subspan(at, count), clock_, &records_);
      if (file.fresh->WriteExact(records_.data(), static_cast<int32_t>(count)) != kOk) {
        return WithCause(WriteFailed(base));
      }
    }
    return {};
  }

  // Opens the old scan file of `base` in `file.scan`; `file.old_count` gets
  // the number of its records to take, at most one per user. Without an old
  // scan file every user gets the defaults; one that is there but refuses to
  // open is a failure, since its users' settings would be lost.
  std::string OpenOldRecords(const ScanBase& base, OpenScan& file) {
    file.old_count = 0;
    const size_t users = users_.count();
    if (users == 0) return {};
    if (base.kind == BaseKind::kMessage) DefaultOpenMode = kMessageScanOpenMode;
    const ResultCode opened = file.scan.OpenExisting(OldScanSize(base.kind));
    if (opened == kFileNotFound) return {};
    if (opened != kOk) {
      return WithCause("UNABLE TO OPEN " + UpperName(base.file_name + kScanEnding));
    }
    file.old_records.emplace(file.scan, OldScanSize(base.kind));
    int32_t count = 0;
    if (file.old_records->Count(&count) != kOk) return ReadFailed(base);
    file.old_count = std::min(static_cast<size_t>(count), users);
    return {};
  }

  // Whether the scan file of `base`, which it converts, takes its new bytes
  // where it stands, with no new file. A file that grew since it was looked
  // at fails the write (WriteInPlace).
  bool InPlace(const ScanBase& base) const {
    return ScanFileRewrittenWhereItStands(base.one_name_bytes,
                                          static_cast<int64_t>(NewBytes(base)));
  }

  // Writes `bytes`, the new scan records of `base`, over its old scan file,
  // where it stands.
  static std::string WriteInPlace(const ScanBase& base, const std::vector<uint8_t>& bytes,
                                  WrittenFiles& to_flush) {
    RecordFile old(base.target);
    const auto size = static_cast<int32_t>(bytes.size());
    bool written = old.OpenExisting(1) == kOk && old.WriteExact(bytes.data(), size) == kOk;
    if (written) {
      written = CloseRewrittenInPlace(old, size, to_flush) == kOk;
    } else {
      old.Close();
    }
    return written ? std::string() : WithCause(kCannotReplace);
  }

  // Copies the new scan file of `base` over its old one, where it stands.
  static std::string CopyInto(const ScanBase& base, WrittenFiles& to_flush) {
    RecordFile fresh(base.new_scan_path);
    int32_t size = 0;
    std::vector<uint8_t> bytes;
    bool read = fresh.OpenExisting(1) == kOk && fresh.Size(&size) == kOk;
    if (read) bytes.resize(static_cast<size_t>(size));
    read = read && fresh.ReadExact(bytes.data(), size) == kOk;
    fresh.Close();
    return read ? WriteInPlace(base, bytes, to_flush) : WithCause(kCannotReplace);
  }

  // Writes the new bytes of every scan file of the batch that takes them
  // where it stands, the journal keeping the old bytes of all of these
  // first (of those held from the bytes read): those held, then those of
  // the new files copied over their old ones and removed.
  std::string RewriteBatchInPlace() {
    std::vector<FileAsRead> kept;
    kept.reserve(held_.size());
    for (const auto& held : held_) {
      kept.push_back({held->base->target, held->old_bytes, held->read_look});
    }
    std::vector<WrittenScan> copied, renamed;
    for (WrittenScan& written : written_) {
      const bool in_place = WayOf(*written.base) == Way::kCopied;
      // Unread here: the journal reads it.
      if (in_place) kept.push_back({written.base->target, {}, {}});
      (in_place ? copied : renamed).push_back(std::move(written));
    }
    written_.clear();
    // One flush for all; a file the journal could not keep refuses its
    // first write.
    if (!kept.empty()) BeforeRewritingAllAsRead(kept);
    for (const auto& held : held_) {
      std::string failure = WriteInPlace(*held->base, held->new_bytes, in_place_);
      if (!failure.empty()) return failure;
    }
    held_.clear();
    for (WrittenScan& written : copied) {
      // A new file left behind would be litter of a step that counts as done.
      std::string failure = CopyInto(*written.base, in_place_);
      if (failure.empty() && !written.file->Remove()) failure = WithCause(kCannotReplace);
      if (!failure.empty()) return failure;
    }
    written_ = std::move(renamed);
    return {};
  }

  // Removes every new scan file of the batch made so far.
  void RemoveWritten() { written_.clear(); }

  // Puts every new scan file of the batch in its scan file's place; the
  // words of a failure, else empty. Every new file that could not take its
  // place is removed: the step must not be counted done over a scan file in
  // the old layout.
  std::string ReplaceBatch() {
    const std::string cannot_replace = kCannotReplace;
    PendingReplacements pending;
    for (WrittenScan& written : written_) pending.Add(std::move(written.file), cannot_replace, 0);
    for (const auto& [base, first] : second_names_) {
      if (!written_anywhere_[first]) continue;
      // The converted file: still beside its target when the first base is
      // of this batch and goes by a rename, else in its place already.
      std::string from;
      if (first >= batch_first_) {
        const ScanBase& converted = batch_[first - batch_first_];
        const bool renamed = ways_[first - batch_first_] == Way::kRenamed;
        from = renamed ? converted.new_scan_path : converted.target;
      } else {
        ScanBase earlier;
        std::string failure = bases_.At(first, &earlier);
        if (!failure.empty()) {
          pending.DropAll();
          return failure;
        }
        from = earlier.target;
      }
      std::string failure =
          pending.AddSecondName(from, base->new_scan_path, base->target, cannot_replace, 0);
      if (!failure.empty()) {
        pending.DropAll();
        return failure;
      }
    }
    written_.clear();
    std::string failure;
    pending.ReplaceAll([&failure](size_t, const std::string& words) {
      if (failure.empty()) failure = words;
    });
    return failure;
  }

  UserIds& users_;
  BothBaseLists& bases_;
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
