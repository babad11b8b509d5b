#include "driver/file_facts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "driver/amounts.h"
#include "support/file_ops.h"
#include "support/file_system.h"
#include "support/record_file.h"
#include "support/record_reading.h"

namespace orvane {

namespace {

void NoteDamage(const Layout& layout, int64_t index, ConstBytes record, FileFacts* facts) {
  for (const TextField& text : layout.texts) {
    const uint8_t length = Get8(record, text.offset);
    if (length <= text.capacity) continue;
    if (facts->damaged_records++ == 0) {
      facts->first_damage = "record " + std::to_string(index + 1) + ", offset " +
                            std::to_string(text.offset) + ": " + std::to_string(length) +
                            " characters in a field of " + std::to_string(text.capacity);
    }
    return;
  }
}

// Bytes the pre-flight reads of a file to know that it can be read.
constexpr int32_t kFirstBlockBytes = 4096;

// Reads the first block of `file`, which is open with 1-byte records at its start.
Status ReadFirstBlock(RecordFile& file) {
  uint8_t block[kFirstBlockBytes];
  int32_t got = 0;
  return file.ReadCounted(block, kFirstBlockBytes, &got) == kOk ? Status() : file.failure();
}

}  // namespace

FileFacts InspectOnDisk(const std::string& path, const Layout& layout, Reading reading,
                        const RecordTaker& also) {
  FileFacts facts;
  facts.record_size = layout.record_size;
  // The file layer takes a name holding a NUL byte for a missing file.
  if (path.find('\0') != std::string::npos) return facts;
  struct stat info;
  if (Fs().PathStat(path, &info) != 0) {
    // A "folder" on the way that is a file holds no file: it is missing.
    const bool missing = NothingThere(errno);
    facts.code = ResultFromErrno(errno);
    facts.reason = std::strerror(errno);
    facts.state = missing ? FileFacts::State::kMissing : FileFacts::State::kUnopenable;
    return facts;
  }
  if (!S_ISREG(info.st_mode)) {
    facts.state = FileFacts::State::kNotRegular;
    return facts;
  }
  facts.writable = Fs().Access(path, R_OK | W_OK) == 0;
  // Of a file none of whose bytes is looked at, the system's word that it
  // may be read and written is enough: only one it refuses is opened, which
  // tells a file that cannot be opened from one that cannot be written.
  const bool reads_bytes = !layout.texts.empty();
  ReadOnlyOpens read_only;
  RecordFile file(path);
  if (reads_bytes || !facts.writable) {
    facts.code = file.OpenExisting(1);
    if (facts.code != kOk) {
      facts.state = FileFacts::State::kUnopenable;
      facts.reason = FailureReasonFor(file.failure(), path);
      return facts;
    }
  }
  facts.state = FileFacts::State::kPresent;
  facts.bytes = info.st_size;
  facts.records = facts.bytes / layout.record_size;
  facts.trailing = facts.bytes % layout.record_size;
  if (!reads_bytes) return facts;
  // Before an upgrade, a file that gives its first block is one its step
  // can read: a read that fails further on fails that step, which is undone.
  const Status read =
      reading == Reading::kDecisive && !also
          ? ReadFirstBlock(file)
          : ForEachWholeRecord(file, layout.record_size, [&](int64_t index, ConstBytes record) {
              NoteDamage(layout, index, record, &facts);
              if (also) also(static_cast<int32_t>(index + 1), record);
            });
  if (!read.ok()) {
    facts.state = FileFacts::State::kUnreadable;
    facts.code = read.code();
    facts.reason = FailureReasonFor(read, path);
  }
  return facts;
}

std::string RecordsOf(int64_t records, int32_t record_size) {
  return CountOf(records, "record") + " of " + std::to_string(record_size) + " bytes";
}

std::string Describe(const FileFacts& facts) {
  if (facts.state == FileFacts::State::kMissing) return "missing";
  if (!facts.present()) return StateWords(facts);
  std::string text = RecordsOf(facts.records, facts.record_size);
  if (facts.trailing > 0) text += " and " + CountOf(facts.trailing, "byte") + " more";
  if (!facts.written_by.empty()) text += ", as step " + facts.written_by + " leaves it";
  return text;
}

namespace {

// The reason of a file that cannot serve, as its cause line would give it;
// the file layer's code where no reason is known.
std::string Because(const FileFacts& facts) {
  if (!facts.reason.empty()) return ": " + facts.reason;
  return " (code " + std::to_string(facts.code) + ")";
}

}  // namespace

std::string StateWords(const FileFacts& facts) {
  switch (facts.state) {
    case FileFacts::State::kPresent:
      return facts.writable ? "can be used" : "cannot be opened for reading and writing";
    case FileFacts::State::kMissing: return "is missing";
    case FileFacts::State::kNotRegular: return "is not a regular file";
    case FileFacts::State::kUnopenable: return "cannot be opened" + Because(facts);
    case FileFacts::State::kUnreadable: return "cannot be read" + Because(facts);
  }
  return "cannot be used";
}

std::string FailureReasonFor(const Status& failure, const std::string& path) {
  return failure.path() == path ? failure.reason() : std::string();
}

const FileFacts* FactsMemory::Find(const std::string& path) {
  auto lasting = lasting_.find(path);
  if (lasting != lasting_.end()) return &lasting->second;
  auto near = near_by_path_.find(path);
  if (near == near_by_path_.end()) return nullptr;
  near_.splice(near_.begin(), near_, near->second);
  return &near->second->second;
}

void FactsMemory::Keep(const std::string& path, const FileFacts& facts, bool of_base) {
  if (!of_base) {
    lasting_[path] = facts;
    return;
  }
  auto near = near_by_path_.find(path);
  if (near != near_by_path_.end()) {
    near->second->second = facts;
    near_.splice(near_.begin(), near_, near->second);
    return;
  }
  if (near_.size() >= kBaseFilesKept) {
    near_by_path_.erase(near_.back().first);
    near_.pop_back();
  }
  near_.emplace_front(path, facts);
  near_by_path_.emplace(near_.front().first, near_.begin());
}

}  // namespace orvane
