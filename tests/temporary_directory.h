// A fresh directory for a test's files below the system's temporary one,
// removed with everything in it when the test ends.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace orvane::testing {

/// Makes a new empty directory named `<stem>-` and six letters below the
/// system's temporary one and gives its path; throws where it cannot.
std::string MakeTemporaryDirectory(const std::string& stem);

/// A fixture whose `dir_` is a new empty directory for each test.
class TemporaryDirectoryTest : public ::testing::Test {
 protected:
  explicit TemporaryDirectoryTest(const std::string& stem) : dir_(MakeTemporaryDirectory(stem)) {}
  ~TemporaryDirectoryTest() override;

  /// The path of `name` in the directory.
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  const std::string dir_;
};

}  // namespace orvane::testing
