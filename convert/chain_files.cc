#include "convert/chain_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "convert/config.h"
#include "convert/installation.h"
#include "convert/pending_replacements.h"
#include "support/file_identity.h"
#include "support/file_ops.h"
#include "support/file_system.h"
#include "support/record_file.h"
#include "support/replace_files.h"

namespace orvane {

namespace {

bool IsBaseFile(Where where) { return where == Where::kMessageBase || where == Where::kFileBase; }

// Paths in the order they were first added, each once.
class PathList {
 public:
  void Add(const std::string& path) {
    // Paths are compared as text, so two spellings of one file both stay in the list.
    if (seen_.insert(path).second) paths_.push_back(path);
  }
  // Meant as the last call: seen_ keeps its entries, so a path added again afterwards would be
  // dropped although the list is empty.
  std::vector<std::string> Take() { return std::move(paths_); }

 private:
  std::set<std::string> seen_;
  std::vector<std::string> paths_;
};

// Which of a conversion's files to list.
enum class Files {
  kAll,
  kTemporaries,
  kInputs,
  kOfItsRun,  // those a run of it lists as its own, which the backup keeps
};

// Which files of `conversion` a run lists as its own and the backup keeps:
// a restore puts the board back as the run found it.
Files FilesOfItsRun(const Conversion& conversion) {
  switch (conversion.kind) {
    // Rewritten whole: the old file, and the temporary that takes its name.
    case ConversionKind::kRecordRewrite:
    case ConversionKind::kConfigRewrite:
    case ConversionKind::kPasswordMigration:
    // Rewritten where they stand: the backup's copy holds their only old bytes.
    case ConversionKind::kBaseFilesInPlace:
    // Made anew, with the files they are made from, which a restore puts
    // back beside them.
    case ConversionKind::kIndexBuild:
    case ConversionKind::kScanBuild: return Files::kAll;
  }
  return Files::kAll;
}

// The files of `conversion` that stand `where`, or that are not a base's
// files when `where` is kData: each input, then each output's target and
// temporary (or only the temporaries, or only the inputs).
void AddFilesOf(const RunContext& run, const Conversion& conversion, Where where,
                const BaseFiles* base, Files files, PathList& paths) {
  if (files == Files::kOfItsRun) files = FilesOfItsRun(conversion);
  auto wanted = [where](Where at) { return where == Where::kData ? !IsBaseFile(at) : at == where; };
  for (const Input& input : conversion.inputs) {
    if (files != Files::kTemporaries && wanted(input.file.where)) {
      paths.Add(PathOf(run, input.file, base));
    }
  }
  if (files == Files::kInputs) return;
  for (const Output& output : conversion.outputs) {
    if (!wanted(output.target.where)) continue;
    const std::string target = PathOf(run, output.target, base);
    if (files == Files::kAll) paths.Add(target);
    paths.Add(PathOf(run, output.temporary, base, target));
  }
}

// The message bases and the file bases whose files a run lists.
struct RunBases {
  std::vector<BaseFiles> message_bases, file_bases;
  Status unread;  // of a list not read to its end
};
using BasesSource = std::function<RunBases()>;

// The bases of the board `run` reads.
BasesSource BoardBases(const RunContext& run) {
  return [&run]() {
    RunBases bases;
    bases.message_bases = ReadMessageBases(run, &bases.unread);
    bases.file_bases = ReadFileBases(run, &bases.unread);
    return bases;
  };
}

// The bases of a backed-up board, read from the copies `copy_of` gives.
BasesSource BackedUpBases(const RunContext& run,
                          const std::function<std::string(const std::string&)>& copy_of) {
  return [&run, copy_of]() {
    const auto read = [&run, &copy_of](const char* name, auto read_from) {
      const std::string copy = copy_of(DataFile(run, name));
      return copy.empty() ? std::vector<BaseFiles>() : read_from(copy, run.data_path, nullptr);
    };
    return RunBases{read(kMessageBasesFileName, ReadMessageBasesFrom),
                    read(kFileBasesFileName, ReadFileBasesFrom), Status()};
  };
}

// Calls `each` with every conversion of `step` for the files outside the
// bases (kData, no base), then, where the step uses the bases' files, for
// those of every base in turn.
using EachPlace = std::function<void(const Conversion&, Where, const BaseFiles*)>;
void ForEachPlaceOfStep(const Step& step, const BasesSource& bases_of, Status* unread,
                        const EachPlace& each) {
  for (const Conversion* conversion : step.conversions) each(*conversion, Where::kData, nullptr);
  if (!UsesBaseFiles(step)) return;
  RunBases bases = bases_of();
  if (unread && unread->ok()) *unread = bases.unread;
  const std::pair<Where, std::vector<BaseFiles>> kinds[] = {
      {Where::kMessageBase, std::move(bases.message_bases)},
      {Where::kFileBase, std::move(bases.file_bases)}};
  for (const auto& [where, bases] : kinds) {
    for (const BaseFiles& base : bases) {
      for (const Conversion* conversion : step.conversions) each(*conversion, where, &base);
    }
  }
}

// The files of a run of `steps` with the bases `bases_of` gives, and in
// `*temporaries` (where given) those of them that are temporaries, in one
// reading of the bases.
std::vector<std::string> ListFilesOfRun(const RunContext& run, std::span<const Step> steps,
                                        const BasesSource& bases_of, Status* unread,
                                        std::vector<std::string>* temporaries) {
  PathList paths, made_under;
  const auto add = [&](const Conversion& conversion, Where where, const BaseFiles* base) {
    AddFilesOf(run, conversion, where, base, Files::kOfItsRun, paths);
    if (temporaries) AddFilesOf(run, conversion, where, base, Files::kTemporaries, made_under);
  };
  add(kConfigA39Entry, Where::kData, nullptr);
  for (const Step& step : steps) ForEachPlaceOfStep(step, bases_of, unread, add);
  if (temporaries) *temporaries = made_under.Take();
  return paths.Take();
}

void AddFilesOfStep(const RunContext& run, const Step& step, Files files, PathList& paths) {
  ForEachPlaceOfStep(step, BoardBases(run), nullptr,
                     [&run, files, &paths](const Conversion& conversion, Where where,
                                           const BaseFiles* base) {
                       AddFilesOf(run, conversion, where, base, files, paths);
                     });
}

std::vector<std::string> MessageBaseFoldersOfEitherLayout(const RunContext& run) {
  std::vector<std::string> folders;
  for (const BaseFiles& base : ReadMessageBases(run)) folders.push_back(base.folder);
  for (BaseFiles& base :
       ReadBaseList(DataFile(run, kMessageBasesFileName), kMessageBaseList, run.data_path)) {
    folders.push_back(std::move(base.folder));
  }
  return folders;
}

// What the owner of a journal may have done at each path, under the path
// and its plain spelling (the one the journal notes).
class Deeds {
 public:
  void Add(const std::string& path, MayDo deed) {
    for (const std::string& name : {path, PlainPath(path)}) {
      MayDo& at = deeds_[name];
      at = std::max(at, deed);
    }
  }
  MayDo At(const std::string& path) const {
    const auto found = deeds_.find(path);
    return found == deeds_.end() ? MayDo::kNothing : found->second;
  }

