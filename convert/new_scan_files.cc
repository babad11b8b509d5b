// The new scan files of one run, written a batch of bases at a time.

#include "convert/new_scan_files.h"

#include <algorithm>

#include "convert/console.h"
#include "convert/installation.h"
#include "convert/rewritten_in_place.h"
#include "convert/temporary_names.h"
#include "support/change_gate.h"
#include "support/left_names.h"
#include "support/record_file.h"

namespace orvane {

std::string NewScanFiles::ConvertAll() {
  while (!bases_.done()) {
    std::string failure = bases_.Next(std::max<size_t>(1, limits_.bases), &batch_);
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
  const Status flushed = in_place_.Flush();
  return flushed.ok() ? std::string() : WithCause(kCannotReplace, flushed);
}

std::string NewScanFiles::NameBatch() {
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
      const bool fits = held + NewBytes(base) <= limits_.held_bytes || left == LeftName::kInTheWay;
      if (fits) held += NewBytes(base);
      ways_[i] = fits ? Way::kHeld : Way::kCopied;
      // Held, the bytes make no new file: what an earlier run left under
      // its name is cleared before the scan file is read.
      if (fits && left != LeftName::kFree && left != LeftName::kInTheWay) {
        const Status cleared = ClearLeftName(base.new_scan_path);
        if (!cleared.ok()) {
          return WithCause("UNABLE TO REMOVE " + UpperName(base.file_name + kNewScanExtension),
                           cleared);
        }
      }
    }
    // One whose new bytes are held makes no new file.
    const bool by_new_file = naming.second_name || (naming.converts && ways_[i] != Way::kHeld);
    if (by_new_file && !base.new_scan_path.empty()) new_paths.push_back(base.new_scan_path);
  }
  batch_first_ = batch_first;
  static_cast<void>(BeforeCreatingAll(new_paths));
  return {};
}

std::string NewScanFiles::WriteBatch() {
  const size_t group = users_.held_whole() ? 1 : std::max<size_t>(1, limits_.open_bases);
  for (size_t first = 0; first < converted_.size(); first += group) {
    const size_t end = std::min(converted_.size(), first + group);
    std::string failure = WriteGroup({converted_.begin() + first, converted_.begin() + end});
    if (!failure.empty()) return failure;
  }
  return {};
}

NewScanFiles::Way NewScanFiles::WayOf(const ScanBase& base) const {
  return ways_[static_cast<size_t>(&base - batch_.data())];
}

size_t NewScanFiles::NewBytes(const ScanBase& base) const {
  return users_.count() * static_cast<size_t>(NewScanSize(base.kind));
}

std::string NewScanFiles::WriteGroup(std::span<const ScanBase* const> bases) {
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
    if (file->fresh->Close() != kOk) {
      return WithCause(WriteFailed(*file->base), file->fresh->failure());
    }
    // Read whole, an old scan file that is renamed over once the batch is
    // done gives its bytes in memory back now; one that takes its new
    // bytes where it stands from its new file is read again, by the journal.
    if (WayOf(*file->base) == Way::kRenamed) file->scan.DropCachedBytes();
  }
  return {};
}

std::string NewScanFiles::ReadFailed(const ScanBase& base, const Status& failure) {
  return WithCause("UNABLE TO READ " + UpperName(base.file_name + kScanEnding), failure);
}

std::string NewScanFiles::WriteFailed(const ScanBase& base) {
  return "UNABLE TO WRITE " + UpperName(base.file_name + kNewScanExtension);
}

