// Date texts: the MM/DD/YY dates that the older user records keep as text,
// and the day numbers that the newer ones keep instead.
#pragma once

#include <cstdint>
#include <string_view>

namespace orvane {

/// True when the MM/DD/YY text has a month of 1 to 12 and a day of 1 to 31.
bool IsDateText(std::string_view text);
/// Julian Day Number of a MM/DD/YY text; years below 20 are 20YY.
int32_t DateTextToDayNumber(std::string_view text);
/// What a date field of the new layout holds for its old text: the day
/// number, or 0 when the text is no date.
int32_t DateFieldFromText(std::string_view text);

}  // namespace orvane
