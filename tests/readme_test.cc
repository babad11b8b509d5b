// The README's commands, which a newcomer runs one after the other in one
// clone, and which CI runs as they stand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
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

// The word of `line` that starts at `*at` (up to a blank or the line's
// end), `*at` moved past it.
std::string WordAt(const std::string& line, size_t* at) {
  const size_t start = *at;
  while (*at < line.size() && !std::isspace(static_cast<unsigned char>(line[*at]))) ++*at;
  return line.substr(start, *at - start);
}

// The word after `flag` (" -B ") at `*at`, `*at` moved past both; empty
// when `flag` is not there or no word follows it.
std::string AfterFlag(const std::string& line, const char* flag, size_t* at) {
  const std::string_view expected(flag);
  if (line.compare(*at, expected.size(), expected) != 0) return {};
  size_t word_at = *at + expected.size();
  std::string word = WordAt(line, &word_at);
  if (!word.empty()) *at = word_at;
  return word;
}

/// A configure command of the README: its build folder and its generator
/// part (" -G Ninja", or empty when it names none).
struct Configure {
  std::string folder;
  std::string generator;
};

// Each "cmake -S SOURCE -B FOLDER" of `line`, with " -G GENERATOR" if it follows.
std::vector<Configure> ConfiguresOf(const std::string& line) {
  static constexpr std::string_view kCommand = "cmake -S ";
  std::vector<Configure> found;
  for (size_t at = line.find(kCommand); at != std::string::npos; at = line.find(kCommand, at)) {
    at += kCommand.size();
    if (WordAt(line, &at).empty()) continue;
    Configure configure;
    configure.folder = AfterFlag(line, " -B ", &at);
    if (configure.folder.empty()) continue;
    const std::string generator = AfterFlag(line, " -G ", &at);
    if (!generator.empty()) configure.generator = " -G " + generator;
    found.push_back(configure);
  }
  return found;
}

// A build folder configured by one command and configured again by a later
// one with another generator stops that later one ("Does not match the
// generator used previously").
TEST(Readme, EveryConfigureOfABuildFolderAsksForTheSameGenerator) {
  const std::string readme = SourceFile("README.md");
  std::map<std::string, std::string> generators;
  int configures = 0;
  for (const std::string& line : Lines(readme)) {
    for (const Configure& configure : ConfiguresOf(line)) {
      ++configures;
      const auto known = generators.emplace(configure.folder, configure.generator).first;
      EXPECT_EQ(known->second, configure.generator) << configure.folder << " in: " << line;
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
