// The check of each conversion, as the catalogue describes it and the
// upgrade walks it: what it reads and writes, and what it comes to where a
// file is missing or cannot be used.
#pragma once

#include "convert/catalogue.h"
#include "driver/checker.h"

namespace orvane {

/// Checks `conversion` of `step` by what it does.
void CheckConversion(Checker& c, const Step& step, const Conversion& conversion);

/// Checks every conversion of `step`, in its order.
void CheckStep(Checker& c, const Step& step);

/// What the run calls a file it is given: a base's by its ending and base.
NameOfUse NamesOfGiven(Checker& c);

}  // namespace orvane
