/*
 * Turns the catalogue's file places into paths for one installation by pairing them with the bases
 * that mbases.dat and fbases.dat name. The file lists go through AddFilesOfStep, which takes a
 * step's files outside the bases first and then goes base by base, into a PathList that drops
 * repeats. Where the bases come from is a parameter, so a board and a backup's copies share that
 * walk. DATA and file base paths are built from DataPath(), so the installation's paths must be
 * set before any list is asked for. ReachOfJournal reduces the longest such list to folders.
 */
#include "convert/chain_files.h"

#include <sys/stat.h>

#include <set>

#include "convert/config.h"
#include "convert/installation.h"
#include "support/file_identity.h"
#include "support/file_system.h"
#include "support/record_file.h"
#include "support/record_reading.h"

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
enum class Files { kAll, kTemporaries };

// The files of `conversion` that stand `where`, or that are not a base's
// files when `where` is kData: each input, then each output's target and
// temporary (or only the temporaries).
void AddFilesOf(const Conversion& conversion, Where where, const BaseFiles* base, Files files,
                PathList& paths) {
  // A kData pass also takes files in the root, so orvane.dat is listed there; a kMessageBase or
  // kFileBase pass takes its own kind alone.
  auto wanted = [where](Where at) { return where == Where::kData ? !IsBaseFile(at) : at == where; };
  for (const Input& input : conversion.inputs) {
    if (files == Files::kAll && wanted(input.file.where)) paths.Add(PathOf(input.file, base));
  }
  for (const Output& output : conversion.outputs) {
    // The target alone decides whether an output belongs to this pass. Its temporary follows it,
    // because a kAfterTarget place does not say which directory it is in.
    if (!wanted(output.target.where)) continue;
    // Needed even when only temporaries are listed: a kAfterTarget name is an ending put after
    // this path.
    const std::string target = PathOf(output.target, base);
    if (files == Files::kAll) paths.Add(target);
    paths.Add(PathOf(output.temporary, base, target));
  }
}

// The message bases and the file bases whose files a run lists.
struct RunBases {
  std::vector<BaseFiles> message_bases, file_bases;
  bool whole = true;  // both lists read to their ends
};
using BasesSource = std::function<RunBases()>;

RunBases BoardBases() {
  RunBases bases;
  bases.message_bases = ReadMessageBases(&bases.whole);
  bases.file_bases = ReadFileBases(&bases.whole);
  return bases;
}

void AddFilesOfStep(const Step& step, Files files, PathList& paths,
                    const BasesSource& bases_of = BoardBases, bool* whole = nullptr) {
  for (const Conversion* conversion : step.conversions) {
    AddFilesOf(*conversion, Where::kData, nullptr, files, paths);
  }
  // A step that reads no base's file returns before the base lists are opened, and `*whole` is
  // left as it was.
  if (!UsesBaseFiles(step)) return;
  RunBases bases = bases_of();
  // Only ever lowered, so one flag can gather the result over several steps; the caller has to
  // start it at true.
  if (whole && !bases.whole) *whole = false;
  const std::pair<Where, std::vector<BaseFiles>> kinds[] = {
      {Where::kMessageBase, std::move(bases.message_bases)},
      {Where::kFileBase, std::move(bases.file_bases)}};
  for (const auto& [where, bases] : kinds) {
    for (const BaseFiles& base : bases) {
      // The conversions are the inner loop, so all files of one base stand together in the list
      // before the next base begins.
      for (const Conversion* conversion : step.conversions) {
        AddFilesOf(*conversion, where, &base, files, paths);
      }
    }
  }
}

// The folder part of a path field: up to its last "/"; "" for none.
std::string FolderOf(const std::string& field) {
  // "MSGS/GEN" gives "MSGS/", "MSGS/" gives itself, and "orvane.dat" gives "".
  const size_t slash = field.rfind('/');
  return slash == std::string::npos ? std::string() : field.substr(0, slash + 1);
}

// Does not try to tell which layout mbases.dat is in: it is read once by each record size, and the
// folders of both readings are joined.
std::vector<std::string> MessageBaseFoldersOfEitherLayout() {
  std::vector<std::string> folders;
  for (const BaseFiles& base : ReadMessageBases()) folders.push_back(base.folder);
  const auto new_folder = [](int32_t, ConstBytes record) {
    return StrText(record, kMessageBasePathOffset, kMessageBasePathCapacity);
  };
  for (std::string& folder :
       MakeFromEachRecord(DataFile(kMessageBasesFileName), kMessageBaseRecordSize, new_folder)) {
    folders.push_back(std::move(folder));
  }
  return folders;
}

}  // namespace

JournalReach ReachOfJournal(const std::string& journal_folder) {
  JournalReach reach;
  struct stat info;
  if (Fs().LinkStat(journal_folder, &info) != 0) return reach;
  std::set<std::string> folders;
  std::string root;
  // The added "/" keeps the last directory: "/bbs/orvane/" comes back whole, where "/bbs/orvane"
  // would be cut to "/bbs/".
  if (Fs().CurrentDirectory(&root) == 0) folders.insert(FolderOf(root + "/"));
  // The folder FolderOf gives for a bare name, as relative paths in the root have.
  folders.insert("");
  folders.insert(FolderOf(DataPath()));
  folders.insert(FolderOf(SystemPath()));
  for (const std::string& folder : MessageBaseFoldersOfEitherLayout()) {
    folders.insert(FolderOf(folder));
  }
  // The whole chain and the password run are taken, not just the steps from the current revision,
  // so the reach does not depend on which run left the journal.
  std::vector<Step> steps(Chain().begin(), Chain().end());
  steps.push_back(PasswordRun());
  for (const std::string& path : FilesOfRun(steps)) {
    const std::string target = ResolveLinks(path);
    // A path that resolves to another one is written through a link, so the folder the bytes
    // really land in has to be within reach too.
    if (target != path) folders.insert(FolderOf(target));
    // A base's FileName that climbs ("../x") names the folder it climbs to.
    if (PlainPath(path) != path) folders.insert(FolderOf(path));
  }
  // The journal notes a path that climbs ("MSGS/../x") by its plain spelling.
  std::set<std::string> plain;
  // Gathered in a set of its own, so the loop does not walk over what it adds; after the merge
  // both spellings of a folder are present.
  for (const std::string& folder : folders) plain.insert(PlainPath(folder));
  folders.merge(plain);
  reach.folders.assign(folders.begin(), folders.end());
  return reach;
}

