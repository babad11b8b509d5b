#include "driver/verify.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iomanip>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "convert/catalogue.h"
#include "convert/chain_files.h"
#include "convert/config.h"
#include "convert/file_list_indexes.h"
#include "convert/installation.h"
#include "driver/amounts.h"
#include "driver/checker.h"
#include "driver/path_fields.h"
#include "support/bytes.h"
#include "support/file_identity.h"
#include "support/file_ops.h"
#include "support/file_system.h"
#include "support/record_file.h"
#include "support/record_reading.h"

namespace orvane {

VerifyBounds& VerifyLimits() {
  static VerifyBounds bounds;
  return bounds;
}

namespace {

// ---------------------------------------------------------------------------
// The board at the latest revision, as the catalogue describes it.

// The files of the bases, each the target of a conversion of the chain.
const Output& LastReadFile() { return kLastReadsEntry.outputs[0]; }
const Output& IndexFile() { return kFileListIndexesEntry.outputs[0]; }
// The list an index has an entry for each whole record of.
const Input& ListFile() { return kFileListIndexesEntry.inputs[IndexFile().counted_from]; }
// users.dat, whose users a scan file has a record for each of.
const Input& ScanUsersFile(const Output& scan) { return kScanSettingsEntry.inputs[scan.counted_from]; }

/// A file in the root or the DATA directory as the chain leaves it.
struct WholeFile {
  FilePlace place;
  int32_t record_size;
};

// Every such file a conversion writes, with the record size of the last
// conversion that writes it; orvane.dat first.
std::vector<WholeFile> WholeFiles() {
  std::vector<WholeFile> files;
  for (const Conversion* conversion : Conversions()) {
    for (const Output& output : conversion->outputs) {
      if (output.target.where != Where::kRoot && output.target.where != Where::kData) continue;
      auto same = std::find_if(files.begin(), files.end(), [&output](const WholeFile& file) {
        return std::strcmp(file.place.name, output.target.name) == 0;
      });
      if (same == files.end()) {
        files.push_back({output.target, output.record_size});
      } else {
        same->record_size = output.record_size;
      }
    }
  }
  std::stable_partition(files.begin(), files.end(),
                        [](const WholeFile& file) { return file.place.where == Where::kRoot; });
  return files;
}

// Each base of the list of its kind in its layout at the latest revision,
// read from the file every time (the verification holds none); false when
// the list cannot be read to its end.
using BaseVisit = std::function<void(size_t at, const BaseFiles& base)>;
bool ForEachBase(Where where, const BaseVisit& visit) {
  const bool message = where == Where::kMessageBase;
  RecordFile file(DataFile(message ? kMessageBasesFileName : kFileBasesFileName));
  if (file.OpenForReading(1) != kOk) return false;
  const int32_t size = message ? kMessageBaseRecordSize : kFileBaseRecordSize;
  size_t at = 0;
  return ForEachWholeRecord(file, size, [&](int64_t index, ConstBytes record) {
           const int32_t number = static_cast<int32_t>(index + 1);
           visit(at++, message ? MessageBaseAtLatestOf(number, record)
                               : FileBaseAtLatestOf(number, record));
         }) == kOk;
}

std::string BaseName(Where where, const BaseFiles& base) {
  return std::string(where == Where::kMessageBase ? "message base " : "file base ") +
         std::to_string(base.number) + " (" + base.file_name + ")";
}

// What the disk holds at `path` before a byte of it is read.
FileFacts LookAt(const std::string& path, int32_t record_size) {
  FileFacts facts;
  facts.record_size = record_size;
  // The file layer takes a name holding a NUL byte for a missing file.
  if (HoldsNul(path)) return facts;
  struct stat info;
  if (Fs().PathStat(path, &info) != 0) {
    facts.code = ResultFromErrno(errno);
    facts.reason = std::strerror(errno);
    facts.state = NothingThere(errno) ? FileFacts::State::kMissing : FileFacts::State::kUnopenable;
    return facts;
  }
  if (!S_ISREG(info.st_mode)) {
    facts.state = FileFacts::State::kNotRegular;
    return facts;
  }
  facts.state = FileFacts::State::kPresent;
  facts.bytes = info.st_size;
  facts.records = facts.bytes / record_size;
  facts.trailing = facts.bytes % record_size;
  return facts;
}

std::string Described(const FileFacts& facts) {
  if (facts.state == FileFacts::State::kMissing) return "missing";
  if (!facts.present()) return StateWords(facts);
  std::string text = CountOf(static_cast<uint64_t>(facts.records), "record") + " of " +
                     std::to_string(facts.record_size) + " bytes";
  if (facts.trailing > 0) text += " and " + CountOf(facts.trailing, "byte") + " more";
  return text;
}

std::string Entries(int64_t count) {
  return std::to_string(count) + (count == 1 ? " entry" : " entries");
}

// The kinds of a base's files, in the order their disagreements are told.
enum class BaseFile { kScan, kLastRead, kList, kIndex };

// Records of one file that disagree with what they should hold: how many,
// and the first of them (by its place, from 1).
struct Disagreement {
  std::string path;
  int64_t count = 0;
  int64_t first = 0;
  int64_t expected = 0;
  int64_t found = 0;
};

// A use of a file by a base, kept small while every base is walked: what
// tells whether another base names the same file.
struct FileUse {
  size_t key_hash;
  BaseFile kind;  // scan files of both kinds of base are one kind here
  Where where;
  size_t at;
};

// The UserIds of users.dat in one window of the 32-bit numbers, a bit each.
class UserIdWindow {
 public:
  explicit UserIdWindow(int bits) : bits_(std::clamp(bits, 1, 30)) {}

