#include "convert/installation.h"

#include "support/file_identity.h"

namespace orvane {

namespace {
std::string data_path;
std::string system_path;
}  // namespace

void SetInstallationPaths(std::string data, std::string system) {
  data_path = std::move(data);
  system_path = std::move(system);
}

const std::string& DataPath() { return data_path; }
const std::string& SystemPath() { return system_path; }

std::string DataFile(std::string_view name) { return CutName(data_path + std::string(name)); }

std::string UpperName(std::string_view name) {
  std::string upper(name);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

}  // namespace orvane