 private:
  std::map<std::string, MayDo> deeds_;
};

// An output whose records are counted from its own target is made from the
// target's records, so never where the target is missing; any other (an
// index, a scan file) is made where there was none.
bool CountedFromItsTarget(const Conversion& conversion, const Output& output) {
  const FilePlace& counted = conversion.inputs[output.counted_from].file;
  return counted.where == output.target.where &&
         std::string_view(counted.name) == output.target.name;
}

// The temporary of `output` for the file `place`: its target, or the file
// a link at the target reaches, beside which a base's file is written.
std::string TemporaryAt(const RunContext& run, const Output& output, const BaseFiles* base,
                        const std::string& target, const std::string& place) {
  if (place == target) return PathOf(run, output.temporary, base, target);
  switch (output.temporary.where) {
    case Where::kAfterTarget: return NameBeside(place, "", output.temporary.name);
    case Where::kMessageBase:
    case Where::kFileBase: return NameBeside(place, output.target.name, output.temporary.name);
    case Where::kRoot:
    case Where::kData: break;
  }
  return PathOf(run, output.temporary, base, target);
}

// What the steps of `unit` may have done: changed the files their
// conversions write (each by its name and where its links lead; a file
// converted where it stands is one of them), made those made where there
// were none, and written whole the temporaries and the copies the file
// layer renames over a target on another file system. A file only read is
// never changed.
Deeds DeedsOfUnit(const RunContext& run, std::span<const Step> unit) {
  Deeds deeds;
  const auto add = [&run, &deeds](const Conversion& conversion, Where where,
                                  const BaseFiles* base) {
    const auto wanted = [where](Where at) {
      return where == Where::kData ? !IsBaseFile(at) : at == where;
    };
    for (const Output& output : conversion.outputs) {
      if (!wanted(output.target.where)) continue;
      const std::string target = PathOf(run, output.target, base);
      const MayDo at_target =
          CountedFromItsTarget(conversion, output) ? MayDo::kChange : MayDo::kMakeWhereNone;
      for (const std::string& place : {target, ResolveLinks(target)}) {
        deeds.Add(place, at_target);
        const std::string temporary = TemporaryAt(run, output, base, target, place);
        if (!temporary.empty()) deeds.Add(temporary, MayDo::kMakeWhole);
        deeds.Add(DirectoryOf(place) + "/" + kReplaceStagingName, MayDo::kMakeWhole);
      }
    }
  };
  for (const Step& step : unit) ForEachPlaceOfStep(step, BoardBases(run), nullptr, add);
  return deeds;
}

// The steps under the journal of `owner`: the password run at the latest
// revision, else the unit from where the journal began.
std::span<const Step> UnitOf(const JournalOwner& owner) {
  if (owner.from == kLatestRevision) return {&PasswordRun(), 1};
  return UnitFrom(owner.from);
}

// The endings after a base's name of every file the chain reads or writes
// for a base, temporaries included.
std::vector<std::string> BaseFileEndings() {
  std::set<std::string> endings;
  for (const Step& step : Chain()) {
    for (const Conversion* conversion : step.conversions) {
      for (const Input& input : conversion->inputs) {
        if (IsBaseFile(input.file.where)) endings.insert(input.file.name);
      }
      for (const Output& output : conversion->outputs) {
        if (!IsBaseFile(output.target.where)) continue;
        endings.insert(output.target.name);
        endings.insert(output.temporary.where == Where::kAfterTarget
                           ? std::string(output.target.name) + output.temporary.name
                           : std::string(output.temporary.name));
      }
    }
  }
  return {endings.begin(), endings.end()};
}

// What a restore may have done: put back, or removed, any file a run may
// touch (reached through its links; a base's by its ending, for a restore
// cut short may leave either layout of the lists of bases), making it where
// there was none, and written whole the copy beside it first.
MayDo RestoreMayDo(const std::set<std::string>& files, const std::string& path) {
  const bool copy = path.ends_with(kRestoreEnding);
  const std::string file = copy ? path.substr(0, path.size() - std::strlen(kRestoreEnding)) : path;
  // The chain never changes: its endings are worked out once.
  static const std::vector<std::string> base_endings = BaseFileEndings();
  const bool put_back =
      files.contains(file) || std::any_of(base_endings.begin(), base_endings.end(),
                                          [&file](const std::string& ending) {
                                            return file.size() > ending.size() &&
                                                   file.ends_with(ending);
                                          });
  if (!put_back) return MayDo::kNothing;
  return copy ? MayDo::kMakeWhole : MayDo::kMakeWhereNone;
}

}  // namespace

JournalReach ReachOfJournal(const RunContext& run, const std::string& journal_folder) {
  JournalReach reach;
  struct stat info;
  if (Fs().LinkStat(journal_folder, &info) != 0) return reach;
  std::set<std::string> folders;
  std::string root;
  if (Fs().CurrentDirectory(&root) == 0) folders.insert(FolderOf(root + "/"));
  folders.insert("");
  folders.insert(FolderOf(run.data_path));
  folders.insert(FolderOf(run.system_path));
  for (const std::string& folder : MessageBaseFoldersOfEitherLayout(run)) {
    folders.insert(FolderOf(folder));
  }
  std::vector<Step> steps(Chain().begin(), Chain().end());
  steps.push_back(PasswordRun());
  auto restored = std::make_shared<std::set<std::string>>();
  for (const std::string& path : FilesOfRun(run, steps)) {
    const std::string target = ResolveLinks(path);
    if (target != path) folders.insert(FolderOf(target));
    // A base's FileName that climbs ("../x") names the folder it climbs to.
    if (PlainPath(path) != path) folders.insert(FolderOf(path));
    for (const std::string& name : {path, PlainPath(path), target, PlainPath(target)}) {
      restored->insert(name);
    }
  }
  // Read once a journal names its owner, and once for all its entries.
  auto units = std::make_shared<std::map<std::string, Deeds>>();
  reach.may_do = [&run, restored, units](const JournalOwner& owner, const std::string& path) {
    if (owner.restore) return RestoreMayDo(*restored, path);
    auto deeds = units->find(owner.from);
    if (deeds == units->end()) {
      deeds = units->emplace(owner.from, DeedsOfUnit(run, UnitOf(owner))).first;
    }
    return deeds->second.At(path);
  };
  // The journal notes a path that climbs ("MSGS/../x") by its plain spelling.
  std::set<std::string> plain;
  for (const std::string& folder : folders) plain.insert(PlainPath(folder));
  folders.merge(plain);
  reach.folders.assign(folders.begin(), folders.end());
  return reach;
}

std::vector<BaseFiles> ReadMessageBases(const RunContext& run, Status* unread) {
  return ReadMessageBasesFrom(DataFile(run, kMessageBasesFileName), run.data_path, unread);
}

std::vector<BaseFiles> ReadMessageBasesFrom(const std::string& path, const std::string& data_path,
                                            Status* unread) {
  return ReadBaseList(path, kOldMessageBaseList, data_path, unread);
}

bool ReadBackedUpFolders(const std::function<std::string(const std::string&)>& copy_of,
                         BackedUpFolders* folders) {
  const std::string config = copy_of(kConfigFileName);
  if (config.empty() || !ReadConfigPathsFrom(config, &folders->data_path, &folders->system_path)) {
    return false;
  }
  const std::string bases = copy_of(CutName(folders->data_path + kMessageBasesFileName));
  if (bases.empty()) return true;
  for (const BaseFiles& base : ReadMessageBasesFrom(bases, folders->data_path)) {
    folders->base_folders.push_back(base.folder);
  }
  return true;
}

std::vector<BaseFiles> ReadFileBases(const RunContext& run, Status* unread) {
  return ReadFileBasesFrom(DataFile(run, kFileBasesFileName), run.data_path, unread);
}

std::vector<BaseFiles> ReadFileBasesFrom(const std::string& path, const std::string& data_path,
                                         Status* unread) {
  return ReadBaseList(path, kOldFileBaseList, data_path, unread);
}

// The folder part of a path field: up to its last "/"; "" for none.
std::string FolderOf(const std::string& field) {
  // "MSGS/GEN" gives "MSGS/", "MSGS/" gives itself, and "orvane.dat" gives "".
  const size_t slash = field.rfind('/');
  return slash == std::string::npos ? std::string() : field.substr(0, slash + 1);
}

std::string PathOf(const RunContext& run, const FilePlace& place, const BaseFiles* base,
                   const std::string& target) {
  switch (place.where) {
    case Where::kRoot: return CutName(place.name);
    case Where::kData: return DataFile(run, place.name);
    case Where::kMessageBase:
    case Where::kFileBase: return CutName(base->stem + place.name);
    case Where::kAfterTarget: return CutName(target + place.name);
  }
  return {};
}

bool UsesBaseFiles(const Step& step) {
  for (const Conversion* conversion : step.conversions) {
    // Only inputs are looked at. An output in the bases is found because its record count comes
    // from an input of the same base, so a new conversion that writes base files must list such an
    // input.
    for (const Input& input : conversion->inputs) {
      if (IsBaseFile(input.file.where)) return true;
    }
  }
  return false;
}

std::vector<std::string> FilesOfRun(const RunContext& run, std::span<const Step> steps,
                                    Status* unread, std::vector<std::string>* temporaries) {
  return ListFilesOfRun(run, steps, BoardBases(run), unread, temporaries);
}

std::vector<std::string> FilesOfBackedUpRun(
    const RunContext& run, std::span<const Step> steps,
    const std::function<std::string(const std::string&)>& copy_of,
    std::vector<std::string>* temporaries) {
  return ListFilesOfRun(run, steps, BackedUpBases(run, copy_of), nullptr, temporaries);
}

std::vector<std::string> TemporariesOf(const RunContext& run, const Step& step) {
  PathList paths;
  AddFilesOfStep(run, step, Files::kTemporaries, paths);
  return paths.Take();
}

std::vector<std::string> TemporariesOutsideBasesOf(const RunContext& run, const Step& step) {
  PathList paths;
  for (const Conversion* conversion : step.conversions) {
    AddFilesOf(run, *conversion, Where::kData, nullptr, Files::kTemporaries, paths);
  }
  return paths.Take();
}

std::vector<std::string> InputsOf(const RunContext& run, const Conversion& conversion) {
  PathList paths;
  AddFilesOf(run, conversion, Where::kData, nullptr, Files::kInputs, paths);
  const auto reads = [&conversion](Where where) {
    return std::any_of(conversion.inputs.begin(), conversion.inputs.end(),
                       [where](const Input& input) { return input.file.where == where; });
  };
  const std::pair<Where, std::vector<BaseFiles> (*)(const RunContext&, Status*)> kinds[] = {
      {Where::kMessageBase, ReadMessageBases}, {Where::kFileBase, ReadFileBases}};
  for (const auto& [where, read_bases] : kinds) {
    if (!reads(where)) continue;
    for (const BaseFiles& base : read_bases(run, nullptr)) {
      AddFilesOf(run, conversion, where, &base, Files::kInputs, paths);
    }
  }
  return paths.Take();
}

}  // namespace orvane
