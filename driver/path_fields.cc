#include "driver/path_fields.h"

#include <algorithm>
#include <string_view>

#include "convert/catalogue.h"
#include "convert/chain_files.h"
#include "convert/installation.h"

namespace orvane {

namespace {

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
// files in the layout of the bases `bases` gives.
bool StepsUseBaseFiles(const std::vector<std::string>& steps) {
  for (const Step& step : Chain()) {
    if (UsesBaseFiles(step) && std::find(steps.begin(), steps.end(), step.from) != steps.end()) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::vector<std::string> PathFieldWarnings(
    const RunContext& run, const std::vector<std::string>& steps,
    const std::function<void(Where, const std::function<void(const BaseFiles&)>& visit)>& bases) {
  std::vector<std::string> warnings;
  const std::string& data = run.data_path;
  if (LacksTrailingSlash(data)) {
    warnings.push_back(std::string(kConfigFileName) + ": DataPath " + Quoted(data) +
                       kNoTrailingSlash + Quoted(data + kUsersFileName) + ", " +
                       Quoted(data + kMessageBasesFileName) + " and the like");
  }
  if (!StepsUseBaseFiles(steps)) return warnings;
  for (const Where where : {Where::kMessageBase, Where::kFileBase}) {
    bases(where, [&warnings, where](const BaseFiles& base) {
      BasePathWarnings(where, base, &warnings);
    });
  }
  return warnings;
}

void BasePathWarnings(Where where, const BaseFiles& base, std::vector<std::string>* warnings) {
  if (where == Where::kFileBase) {
    NoteStrayFileName("file base " + std::to_string(base.number), base.file_name, base.stem,
                      warnings);
    return;
  }
  const std::string name = "message base " + std::to_string(base.number);
  if (LacksTrailingSlash(base.folder)) {
    warnings->push_back(name + ": Path " + Quoted(base.folder) + kNoTrailingSlash +
                        Quoted(base.stem + ".*"));
  }
  NoteStrayFileName(name, base.file_name, base.stem, warnings);
}

}  // namespace orvane
