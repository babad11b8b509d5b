// The verification's reading of the records, each file read once where it
// can be, against what the user file and the lists say the records hold.
#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "convert/config.h"
#include "convert/file_list_indexes.h"
#include "convert/installation.h"
#include "convert/users.h"
#include "driver/verifier.h"
#include "driver/verify_board.h"
#include "support/bytes.h"
#include "support/record_cursor.h"
#include "support/record_file.h"
#include "support/record_reading.h"

namespace orvane::verifying {
namespace {

// Bytes read between two calls of the tally.
constexpr uint64_t kTallyEvery = 1 << 20;

}  // namespace

void Verifier::Read(uint64_t bytes) {
  done_ += bytes;
  if (tally_ && done_ - told_ >= kTallyEvery) {
    told_ = done_;
    tally_(done_, total_);
  }
}

void Verifier::CannotRead(const std::string& path, const Status& failure, bool opening) {
  FileFacts facts;
  facts.state = opening ? FileFacts::State::kUnopenable : FileFacts::State::kUnreadable;
  facts.code = failure.code();
  facts.reason = FailureReasonFor(failure, path);
  c_.Problem(path + " " + StateWords(facts), path);
}

template <typename Take>
bool Verifier::ReadRecords(const std::string& path, int32_t record_size, Take take) {
  if (!LookAt(path, record_size).present()) return false;
  RecordFile file(path);
  if (file.OpenForReading(1) != kOk) {
    CannotRead(path, file.failure(), true);
    return false;
  }
  const Status read = ForEachWholeRecord(file, record_size, [&](int64_t index, ConstBytes r) {
    Read(static_cast<uint64_t>(record_size));
    take(index, r);
  });
  if (!read.ok()) CannotRead(path, read, false);
  return read.ok();
}

void Verifier::ReadWholeFiles() {
  for (const WholeFile& file : WholeFiles()) {
    if (std::strcmp(file.place.name, kUsersFileName) == 0) continue;  // ReadUsers reads it
    ReadRecords(PathOf(c_.run(), file.place), file.record_size, [](int64_t, ConstBytes) {});
  }
}

bool Verifier::ReadUsers() {
  const std::string path = DataFile(c_.run(), kUsersFileName);
  const FileFacts facts = LookAt(path, kUserRecordSize);
  if (facts.state == FileFacts::State::kMissing) return true;  // no user: none matches
  std::vector<int32_t> pass;
  pass.reserve(std::min<size_t>(bounds_.users_per_pass, static_cast<size_t>(users_)));
  int64_t pass_start = 0;
  bool started = false;
  const bool read = ReadRecords(path, kUserRecordSize, [&](int64_t index, ConstBytes record) {
    const int32_t id = GetInt32(record, kUserIdOffset);
    if (!started) window_.Start(window_.WindowOf(id));
    started = true;
    windows_.insert(window_.WindowOf(id));
    window_.Add(id);
    pass.push_back(id);
    if (pass.size() < std::max<size_t>(1, bounds_.users_per_pass)) return;
    MatchScanFiles(pass_start, pass);
    pass_start = index + 1;
    pass.clear();
  });
  if (read && !pass.empty()) MatchScanFiles(pass_start, pass);
  return read;
}

void Verifier::MatchScanFiles(int64_t start, const std::vector<int32_t>& ids) {
  for (const Output& scan : kScanSettingsEntry.outputs) {
    const Where where = scan.target.where;
    ForEachBase(c_.run(), where, [&](size_t at, const BaseFiles& base) {
      if (Skipped(BaseFile::kScan, where, at)) return;
      MatchScanFile(PathOf(c_.run(), scan.target, &base), scan.record_size,
                    {BaseFile::kScan, where, at}, start, ids);
    });
  }
}

void Verifier::MatchScanFile(const std::string& path, int32_t record_size, const FileKey& key,
                             int64_t start, const std::vector<int32_t>& ids) {
  const FileFacts facts = LookAt(path, record_size);
  if (!facts.present() || facts.records <= start || unreadable_.count(key)) return;
  RecordFile file(path);
  std::optional<RecordCursor> opened;
  Status status = file.OpenForReading(record_size) == kOk
                      ? opened.emplace(file, record_size).MoveTo(start)
                      : file.failure();
  if (!status.ok()) {
    unreadable_.insert(key);
    CannotRead(path, status, true);
    return;
  }
  RecordCursor& cursor = *opened;
  cursor.ExpectCount(start + std::min<int64_t>(ids.size(), facts.records - start));
  const int32_t batch = std::max<int32_t>(1, kReadBatchBytes / record_size);
  for (RecordRun run;;) {
    status = cursor.Next(batch, &run);
    if (!status.ok()) {
      unreadable_.insert(key);
      CannotRead(path, status, false);
      return;
    }
    if (run.empty()) return;
    Read(static_cast<uint64_t>(run.count) * record_size);
    for (int32_t i = 0; i < run.count; ++i) {
      const int64_t index = run.first + i;
      const int32_t found = GetInt32(run[i], kScanUserIdOffset);
      const int32_t expected = ids[static_cast<size_t>(index - start)];
      if (found != expected) disagreements_.Add(key, path, index, expected, found);
    }
  }
}

void Verifier::ReadLastReads() {
  std::set<uint32_t> later;
  MatchLastReads(true, &later);
  for (const uint32_t window : later) {
    window_.Start(window);
    total_ += TotalOfLastReads() + static_cast<uint64_t>(users_) * kUserRecordSize;
    ReadRecords(
        DataFile(c_.run(), kUsersFileName), kUserRecordSize,
        [this](int64_t, ConstBytes record) { window_.Add(GetInt32(record, kUserIdOffset)); });
    MatchLastReads(false, nullptr);
  }
}

uint64_t Verifier::TotalOfLastReads() {
  uint64_t total = 0;
  ForEachLastReadFile([&total](const std::string& path, const FileKey&) {
    const FileFacts facts = LookAt(path, LastReadFile().record_size);
    if (facts.present()) total += static_cast<uint64_t>(facts.bytes);
  });
  return total;
}

void Verifier::ForEachLastReadFile(
    const std::function<void(const std::string&, const FileKey&)>& visit) {
  const Where where = LastReadFile().target.where;
  ForEachBase(c_.run(), where, [&](size_t at, const BaseFiles& base) {
    if (Skipped(BaseFile::kLastRead, where, at)) return;
    visit(PathOf(c_.run(), LastReadFile().target, &base), {BaseFile::kLastRead, where, at});
  });
}

void Verifier::MatchLastReads(bool first, std::set<uint32_t>* later) {
  ForEachLastReadFile([&](const std::string& path, const FileKey& key) {
    if (unreadable_.count(key)) return;
    const bool read =
        ReadRecords(path, LastReadFile().record_size, [&](int64_t index, ConstBytes record) {
          const int32_t id = GetInt32(record, kLastReadUserIdOffset);
          if (id == kNoUser) return;
          const uint32_t window = window_.WindowOf(id);
          if (window == window_.window()) {
            if (!window_.Holds(id)) disagreements_.Add(key, path, index, kNoUser, id);
          } else if (first && windows_.count(window) == 0) {
            disagreements_.Add(key, path, index, kNoUser, id);
          } else if (first) {
            later->insert(window);
          }
        });
    if (!read && LookAt(path, 1).present()) unreadable_.insert(key);
  });
}

void Verifier::ReadIndexes() {
  const Where where = IndexFile().target.where;
  ForEachBase(c_.run(), where, [&](size_t at, const BaseFiles& base) {
    if (Skipped(BaseFile::kIndex, where, at)) return;
    const std::string list = PathOf(c_.run(), ListFile().file, &base);
    const std::string index = PathOf(c_.run(), IndexFile().target, &base);
    if (!LookAt(list, 1).present()) return;
    if (!LookAt(index, 1).present()) {
      ReadRecords(list, ListFile().layout->record_size, [](int64_t, ConstBytes) {});
      return;
    }
    MatchIndex(list, index, {BaseFile::kIndex, where, at});
  });
}

void Verifier::MatchIndex(const std::string& list_path, const std::string& index_path,
                          const FileKey& key) {
  RecordFile index(index_path);
  const int32_t entry_size = IndexFile().record_size;
  if (index.OpenForReading(entry_size) != kOk) {
    CannotRead(index_path, index.failure(), true);
    return;
  }
  const int64_t entries = LookAt(index_path, entry_size).records;
  const int32_t batch = std::max<int32_t>(1, kReadBatchBytes / entry_size);
  RecordCursor cursor(index, entry_size);
  cursor.ExpectCount(entries);
  RecordRun held;
  bool index_failed = false;
  ReadRecords(list_path, ListFile().layout->record_size, [&](int64_t at, ConstBytes record) {
    if (at >= entries || index_failed) return;
    // The entries are read a run at a time, as the list's records come.
    if (at >= held.first + held.count) {
      const Status read = cursor.Next(batch, &held);
      if (!read.ok()) {
        index_failed = true;
        CannotRead(index_path, read, false);
        return;
      }
      Read(static_cast<uint64_t>(held.count) * entry_size);
    }
    const ConstBytes found = held[static_cast<int32_t>(at - held.first)];
    const auto expected = IndexEntry(record);
    if (!std::equal(expected.begin(), expected.end(), found.begin())) {
      disagreements_.Add(key, index_path, at, static_cast<int64_t>(Get64(expected, 0)),
                         static_cast<int64_t>(Get64(found, 0)));
    }
  });
}

}  // namespace orvane::verifying
