// The conversions of the revision chain. Each prints its title and its result
// words on one console line; those that return a result return true on success.
#pragma once

namespace orvane {

// "1.10 A11" -> "1.12 A3". Each returns false when a read or write failed.
bool ConvertLastReads();
bool ConvertGroups();
bool BuildFileListIndexes();

// "1.12 A3" -> "1.12 A19".
enum class ThemeResult {
  kConverted,  // theme.dat holds the new layout
  kFailed,     // theme.dat is as it was; the step fails and is undone
  kStopRun,    // theme.dat cannot be opened; the run ends here
};
ThemeResult ConvertThemes();

// "1.12 A19" -> "1.12 A37".
bool ConvertScanSettings();

// "1.12 A37" -> "1.12 A39" and "1.12 A39" -> "1.12 A40": orvane.dat
// rewritten in place into the next layout.
bool ConfigToA39();
bool ConfigToA40();

// "1.12 A37" -> "1.12 A39", each writing a ".new" file beside its data file.
bool ConvertUsers();
bool ConvertFileBases();
bool ConvertMessageBases();
bool ConvertServers();
bool ConvertEvents();

// "1.12 A39" -> "1.12 A40", and the PASSWORD mode.
bool MigratePasswords();

// A run that goes from "1.12 A37" on through "1.12 A39" writes users.dat once.
// While asked to carry, ConvertUsers makes users.new in the "1.12 A40" layout
// (the user conversion and the password migration after it, in one pass), and
// the MigratePasswords after it, finding that file's users already migrated,
// prints its line without a second pass. Asking anew forgets what was carried.
void CarryUsersThroughPasswords(bool carry);

}  // namespace orvane
