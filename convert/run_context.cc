#include "convert/run_context.h"

#include <cstdio>
#include <cstdlib>

namespace orvane {

namespace {
// The run in force; none outside a run.
RunContext* in_force = nullptr;
}  // namespace

RunContext NewRunContext() {
  RunContext run;
  if (in_force != nullptr) {
    run.limits = in_force->limits;
    run.verify_limits = in_force->verify_limits;
  }
  return run;
}

RunContext& CurrentRun() {
  if (in_force == nullptr) {
    // Every way into the conversions starts a run first: this is a fault of
    // the program, and reading files with no directories known would be worse.
    std::fputs("orvane-update: no run in force\n", stderr);
    std::abort();
  }
  return *in_force;
}

RunInForce::RunInForce(RunContext& run) : before_(in_force) { in_force = &run; }

RunInForce::~RunInForce() { in_force = before_; }

}  // namespace orvane