BaseFiles MessageBaseOf(int32_t number, ConstBytes record) {
  std::string file_name =
      StrText(record, kOldMessageBaseFileNameOffset, kMessageBaseFileNameCapacity);
  std::string folder = StrText(record, kOldMessageBasePathOffset, kMessageBasePathCapacity);
  // Joined without a separator, so the Path field has to bring its own "/": "MSGS/" and "GENERAL"
  // make "MSGS/GENERAL". It is built before the two parts are moved from.
  std::string stem = folder + file_name;
  return {number, std::move(file_name), std::move(stem), std::move(folder)};
}

BaseFiles FileBaseOf(int32_t number, ConstBytes record) {
  std::string file_name = StrText(record, kOldFileBaseFileNameOffset, kFileBaseFileNameCapacity);
  return {number, file_name, DataPath() + file_name, DataPath()};
}

std::vector<BaseFiles> ReadMessageBases(bool* whole) {
  return ReadMessageBasesFrom(DataFile(kMessageBasesFileName), whole);
}

std::vector<BaseFiles> ReadMessageBasesFrom(const std::string& path, bool* whole) {
  return MakeFromEachRecord(path, kOldMessageBaseRecordSize, MessageBaseOf, whole);
}

bool ReadBackedUpFolders(const std::function<std::string(const std::string&)>& copy_of,
                         BackedUpFolders* folders) {
  const std::string config = copy_of(kConfigFileName);
  if (config.empty() || !ReadConfigPathsFrom(config, &folders->data_path, &folders->system_path)) {
    return false;
  }
  // Looked up under the data path the backup's configuration names, not under DataPath(), as the
  // board may be set to other directories now.
  const std::string bases = copy_of(CutName(folders->data_path + kMessageBasesFileName));
  // No copy of mbases.dat is no failure: the two configuration paths are already filled in and
  // base_folders gets nothing.
  if (bases.empty()) return true;
  for (const BaseFiles& base : ReadMessageBasesFrom(bases)) {
    folders->base_folders.push_back(base.folder);
  }
  return true;
}

std::vector<BaseFiles> ReadFileBases(bool* whole) {
  return ReadFileBasesFrom(DataFile(kFileBasesFileName), whole);
}

std::vector<BaseFiles> ReadFileBasesFrom(const std::string& path, bool* whole) {
  return MakeFromEachRecord(path, kOldFileBaseRecordSize, FileBaseOf, whole);
}

std::string PathOf(const FilePlace& place, const BaseFiles* base, const std::string& target) {
  switch (place.where) {
    case Where::kRoot: return CutName(place.name);
    case Where::kData: return DataFile(place.name);
    case Where::kMessageBase:
    // `base` is dereferenced here, so a caller must give one for either kind of base file; the
    // other places ignore it.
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

std::vector<std::string> FilesOfRun(std::span<const Step> steps, bool* whole) {
  PathList paths;
  // Added ahead of the steps, so orvane.dat heads the list even when `steps` is empty; a step that
  // names it again adds nothing.
  AddFilesOf(kConfigA39Entry, Where::kData, nullptr, Files::kAll, paths);
  for (const Step& step : steps) AddFilesOfStep(step, Files::kAll, paths, BoardBases, whole);
  return paths.Take();
}

std::vector<std::string> FilesOfBackedUpRun(
    std::span<const Step> steps, const std::function<std::string(const std::string&)>& copy_of) {
  const auto backed_up = [&copy_of]() {
    const auto read = [&copy_of](const char* name, auto read_from) {
      // The copy is asked for by the path the file has on the board, so DataPath() must already be
      // the backed-up one.
      const std::string copy = copy_of(DataFile(name));
      return copy.empty() ? std::vector<BaseFiles>() : read_from(copy, nullptr);
    };
    // `whole` keeps its default of true: the readers get a null flag, and this function reports no
    // partly read list.
    return RunBases{read(kMessageBasesFileName, ReadMessageBasesFrom),
                    read(kFileBasesFileName, ReadFileBasesFrom)};
  };
  PathList paths;
  AddFilesOf(kConfigA39Entry, Where::kData, nullptr, Files::kAll, paths);
  for (const Step& step : steps) AddFilesOfStep(step, Files::kAll, paths, backed_up);
  return paths.Take();
}

// Reads the board's base lists in their old layouts, so for a step that converts those lists it
// has to be called before the new ones are put in place.
std::vector<std::string> TemporariesOf(const Step& step) {
  PathList paths;
  AddFilesOfStep(step, Files::kTemporaries, paths);
  return paths.Take();
}

std::vector<std::string> TemporariesOutsideBasesOf(const Step& step) {
  PathList paths;
  for (const Conversion* conversion : step.conversions) {
    AddFilesOf(*conversion, Where::kData, nullptr, Files::kTemporaries, paths);
  }
  return paths.Take();
}

}  // namespace orvane