  uint32_t WindowOf(int32_t id) const { return Ordered(id) >> bits_; }
  uint32_t window() const { return window_; }
  void Start(uint32_t window) {
    window_ = window;
    words_.assign((size_t{1} << bits_) / 64 + 1, 0);
  }
  void Add(int32_t id) {
    if (WindowOf(id) != window_) return;
    const uint32_t bit = Ordered(id) & ((uint32_t{1} << bits_) - 1);
    words_[bit / 64] |= uint64_t{1} << (bit % 64);
  }
  bool Holds(int32_t id) const {
    if (words_.empty()) return false;  // no user read
    const uint32_t bit = Ordered(id) & ((uint32_t{1} << bits_) - 1);
    return WindowOf(id) == window_ && (words_[bit / 64] >> (bit % 64) & 1) != 0;
  }

 private:
  // The numbers in their order from the lowest, as unsigned.
  static uint32_t Ordered(int32_t id) { return static_cast<uint32_t>(id) ^ 0x80000000u; }

  int bits_;
  uint32_t window_ = 0;
  std::vector<uint64_t> words_;
};

// Bytes read between two calls of the tally.
constexpr uint64_t kTallyEvery = 1 << 20;

class Verifier {
 public:
  Verifier(std::ostream& out, Checker& checker, const VerifyTally& tally)
      : out_(out), c_(checker), tally_(tally), window_(VerifyLimits().window_bits) {}

  void Run() {
    out_ << "\nVerifying the data files of revision " << kLatestRevision << '\n';
    FindSharedFiles();
    LookAtWholeFiles();
    LookAtBaseFiles();
    ReadWholeFiles();
    if (users_known_ && ReadUsers()) ReadLastReads();
    ReadIndexes();
    TellDisagreements();
    if (tally_) tally_(done_, total_);
  }

 private:
  // ---- what the files are before they are read

  void Line(const std::string& path, const std::string& what) {
    out_ << "    " << std::left << std::setw(9) << "verifies" << path << ": " << what << '\n';
  }

  // The line, the problem of a file that is there but cannot be used, and
  // the warning of a symbolic link; true when its records can be read.
  bool Looked(const std::string& path, const FileFacts& facts, const std::string& lacking) {
    Line(path, Described(facts));
    if (facts.state == FileFacts::State::kMissing) {
      c_.Warning(path + " is missing" + lacking, path);
      return false;
    }
    if (!facts.present()) {
      c_.Problem(path + " " + StateWords(facts), path);
      return false;
    }
    const std::string target = ResolveLinks(path);
    if (target != path) {
      c_.Warning(path + " is a symbolic link to " + target + ": the file there is verified", path);
    }
    total_ += static_cast<uint64_t>(facts.bytes);
    return true;
  }

  void TrailingProblem(const std::string& path, const FileFacts& facts) {
    c_.Problem(path + ": " + CountOf(facts.trailing, "byte") + " after record " +
                   std::to_string(facts.records) + ", the last whole record of " +
                   std::to_string(facts.record_size) + " bytes; expected none",
               path);
  }

