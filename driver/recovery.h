// What a run does before its first step with a journal an earlier run
// left, and the lines an undo says.
#pragma once

#include <string>
#include <vector>

#include "convert/run_context.h"
#include "support/journal.h"

namespace orvane {

/// What to do after a failed step or PASSWORD run: its failure is named above.
inline constexpr const char* kMendLine =
    "Mend what the line above names (orvane-update --check lists every problem), then run "
    "orvane-update again";

/// The two lines of an undo that had to stop: `what` happened and where the
/// journal waits, then the cause.
void SayUndoStopped(const std::string& what, const std::string& folder, const Status& failure);

/// A line for each file an undo kept aside: what another program wrote there.
void SayKeptAside(const std::vector<KeptAside>& kept_aside);

/// What a journal found at the start belongs to, as the line that says it
/// was undone or completed names it: "An interrupted restore", or "An
/// interrupted step from " and the revision the step began at.
std::string InterruptedWork(const FoundJournal& found);

/// Before anything else: a step that a crash, a kill or a failed undo left
/// half done is undone, one whose stamp was cut short is completed, and the
/// journal of a committed step is removed. False when the run must not go
/// on, after saying why.
bool RecoverInterruptedStep(RunContext& run);

}  // namespace orvane
