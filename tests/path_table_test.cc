#include "support/path_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane {
namespace {

// Spellings that share a folder, a last part or a split point with another
// are paths of their own.
TEST(PathTable, EverySpellingIsAPathOfItsOwn) {
  const std::vector<std::string> paths = {
      "", "a", "/a", "a/", "/", "//a", "a/b", "a/b/", "ab", "/ab", "a/bc", "ab/c", "b/a",
      "/board/MSGS/general.hdr", "/board/MSGS/general.dat", "/board/MSGS2/general.hdr",
  };
  PathTable table;
  for (size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(table.Find(paths[i]), PathTable::kAbsent) << paths[i];
    EXPECT_EQ(table.Add(paths[i]), i) << paths[i];
  }
  ASSERT_EQ(table.size(), paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(table.Find(paths[i]), i) << paths[i];
    EXPECT_EQ(table.Add(paths[i]), i) << "added again: " << paths[i];
    EXPECT_EQ(table.Path(static_cast<uint32_t>(i)), paths[i]);
  }
  EXPECT_EQ(table.size(), paths.size());
  EXPECT_EQ(table.Find("/board/MSGS/general"), PathTable::kAbsent);
  EXPECT_EQ(table.Find("/board/MSGS/"), PathTable::kAbsent);
  table.Clear();
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.Find("a"), PathTable::kAbsent);
}

// The table grows past many rounds of its slots, in many folders, and still
// finds every path by its number.
TEST(PathTable, ManyPathsAreEachFoundOnce) {
  PathTable table;
  auto path = [](int i) {
    return "/board/MSGS" + std::to_string(i % 37) + "/base" + std::to_string(i) + ".hdr";
  };
  constexpr int kPaths = 20000;
  for (int i = 0; i < kPaths; ++i) ASSERT_EQ(table.Add(path(i)), static_cast<uint32_t>(i));
  for (int i = 0; i < kPaths; ++i) {
    ASSERT_EQ(table.Find(path(i)), static_cast<uint32_t>(i));
    ASSERT_EQ(table.Path(static_cast<uint32_t>(i)), path(i));
  }
  EXPECT_EQ(table.Find("/board/MSGS1/base0.hdr"), PathTable::kAbsent);
}

}  // namespace
}  // namespace orvane