  // Bytes after the last whole record of a file the upgrade reads as it is,
  // and `fate` says what it makes of them.
  void TrailingWarning(const std::string& path, const FileFacts& facts, const char* fate) {
    c_.Warning(path + " ends in " + CountOf(facts.trailing, "byte") +
                   (facts.trailing == 1 ? " that is" : " that are") + " not a whole record of " +
                   std::to_string(facts.record_size) + " bytes: " + fate,
               path);
  }

  void LookAtWholeFiles() {
    for (const WholeFile& file : WholeFiles()) {
      const std::string path = PathOf(file.place);
      const FileFacts facts = LookAt(path, file.record_size);
      if (std::strcmp(file.place.name, kUsersFileName) == 0) {
        // Without its records nothing can be matched against its users.
        users_known_ = facts.present() || facts.state == FileFacts::State::kMissing;
      }
      if (!Looked(path, facts, "")) continue;
      if (file.place.where == Where::kRoot) {
        // One record, the revision stamped at its start (as the check found it).
        if (facts.bytes != file.record_size) {
          c_.Problem(path + " holds " + CountOf(facts.bytes, "byte") + ", expected " +
                         std::to_string(file.record_size) + " (its record at revision " +
                         kLatestRevision + ")",
                     path);
        }
        continue;
      }
      if (facts.trailing > 0) TrailingProblem(path, facts);
      if (std::strcmp(file.place.name, kUsersFileName) == 0) users_ = facts.records;
    }
  }

  // The shared files, walked first so that a file that two bases name is
  // looked at and read once, as the file of the first.
  void FindSharedFiles() {
    std::vector<FileUse> uses;
    const auto use = [&uses](BaseFile kind, Where where, size_t at, const std::string& path) {
      uses.push_back({std::hash<std::string>{}(FileIdentity(path)), kind, where, at});
    };
    for (const Where where : {Where::kMessageBase, Where::kFileBase}) {
      ForEachBase(where, [&](size_t at, const BaseFiles& base) {
        for (const Output& scan : kScanSettingsEntry.outputs) {
          if (scan.target.where == where) use(BaseFile::kScan, where, at, PathOf(scan.target, &base));
        }
        if (LastReadFile().target.where == where) {
          use(BaseFile::kLastRead, where, at, PathOf(LastReadFile().target, &base));
        }
        if (IndexFile().target.where == where) {
          use(BaseFile::kIndex, where, at, PathOf(IndexFile().target, &base));
        }
      });
    }
    std::stable_sort(uses.begin(), uses.end(), [](const FileUse& a, const FileUse& b) {
      return std::tie(a.kind, a.key_hash) < std::tie(b.kind, b.key_hash);
    });
    for (size_t begin = 0, end = 0; begin < uses.size(); begin = end) {
      for (end = begin + 1; end < uses.size() && uses[end].kind == uses[begin].kind &&
                            uses[end].key_hash == uses[begin].key_hash;
           ++end) {
      }
      if (end - begin > 1) TellShared({uses.begin() + begin, uses.begin() + end});
    }
  }

  // Uses of one kind whose files may be one: those that are (by their keys)
  // are a warning, and only the first is verified.
  void TellShared(const std::vector<FileUse>& uses) {
    std::map<std::pair<Where, size_t>, BaseFiles> bases;
    for (const FileUse& use : uses) bases[{use.where, use.at}];
    for (const Where where : {Where::kMessageBase, Where::kFileBase}) {
      ForEachBase(where, [&](size_t at, const BaseFiles& base) {
        auto named = bases.find({where, at});
        if (named != bases.end()) named->second = base;
      });
    }
    std::map<std::string, std::vector<std::pair<const FileUse*, std::string>>> by_key;
    for (const FileUse& use : uses) {
      const std::string path = PathOfUse(use, bases[{use.where, use.at}]);
      by_key[FileIdentity(path)].emplace_back(&use, path);
    }
    for (const auto& [key, sharers] : by_key) {
      if (sharers.size() < 2) continue;
      std::string who;
      for (size_t i = 0; i < sharers.size(); ++i) {
        const FileUse& use = *sharers[i].first;
        if (i > 0) {
          who += i + 1 == sharers.size() ? " and " : ", ";
          skipped_.insert({use.kind, use.where, use.at});
        }
        who += BaseName(use.where, bases[{use.where, use.at}]);
      }
      const FileUse& first = *sharers[0].first;
      c_.Warning(who + " share one file, " + sharers[0].second + ": it is verified once, as the " +
                     "file of " + BaseName(first.where, bases[{first.where, first.at}]),
                 sharers[0].second);
    }
  }