std::string NewScanFiles::Open(OpenScan& file, bool* made) {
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
  const Status created = fresh->Create(NewScanSize(base.kind), {base.target, base.derived_from});
  if (!created.ok()) {
    // A scan file that is there would stay in the old layout. Where there
    // is none (its directory is gone) nothing is lost: the base goes without.
    std::string failure = WithCause("CANNOT CREATE NEW SCAN FILE", created);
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

std::string NewScanFiles::ReadWhole(OpenScan& file, bool* gone) {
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
    return WithCause("UNABLE TO OPEN " + UpperName(base.file_name + kScanEnding), scan.failure());
  }
  auto held = std::make_unique<HeldScan>();
  held->base = &base;
  int32_t size = 0;
  if (scan.Size(&size) != kOk || scan.Stat(&held->read_look) != kOk) {
    return ReadFailed(base, scan.failure());
  }
  // One byte more than the file held shows one that grew since: its bytes
  // are then not what the journal may keep of it, and its change check
  // fails the write.
  if (scan.ReadWhole(size, &held->old_bytes) != kOk) return ReadFailed(base, scan.failure());
  scan.Close();
  const size_t old_size = static_cast<size_t>(OldScanSize(base.kind));
  file.old_count = std::min(held->old_bytes.size() / old_size, users_.count());
  held->new_bytes.reserve(NewBytes(base));
  file.held = held.get();
  held_.push_back(std::move(held));
  written_anywhere_[batch_first_ + static_cast<size_t>(&base - batch_.data())] = true;
  return {};
}

std::string NewScanFiles::WriteSlice(OpenScan& file, size_t first, std::span<const int32_t> ids) {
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
    if (old_here > 0) {
      const Status read = file.old_records->Next(static_cast<int32_t>(old_here), &old);
      if (!read.ok()) return ReadFailed(base, read);
    }
    BuildScanRecords(base, old.bytes, ids.subspan(at, count), clock_, &records_);
    if (file.fresh->WriteExact(records_.data(), static_cast<int32_t>(count)) != kOk) {
      return WithCause(WriteFailed(base), file.fresh->failure());
    }
  }
  return {};
}

std::string NewScanFiles::OpenOldRecords(const ScanBase& base, OpenScan& file) {
  file.old_count = 0;
  const size_t users = users_.count();
  if (users == 0) return {};
  if (base.kind == BaseKind::kMessage) DefaultOpenMode = kMessageScanOpenMode;
  const ResultCode opened = file.scan.OpenExisting(OldScanSize(base.kind));
  if (opened == kFileNotFound) return {};
  if (opened != kOk) {
    return WithCause("UNABLE TO OPEN " + UpperName(base.file_name + kScanEnding),
                     file.scan.failure());
  }
  file.old_records.emplace(file.scan, OldScanSize(base.kind));
  int32_t count = 0;
  const Status counted = file.old_records->Count(&count);
  if (!counted.ok()) return ReadFailed(base, counted);
  file.old_count = std::min(static_cast<size_t>(count), users);
  return {};
}

bool NewScanFiles::InPlace(const ScanBase& base) const {
  return ScanFileRewrittenWhereItStands(limits_, base.one_name_bytes,
                                        static_cast<int64_t>(NewBytes(base)));
}

std::string NewScanFiles::WriteInPlace(const ScanBase& base, const std::vector<uint8_t>& bytes,
                                       WrittenFiles& to_flush) {
  RecordFile old(base.target);
  const auto size = static_cast<int32_t>(bytes.size());
  Status written;
  if (old.OpenExisting(1) == kOk && old.WriteExact(bytes.data(), size) == kOk) {
    written = CloseRewrittenInPlace(old, size, to_flush);
  } else {
    // A failed close after the failed write is the cause told: it failed last.
    old.Close();
    written = old.failure();
  }
  return written.ok() ? std::string() : WithCause(kCannotReplace, written);
}

std::string NewScanFiles::CopyInto(const ScanBase& base, WrittenFiles& to_flush) {
  RecordFile fresh(base.new_scan_path);
  int32_t size = 0;
  std::vector<uint8_t> bytes;
  bool read = fresh.OpenExisting(1) == kOk && fresh.Size(&size) == kOk;
  if (read) bytes.resize(static_cast<size_t>(size));
  read = read && fresh.ReadExact(bytes.data(), size) == kOk;
  fresh.Close();
  return read ? WriteInPlace(base, bytes, to_flush) : WithCause(kCannotReplace, fresh.failure());
}

std::string NewScanFiles::RewriteBatchInPlace() {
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
  if (!kept.empty()) static_cast<void>(BeforeRewritingAllAsRead(kept));
  for (const auto& held : held_) {
    std::string failure = WriteInPlace(*held->base, held->new_bytes, in_place_);
    if (!failure.empty()) return failure;
  }
  held_.clear();
  for (WrittenScan& written : copied) {
    // A new file left behind would be litter of a step that counts as done.
    std::string failure = CopyInto(*written.base, in_place_);
    if (failure.empty()) {
      const Status removed = written.file->Remove();
      if (!removed.ok()) failure = WithCause(kCannotReplace, removed);
    }
    if (!failure.empty()) return failure;
  }
  written_ = std::move(renamed);
  return {};
}

std::string NewScanFiles::ReplaceBatch() {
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

}  // namespace orvane
