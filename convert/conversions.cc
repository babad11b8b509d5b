// The conversions by the names they go by, each in the run in force.
#include "convert/conversions.h"

#include "convert/run_context.h"

namespace orvane {

bool ConvertLastReads() { return ConvertLastReadsIn(CurrentRun()); }
bool ConvertGroups() { return ConvertGroupsIn(CurrentRun()); }
bool BuildFileListIndexes() { return BuildFileListIndexesIn(CurrentRun()); }
bool ConvertScanSettings() { return ConvertScanSettingsIn(CurrentRun()); }
ThemeResult ConvertThemes() { return ConvertThemesIn(CurrentRun()); }
bool ConvertUsers() { return ConvertUsersIn(CurrentRun()); }
bool ConvertFileBases() { return ConvertFileBasesIn(CurrentRun()); }
bool ConvertMessageBases() { return ConvertMessageBasesIn(CurrentRun()); }
bool ConvertServers() { return ConvertServersIn(CurrentRun()); }
bool ConvertEvents() { return ConvertEventsIn(CurrentRun()); }
bool MigratePasswords() { return MigratePasswordsIn(CurrentRun()); }

}  // namespace orvane