  static std::string PathOfUse(const FileUse& use, const BaseFiles& base) {
    switch (use.kind) {
      case BaseFile::kScan:
        for (const Output& scan : kScanSettingsEntry.outputs) {
          if (scan.target.where == use.where) return PathOf(scan.target, &base);
        }
        break;
      case BaseFile::kLastRead: return PathOf(LastReadFile().target, &base);
      case BaseFile::kList: return PathOf(ListFile().file, &base);
      case BaseFile::kIndex: return PathOf(IndexFile().target, &base);
    }
    return {};
  }

  bool Skipped(BaseFile kind, Where where, size_t at) const {
    return skipped_.count({kind, where, at}) > 0;
  }

  void LookAtBaseFiles() {
    std::vector<std::string> warnings;
    for (const Where where : {Where::kMessageBase, Where::kFileBase}) {
      const std::string list = DataFile(where == Where::kMessageBase ? kMessageBasesFileName
                                                                     : kFileBasesFileName);
      const bool whole = ForEachBase(where, [&](size_t at, const BaseFiles& base) {
        for (const Output& scan : kScanSettingsEntry.outputs) {
          if (scan.target.where == where) LookAtScanFile(scan, at, base);
        }
        if (LastReadFile().target.where == where) LookAtLastReadFile(at, base);
        if (IndexFile().target.where == where) LookAtIndex(at, base);
        warnings.clear();
        BasePathWarnings(where, base, &warnings);
        for (const std::string& warning : warnings) c_.Warning(warning, list);
      });
      if (!whole && LookAt(list, 1).present()) {
        c_.Problem(list + " cannot be read to its end: the files of the bases after the last " +
                       "one read are not verified",
                   list);
      }
    }
  }

  void LookAtScanFile(const Output& scan, size_t at, const BaseFiles& base) {
    if (Skipped(BaseFile::kScan, scan.target.where, at)) return;
    const std::string path = PathOf(scan.target, &base);
    const FileFacts facts = LookAt(path, scan.record_size);
    const std::string users = PathOf(ScanUsersFile(scan).file);
    if (!Looked(path, facts, ": " + BaseName(scan.target.where, base) + " has no scan file")) {
      return;
    }
    if (facts.trailing > 0) TrailingProblem(path, facts);
    if (users_known_ && facts.records != users_) {
      c_.Problem(path + " holds " + CountOf(facts.records, "record") + ", expected one for each " +
                     "user of " + users + ": " + std::to_string(users_),
                 path);
    }
  }

  void LookAtLastReadFile(size_t at, const BaseFiles& base) {
    if (Skipped(BaseFile::kLastRead, LastReadFile().target.where, at)) return;
    const std::string path = PathOf(LastReadFile().target, &base);
    const FileFacts facts = LookAt(path, LastReadFile().record_size);
    if (!Looked(path, facts, ": " + BaseName(LastReadFile().target.where, base) +
                                 " has no lastread file")) {
      return;
    }
    // The lastread conversion rewrites the whole records where they stand.
    if (facts.trailing > 0) {
      TrailingWarning(path, facts, kLastReadsEntry.inputs[LastReadFile().counted_from].trailing);
    }
  }

  void LookAtIndex(size_t at, const BaseFiles& base) {
    if (Skipped(BaseFile::kIndex, IndexFile().target.where, at)) return;
    const std::string list_path = PathOf(ListFile().file, &base);
    const std::string path = PathOf(IndexFile().target, &base);
    const FileFacts list = LookAt(list_path, ListFile().layout->record_size);
    const std::string who = BaseName(IndexFile().target.where, base);
    const bool listed = Looked(list_path, list, ": " + who + " lists no files");
    // The list is read as it is: a partial record after the last is no file.
    if (listed && list.trailing > 0) {
      TrailingWarning(list_path, list, ListFile().trailing);
    }
    const FileFacts index = LookAt(path, IndexFile().record_size);
    if (!Looked(path, index, ": " + who + " has no index of its list")) return;
    if (index.trailing > 0) TrailingProblem(path, index);
    if (listed && index.records != list.records) {
      c_.Problem(path + " holds " + Entries(index.records) + ", expected one for each " +
                     "whole record of " + list_path + ": " + std::to_string(list.records),
                 path);
    }
  }

