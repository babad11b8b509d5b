// The run's plan: what the operator's arguments and the revision found make
// of a run, as the check, the pre-flight, the backup and the upgrade take it.
#include "driver/run_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane {
namespace {

std::vector<std::string> FromRevisions(const RunPlan& plan) {
  std::vector<std::string> from;
  for (const Step& step : plan.steps) from.emplace_back(step.from);
  return from;
}

TEST(RunPlan, TheArgumentsAndTheRevisionChooseTheModeAndTheSteps) {
  using Mode = RunPlan::Mode;
  struct Case {
    std::vector<std::string> args;
    std::string revision;
    Mode mode;
    std::vector<std::string> from;  // the revision each step of the plan starts from
  };
  const std::vector<Case> cases = {
      {{}, "1.10 A11", Mode::kChain, {"1.10 A11", "1.12 A3", "1.12 A19", "1.12 A37", "1.12 A39"}},
      {{}, "1.12 A37", Mode::kChain, {"1.12 A37", "1.12 A39"}},
      // The word asks for the migration alone only where nothing else is left.
      {{"PASSWORD"}, "1.12 A39", Mode::kChain, {"1.12 A39"}},
      {{"PassWord"}, kLatestRevision, Mode::kPassword, {kLatestRevision}},
      {{}, kLatestRevision, Mode::kUpToDate, {}},
      {{"PASSWORDS"}, kLatestRevision, Mode::kUpToDate, {}},
      {{}, "1.11 A5", Mode::kNoStep, {}},
      {{"password"}, "1.11 A5", Mode::kNoStep, {}},
  };
  for (const Case& c : cases) {
    const RunPlan plan = PlanRun(c.args, c.revision);
    EXPECT_EQ(plan.mode, c.mode) << c.revision;
    EXPECT_EQ(plan.revision, c.revision);
    EXPECT_EQ(FromRevisions(plan), c.from) << c.revision;
  }
  // The password run is the migration alone, the step the catalogue names for it.
  const RunPlan password = PlanRun({"password"}, kLatestRevision);
  ASSERT_EQ(password.steps.size(), 1u);
  EXPECT_EQ(&password.steps[0], &PasswordRun());
}

// A backup says which run it was made for: its plan is that run's at any
// revision the manifest names, whatever the arguments would have made of it.
TEST(RunPlan, TheRunABackupWasMadeForIsPlannedAsItSays) {
  EXPECT_EQ(PlanOf(true, "1.12 A37").mode, RunPlan::Mode::kPassword);
  EXPECT_EQ(&PlanOf(true, "1.12 A37").steps[0], &PasswordRun());
  EXPECT_EQ(PlanOf(false, kLatestRevision).mode, RunPlan::Mode::kUpToDate);
  EXPECT_EQ(PlanOf(false, "1.12 A19").steps.size(), 3u);
}

}  // namespace
}  // namespace orvane
