// The README's commands, which a newcomer runs one after the other in one
// clone, and which CI runs as they stand.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace orvane {
namespace {

std::string SourceFile(const std::string& name) {
  std::ifstream file(std::string(ORVANE_SOURCE_DIR) + "/" + name);
  EXPECT_TRUE(file) << name;
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

/// The commands (indented lines) of the README's section `heading`.
std::vector<std::string> CommandsOf(const std::string& readme, const std::string& heading) {
  std::vector<std::string> commands;
  bool inside = false;
  for (const std::string& line : Lines(readme)) {
    if (line.rfind("## ", 0) == 0) inside = line == "## " + heading;
    if (inside && line.rfind("    ", 0) == 0) commands.push_back(line.substr(4));
  }
  return commands;
}

// A build folder configured by one command and configured again by a later
// one with another generator stops that later one ("Does not match the
// generator used previously").
TEST(Readme, EveryConfigureOfABuildFolderAsksForTheSameGenerator) {
  const std::string readme = SourceFile("README.md");
  const std::regex configure(R"(cmake -S (\S+) -B (\S+)((?: -G \S+)?))");
  std::map<std::string, std::string> generators;
  int configures = 0;
  for (const std::string& line : Lines(readme)) {
    for (std::sregex_iterator it(line.begin(), line.end(), configure), end; it != end; ++it) {
      ++configures;
      const std::string folder = (*it)[2];
      const std::string generator = (*it)[3];
      const auto known = generators.emplace(folder, generator).first;
      EXPECT_EQ(known->second, generator) << folder << " in: " << line;
    }
  }
  EXPECT_GE(configures, 3);
}

// CI runs the "Try it" commands and then the test command, in the README's
// order in one clone, each as the README spells it.
TEST(Readme, CiRunsTheCommandsOfTryItAndOfTheTestsInTheirOrder) {
  const std::string readme = SourceFile("README.md");
  std::vector<std::string> commands = CommandsOf(readme, "Try it");
  for (const std::string& command : CommandsOf(readme, "Build and run all tests")) {
    commands.push_back(command);
  }
  ASSERT_GE(commands.size(), 3u);
  const std::vector<std::string> ci = Lines(SourceFile(".ci/run"));
  auto at = ci.begin();
  for (const std::string& command : commands) {
    at = std::find(at, ci.end(), command);
    ASSERT_NE(at, ci.end()) << ".ci/run lacks, in its place: " << command;
  }
}

}  // namespace
}  // namespace orvane