  // ---- the records

  void Read(uint64_t bytes) {
    done_ += bytes;
    if (tally_ && done_ - told_ >= kTallyEvery) {
      told_ = done_;
      tally_(done_, total_);
    }
  }

  void CannotRead(const std::string& path, ResultCode code, bool opening) {
    FileFacts facts;
    facts.state = opening ? FileFacts::State::kUnopenable : FileFacts::State::kUnreadable;
    facts.code = code;
    facts.reason = FailureReasonFor(path);
    c_.Problem(path + " " + StateWords(facts), path);
  }

  // Every whole record of the file at `path`, if it is there; false when it
  // cannot be opened or read, which is a problem.
  template <typename Take>
  bool ReadRecords(const std::string& path, int32_t record_size, Take take) {
    if (!LookAt(path, record_size).present()) return false;
    RecordFile file(path);
    const ResultCode opened = file.OpenForReading(1);
    if (opened != kOk) {
      CannotRead(path, opened, true);
      return false;
    }
    const ResultCode code = ForEachWholeRecord(file, record_size, [&](int64_t index, ConstBytes r) {
      Read(static_cast<uint64_t>(record_size));
      take(index, r);
    });
    if (code != kOk) CannotRead(path, code, false);
    return code == kOk;
  }

  void ReadWholeFiles() {
    for (const WholeFile& file : WholeFiles()) {
      if (std::strcmp(file.place.name, kUsersFileName) == 0) continue;  // ReadUsers reads it
      ReadRecords(PathOf(file.place), file.record_size, [](int64_t, ConstBytes) {});
    }
  }

  // users.dat once: its UserIds matched against the scan files a pass at a
  // time, and the first window of them kept for the lastread files. False
  // when it cannot be read, so that nothing is matched against it.
  bool ReadUsers() {
    const std::string path = DataFile(kUsersFileName);
    const FileFacts facts = LookAt(path, kUserRecordSize);
    if (facts.state == FileFacts::State::kMissing) return true;  // no user: none matches
    std::vector<int32_t> pass;
    pass.reserve(std::min<size_t>(VerifyLimits().users_per_pass, static_cast<size_t>(users_)));
    int64_t pass_start = 0;
    bool started = false;
    const bool read = ReadRecords(path, kUserRecordSize, [&](int64_t index, ConstBytes record) {
      const int32_t id = GetInt32(record, kUserIdOffset);
      if (!started) window_.Start(window_.WindowOf(id));
      started = true;
      windows_.insert(window_.WindowOf(id));
      window_.Add(id);
      pass.push_back(id);
      if (pass.size() < std::max<size_t>(1, VerifyLimits().users_per_pass)) return;
      MatchScanFiles(pass_start, pass);
      pass_start = index + 1;
      pass.clear();
    });
    if (read && !pass.empty()) MatchScanFiles(pass_start, pass);
    return read;
  }

  // The scan records of the users from `start`, whose UserIds `ids` holds.
  void MatchScanFiles(int64_t start, const std::vector<int32_t>& ids) {
    for (const Output& scan : kScanSettingsEntry.outputs) {
      const Where where = scan.target.where;
      ForEachBase(where, [&](size_t at, const BaseFiles& base) {
        if (Skipped(BaseFile::kScan, where, at)) return;
        MatchScanFile(PathOf(scan.target, &base), scan.record_size, {BaseFile::kScan, where, at},
                      start, ids);
      });
    }
  }

  using FileKey = std::tuple<BaseFile, Where, size_t>;

