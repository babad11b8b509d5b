#include "driver/checker.h"

#include <unistd.h>

#include <iomanip>

#include "convert/config.h"
#include "convert/installation.h"
#include "convert/pending_replacements.h"
#include "driver/amounts.h"
#include "support/file_ops.h"
#include "support/left_names.h"

namespace orvane {

Checker::Checker(const RunContext& run, std::ostream& out, Reading reading)
    : run_(run), out_(out), reading_(reading) {
  // The DATA directory names the file system most of the writes go to.
  space_.Name(DirectoryOf(DataFile(run_, "x")));
}

void Checker::BeginStep(const std::string& from, const std::string& to) {
  space_.EndStep();
  step_ = from;
  out_ << "\nStep " << from << " -> " << to << '\n';
  if (report_) report_->steps.push_back({from, to, {}});
}

void Checker::BeginConversion(const Conversion& conversion) {
  conversion_ = &conversion;
  const char* title = conversion.name;
  out_ << "  " << title << '\n';
  if (!report_) return;
  // The password run is a step of its own, from the revision to itself.
  if (report_->steps.empty()) report_->steps.push_back({DataFileVersion(run_), DataFileVersion(run_), {}});
  report_->steps.back().conversions.push_back({title, {}, {}});
}

void Checker::Keep(bool read, const std::string& path, std::optional<int64_t> records,
                   int32_t record_size) {
  if (!report_ || report_->steps.empty() || report_->steps.back().conversions.empty()) return;
  ReportedConversion& conversion = report_->steps.back().conversions.back();
  (read ? conversion.reads : conversion.writes).push_back({path, records, record_size});
}

FileFacts Checker::Read(const std::string& path, const Layout& layout, const Consequences& what,
                        const char* verb, bool of_base) {
  FileFacts facts = Facts(path, layout, of_base);
  FileLine(verb, path, Describe(facts));
  Keep(true, path, facts.present() ? std::optional<int64_t>(facts.records) : std::nullopt,
       facts.record_size);
  if (facts.state == FileFacts::State::kMissing) {
    const std::string text = path + " is missing: " + what.missing;
    if (what.missing_fails_step) {
      Blocker(text, true, path);
    } else {
      Problem(text, path);
    }
  } else if (!facts.present() || !facts.writable) {
    Blocker(path + " " + StateWords(facts) + ": " + what.unusable, what.unusable_fails_step,
            path);
  }
  if (facts.present() && facts.written_by.empty()) ContentProblems(path, facts, what);
  return facts;
}

void Checker::Write(const std::string& path, int64_t records, int32_t record_size,
                    const std::string& how, bool needed) {
  FileLine("writes", path, RecordsOf(records, record_size) + how);
  Keep(false, path, records, record_size);
  // The new file is made beside the file a link reaches.
  CheckDirectory(ResolveLinks(path), needed);
  if (needed) CheckWritable(path);
}

void Checker::Derive(const std::string& path, int64_t records, int32_t record_size) {
  FileFacts facts;
  facts.state = FileFacts::State::kPresent;
  facts.record_size = record_size;
  facts.records = records;
  facts.bytes = records * record_size;
  facts.written_by = step_;
  known_.Keep(path, facts, false);
}

void Checker::WriteTemporary(const std::string& path, int64_t records, int32_t record_size,
                             const std::string& how) {
  // A link there is detached, not written through: the file is made at the
  // name itself.
  PrintFileLine("writes", path, RecordsOf(records, record_size) + how);
  CheckDirectory(path, true);
  Temporary(path);
}

void Checker::PrintFileLine(const char* verb, const std::string& path, const std::string& what) {
  out_ << "    " << std::left << std::setw(9) << verb << path << ": " << what << '\n';
}

void Checker::FileLine(const char* verb, const std::string& path, const std::string& what) {
  PrintFileLine(verb, path, what);
  // A file reached through a symbolic link is converted where the link points.
  const std::string target = ResolveLinks(path);
  if (target != path && links_listed_.insert(path).second) {
    Note("(" + path + " is a symbolic link to " + target +
         ": the upgrade converts the file there and the link stays)");
  }
}

void Checker::Blocker(const std::string& text, bool fails_step, const std::string& path) {
  Add(text, true, path);
  // Outside the chain (the password mode) the revision stays where it is.
  if (fails_step && stops_at_.empty()) stops_at_ = step_.empty() ? DataFileVersion(run_) : step_;
}

BaseFileUse Checker::UseBy(const std::string& path, Where where, size_t base) {
  return {std::hash<std::string>{}(FileKey(path)), NamesOf(path), static_cast<uint32_t>(base),
          where};
}

void Checker::SharedFiles(std::vector<BaseFileUse> uses, const UseNames& named,
                          const std::string& deed) {
  // Only a file that two uses may share, or that has names no base gives,
  // brings a line: those uses alone are named and keyed again. A hash
  // gathers them; the keys themselves decide which share a file.
  std::stable_sort(uses.begin(), uses.end(), [](const BaseFileUse& a, const BaseFileUse& b) {
    return a.file_hash < b.file_hash;
  });
  struct Sharer {
    std::string path, who, file, name;
    nlink_t names;
  };
  std::map<std::string, std::vector<Sharer>> by_file;
  for (size_t begin = 0, end = 0; begin < uses.size(); begin = end) {
    bool more_names = false;
    for (end = begin; end < uses.size() && uses[end].file_hash == uses[begin].file_hash; ++end) {
      more_names = more_names || uses[end].names > 1;
    }
    if (end - begin < 2 && !more_names) continue;
    for (size_t i = begin; i < end; ++i) {
      Sharer sharer;
      named(uses[i], &sharer.path, &sharer.who);
      sharer.file = FileKey(sharer.path);
      sharer.name = NameIdentity(sharer.path);
      sharer.names = uses[i].names;
      by_file[sharer.file].push_back(std::move(sharer));
    }
  }
  // Each file's uses in the order of the bases (stable within one hash).
  for (const auto& [key, sharers] : by_file) {
    // The names the bases give the file, each folder entry once.
    std::set<std::string_view> names = {sharers[0].name};
    std::vector<std::string> second_names;
    for (size_t i = 1; i < sharers.size(); ++i) {
      if (names.insert(sharers[i].name).second) second_names.push_back(sharers[i].path);
    }
    NoteOtherNames(sharers[0].path, sharers[0].file, sharers[0].names, names.size());
    if (sharers.size() < 2) continue;
    std::vector<std::string> who;
    for (const Sharer& sharer : sharers) who.push_back(sharer.who);
    Problem(SharedFileProblem(who, sharers[0].path, deed, "the file of " + sharers[0].who,
                              second_names),
            sharers[0].path);
  }
}

void Checker::Given(const std::string& path, const FilePlace& place, size_t base) {
  if (conversion_) given_.Add(path, *conversion_, place, base);
}

void Checker::NamesOfOneFile(const NameOfUse& name_of) {
  for (const OneFileFinding& finding : given_.Findings(name_of)) {
    if (finding.blocks) {
      Blocker(finding.text, false, finding.path);
    } else {
      Problem(finding.text, finding.path);
    }
  }
  given_ = {};
}

nlink_t Checker::NamesOf(const std::string& path) {
  struct stat info;
  return Fs().PathStat(path, &info) == 0 && S_ISREG(info.st_mode) ? info.st_nlink : 0;
}

void Checker::OtherNames(const std::string& path, size_t named) {
  const nlink_t names = NamesOf(path);
  if (names > named) NoteOtherNames(path, FileKey(path), names, named);
}

void Checker::NoteOtherNames(const std::string& path, const std::string& key, nlink_t names,
                             size_t named) {
  if (names <= named) return;
  // Once, at the first step that replaces the file: the new file has one name.
  if (!other_names_noted_.insert(key).second) return;
  const size_t more = names - named;
  // A hard link no base gives is a copy the operator made: the new file
  // takes the names the bases give, and that one keeps the old file.
  Note("(" + path + " has " + std::to_string(more) + " more " + (more == 1 ? "name" : "names") +
       " that no base gives: " + (more == 1 ? "it keeps" : "they keep") + " the old file)");
}

int Checker::Finish(Verdict verdict) {
  const bool upgrade = verdict == Verdict::kUpgrade;
  if (!warnings_.empty()) {
    out_ << (upgrade ? "\nWarnings (the upgrade runs all the same): "
                     : "\nWarnings (none of them is a disagreement): ")
         << warnings_.size() << '\n';
    for (const std::string& warning : warnings_) out_ << "  - " << warning << '\n';
  }
  if (problems_.empty()) {
    if (upgrade) {
      out_ << "\nNo problems found: the upgrade would run cleanly.\n" << std::flush;
    } else {
      out_ << "\nNo problems found: the data files are consistent with revision "
           << kLatestRevision << ".\n"
           << std::flush;
    }
    return 0;
  }
  if (upgrade) {
    PrintProblems(out_, "would not start");
  } else {
    out_ << "\nProblems found: " << problems_.size() << '\n';
    for (const Finding& problem : problems_) out_ << "  - " << problem.text << '\n';
    out_ << "The data files disagree with revision " << kLatestRevision
         << " where the problems say.\n"
         << std::flush;
  }
  return 3;
}

void Checker::EndAnalysis() {
  space_.EndStep();
  ReportSpace();
}

CheckFindings Checker::Findings() const {
  CheckFindings findings;
  for (const Finding& problem : problems_) {
    (problem.blocks ? findings.blocking : findings.warnings).push_back(problem.text);
  }
  findings.stops_at = stops_at_;
  return findings;
}

bool Checker::Blocked() const {
  return std::any_of(problems_.begin(), problems_.end(), [](const Finding& f) { return f.blocks; });
}

void Checker::PrintProblems(std::ostream& out, const std::string& verdict) const {
  // Those that block first, each list in the order found; read in place,
  // since a damaged board may bring a problem for every base.
  size_t blocking = 0;
  out << "\nProblems found: " << problems_.size() << '\n';
  for (const bool blocks : {true, false}) {
    for (const Finding& problem : problems_) {
      if (problem.blocks != blocks) continue;
      out << "  - " << problem.text << '\n';
      if (blocks) ++blocking;
    }
  }
  if (blocking == 0) {
    out << "None of them keeps the upgrade from starting: it handles each as said.\n";
  } else {
    out << "The upgrade " << verdict << ": the "
        << (blocking == 1 ? std::string("first problem makes")
                          : "first " + std::to_string(blocking) + " problems make")
        << " a step fail or lose data.\n";
  }
  out << std::flush;
}

FileFacts Checker::Facts(const std::string& path, const Layout& layout, bool of_base) {
  if (const FileFacts* known = known_.Find(path)) return *known;
  RecordTaker take_bases;
  if (BaseList* bases = BasesIn(path, layout)) {
    // The file is read once: its bases come from the reading that finds its facts.
    bases->Begin();
    take_bases = [bases](int32_t number, ConstBytes record) { bases->Take(number, record); };
  }
  FileFacts facts = InspectOnDisk(path, layout, reading_, take_bases);
  known_.Keep(path, facts, of_base);
  return facts;
}

BaseList* Checker::BasesIn(const std::string& path, const Layout& layout) {
  BaseList* bases = nullptr;
  if (&layout == &kOldMessageBaseLayout) {
    bases = &message_bases_;
  } else if (&layout == &kOldFileBaseLayout) {
    bases = &file_bases_;
  }
  // Where the layout holds no text the file is not read: its bases are read apart.
  if (!take_bases_ || !bases || bases->read() || layout.texts.empty() || path != bases->path()) {
    return nullptr;
  }
  return bases;
}

BaseList& Checker::BasesOf(Where where) {
  BaseList& bases = where == Where::kMessageBase ? message_bases_ : file_bases_;
  if (!bases.read()) bases.ReadApart();
  return bases;
}

void Checker::ForEachBase(Where where, const BaseList::Visit& visit) {
  const BaseList& bases = BasesOf(where);
  // A stop asked for (the pre-flight of a run) looks at no more bases: the
  // run that waits for the analysis ends interrupted.
  const auto until_stopped = [&visit](size_t at, const BaseFiles& base) {
    if (!StopRequested()) visit(at, base);
  };
  if (!bases.ForEach(until_stopped)) BasesChanged(bases);
}

BaseFiles Checker::BaseAt(Where where, size_t at) {
  const BaseList& bases = BasesOf(where);
  BaseFiles base;
  if (!bases.At(at, &base)) BasesChanged(bases);
  return base;
}

void Checker::BasesChanged(const BaseList& bases) {
  if (std::exchange(bases_changed_told_, true)) return;
  Blocker(bases.path() + " gave fewer bases when read again than when first read: " +
          "the board changed while the check ran, or the file cannot be read; stop the " +
          "board and check again",
          true, bases.path());
}

void Checker::ContentProblems(const std::string& path, const FileFacts& facts,
                              const Consequences& what) {
  if (facts.trailing == 0 && facts.damaged_records == 0) return;
  if (!content_reported_.insert(path).second) return;
  if (facts.trailing > 0) {
    Problem(path + " ends in " + CountOf(facts.trailing, "byte") +
            (facts.trailing == 1 ? " that is" : " that are") + " not a whole record of " +
            std::to_string(facts.record_size) + " bytes: " + what.trailing,
            path);
  }
  if (facts.damaged_records > 0) {
    Problem(path + ": " + CountOf(facts.damaged_records, "record") +
            " with a length byte beyond its field (first: " + facts.first_damage +
            "): such a text is cut to its new field and may take in the bytes after it",
            path);
  }
}

void Checker::CheckDirectory(const std::string& path, bool needed) {
  const std::string directory = DirectoryOf(path);
  std::string problem;
  if (!IsFolder(directory)) {
    problem = "directory " + directory + " does not exist: " + path + " cannot be made";
  } else if (Fs().Access(directory, W_OK | X_OK) != 0) {
    problem =
        "directory " + directory + " cannot be written: the upgrade cannot make its files there";
  }
  if (problem.empty()) return;
  if (needed) {
    Blocker(problem, true, path);
  } else {
    Problem(problem, path);
  }
}

void Checker::ReportSpace() {
  for (const SpaceLedger::Need& need : space_.Needs()) {
    uint64_t available = 0;
    const uint64_t needed = static_cast<uint64_t>(std::max<int64_t>(need.bytes, 0));
    out_ << "\nDisk space on the file system of " << need.directory << ": " << SpaceAmount(needed)
         << " needed at most";
    if (!AvailableBytes(need.directory, &available)) {
      out_ << ", free space unknown\n";
      if (report_) report_->disk.push_back({need.directory, needed, std::nullopt});
      continue;
    }
    out_ << ", " << SpaceAmount(available) << " available\n";
    if (report_) report_->disk.push_back({need.directory, needed, available});
    if (needed > available) {
      // Which step runs out of room first is not known: no step is named.
      Blocker("the file system of " + need.directory + " has " + SpaceAmount(available) +
                  " free; the upgrade needs " + SpaceAmount(needed),
              false, need.directory);
    }
  }
}

void Checker::Add(const std::string& text, bool blocks, const std::string& path) {
  const size_t hash = std::hash<std::string>{}(text);
  const auto [first, end] = problem_by_hash_.equal_range(hash);
  for (auto at = first; at != end; ++at) {
    Finding& found = problems_[at->second];
    if (found.text != text) continue;
    found.blocks = found.blocks || blocks;
    return;
  }
  problem_by_hash_.emplace(hash, problems_.size());
  problems_.push_back({text, blocks, path});
}

void Checker::Temporary(const std::string& path, bool needed) {
  switch (LookAtLeftName(path)) {
    // A link there is detached, and the look the run takes fails the same way.
    case LeftName::kFree:
    case LeftName::kLink:
    case LeftName::kUnseen: return;
    case LeftName::kFile:
      if (!WritableOnDisk(path)) Blocker(path + " cannot be opened for writing: " + StepFails());
      return;
    case LeftName::kInTheWay:
      // Said once, at the first step that would make its file there.
      if (!in_the_way_.insert(path).second) return;
      if (needed) {
        Blocker(path + " is not a regular file: it cannot be written, " + StepFails());
      } else {
        Warning(path + " is not a regular file: the new file cannot be made there, and the " +
                    "conversion goes on without it",
                path);
      }
      return;
  }
}

void Checker::LeftAlone(const std::string& path) {
  // It never keeps the upgrade from starting: only --check looks.
  if (reading_ == Reading::kDecisive) return;
  if (LookAtLeftName(path) != LeftName::kInTheWay || !in_the_way_.insert(path).second) return;
  Warning(path + " is not a regular file, and no conversion makes a file there: the upgrade " +
              "leaves it as it is",
          path);
}

std::string Checker::StepFails() const {
  return step_.empty() ? "the password migration fails" : "the step fails and the run stops at " + step_;
}

void Checker::CheckWritable(const std::string& path) {
  struct stat info;
  if (Fs().PathStat(path, &info) != 0) return;
  const std::string fails = StepFails();
  if (!S_ISREG(info.st_mode)) {
    Blocker(path + " is not a regular file: it cannot be written, " + fails, true, path);
  } else if (!WritableOnDisk(path)) {
    Blocker(path + " cannot be opened for writing: " + fails, true, path);
  }
}

bool Checker::WritableOnDisk(const std::string& path) {
  // A file read from the disk was opened for reading and asked about writing then.
  const FileFacts* known = known_.Find(path);
  if (known && known->present() && known->written_by.empty()) return known->writable;
  return Fs().Access(path, W_OK) == 0;
}

}  // namespace orvane
