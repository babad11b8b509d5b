// The state the driver hands down through a run once its plan is made: the
// run's context (the head it read, the directories, the limits, what its
// conversions tell each other) and what the run is to do. The context
// outlives the plan: it is made before the revision is known, and the
// conversions below the driver take it alone.
#pragma once

#include "convert/run_context.h"
#include "driver/run_plan.h"

namespace orvane {

struct RunState {
  RunContext& context;
  RunPlan plan;
};

}  // namespace orvane
