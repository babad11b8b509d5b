// --check --json: the check's report as one JSON document for scripts,
// written with nlohmann-json where the build has it. The field names are
// the manual page's and stay as they are.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "driver/check_report.h"

namespace orvane {

class Checker;

/// True when this build writes JSON (it was built with nlohmann-json).
bool JsonReportAvailable();

/// What a build without it says of --json.
inline constexpr const char* kNoJsonReport =
    "--json needs an orvane-update built with nlohmann-json (Debian: nlohmann-json3-dev); "
    "this one was built without it";

/// `bytes` as text whose every code point is one byte's value (Latin-1),
/// in UTF-8: a name that is no UTF-8 stays distinct, and its bytes come back.
std::string Latin1(std::string_view bytes);

/// The document of a check of the installation at `revision`: the steps,
/// files and disk space of `report`, the problems and warnings of `checker`.
void WriteJsonReport(std::ostream& out, const std::string& revision, const CheckReport& report,
                     const Checker& checker);

/// The document of a check that could not be made, `error` saying why.
void WriteJsonError(std::ostream& out, const std::string& error);

}  // namespace orvane
