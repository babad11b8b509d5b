#include "support/file_system.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/file_system_layer.h"
#include "tests/temporary_directory.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;

class UnlinkAllTest : public testing::TemporaryDirectoryTest {
 protected:
  UnlinkAllTest() : TemporaryDirectoryTest("orvane-unlink") {}

  // `count` names in the folder: every seventh names nothing, the fifth a
  // folder, the others a file; `*expected` the error each unlink gives.
  std::vector<std::string> Names(size_t count, std::vector<int>* expected) const {
    std::vector<std::string> names;
    expected->clear();
    for (size_t i = 0; i < count; ++i) {
      names.push_back(dir_ + "/" + std::to_string(i));
      if (i % 7 == 3) {
        expected->push_back(ENOENT);
      } else if (i == 5) {
        fs::create_directory(names.back());
        expected->push_back(EISDIR);
      } else {
        std::ofstream(names.back()) << "kept " << i;
        expected->push_back(0);
      }
    }
    return names;
  }
  // The names left in the folder.
  std::vector<std::string> Left() const {
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir_)) left.push_back(entry.path().string());
    return left;
  }
};

// Sees every unlink, and where a test asks, fails one.
class UnlinkLog : public FileSystem {
 public:
  int Unlink(const std::string& path) override {
    seen.push_back(path);
    if (path == refused) {
      errno = EBUSY;
      return -1;
    }
    return FileSystem::Unlink(path);
  }
  std::vector<std::string> seen;
  std::string refused;
};

// Counts the changes it is told of.
class ChangeCounter : public FileSystemLayer {
 public:
  int changes = 0;

 private:
  void Changing() override { ++changes; }
};

// Few names go in the caller's thread, many are spread over threads: either
// way every name is tried and its error told in its place.
TEST_F(UnlinkAllTest, EveryNameIsTriedAndItsErrorToldInItsPlace) {
  for (size_t count : {0, 1, 12, 63, 64, 300, 1000}) {
    SCOPED_TRACE(std::to_string(count) + " names");
    std::vector<int> expected;
    const std::vector<std::string> names = Names(count, &expected);
    std::vector<int> errors = {99};
    errno = 0;
    const int result = Fs().UnlinkAll(names, &errors);
    EXPECT_EQ(errors, expected);
    if (count > 3) {
      EXPECT_EQ(result, -1);
      EXPECT_EQ(errno, ENOENT);  // the first failure, at name 3
    } else {
      EXPECT_EQ(result, 0);
    }
    // Only the folder is left.
    EXPECT_EQ(Left(), count > 5 ? std::vector<std::string>{names[5]} : std::vector<std::string>{});
    fs::remove_all(dir_);
    fs::create_directory(dir_);
  }
}

// Where a file system has an unlink of its own, every name goes through it,
// in order, also from below a layer; the layer tells of one change.
TEST_F(UnlinkAllTest, AFileSystemsOwnUnlinkSeesEveryName) {
  std::vector<int> expected;
  const std::vector<std::string> names = Names(100, &expected);
  UnlinkLog log;
  log.refused = names[8];
  expected[8] = EBUSY;
  ScopedFileSystem scope(&log);
  ChangeCounter layer;
  std::vector<int> errors;
  EXPECT_EQ(layer.UnlinkAll(names, &errors), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(errors, expected);
  EXPECT_EQ(log.seen, names);
  EXPECT_EQ(layer.changes, 1);
  EXPECT_EQ(Left().size(), 2u);  // the folder and the refused file
}

}  // namespace
}  // namespace orvane
