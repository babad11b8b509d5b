// Where the installation's files are: the DATA and system directories taken
// from the base configuration by the driver at start.
#pragma once

#include <string>
#include <string_view>

namespace orvane {

struct RunContext;

/// Sets the directories of the run in force; each already ends with its
/// separator.
void SetInstallationPaths(std::string data_path, std::string system_path);
const std::string& DataPath();
const std::string& SystemPath();
/// DataPath followed directly by `name`, cut at 255 characters: of `run`,
/// or of the run in force.
std::string DataFile(std::string_view name);
std::string DataFile(const RunContext& run, std::string_view name);
/// `name` with the letters a-z in capitals, as the console names files.
std::string UpperName(std::string_view name);

}  // namespace orvane
