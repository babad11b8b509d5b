#include "convert/installation.h"

#include "convert/run_context.h"
#include "support/file_identity.h"

namespace orvane {

void SetInstallationPaths(std::string data, std::string system) {
  RunContext& run = CurrentRun();
  run.data_path = std::move(data);
  run.system_path = std::move(system);
}

const std::string& DataPath() { return CurrentRun().data_path; }
const std::string& SystemPath() { return CurrentRun().system_path; }

std::string DataFile(std::string_view name) { return DataFile(CurrentRun(), name); }

std::string DataFile(const RunContext& run, std::string_view name) {
  return CutName(run.data_path + std::string(name));
}

std::string UpperName(std::string_view name) {
  std::string upper(name);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

}  // namespace orvane
