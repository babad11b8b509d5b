// The names the tests run under: a test run's lines, and ctest's, name
// every parametrized case by what it tests, the same from build to build.
#include <gtest/gtest.h>

#include <string>

namespace orvane {
namespace {

// A parameter without a PrintTo is printed as its raw bytes, pointers among
// them, which change from one build to the next and make lines hundreds of
// characters long.
TEST(TestNames, EveryParameterPrintsAsAShortWord) {
  const ::testing::UnitTest& tests = *::testing::UnitTest::GetInstance();
  int parametrized = 0;
  for (int s = 0; s < tests.total_test_suite_count(); ++s) {
    const ::testing::TestSuite& suite = *tests.GetTestSuite(s);
    for (int t = 0; t < suite.total_test_count(); ++t) {
      const ::testing::TestInfo& test = *suite.GetTestInfo(t);
      if (test.value_param() == nullptr) continue;
      ++parametrized;
      const std::string printed = test.value_param();
      const std::string full = std::string(suite.name()) + "." + test.name();
      EXPECT_EQ(printed.find("byte object"), std::string::npos) << full << ": " << printed;
      EXPECT_LE(printed.size(), 60u) << full << ": " << printed;
      // A case named by its place in the table says nothing of what it tests.
      const std::string case_name = full.substr(full.rfind('/') + 1);
      EXPECT_NE(case_name.find_first_not_of("0123456789"), std::string::npos) << full;
    }
  }
  EXPECT_GT(parametrized, 0);
}

}  // namespace
}  // namespace orvane
