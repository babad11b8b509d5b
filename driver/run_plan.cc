#include "driver/run_plan.h"

namespace orvane {

RunPlan PlanOf(bool password_run, const std::string& revision) {
  RunPlan plan;
  plan.revision = revision;
  if (password_run) {
    plan.mode = RunPlan::Mode::kPassword;
    plan.steps = std::span<const Step>(&PasswordRun(), 1);
  } else if (revision == kLatestRevision) {
    plan.mode = RunPlan::Mode::kUpToDate;
  } else {
    plan.steps = StepsFrom(revision);
    plan.mode = plan.steps.empty() ? RunPlan::Mode::kNoStep : RunPlan::Mode::kChain;
  }
  return plan;
}

RunPlan PlanRun(const std::vector<std::string>& run_args, const std::string& revision) {
  return PlanOf(IsPasswordRun(run_args, revision), revision);
}

}  // namespace orvane
