// Plausible field content for synthetic board data: names, places, phone
// numbers, file names, date texts and packed time stamps.
#pragma once

#include <cstdint>
#include <string>

#include "support/bytes.h"
#include "tools/synthetic/random.h"

namespace orvane::synthetic {

std::string PersonName(Random& rng);
/// A handle such as "NightOwl42".
std::string Handle(Random& rng);
std::string StreetAddress(Random& rng);
std::string CityState(Random& rng);
std::string ZipCode(Random& rng);
std::string PhoneNumber(Random& rng);
/// Mixed-case letters and digits, 4 to 15 characters.
std::string Password(Random& rng);
/// `count` words of filler text separated by blanks.
std::string Words(Random& rng, int count);
/// A listed file's name such as "Setup_v2.zip", mixed case.
std::string ListedFileName(Random& rng);
/// A topic for a message or file base, such as "Programming".
std::string Topic(Random& rng);
/// An access rule text such as "s20 f3".
std::string AccessRule(Random& rng);
/// A network address such as "1:234/567".
std::string NetAddress(Random& rng);

/// A date text MM/DD/YY between 1985 and 2019, mostly well formed; now and
/// then empty, all zeros or with blanks for the leading zeros.
std::string DateText(Random& rng);
/// A packed DOS date and time between 1990 and 2024, now and then 0 (never).
uint32_t DosStamp(Random& rng);

/// Writes `text` as the Str(capacity) at `offset`. Once in `damage_one_in`
/// calls (never when it is 0) the length byte claims more than the field
/// holds, as a damaged record would.
void PutText(Bytes record, size_t offset, size_t capacity, const std::string& text, Random& rng,
             uint32_t damage_one_in);

}  // namespace orvane::synthetic
