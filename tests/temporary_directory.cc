#include "tests/temporary_directory.h"

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace orvane::testing {

namespace fs = std::filesystem;

std::string MakeTemporaryDirectory(const std::string& stem) {
  std::string pattern = (fs::temp_directory_path() / (stem + "-XXXXXX")).string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
  return pattern;
}

TemporaryDirectoryTest::~TemporaryDirectoryTest() {
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

}  // namespace orvane::testing