  void MatchScanFile(const std::string& path, int32_t record_size, const FileKey& key,
                     int64_t start, const std::vector<int32_t>& ids) {
    const FileFacts facts = LookAt(path, record_size);
    if (!facts.present() || facts.records <= start || unreadable_.count(key)) return;
    RecordFile file(path);
    ResultCode code = file.OpenForReading(record_size);
    if (code == kOk) code = file.Seek(static_cast<int32_t>(start));
    if (code != kOk) {
      unreadable_.insert(key);
      CannotRead(path, code, true);
      return;
    }
    const int32_t count = static_cast<int32_t>(std::min<int64_t>(ids.size(), facts.records - start));
    const int32_t batch = std::max<int32_t>(1, kReadBatchBytes / record_size);
    std::vector<uint8_t> records(static_cast<size_t>(std::min(batch, count)) * record_size);
    for (int32_t done = 0; done < count;) {
      const int32_t now = std::min(batch, count - done);
      code = file.ReadExact(records.data(), now);
      if (code != kOk) {
        unreadable_.insert(key);
        CannotRead(path, code, false);
        return;
      }
      Read(static_cast<uint64_t>(now) * record_size);
      for (int32_t i = 0; i < now; ++i) {
        const ConstBytes record(records.data() + static_cast<size_t>(i) * record_size,
                                static_cast<size_t>(record_size));
        const int32_t found = GetInt32(record, kScanUserIdOffset);
        const int32_t expected = ids[static_cast<size_t>(done + i)];
        if (found != expected) Disagrees(key, path, start + done + i, expected, found);
      }
      done += now;
    }
  }

  void Disagrees(const FileKey& key, const std::string& path, int64_t index, int64_t expected,
                 int64_t found) {
    Disagreement& d = disagreements_[key];
    if (d.count++ == 0 || index + 1 < d.first) {
      d.path = path;
      d.first = index + 1;
      d.expected = expected;
      d.found = found;
    }
  }

  // Every lastread record names a user of users.dat, or none: the first
  // window's users and those of no window of theirs at once, then each
  // window that others fall in, a pass over users.dat and the lastread files
  // each.
  void ReadLastReads() {
    std::set<uint32_t> later;
    MatchLastReads(true, &later);
    for (const uint32_t window : later) {
      window_.Start(window);
      total_ += TotalOfLastReads() + static_cast<uint64_t>(users_) * kUserRecordSize;
      ReadRecords(DataFile(kUsersFileName), kUserRecordSize, [this](int64_t, ConstBytes record) {
        window_.Add(GetInt32(record, kUserIdOffset));
      });
      MatchLastReads(false, nullptr);
    }
  }

  uint64_t TotalOfLastReads() {
    uint64_t total = 0;
    ForEachLastReadFile([&total](const std::string& path, const FileKey&) {
      const FileFacts facts = LookAt(path, LastReadFile().record_size);
      if (facts.present()) total += static_cast<uint64_t>(facts.bytes);
    });
    return total;
  }

  void ForEachLastReadFile(const std::function<void(const std::string&, const FileKey&)>& visit) {
    const Where where = LastReadFile().target.where;
    ForEachBase(where, [&](size_t at, const BaseFiles& base) {
      if (Skipped(BaseFile::kLastRead, where, at)) return;
      visit(PathOf(LastReadFile().target, &base), {BaseFile::kLastRead, where, at});
    });
  }

  // Those of the window read now; with `first`, also those of no window of
  // users.dat's, and the other windows asked for are put in `*later`.
  void MatchLastReads(bool first, std::set<uint32_t>* later) {
    ForEachLastReadFile([&](const std::string& path, const FileKey& key) {
      if (unreadable_.count(key)) return;
      const bool read = ReadRecords(
          path, LastReadFile().record_size, [&](int64_t index, ConstBytes record) {
            const int32_t id = GetInt32(record, kLastReadUserIdOffset);
            if (id == kNoUser) return;
            const uint32_t window = window_.WindowOf(id);
            if (window == window_.window()) {
              if (!window_.Holds(id)) Disagrees(key, path, index, kNoUser, id);
            } else if (first && windows_.count(window) == 0) {
              Disagrees(key, path, index, kNoUser, id);
            } else if (first) {
              later->insert(window);
            }
          });
      if (!read && LookAt(path, 1).present()) unreadable_.insert(key);
    });
  }

  void ReadIndexes() {
    const Where where = IndexFile().target.where;
    ForEachBase(where, [&](size_t at, const BaseFiles& base) {
      if (Skipped(BaseFile::kIndex, where, at)) return;
      const std::string list = PathOf(ListFile().file, &base);
      const std::string index = PathOf(IndexFile().target, &base);
      if (!LookAt(list, 1).present()) return;
      if (!LookAt(index, 1).present()) {
        ReadRecords(list, ListFile().layout->record_size, [](int64_t, ConstBytes) {});
        return;
      }
      MatchIndex(list, index, {BaseFile::kIndex, where, at});
    });
  }

