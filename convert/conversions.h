// The conversions of the revision chain. Each prints its title and its result
// words on one console line; those that return a result return true on success.
// Each runs in the run it is handed (the forms "...In"); the forms by the
// names alone run in the run in force (conversions.cc).
#pragma once

namespace orvane {

struct RunContext;

// "1.10 A11" -> "1.12 A3". Each returns false when a read or write failed.
bool ConvertLastReads();
bool ConvertLastReadsIn(RunContext& run);
bool ConvertGroups();
bool ConvertGroupsIn(RunContext& run);
bool BuildFileListIndexes();
bool BuildFileListIndexesIn(RunContext& run);

// "1.12 A3" -> "1.12 A19".
enum class ThemeResult {
  kConverted,  // theme.dat holds the new layout
  kFailed,     // theme.dat is as it was; the step fails and is undone
  kStopRun,    // theme.dat cannot be opened; the run ends here
};
ThemeResult ConvertThemes();
ThemeResult ConvertThemesIn(RunContext& run);

// "1.12 A19" -> "1.12 A37".
bool ConvertScanSettings();
bool ConvertScanSettingsIn(RunContext& run);

// "1.12 A37" -> "1.12 A39" and "1.12 A39" -> "1.12 A40": orvane.dat
// rewritten in place into the next layout.
bool ConfigToA39();
bool ConfigToA40();

// "1.12 A37" -> "1.12 A39", each writing a ".new" file beside its data file.
bool ConvertUsers();
bool ConvertUsersIn(RunContext& run);
bool ConvertFileBases();
bool ConvertFileBasesIn(RunContext& run);
bool ConvertMessageBases();
bool ConvertMessageBasesIn(RunContext& run);
bool ConvertServers();
bool ConvertServersIn(RunContext& run);
bool ConvertEvents();
bool ConvertEventsIn(RunContext& run);

// "1.12 A39" -> "1.12 A40", and the PASSWORD mode.
bool MigratePasswords();
bool MigratePasswordsIn(RunContext& run);

// A run that goes from "1.12 A37" on through "1.12 A39" writes users.dat once.
// While asked to carry, ConvertUsers makes users.new in the "1.12 A40" layout
// (the user conversion and the password migration after it, in one pass), and
// the MigratePasswords after it, finding that file's users already migrated,
// prints its line without a second pass. Asking anew forgets what was carried.
void CarryUsersThroughPasswords(RunContext& run, bool carry);

}  // namespace orvane
