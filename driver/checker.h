// The check's report: what it knows of each file a conversion reads or
// writes (from the disk, or as an earlier step leaves it), the problems it
// finds, the disk space the steps need, and the verdict.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "convert/catalogue.h"
#include "convert/chain_files.h"
#include "convert/layout.h"
#include "convert/run_context.h"
#include "driver/base_list.h"
#include "driver/check_report.h"
#include "driver/file_facts.h"
#include "driver/one_file.h"
#include "support/file_identity.h"
#include "support/file_ops.h"
#include "support/file_system.h"
#include "support/result.h"

namespace orvane {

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
// Free disk space. Every file a step replaces stays on the disk (the
// rollback journal keeps it) until the run ends, so a step needs room for all
// it writes on top of all the steps before it wrote.

struct PlannedWrite {
  std::string path;
  int64_t new_bytes;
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
      d.step_written += d.InBlocks(write.new_bytes);
      // The journal notes the file, and keeps the old one, by its name.
      step_manifest_ += kManifestEntriesPerFile *
                        (static_cast<int64_t>(write.path.size()) + kManifestEntryOverhead);
    }
  }

  /// The step is stamped; what it replaced stays until the run ends.
  void EndStep() {
    if (step_manifest_ > 0 && has_journal_device_) {
      // A step that writes also holds its journal: a folder and its manifest.
      Device& d = devices_[journal_device_];
      d.step_written += d.block + d.InBlocks(step_manifest_);
    }
    step_manifest_ = 0;
    for (auto& [device, d] : devices_) {
      d.peak = std::max(d.peak, d.growth + d.step_written);
      d.growth += d.step_written;
      d.step_written = 0;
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

/// A file a base names, kept small while the bases are walked: what tells
/// whether another base names the same file. The names and keys of the few
/// that share a file, or have names no base gives, are looked up again.
struct BaseFileUse {
  uint64_t file_hash = 0;  // of the key that is the same for every name of one file
  nlink_t names = 0;       // of the regular file there; 0 when there is none
  uint32_t base = 0;       // the base's place in the list of its kind
  Where where = Where::kMessageBase;
};

/// The path and the name of the base a use stands for, in the report's words.
using UseNames = std::function<void(const BaseFileUse& use, std::string* path, std::string* who)>;

// ---------------------------------------------------------------------------
/// The report: one line per file, then the disk space, the warnings and the
/// problems.
class Checker {
 public:
  /// The check of the board `run` has read the head of.
  Checker(const RunContext& run, std::ostream& out, Reading reading = Reading::kWhole);

  const RunContext& run() const { return run_; }

  /// Keeps the steps, files and disk space in `report` too, as it goes.
  void KeepIn(CheckReport* report) { report_ = report; }

  void BeginStep(const std::string& from, const std::string& to);
  void BeginConversion(const Conversion& conversion);
  void Note(const std::string& text) { out_ << "    " << text << '\n'; }

  /// A file a conversion reads (`of_base`: the file of one base): its line,
  /// and the problems it brings.
  FileFacts Read(const std::string& path, const Layout& layout, const Consequences& what,
                 const char* verb = "reads", bool of_base = false);

  /// Each base of mbases.dat or fbases.dat (`where`) with its place in the
  /// list, as the analysis read them first: from Read's reading of their
  /// file where it made one first.
  void ForEachBase(Where where, const BaseList::Visit& visit);
  /// The base at `at` of those ForEachBase gives.
  BaseFiles BaseAt(Where where, size_t at);
  /// Read takes the bases from the reading of their files: some step of the
  /// analysis asks for them.
  void TakeBasesWhenRead() { take_bases_ = true; }

  /// A file a conversion writes, and the directory that must take it.
  /// Unless `needed`, the conversion goes on without it when it cannot be made.
  void Write(const std::string& path, int64_t records, int32_t record_size,
             const std::string& how = "", bool needed = true);

  /// The same for a file written under its temporary's name, which the step
  /// then puts in its target's place.
  void WriteTemporary(const std::string& path, int64_t records, int32_t record_size,
                      const std::string& how = "");

  /// A conversion wrote a temporary that the step puts in its file's place.
  void NoteSwapped() { ++swapped_; }
  /// True when one did since the last call.
  bool TakeSwapped() { return std::exchange(swapped_, 0) > 0; }

  /// A file a conversion writes first and then moves onto the one it
  /// replaces, under the name of which an earlier run may have left
  /// something (support/left_names.h). Unless `needed`, the conversion goes
  /// on without the file when it cannot be made.
  void Temporary(const std::string& path, bool needed = true);
  /// The name of a temporary under which no conversion makes a file here:
  /// what is in the way there is left as it is, which a warning of --check
  /// says (the run, which leaves it, says nothing).
  void LeftAlone(const std::string& path);

  /// `path` as the current step leaves it.
  void Derive(const std::string& path, int64_t records, int32_t record_size);

  void FileLine(const char* verb, const std::string& path, const std::string& what);
  /// A file the current conversion reads (or writes) for the report kept as
  /// data, where its line came from FileLine.
  void Keep(bool read, const std::string& path, std::optional<int64_t> records,
            int32_t record_size);

  /// A problem the steps handle: reported, and the upgrade goes on. `path`,
  /// where given, is the file it is about.
  void Problem(const std::string& text, const std::string& path = {}) { Add(text, false, path); }

  /// A problem that makes the current step fail or, with `fails_step`
  /// false, loses data: the upgrade does not start.
  void Blocker(const std::string& text, bool fails_step = true, const std::string& path = {});

  /// `path`, a file of the base `base` of its kind `where`, for SharedFiles;
  /// looked at now, while its base's other looks are fresh.
  BaseFileUse UseBy(const std::string& path, Where where, size_t base);

  /// Two or more users of one file. The first converts the file (`deed`
  /// says how); the others leave it as converted. `named` gives the path
  /// and the base of a use.
  void SharedFiles(std::vector<BaseFileUse> uses, const UseNames& named,
                   const std::string& deed = "converts it once");

  /// The current conversion is given `path`, its file at `place` (of the
  /// base at `base` in the list of its kind, for a base's file): for
  /// NamesOfOneFile, which weighs every name the conversions are given.
  void Given(const std::string& path, const FilePlace& place, size_t base = 0);
  /// The problems of the files given under more than one name; `name_of`
  /// names a use of Given again.
  void NamesOfOneFile(const NameOfUse& name_of);

  /// Notes the hard links of `path` beyond the `named` names the bases give.
  void OtherNames(const std::string& path, size_t named);

  /// A finding that does not stop the upgrade and leaves the exit status.
  void Warning(const std::string& text, const std::string& path = {}) {
    warnings_.push_back(text);
    warning_paths_.push_back(path);
  }
  const std::vector<std::string>& warnings() const { return warnings_; }
  /// The file each warning is about, "" for none.
  const std::vector<std::string>& warning_paths() const { return warning_paths_; }

  /// A problem, and the file it is about ("" for none).
  struct Finding {
    std::string text;
    bool blocks;
    std::string path;
  };
  /// The problems in the order found.
  const std::vector<Finding>& problems() const { return problems_; }

  SpaceLedger& space() { return space_; }

  /// What the report's verdict is about.
  enum class Verdict {
    kUpgrade,      // whether the upgrade would run
    kConsistency,  // whether the data files agree with the latest revision
  };
  /// Prints the warnings and the problems; the check's exit status.
  int Finish(Verdict verdict = Verdict::kUpgrade);

  /// Weighs the disk space once every step is seen.
  void EndAnalysis();

  CheckFindings Findings() const;
  /// Some problem keeps the upgrade from starting.
  bool Blocked() const;

  /// The problems, those that keep the upgrade from starting first, and
  /// what they mean for it ("would not start", "did not start").
  void PrintProblems(std::ostream& out, const std::string& verdict) const;

 private:
  FileFacts Facts(const std::string& path, const Layout& layout, bool of_base);

  // The bases a file read as `layout` lists, when they are still to be read.
  BaseList* BasesIn(const std::string& path, const Layout& layout);
  BaseList& BasesOf(Where where);
  // The bases' file gave fewer bases when read again.
  void BasesChanged(const BaseList& bases);

  // Trailing bytes and damaged texts: once per file, at its first reader.
  void ContentProblems(const std::string& path, const FileFacts& facts, const Consequences& what);

  void CheckDirectory(const std::string& path, bool needed);

  // Two names are one file when they reach one inode, or one name in one folder.
  static std::string FileKey(const std::string& path) { return FileIdentity(path); }

  void ReportSpace();

  const RunContext& run_;
  std::ostream& out_;
  CheckReport* report_ = nullptr;
  Reading reading_;
  std::string step_;
  const Conversion* conversion_ = nullptr;
  GivenNames given_;
  int swapped_ = 0;
  FactsMemory known_;
  std::set<std::string> content_reported_;  // files whose trailing bytes or damaged texts are told
  bool take_bases_ = false;
  BaseList message_bases_{run_, Where::kMessageBase}, file_bases_{run_, Where::kFileBase};
  bool bases_changed_told_ = false;
  std::set<std::string> other_names_noted_;  // files whose other names were noted
  std::set<std::string> links_listed_;
  void Add(const std::string& text, bool blocks, const std::string& path = {});

  void PrintFileLine(const char* verb, const std::string& path, const std::string& what);
  // A file a conversion (re)creates must be one it can open for writing.
  void CheckWritable(const std::string& path);
  // What a failure of the current step comes to.
  std::string StepFails() const;

  // True when `path`, a regular file, can be opened for writing.
  bool WritableOnDisk(const std::string& path);

  // The names of the regular file at `path`; 0 when there is none.
  static nlink_t NamesOf(const std::string& path);
  // OtherNames of the file `key`, which has `names` names.
  void NoteOtherNames(const std::string& path, const std::string& key, nlink_t names,
                      size_t named);

  std::vector<Finding> problems_;
  // Each problem by the hash of its text: one said twice is listed once.
  std::unordered_multimap<size_t, size_t> problem_by_hash_;
  std::vector<std::string> warnings_;
  std::vector<std::string> warning_paths_;  // of each warning, "" for none
  std::set<std::string> in_the_way_;  // the temporaries' names found in the way, each said once
  std::string stops_at_;
  SpaceLedger space_;
};

}  // namespace orvane
