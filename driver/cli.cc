#include "driver/cli.h"

#include "driver/updater.h"

namespace orvane {

int RunUpdater(const std::vector<std::string>& args) {
  RunOutcome outcome = RunUpgrade(args);
  return outcome == RunOutcome::kConfigUnusable || outcome == RunOutcome::kLocked ? 1 : 0;
}

}  // namespace orvane
