#include "driver/check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iomanip>
#include <iostream>
#include <map>
#include <set>
#include <span>
#include <sstream>
#include <type_traits>
#include <utility>

#include "convert/catalogue.h"
#include "convert/chain_files.h"
#include "convert/config.h"
#include "convert/installation.h"
#include "driver/amounts.h"
#include "driver/updater.h"
#include "support/bytes.h"
#include "support/file_identity.h"
#include "support/file_ops.h"
#include "support/file_system.h"
#include "support/installation_lock.h"
#include "support/journal.h"
#include "support/record_file.h"
#include "support/record_reading.h"

namespace orvane {

namespace {

// ---------------------------------------------------------------------------
// Reading without writing.

std::string Plural(int64_t count, const std::string& noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

std::string RecordsOf(int64_t records, int32_t record_size) {
  return Plural(records, "record") + " of " + std::to_string(record_size) + " bytes";
}

// ---------------------------------------------------------------------------
// What the check knows of one file: from the disk, or as an earlier step
// would leave it.

struct FileFacts {
  enum class State { kPresent, kMissing, kNotRegular, kUnopenable, kUnreadable };
  State state = State::kMissing;
  ResultCode code = kOk;
  bool writable = true;  // the upgrade opens every file for reading and writing
  int32_t record_size = 1;
  int64_t bytes = 0;
  int64_t records = 0;
  int64_t trailing = 0;
  int64_t damaged_records = 0;
  std::string first_damage;
  std::string written_by;  // the step that writes it; empty for a file on the disk

  bool present() const { return state == State::kPresent; }
};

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

FileFacts InspectOnDisk(const std::string& path, const Layout& layout) {
  FileFacts facts;
  facts.record_size = layout.record_size;
  // The file layer takes a name holding a NUL byte for a missing file.
  if (path.find('\0') != std::string::npos) return facts;
  struct stat info;
  if (Fs().PathStat(path, &info) != 0) {
    // A "folder" on the way that is a file holds no file: it is missing.
    const bool missing = errno == ENOENT || errno == ENOTDIR;
    facts.code = ResultFromErrno(errno);
    facts.state = missing ? FileFacts::State::kMissing : FileFacts::State::kUnopenable;
    return facts;
  }
  if (!S_ISREG(info.st_mode)) {
    facts.state = FileFacts::State::kNotRegular;
    return facts;
  }
  ReadOnlyOpens read_only;
  RecordFile file(path);
  facts.code = file.OpenExisting(1);
  if (facts.code != kOk) {
    facts.state = FileFacts::State::kUnopenable;
    return facts;
  }
  facts.state = FileFacts::State::kPresent;
  facts.writable = Fs().Access(path, R_OK | W_OK) == 0;
  facts.bytes = info.st_size;
  facts.records = facts.bytes / layout.record_size;
  facts.trailing = facts.bytes % layout.record_size;
  if (layout.texts.empty()) return facts;
  ResultCode code = ForEachWholeRecord(
      file, layout.record_size,
      [&](int64_t index, ConstBytes record) { NoteDamage(layout, index, record, &facts); });
  if (code != kOk) {
    facts.state = FileFacts::State::kUnreadable;
    facts.code = code;
  }
  return facts;
}

std::string StateWords(const FileFacts& facts) {
  switch (facts.state) {
    case FileFacts::State::kPresent:
      return facts.writable ? "can be used" : "cannot be opened for reading and writing";
    case FileFacts::State::kMissing: return "is missing";
    case FileFacts::State::kNotRegular: return "is not a regular file";
    case FileFacts::State::kUnopenable:
      return "cannot be opened (code " + std::to_string(facts.code) + ")";
    case FileFacts::State::kUnreadable:
      return "cannot be read (code " + std::to_string(facts.code) + ")";
  }
  return "cannot be used";
}

std::string Describe(const FileFacts& facts) {
  if (facts.state == FileFacts::State::kMissing) return "missing";
  if (!facts.present()) return StateWords(facts);
  std::string text = RecordsOf(facts.records, facts.record_size);
  if (facts.trailing > 0) text += " and " + Plural(facts.trailing, "byte") + " more";
  if (!facts.written_by.empty()) text += ", as step " + facts.written_by + " leaves it";
  return text;
}

/// What the upgrade does about a file it reads that cannot serve it. A file
/// that is there but cannot be used always keeps the upgrade from starting;
/// a missing one only when the step cannot do without it.
struct Consequences {
  std::string missing;   // without the file
  std::string unusable;  // when it is there but cannot be opened or read
  std::string trailing;  // with bytes after the last whole record
  bool missing_fails_step = false;
  bool unusable_fails_step = true;  // false: the step goes on, but without the file's data
};

// ---------------------------------------------------------------------------
// Free disk space. Within a step every file it replaces stays on the disk
// (the rollback journal keeps it) until the step is stamped, so a step needs
// room for all it writes on top of what the steps before it left.

struct PlannedWrite {
  std::string path;
  int64_t new_bytes;
  int64_t old_bytes;
  int32_t record_size = 1;  // of the new file
};

class SpaceLedger {
 public:
  /// Names the file system of `directory` after it, whoever writes there
  /// first; the journal of every step lies there.
  void Name(const std::string& directory) {
    struct stat info;
    if (Fs().PathStat(directory, &info) != 0) return;
    devices_[info.st_dev].directory = directory;
    devices_[info.st_dev].block = BlockOf(info);
    journal_device_ = info.st_dev;
    has_journal_device_ = true;
  }

  /// Files the current step writes, each to take an old file's place. A
  /// file takes whole blocks of its file system, however few bytes it holds.
  void Add(const std::vector<PlannedWrite>& writes) {
    for (const PlannedWrite& write : writes) {
      dev_t device;
      if (!DeviceOf(write.path, &device)) continue;
      Device& d = devices_[device];
      const int64_t new_bytes = d.InBlocks(write.new_bytes);
      d.step_written += new_bytes;
      d.step_growth += new_bytes - d.InBlocks(write.old_bytes);
      // The journal notes the file, and keeps the old one, by its name.
      step_manifest_ += kManifestEntriesPerFile * (static_cast<int64_t>(write.path.size()) +
                                                   kManifestEntryOverhead);
    }
  }

  /// The step is stamped: what it replaced is gone.
  void EndStep() {
    if (step_manifest_ > 0 && has_journal_device_) {
      // A step that writes also holds its journal: a folder and its manifest.
      Device& d = devices_[journal_device_];
      d.step_written += d.block + d.InBlocks(step_manifest_);
    }
    step_manifest_ = 0;
    for (auto& [device, d] : devices_) {
      d.peak = std::max(d.peak, d.growth + d.step_written);
      d.growth += d.step_growth;
      d.step_written = d.step_growth = 0;
    }
  }

  struct Need {
    std::string directory;
    int64_t bytes;
  };
  std::vector<Need> Needs() const {
    std::vector<Need> needs;
    for (const auto& [device, d] : devices_) {
      if (d.peak > 0) needs.push_back({d.directory, d.peak});
    }
    return needs;
  }

 private:
  // What a manifest holds for each file a step writes: a note of the new
  // file and one of the old file kept, each a path with a tag and two numbers.
  static constexpr int64_t kManifestEntriesPerFile = 2;
  static constexpr int64_t kManifestEntryOverhead = 24;
  // Network file systems give their transfer size as the block size; files
  // are not allocated in pieces that large.
  static constexpr int64_t kLargestBlock = 65536;

  struct Device {
    std::string directory;
    int64_t block = 1;   // the file system's block size
    int64_t growth = 0;  // beyond what was there, after the steps so far
    int64_t peak = 0;
    int64_t step_written = 0;
    int64_t step_growth = 0;

    int64_t InBlocks(int64_t bytes) const { return (bytes + block - 1) / block * block; }
  };

  bool DeviceOf(const std::string& path, dev_t* device) {
    const std::string directory = DirectoryOf(path);
    struct stat info;
    if (Fs().PathStat(directory, &info) != 0) return false;
    *device = info.st_dev;
    Device& d = devices_[*device];
    if (d.directory.empty()) d.directory = directory;
    d.block = BlockOf(info);
    return true;
  }

  static int64_t BlockOf(const struct stat& info) {
    return std::clamp<int64_t>(info.st_blksize, 1, kLargestBlock);
  }

  std::map<dev_t, Device> devices_;
  dev_t journal_device_ = 0;
  bool has_journal_device_ = false;
  int64_t step_manifest_ = 0;  // bytes the current step's journal notes
};

// ---------------------------------------------------------------------------
// The report.

class Checker {
 public:
  explicit Checker(std::ostream& out) : out_(out) {
    // The DATA directory names the file system most of the writes go to.
    space_.Name(DirectoryOf(DataFile("x")));
  }

  void BeginStep(const std::string& from, const std::string& to) {
    space_.EndStep();
    step_ = from;
    out_ << "\nStep " << from << " -> " << to << '\n';
  }
  void BeginConversion(const char* title) { out_ << "  " << title << '\n'; }
  void Note(const std::string& text) { out_ << "    " << text << '\n'; }

  /// A file a conversion reads: its line, and the problems it brings.
  FileFacts Read(const std::string& path, const Layout& layout, const Consequences& what,
                 const char* verb = "reads") {
    FileFacts facts = Facts(path, layout);
    FileLine(verb, path, Describe(facts));
    if (facts.state == FileFacts::State::kMissing) {
      const std::string text = path + " is missing: " + what.missing;
      if (what.missing_fails_step) {
        Blocker(text);
      } else {
        Problem(text);
      }
    } else if (!facts.present() || !facts.writable) {
      Blocker(path + " " + StateWords(facts) + ": " + what.unusable, what.unusable_fails_step);
    }
    if (facts.present() && facts.written_by.empty()) ContentProblems(path, facts, what);
    return facts;
  }

  /// A file a conversion writes, and the directory that must take it.
  /// Unless `needed`, the conversion goes on without it when it cannot be made.
  void Write(const std::string& path, int64_t records, int32_t record_size,
             const std::string& how = "", bool needed = true) {
    FileLine("writes", path, RecordsOf(records, record_size) + how);
    // The new file is made beside the file a link reaches.
    CheckDirectory(ResolveLinks(path), needed);
    if (needed) CheckWritable(path);
  }

  /// A conversion wrote a temporary that the step puts in its file's place.
  void NoteSwapped() { ++swapped_; }
  /// True when one did since the last call.
  bool TakeSwapped() { return std::exchange(swapped_, 0) > 0; }

  /// A file a conversion writes first and then moves onto the one it replaces.
  void Temporary(const std::string& path) { CheckWritable(path); }

  /// `path` as the current step leaves it.
  void Derive(const std::string& path, int64_t records, int32_t record_size) {
    FileFacts facts;
    facts.state = FileFacts::State::kPresent;
    facts.record_size = record_size;
    facts.records = records;
    facts.bytes = records * record_size;
    facts.written_by = step_;
    known_[path] = facts;
  }

  /// The bytes `path` holds before the write now planned, for the space ledger.
  int64_t BytesOf(const std::string& path) {
    auto known = known_.find(path);
    if (known != known_.end()) return known->second.bytes;
    struct stat info;
    return Fs().PathStat(path, &info) == 0 ? static_cast<int64_t>(info.st_size) : 0;
  }

  void FileLine(const char* verb, const std::string& path, const std::string& what) {
    out_ << "    " << std::left << std::setw(9) << verb << path << ": " << what << '\n';
    // A file reached through a symbolic link is converted where the link points.
    const std::string target = ResolveLinks(path);
    if (target != path && links_listed_.insert(path).second) {
      Note("(" + path + " is a symbolic link to " + target +
           ": the upgrade converts the file there and the link stays)");
    }
  }

  /// A problem the steps handle: reported, and the upgrade goes on.
  void Problem(const std::string& text) { Add(text, false); }

  /// A problem that makes the current step fail or, with `fails_step`
  /// false, loses data: the upgrade does not start.
  void Blocker(const std::string& text, bool fails_step = true) {
    Add(text, true);
    // Outside the chain (the password mode) the revision stays where it is.
    if (fails_step && stops_at_.empty()) stops_at_ = step_.empty() ? DataFileVersion() : step_;
  }

  /// Two or more users of one file: (path, who) pairs. The first converts
  /// the file (`deed` says how); the others leave it as converted.
  void SharedFiles(const std::vector<std::pair<std::string, std::string>>& uses,
                   const std::string& deed = "converts it once") {
    std::map<std::string, std::vector<const std::pair<std::string, std::string>*>> by_file;
    for (const auto& use : uses) by_file[FileKey(use.first)].push_back(&use);
    for (const auto& [key, sharers] : by_file) {
      if (sharers.size() < 2) continue;
      std::string who = sharers[0]->second;
      for (size_t i = 1; i < sharers.size(); ++i) {
        who += (i + 1 == sharers.size() ? " and " : ", ") + sharers[i]->second;
      }
      Problem(who + " share one file, " + sharers[0]->first + ": the upgrade " + deed +
              ", as the file of " + sharers[0]->second + ", and the others leave it so");
    }
  }

  /// A finding that does not stop the upgrade and leaves the exit status.
  void Warning(const std::string& text) { warnings_.push_back(text); }
  const std::vector<std::string>& warnings() const { return warnings_; }

  SpaceLedger& space() { return space_; }

  /// Prints the disk space, the warnings and the problems; the check's exit status.
  int Finish() {
    if (!warnings_.empty()) {
      out_ << "\nWarnings (the upgrade runs all the same): " << warnings_.size() << '\n';
      for (const std::string& warning : warnings_) out_ << "  - " << warning << '\n';
    }
    if (problems_.empty()) {
      out_ << "\nNo problems found: the upgrade would run cleanly.\n" << std::flush;
      return 0;
    }
    PrintProblems(out_, "would not start");
    return 3;
  }

  /// Weighs the disk space once every step is seen.
  void EndAnalysis() {
    space_.EndStep();
    ReportSpace();
  }

  CheckFindings Findings() const {
    CheckFindings findings;
    for (const Finding& problem : problems_) {
      (problem.blocks ? findings.blocking : findings.warnings).push_back(problem.text);
    }
    findings.stops_at = stops_at_;
    return findings;
  }

  /// The problems, those that keep the upgrade from starting first, and
  /// what they mean for it ("would not start", "did not start").
  void PrintProblems(std::ostream& out, const std::string& verdict) const {
    const CheckFindings findings = Findings();
    out << "\nProblems found: " << problems_.size() << '\n';
    for (const auto* list : {&findings.blocking, &findings.warnings}) {
      for (const std::string& problem : *list) out << "  - " << problem << '\n';
    }
    if (findings.blocking.empty()) {
      out << "None of them keeps the upgrade from starting: it handles each as said.\n";
    } else {
      out << "The upgrade " << verdict << ": the "
          << (findings.blocking.size() == 1
                  ? std::string("first problem makes")
                  : "first " + std::to_string(findings.blocking.size()) + " problems make")
          << " a step fail or lose data.\n";
    }
    out << std::flush;
  }

 private:
  FileFacts Facts(const std::string& path, const Layout& layout) {
    auto known = known_.find(path);
    if (known != known_.end()) return known->second;
    return known_[path] = InspectOnDisk(path, layout);
  }

  // Trailing bytes and damaged texts: once per file, at its first reader.
  void ContentProblems(const std::string& path, const FileFacts& facts, const Consequences& what) {
    if (!content_reported_.insert(path).second) return;
    if (facts.trailing > 0) {
      Problem(path + " ends in " + Plural(facts.trailing, "byte") +
              (facts.trailing == 1 ? " that is" : " that are") + " not a whole record of " +
              std::to_string(facts.record_size) + " bytes: " + what.trailing);
    }
    if (facts.damaged_records > 0) {
      Problem(path + ": " + Plural(facts.damaged_records, "record") +
              " with a length byte beyond its field (first: " + facts.first_damage +
              "): such a text is cut to its new field and may take in the bytes after it");
    }
  }

  void CheckDirectory(const std::string& path, bool needed) {
    const std::string directory = DirectoryOf(path);
    struct stat info;
    std::string problem;
    if (Fs().PathStat(directory, &info) != 0 || !S_ISDIR(info.st_mode)) {
      problem = "directory " + directory + " does not exist: " + path + " cannot be made";
    } else if (Fs().Access(directory, W_OK | X_OK) != 0) {
      problem =
          "directory " + directory + " cannot be written: the upgrade cannot make its files there";
    }
    if (problem.empty()) return;
    if (needed) {
      Blocker(problem);
    } else {
      Problem(problem);
    }
  }

  // Two names are one file when they reach one inode, or one name in one folder.
  static std::string FileKey(const std::string& path) { return FileIdentity(path); }

  void ReportSpace() {
    for (const SpaceLedger::Need& need : space_.Needs()) {
      uint64_t available = 0;
      const uint64_t needed = static_cast<uint64_t>(std::max<int64_t>(need.bytes, 0));
      out_ << "\nDisk space on the file system of " << need.directory << ": "
           << SpaceAmount(needed) << " needed at most";
      if (!AvailableBytes(need.directory, &available)) {
        out_ << ", free space unknown\n";
        continue;
      }
      out_ << ", " << SpaceAmount(available) << " available\n";
      if (needed > available) {
        // Which step runs out of room first is not known: no step is named.
        Blocker("the file system of " + need.directory + " has " + SpaceAmount(available) +
                    " free; the upgrade needs " + SpaceAmount(needed),
                false);
      }
    }
  }

  std::ostream& out_;
  std::string step_;
  int swapped_ = 0;
  std::map<std::string, FileFacts> known_;
  std::set<std::string> content_reported_;
  std::set<std::string> links_listed_;
  struct Finding {
    std::string text;
    bool blocks;
  };

  void Add(const std::string& text, bool blocks) {
    auto same = [&](const Finding& f) { return f.text == text; };
    auto found = std::find_if(problems_.begin(), problems_.end(), same);
    if (found == problems_.end()) {
      problems_.push_back({text, blocks});
    } else {
      found->blocks = found->blocks || blocks;
    }
  }

  // A file a conversion (re)creates must be one it can open for writing.
  void CheckWritable(const std::string& path) {
    struct stat info;
    if (Fs().PathStat(path, &info) != 0) return;
    const std::string fails = step_.empty() ? "the password migration fails"
                                            : "the step fails and the run stops at " + step_;
    if (!S_ISREG(info.st_mode)) {
      Blocker(path + " is not a regular file: it cannot be written, " + fails);
    } else if (Fs().Access(path, W_OK) != 0) {
      Blocker(path + " cannot be opened for writing: " + fails);
    }
  }

  std::vector<Finding> problems_;
  std::vector<std::string> warnings_;
  std::string stops_at_;
  SpaceLedger space_;
};

std::string MessageBaseName(const BaseFiles& base) {
  return "message base " + std::to_string(base.number) + " (" + base.file_name + ")";
}
std::string FileBaseName(const BaseFiles& base) {
  return "file base " + std::to_string(base.number) + " (" + base.file_name + ")";
}
std::string BaseName(Where where, const BaseFiles& base) {
  return where == Where::kMessageBase ? MessageBaseName(base) : FileBaseName(base);
}
std::vector<BaseFiles> BasesOf(Where where) {
  return where == Where::kMessageBase ? ReadMessageBases() : ReadFileBases();
}

// ---------------------------------------------------------------------------
// The conversions, each as the catalogue describes it and the upgrade walks it.

// What the catalogue says a file comes to, for the base `who` and the step.
std::string Said(const char* means, const Step& step, const std::string& who = {}) {
  std::string text = means;
  for (const auto& [mark, with] : {std::pair<std::string, std::string>{"{step}", step.from},
                                   std::pair<std::string, std::string>{"{base}", who}}) {
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
      text.replace(at, mark.size(), with);
      at += with.size();
    }
  }
  return text;
}

Consequences WhatOf(const Input& input, const Step& step, const std::string& who = {}) {
  return {Said(input.missing.means, step, who), Said(input.unusable.means, step, who),
          input.trailing, input.need == Need::kNeededByStep};
}

// Reads `input` of `base` (where it is a base's file) with its line.
FileFacts ReadInput(Checker& c, const Step& step, const Input& input,
                    const BaseFiles* base = nullptr) {
  const std::string who = base ? BaseName(input.file.where, *base) : std::string();
  return c.Read(PathOf(input.file, base), *input.layout, WhatOf(input, step, who), input.verb);
}

std::string Through(const Output& output) {
  return std::string(" (through ") + output.temporary.name + ")";
}

void NoteRunEndsHere(Checker& c) {
  c.Note("the run would end here; the later steps are checked all the same");
}

void CheckLastReads(Checker& c, const Step& step, const Conversion& lastreads) {
  const Output& rewritten = lastreads.outputs[0];
  const Input& lastread_file = lastreads.inputs[rewritten.counted_from];
  if (!ReadInput(c, step, lastreads.inputs[0]).present()) return;
  std::vector<std::pair<std::string, std::string>> uses;
  bool any_record = false;
  for (const BaseFiles& base : ReadMessageBases()) {
    const std::string path = PathOf(lastread_file.file, &base);
    FileFacts facts = ReadInput(c, step, lastread_file, &base);
    if (!facts.present()) continue;
    any_record = any_record || facts.records > 0;
    uses.emplace_back(path, MessageBaseName(base));
    c.Temporary(PathOf(rewritten.temporary, &base, path));
    c.space().Add({{path, facts.bytes, facts.bytes}});
  }
  // Without its users a lastread record would lose its user for good.
  const Input& users_file = lastreads.inputs.back();
  const std::string users = any_record ? Said(users_file.missing.means, step)
                                       : "no lastread file holds a record, so none is converted";
  c.Read(PathOf(users_file.file), *users_file.layout,
         {users, users, users_file.trailing, any_record, any_record});
  c.SharedFiles(uses);
}

// Files rewritten whole through a temporary that then takes their name.
void CheckRewrites(Checker& c, const Step& step, const Conversion& conversion) {
  for (const Output& output : conversion.outputs) {
    const Input& input = conversion.inputs[output.counted_from];
    const std::string path = PathOf(input.file);
    FileFacts facts = ReadInput(c, step, input);
    if (input.need == Need::kNeededByStep && (!facts.present() || !facts.writable)) {
      NoteRunEndsHere(c);
      continue;
    }
    if (!facts.present()) continue;
    c.Write(path, facts.records, output.record_size, Through(output));
    c.Temporary(PathOf(output.temporary));
    c.space().Add({{path, facts.records * output.record_size, facts.bytes}});
    c.Derive(path, facts.records, output.record_size);
  }
}

void CheckFileListIndexes(Checker& c, const Step& step, const Conversion& indexes) {
  const Output& index_file = indexes.outputs[0];
  const Input& list_file = indexes.inputs[index_file.counted_from];
  if (!ReadInput(c, step, indexes.inputs[0]).present()) return;
  std::vector<std::pair<std::string, std::string>> uses;
  for (const BaseFiles& base : ReadFileBases()) {
    const std::string index = PathOf(index_file.target, &base);
    FileFacts listed = ReadInput(c, step, list_file, &base);
    if (!listed.present()) continue;
    const int32_t size = index_file.record_size;
    uses.emplace_back(index, FileBaseName(base));
    c.Write(index, listed.records, size);
    c.Temporary(PathOf(index_file.temporary, &base, index));
    c.space().Add({{index, listed.records * size, c.BytesOf(index)}});
    c.Derive(index, listed.records, size);
  }
  c.SharedFiles(uses, "builds it once");
}

// The scan files of one kind of base, all written before any takes its place.
void PlanScanFiles(Checker& c, const Step& step, const Input& old_file, const Output& scan_file,
                   int64_t users, std::vector<PlannedWrite>* writes,
                   std::vector<std::pair<std::string, std::string>>* uses) {
  const int32_t size = scan_file.record_size;
  for (const BaseFiles& base : BasesOf(scan_file.target.where)) {
    const std::string path = PathOf(scan_file.target, &base);
    FileFacts old = ReadInput(c, step, old_file, &base);
    // Where there is no scan file, one that cannot be made is no loss.
    const bool needed = old.state != FileFacts::State::kMissing;
    c.Write(path, users, size, Through(scan_file), needed);
    if (needed) c.Temporary(PathOf(scan_file.temporary, &base, path));
    writes->push_back({path, users * size, c.BytesOf(path), size});
    uses->emplace_back(path, BaseName(scan_file.target.where, base));
  }
}

void CheckScanSettings(Checker& c, const Step& step, const Conversion& scan) {
  std::vector<FileFacts> read;
  for (const Input& input : scan.inputs) {
    if (input.file.where == Where::kData) read.push_back(ReadInput(c, step, input));
  }
  for (const FileFacts& facts : read) {
    if (facts.present()) continue;
    NoteRunEndsHere(c);
    return;
  }
  std::vector<PlannedWrite> writes;
  std::vector<std::pair<std::string, std::string>> uses;
  for (const Output& output : scan.outputs) {
    const int64_t users = read[output.counted_from].records;
    for (const Input& old_file : scan.inputs) {
      if (old_file.file.where != output.target.where) continue;
      PlanScanFiles(c, step, old_file, output, users, &writes, &uses);
    }
  }
  c.space().Add(writes);
  // Only now: a second base of a shared scan file still reads the old one.
  for (const PlannedWrite& write : writes) {
    c.Derive(write.path, write.new_bytes / write.record_size, write.record_size);
  }
  c.SharedFiles(uses);
}

void CheckConfigRewrite(Checker& c, const Step& step, const Conversion& config) {
  const std::string path = PathOf(config.inputs[0].file);
  const int64_t size = config.outputs[0].record_size;
  struct stat info;
  if (Fs().PathStat(path, &info) != 0) return;
  std::string bytes = std::to_string(info.st_size) + " bytes";
  if (info.st_size != size) bytes += ", written back as " + std::to_string(size);
  c.FileLine(config.inputs[0].verb, path, bytes);
  if (info.st_size != size) {
    c.Problem(path + " holds " + std::to_string(info.st_size) + " bytes, not " +
              std::to_string(size) + ": the configuration conversion rewrites it as " +
              std::to_string(size) + " bytes");
  }
  if (Fs().Access(path, R_OK | W_OK) != 0) {
    c.Blocker(path + " cannot be opened for reading and writing: " +
              Said(config.inputs[0].unusable.means, step));
  }
  c.space().Add({{path, size, info.st_size}});
}

// A record file converted into its temporary, which the step puts in its place.
void CheckRecordFile(Checker& c, const Step& step, const Conversion& conversion) {
  const Input& input = conversion.inputs[0];
  const Output& output = conversion.outputs[0];
  const std::string path = PathOf(input.file);
  FileFacts old = ReadInput(c, step, input);
  if (!old.present()) return;
  const std::string new_path = PathOf(output.temporary);
  c.Write(new_path, old.records, output.record_size);
  c.space().Add({{new_path, old.records * output.record_size, old.bytes}});
  c.Derive(path, old.records, output.record_size);
  c.NoteSwapped();
}

// The migration rewrites users.dat in its own layout; `unusable`, when
// given, says what an unusable users.dat comes to instead of the catalogue.
void CheckPasswords(Checker& c, const Step& step, const Conversion& passwords,
                    const char* unusable = nullptr) {
  const Input& input = passwords.inputs[0];
  const Output& output = passwords.outputs[0];
  const std::string path = PathOf(input.file);
  Consequences what = WhatOf(input, step);
  if (unusable) what.unusable = unusable;
  FileFacts users = c.Read(path, *input.layout, what, input.verb);
  if (!users.present()) return;
  c.Write(PathOf(output.temporary), users.records, output.record_size,
          std::string(", then takes the place of ") + output.target.name);
  c.space().Add({{path, users.records * output.record_size, users.bytes}});
  c.Derive(path, users.records, output.record_size);
}

void CheckMigration(Checker& c, const Step& step, const Conversion& passwords) {
  CheckPasswords(c, step, passwords);
}

using ConversionCheck = void (*)(Checker&, const Step&, const Conversion&);

// How the check walks each conversion of the catalogue.
const std::pair<const Conversion*, ConversionCheck> kChecks[] = {
    {&kLastReadsEntry, CheckLastReads},
    {&kGroupsEntry, CheckRewrites},
    {&kFileListIndexesEntry, CheckFileListIndexes},
    {&kThemesEntry, CheckRewrites},
    {&kScanSettingsEntry, CheckScanSettings},
    {&kConfigA39Entry, CheckConfigRewrite},
    {&kUsersEntry, CheckRecordFile},
    {&kFileBasesEntry, CheckRecordFile},
    {&kMessageBasesEntry, CheckRecordFile},
    {&kServersEntry, CheckRecordFile},
    {&kEventsEntry, CheckRecordFile},
    {&kPasswordsEntry, CheckMigration},
    {&kConfigA40Entry, CheckConfigRewrite},
};

void CheckStep(Checker& c, const Step& step) {
  c.BeginStep(step.from, step.to);
  for (const Conversion* conversion : step.conversions) {
    c.BeginConversion(conversion->name);
    for (const auto& [described, check] : kChecks) {
      if (described == conversion) check(c, step, *conversion);
    }
  }
  if (c.TakeSwapped()) c.Note("then each .new file takes the place of its .dat file");
}

// The head's own texts: a damaged length byte sends every data file name astray.
void CheckHead(Checker& c) {
  const std::pair<size_t, size_t> texts[] = {{kDataFileVersionOffset, kDataFileVersionCapacity},
                                             {kSystemPathOffset, kPathCapacity},
                                             {kDataPathOffset, kPathCapacity}};
  for (const auto& [offset, capacity] : texts) {
    const uint8_t length = Get8(ConfigHead, offset);
    if (length > capacity) {
      c.Problem(std::string(kConfigFileName) + ": the text at offset " + std::to_string(offset) +
                " claims " + std::to_string(length) + " characters in a field of " +
                std::to_string(capacity));
    }
  }
}

// A journal left by an interrupted step is dealt with before any step
// runs, so what is on the disk now may not be what gets converted; one
// that cannot be undone stops the upgrade, and the check says why.
void CheckJournal(Checker& c) {
  for (const std::string& folder :
       {JournalFolderFor(DataPath()), std::string(kJournalFolderName)}) {
    const FoundJournal found = ReadJournal(folder);
    JournalFailure obstacle;
    switch (found.state) {
      case FoundJournal::State::kNone: continue;
      case FoundJournal::State::kNotAFolder:
      case FoundJournal::State::kUnreadable:
        c.Problem(folder + " cannot be read as the journal of an interrupted step, and the " +
                  "upgrade will not start until that is mended:\n" + CauseLine(found.failure));
        continue;
      case FoundJournal::State::kReadable: break;
    }
    const RecoveryPlan plan = PlanRecovery(found, DataFileVersion());
    if (plan == RecoveryPlan::kUndo && FindUndoObstacle(folder, &obstacle)) {
      c.Problem(folder + " holds the journal of an interrupted step from " + found.from +
                ", which cannot be undone as things are:\n" + CauseLine(obstacle));
    } else if (plan == RecoveryPlan::kRefuse) {
      c.Problem(folder + " holds the journal of the step from " + found.from + " to " + found.to +
                ", but orvane.dat names neither: the upgrade will not start");
    } else {
      c.Problem(folder +
                " holds the journal of an interrupted run: the upgrade first undoes, completes "
                "or drops it, so the files it converts may differ from those checked here");
    }
  }
}

// ---------------------------------------------------------------------------
// Path fields. The board names a base's files by its folder followed directly
// by its file name, and so does the upgrade; these find the fields with which
// that join lands elsewhere than the operator may mean.

constexpr const char* kNoTrailingSlash = " has no trailing \"/\": its files are looked for as ";

bool LacksTrailingSlash(const std::string& folder) {
  return !folder.empty() && folder.back() != '/';
}

// Some ".." of `name` leads above the folder it is joined to.
bool ClimbsOut(const std::string& name) {
  int depth = 0;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = std::min(name.find('/', start), name.size());
    const std::string_view part(name.data() + start, end - start);
    if (part == "..") {
      if (--depth < 0) return true;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return false;
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// A base FileName that is absolute or climbs out of its folder.
void NoteStrayFileName(const std::string& base, const std::string& file_name,
                       const std::string& stem, std::vector<std::string>* warnings) {
  const char* how = nullptr;
  if (!file_name.empty() && file_name.front() == '/') {
    how = " is absolute";
  } else if (ClimbsOut(file_name)) {
    how = " climbs out of its folder";
  }
  if (!how) return;
  warnings->push_back(base + ": FileName " + Quoted(file_name) + how +
                      ": its files are looked for as " + Quoted(stem + ".*"));
}

// Only the early steps name the bases' own files, and they read the base
// files in the layout ReadMessageBases and ReadFileBases know.
bool StepsUseBaseFiles(const std::vector<std::string>& steps) {
  for (const Step& step : Chain()) {
    if (UsesBaseFiles(step) && std::find(steps.begin(), steps.end(), step.from) != steps.end()) {
      return true;
    }
  }
  return false;
}

void PrintSteps(std::ostream& out, const std::vector<std::string>& steps) {
  out << "Steps that would run:";
  if (steps.empty()) out << " none";
  for (const std::string& step : steps) out << ' ' << step << " ->";
  if (!steps.empty()) out << ' ' << kLatestRevision;
  out << '\n';
}

}  // namespace

std::vector<std::string> PathFieldWarnings(const std::vector<std::string>& steps) {
  std::vector<std::string> warnings;
  const std::string& data = DataPath();
  if (LacksTrailingSlash(data)) {
    warnings.push_back(std::string(kConfigFileName) + ": DataPath " + Quoted(data) +
                       kNoTrailingSlash + Quoted(data + kUsersFileName) + ", " +
                       Quoted(data + kMessageBasesFileName) + " and the like");
  }
  if (!StepsUseBaseFiles(steps)) return warnings;
  for (const BaseFiles& base : ReadMessageBases()) {
    const std::string name = "message base " + std::to_string(base.number);
    if (LacksTrailingSlash(base.folder)) {
      warnings.push_back(name + ": Path " + Quoted(base.folder) + kNoTrailingSlash +
                         Quoted(base.stem + ".*"));
    }
    NoteStrayFileName(name, base.file_name, base.stem, &warnings);
  }
  for (const BaseFiles& base : ReadFileBases()) {
    NoteStrayFileName("file base " + std::to_string(base.number), base.file_name, base.stem,
                      &warnings);
  }
  return warnings;
}

bool AvailableBytes(const std::string& directory, uint64_t* bytes) {
  return Fs().FreeBytes(directory, bytes) == 0;
}

namespace {

// The check's analysis of the installation whose ConfigHead is loaded: the
// steps a run with `run_args` walks, each file they read and write (on
// `out`), and the problems.
void Analyse(std::ostream& out, Checker& checker, const std::vector<std::string>& run_args) {
  const std::string revision = DataFileVersion();
  CheckHead(checker);
  CheckJournal(checker);
  std::vector<std::string> steps;
  for (const Step& step : StepsFrom(revision)) steps.emplace_back(step.from);
  for (const std::string& warning : PathFieldWarnings(steps)) checker.Warning(warning);
  if (IsPasswordRun(run_args, revision)) {
    out << "Password mode: the password migration alone\n";
    for (const Conversion* conversion : PasswordRun().conversions) {
      checker.BeginConversion(conversion->name);
      CheckPasswords(checker, PasswordRun(), *conversion, "the password migration fails");
    }
  } else if (revision == kLatestRevision) {
    out << "No actions to take, your data files are up to date\n";
  } else if (!IsKnownRevision(revision)) {
    PrintSteps(out, {});
    checker.Problem("revision \"" + revision +
                    "\" is not one the chain names: nothing would be converted and the run "
                    "ends with exit status 4");
  } else {
    PrintSteps(out, steps);
    for (const Step& step : StepsFrom(revision)) CheckStep(checker, step);
  }
  checker.EndAnalysis();
}

}  // namespace

CheckFindings AnalyseInstallation(const std::vector<std::string>& run_args) {
  std::ostringstream unseen;
  Checker checker(unseen);
  Analyse(unseen, checker, run_args);
  return checker.Findings();
}

bool PreflightPasses(const std::vector<std::string>& run_args) {
  std::ostringstream unseen;
  Checker checker(unseen);
  Analyse(unseen, checker, run_args);
  // Said before the run, which goes on: the steps join these paths as the board does.
  for (const std::string& warning : checker.warnings()) std::cout << "Warning: " << warning << '\n';
  std::cout << std::flush;
  if (checker.Findings().blocking.empty()) return true;
  checker.PrintProblems(std::cout, "did not start");
  std::cout << "Nothing was written. Mend the problems and run the upgrade again;\n"
               "orvane-update --check shows every file each step reads and writes.\n"
            << std::flush;
  return false;
}

int RunCheck(const std::vector<std::string>& run_args) {
  std::ostream& out = std::cout;
  out << '\n' << kToolTitle << "\nCheck only: no file is written\n\n";
  InstallationLock hold;
  if (!hold.Acquire(false)) {
    out << kHeldElsewhere << '\n' << std::flush;
    return 1;
  }
  std::string why;
  if (!LoadConfigHeadReadOnly(&why)) {
    out << why << '\n' << std::flush;
    return 1;
  }
  out << "Current data file version.....: v" << DataFileVersion() << '\n'
      << "Latest data file revision is..: v" << kLatestRevision << "\n\n";
  Checker checker(out);
  Analyse(out, checker, run_args);
  return checker.Finish();
}

}  // namespace orvane