  // Each entry of `index_path` against the record of `list_path` at its place.
  void MatchIndex(const std::string& list_path, const std::string& index_path,
                  const FileKey& key) {
    RecordFile index(index_path);
    const int32_t entry_size = IndexFile().record_size;
    const ResultCode opened = index.OpenForReading(entry_size);
    if (opened != kOk) {
      CannotRead(index_path, opened, true);
      return;
    }
    const int64_t entries = LookAt(index_path, entry_size).records;
    const int32_t batch = std::max<int32_t>(1, kReadBatchBytes / entry_size);
    std::vector<uint8_t> held(static_cast<size_t>(batch) * entry_size);
    int64_t first_held = 0, held_count = 0;
    bool index_failed = false;
    ReadRecords(list_path, ListFile().layout->record_size, [&](int64_t at, ConstBytes record) {
      if (at >= entries || index_failed) return;
      if (at >= first_held + held_count) {
        first_held = at;
        held_count = std::min<int64_t>(batch, entries - at);
        const ResultCode code = index.ReadExact(held.data(), static_cast<int32_t>(held_count));
        if (code != kOk) {
          index_failed = true;
          CannotRead(index_path, code, false);
          return;
        }
        Read(static_cast<uint64_t>(held_count) * entry_size);
      }
      const ConstBytes found(held.data() + static_cast<size_t>(at - first_held) * entry_size,
                             static_cast<size_t>(entry_size));
      const auto expected = IndexEntry(record);
      if (!std::equal(expected.begin(), expected.end(), found.begin())) {
        Disagrees(key, index_path, at, static_cast<int64_t>(Get64(expected, 0)),
                  static_cast<int64_t>(Get64(found, 0)));
      }
    });
  }

  static std::string Hex(int64_t value) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text = "0x";
    for (int shift = 60; shift >= 0; shift -= 4) {
      text += kDigits[(static_cast<uint64_t>(value) >> shift) & 0xF];
    }
    return text;
  }

  void TellDisagreements() {
    for (const auto& [key, d] : disagreements_) {
      const std::string more =
          d.count > 1 ? " (and " + CountOf(d.count - 1, "record") + " more)" : "";
      switch (std::get<0>(key)) {
        case BaseFile::kScan:
          c_.Problem(d.path + ": record " + std::to_string(d.first) + " is for user " +
                         std::to_string(d.found) + ", expected user " +
                         std::to_string(d.expected) + ", the UserId of record " +
                         std::to_string(d.first) + " of " + DataFile(kUsersFileName) + more,
                     d.path);
          break;
        case BaseFile::kLastRead:
          c_.Problem(d.path + ": record " + std::to_string(d.first) + " is for user " +
                         std::to_string(d.found) + ", expected a UserId of " +
                         DataFile(kUsersFileName) + " or " + std::to_string(kNoUser) + more,
                     d.path);
          break;
        case BaseFile::kList:
        case BaseFile::kIndex:
          c_.Problem(d.path + ": entry " + std::to_string(d.first) + " is " + Hex(d.found) +
                         ", expected " + Hex(d.expected) + ", the check value of the " +
                         "upper-cased file name of its list's record " + std::to_string(d.first) +
                         (d.count > 1 ? " (and " + Entries(d.count - 1) + " more)" : ""),
                     d.path);
          break;
      }
    }
  }

  std::ostream& out_;
  Checker& c_;
  const VerifyTally& tally_;
  uint64_t total_ = 0;
  uint64_t done_ = 0;
  uint64_t told_ = 0;
  int64_t users_ = 0;
  bool users_known_ = true;
  UserIdWindow window_;
  std::set<uint32_t> windows_;  // those the UserIds of users.dat fall in
  std::set<FileKey> skipped_;   // a base's file that an earlier base names too
  std::set<FileKey> unreadable_;
  std::map<FileKey, Disagreement> disagreements_;
};

}  // namespace

void VerifyLatestRevision(std::ostream& out, Checker& checker, const VerifyTally& tally) {
  Verifier(out, checker, tally).Run();
}

}  // namespace orvane
