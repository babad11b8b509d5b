// Path fields that send a base's files astray, for the check's warnings.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "convert/catalogue.h"
#include "convert/chain_files.h"
#include "convert/run_context.h"

namespace orvane {

/// Path fields that send a base's files somewhere other than the operator
/// may mean, as the upgrade from the revisions `steps` would join them (the
/// join is the board's own: a folder followed directly by a name): DataPath
/// or a message base's Path without its trailing "/", and a base FileName
/// that is absolute or climbs out of its folder. Needs the ConfigHead of
/// `run`; asks
/// `bases` for the bases of mbases.dat and fbases.dat only for the steps
/// that use their bases' files, each given to the visit in turn. None of
/// these stops the upgrade.
std::vector<std::string> PathFieldWarnings(
    const RunContext& run, const std::vector<std::string>& steps,
    const std::function<void(Where, const std::function<void(const BaseFiles&)>& visit)>& bases);

/// The warnings of PathFieldWarnings for one base of its kind `where`.
void BasePathWarnings(Where where, const BaseFiles& base, std::vector<std::string>* warnings);

}  // namespace orvane
