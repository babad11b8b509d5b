// The chain, step by step, with every file each conversion touches.
#include "convert/catalogue.h"

#include <algorithm>

#include "convert/file_bases.h"
#include "convert/installation.h"
#include "convert/message_bases.h"
#include "convert/users.h"

namespace orvane {

namespace {

template <bool (*Convert)(RunContext&)>
ConversionResult Ran(RunContext& run) {
  return Convert(run) ? ConversionResult::kConverted : ConversionResult::kFailed;
}

// orvane.dat lies in the root, and its head is the driver's: nothing of the run.
template <bool (*Convert)()>
ConversionResult RanOnTheRoot(RunContext&) {
  return Convert() ? ConversionResult::kConverted : ConversionResult::kFailed;
}

ConversionResult RanThemes(RunContext& run) {
  switch (ConvertThemesIn(run)) {
    case ThemeResult::kConverted: return ConversionResult::kConverted;
    case ThemeResult::kFailed: return ConversionResult::kFailed;
    case ThemeResult::kStopRun: return ConversionResult::kStopRun;
  }
  return ConversionResult::kFailed;
}

}  // namespace

// The layouts without texts: only their record sizes.
constexpr Layout kConfigLayout = {static_cast<int32_t>(kConfigRecordSize), {}};
constexpr Layout kLastReadLayout = {kLastReadRecordSize, {}};
constexpr Layout kOldMessageScanLayout = {kOldMessageScanRecordSize, {}};
constexpr Layout kOldFileScanLayout = {kOldFileScanRecordSize, {}};

// The tables below are constants, local to this file; only the layouts and
// the entries the header names are seen outside it.

// What the check says of a file the step cannot do without.
constexpr const char* kStepFails = "the step fails and the run stops at {step}";

// ---------------------------------------------------------------------------
// "1.10 A11" -> "1.12 A3"

constexpr Input kLastReadInputs[] = {
    {{Where::kData, kMessageBasesFileName},
     &kOldMessageBaseLayout,
     Need::kNeeded,
     {"no lastread file is converted"},
     {"the lastread conversion fails and the run stops at {step}"},
     "they are not read as a base"},
    {{Where::kMessageBase, kLastReadEnding},
     &kLastReadLayout,
     Need::kOptional,
     {"the lastread conversion passes over {base}"},
     {"the lastread conversion fails and the run stops at {step}"},
     "they stay as they are",
     "rewrites"},
    // Read only when a lastread file holds a record: each names a user by
    // its record number here.
    {{Where::kData, kUsersFileName},
     &kOldUserLayout,
     Need::kOptional,
     {"the lastread conversion fails and the run stops at {step}"},
     {"the lastread conversion fails and the run stops at {step}"},
     "they are not read as a user"},
};
constexpr Output kLastReadOutputs[] = {
    {{Where::kMessageBase, kLastReadEnding},
     {Where::kAfterTarget, kLastReadTemporaryEnding},
     kLastReadRecordSize,
     1},
};
constexpr Conversion kLastReadsEntry = {
    .name = "Lastread pointers",
    .title = "Updating Lastread pointers: 1.10 -> 1.12 : ",
    .kind = ConversionKind::kBaseFilesInPlace,
    .inputs = kLastReadInputs,
    .outputs = kLastReadOutputs,
    .run = Ran<ConvertLastReadsIn>,
};

// The two group files, one after the other through the same temporary.
constexpr Input GroupInput(const char* name) {
  return {{Where::kData, name},
          &kOldGroupLayout,
          Need::kOptional,
          {"the group data conversion passes it over"},
          {"the group data conversion fails and the run stops at {step}"},
          "they are dropped"};
}
constexpr Output GroupOutput(const char* name, size_t counted_from) {
  return {
      {Where::kData, name}, {Where::kData, kGroupsTemporaryName}, kGroupRecordSize, counted_from};
}
constexpr Input kGroupInputs[] = {GroupInput(kGlobalGroupsFileName),
                                  GroupInput(kFileGroupsFileName)};
constexpr Output kGroupOutputs[] = {GroupOutput(kGlobalGroupsFileName, 0),
                                    GroupOutput(kFileGroupsFileName, 1)};
constexpr Conversion kGroupsEntry = {
    .name = "Group data",
    .title = "Updating group data       : 1.10 -> 1.12 : ",
    .kind = ConversionKind::kRecordRewrite,
    .inputs = kGroupInputs,
    .outputs = kGroupOutputs,
    .run = Ran<ConvertGroupsIn>,
};

constexpr Input kFileListIndexInputs[] = {
    {{Where::kData, kFileBasesFileName},
     &kOldFileBaseLayout,
     Need::kNeeded,
     {"no file list index is built"},
     {"the file list indexes fail and the run stops at {step}"},
     "they are not read as a base"},
    {{Where::kFileBase, kFileListEnding},
     &kFileListLayout,
     Need::kOptional,
     {"{base} gets no index"},
     {"the file list indexes fail and the run stops at {step}"},
     "they are not indexed"},
};
constexpr Output kFileListIndexOutputs[] = {
    {{Where::kFileBase, kFileIndexEnding},
     {Where::kFileBase, kNewIndexExtension},
     kFileIndexEntrySize,
     1},
};
constexpr Conversion kFileListIndexesEntry = {
    .name = "File list indexes",
    .title = "Creating filebase list indexes           : ",
    .kind = ConversionKind::kIndexBuild,
    .inputs = kFileListIndexInputs,
    .outputs = kFileListIndexOutputs,
    .run = Ran<BuildFileListIndexesIn>,
};

// ---------------------------------------------------------------------------
// "1.12 A3" -> "1.12 A19"

constexpr const char* kThemesStopRun =
    "the run ends at the theme step, the revision stays 1.12 A3 and no later step runs";
constexpr Input kThemeInputs[] = {
    {{Where::kData, kThemesFileName},
     &kOldThemeLayout,
     Need::kNeededByStep,
     {kThemesStopRun, "Unable to open theme.dat"},
     {kThemesStopRun, "Unable to open theme.dat"},
     "they are dropped"},
};
constexpr Output kThemeOutputs[] = {
    {{Where::kData, kThemesFileName}, {Where::kData, kNewThemeName}, kThemeRecordSize, 0},
};
constexpr Conversion kThemesEntry = {
    .name = "Theme definitions",
    .title = "Updating Theme definitions: 1.10 -> 1.12 : ",
    .kind = ConversionKind::kRecordRewrite,
    .inputs = kThemeInputs,
    .outputs = kThemeOutputs,
    .run = RanThemes,
};

// ---------------------------------------------------------------------------
// "1.12 A19" -> "1.12 A37"

constexpr const char* kScanFails = "the scan settings conversion fails and the run stops at {step}";
constexpr const char* kScanDefaults = "every user of {base} gets the base's default settings";
// Without any of these the conversion fails.
constexpr Input ScanInput(const char* name, const Layout* layout, const char* trailing) {
  return {{Where::kData, name}, layout, Need::kNeededByStep, {kScanFails}, {kScanFails}, trailing};
}
// A base without its scan file gives every user the base's defaults.
constexpr Input OldScanInput(Where where, const Layout* layout) {
  return {{where, kScanEnding}, layout,       Need::kOptional,
          {kScanDefaults},      {kScanFails}, "they are not read"};
}
constexpr Input kScanInputs[] = {
    ScanInput(kUsersFileName, &kOldUserLayout, "they are not read as a user"),
    ScanInput(kMessageBasesFileName, &kOldMessageBaseLayout, "they are not read as a base"),
    ScanInput(kFileBasesFileName, &kOldFileBaseLayout, "they are not read as a base"),
    OldScanInput(Where::kMessageBase, &kOldMessageScanLayout),
    OldScanInput(Where::kFileBase, &kOldFileScanLayout),
};
// One record per user record of users.dat.
constexpr Output kScanOutputs[] = {
    {{Where::kMessageBase, kScanEnding},
     {Where::kMessageBase, kNewScanExtension},
     kMessageScanRecordSize,
     0},
    {{Where::kFileBase, kScanEnding},
     {Where::kFileBase, kNewScanExtension},
     kFileScanRecordSize,
     0},
};
constexpr Conversion kScanSettingsEntry = {
    .name = "Scan settings",
    .title = "Updating Msg/File scan settings to 1.12 : ",
    .kind = ConversionKind::kScanBuild,
    .inputs = kScanInputs,
    .outputs = kScanOutputs,
    .run = Ran<ConvertScanSettingsIn>,
};

// ---------------------------------------------------------------------------
// "1.12 A37" -> "1.12 A39" -> "1.12 A40"

constexpr const char* kConfigTitle = "Updating Base configuration to 1.12 : ";
constexpr Input kConfigInputs[] = {
    {{Where::kRoot, kConfigFileName},
     &kConfigLayout,
     Need::kNeeded,
     {kStepFails, "CANNOT OPEN ORVANE.DAT"},
     {kStepFails, "CANNOT OPEN ORVANE.DAT"},
     "they are dropped",
     "rewrites"},
};
constexpr Output kConfigOutputs[] = {
    {{Where::kRoot, kConfigFileName},
     {Where::kRoot, kConfigTemporaryName},
     kConfigLayout.record_size,
     0},
};
constexpr Conversion kConfigA39Entry = {
    .name = "Base configuration",
    .title = kConfigTitle,
    .kind = ConversionKind::kConfigRewrite,
    .inputs = kConfigInputs,
    .outputs = kConfigOutputs,
    .run = RanOnTheRoot<ConfigToA39>,
};
constexpr Conversion kConfigA40Entry = {
    .name = "Base configuration",
    .title = kConfigTitle,
    .kind = ConversionKind::kConfigRewrite,
    .inputs = kConfigInputs,
    .outputs = kConfigOutputs,
    .run = RanOnTheRoot<ConfigToA40>,
};

// A record conversion of the "1.12 A37" step: one file into its ".new"
// sibling, which the step puts in its place.
constexpr Input RecordInput(const char* name, const Layout* layout, const char* goes_on,
                            const char* missing_words, const char* open_failed_words) {
  // Here the two failure cases part: a missing file is reported and the step goes on, while one
  // that exists but cannot be opened stops the run. Each pair holds the consequence first and the
  // conversion's own words second.
  return {{Where::kData, name},
          layout,
          Need::kNeeded,
          {goes_on, missing_words},
          {kStepFails, open_failed_words},
          "they are dropped"};
}
constexpr Output RecordOutput(const char* name, const char* new_name, int32_t record_size) {
  // PlacedBy::kStep leaves the finished file under new_name until the step's swaps run, so an
  // output built here needs a matching Swap in each step that lists its conversion.
  return {{Where::kData, name}, {Where::kData, new_name}, record_size, 0, PlacedBy::kStep};
}

constexpr const char* kNoDatabaseGoesOn =
    "the conversion reports \"No database found\" and the step goes on without it";
constexpr const char* kNotFoundGoesOn =
    "the conversion reports \"File not found\" and the step goes on without it";

constexpr Input kUserInputs[] = {RecordInput(kUsersFileName, &kOldUserLayout, kNoDatabaseGoesOn,
                                             "No database found", "UNABLE TO OPEN USERS.DAT")};
constexpr Output kUserOutputs[] = {RecordOutput(kUsersFileName, kNewUsersName, kUserRecordSize)};
constexpr Conversion kUsersEntry = {
    .name = "User records",
    .title = "Updating User records to 1.12 : ",
    .kind = ConversionKind::kRecordRewrite,
    .inputs = kUserInputs,
    .outputs = kUserOutputs,
    .run = Ran<ConvertUsersIn>,
};

constexpr Input kFileBaseInputs[] = {RecordInput(kFileBasesFileName, &kOldFileBaseLayout,
                                                 kNoDatabaseGoesOn, "No database found",
                                                 "UNABLE TO OPEN FBASES.DAT")};
constexpr Output kFileBaseOutputs[] = {
    RecordOutput(kFileBasesFileName, kNewFileBasesName, kFileBaseRecordSize)};
constexpr Conversion kFileBasesEntry = {
    .name = "File base records",
    .title = "Updating File Base records to 1.12 : ",
    .kind = ConversionKind::kRecordRewrite,
    .inputs = kFileBaseInputs,
    .outputs = kFileBaseOutputs,
    .run = Ran<ConvertFileBasesIn>,
};

constexpr Input kMessageBaseInputs[] = {RecordInput(kMessageBasesFileName, &kOldMessageBaseLayout,
                                                    kNoDatabaseGoesOn, "No database found",
                                                    "UNABLE TO OPEN MBASES.DAT")};
constexpr Output kMessageBaseOutputs[] = {
    RecordOutput(kMessageBasesFileName, kNewMessageBasesName, kMessageBaseRecordSize)};
constexpr Conversion kMessageBasesEntry = {
    .name = "Message base records",
    .title = "Updating Message Base records to 1.12 : ",
    .kind = ConversionKind::kRecordRewrite,
    .inputs = kMessageBaseInputs,
    .outputs = kMessageBaseOutputs,
    .run = Ran<ConvertMessageBasesIn>,
};

constexpr Input kServerInputs[] = {RecordInput(kServersFileName, &kOldServerLayout, kNotFoundGoesOn,
                                               "File not found", "UNABLE TO OPEN DATA FILE")};
constexpr Output kServerOutputs[] = {
    RecordOutput(kServersFileName, kNewServersName, kServerRecordSize)};
constexpr Conversion kServersEntry = {
    .name = "Server records",
    .title = "Updating Server records to 1.12 : ",
    .kind = ConversionKind::kRecordRewrite,
    .inputs = kServerInputs,
    .outputs = kServerOutputs,
    .run = Ran<ConvertServersIn>,
};

constexpr Input kEventInputs[] = {RecordInput(kEventsFileName, &kOldEventLayout, kNotFoundGoesOn,
                                              "File not found", "UNABLE TO OPEN DATA FILE")};
constexpr Output kEventOutputs[] = {
    RecordOutput(kEventsFileName, kNewEventsName, kEventRecordSize)};
constexpr Conversion kEventsEntry = {
    .name = "Event records",
    .title = "Updating Event records to 1.12 : ",
    .kind = ConversionKind::kRecordRewrite,
    .inputs = kEventInputs,
    .outputs = kEventOutputs,
    .run = Ran<ConvertEventsIn>,
};

// users.dat keeps its layout; the migration reads the pending passwords.
constexpr Input kPasswordInputs[] = {
    {{Where::kData, kUsersFileName},
     &kPendingPasswordLayout,
     Need::kNeeded,
     {"the migration reports \"No database found\" and goes on without it", "No database found"},
     {kStepFails, "UNABLE TO OPEN USERS.DAT"},
     "they are dropped"},
};
constexpr Output kPasswordOutputs[] = {
    RecordOutput(kUsersFileName, kNewUsersName, kUserRecordSize)};
constexpr Conversion kPasswordsEntry = {
    .name = "Password migration",
    .title = "Updating User records to 1.12 : ",
    .kind = ConversionKind::kPasswordMigration,
    .inputs = kPasswordInputs,
    .outputs = kPasswordOutputs,
    .run = Ran<MigratePasswordsIn>,
};

// ---------------------------------------------------------------------------
// The chain.

constexpr const Conversion* kA11Conversions[] = {&kLastReadsEntry, &kGroupsEntry,
                                                 &kFileListIndexesEntry};
constexpr const Conversion* kA3Conversions[] = {&kThemesEntry};
constexpr const Conversion* kA19Conversions[] = {&kScanSettingsEntry};
// The configuration entry is the one conversion here whose output is not placed by the step; the
// other five each have a line in kA37Swaps.
constexpr const Conversion* kA37Conversions[] = {&kConfigA39Entry, &kUsersEntry,
                                                 &kFileBasesEntry, &kMessageBasesEntry,
                                                 &kServersEntry,   &kEventsEntry};
constexpr const Conversion* kA39Conversions[] = {&kPasswordsEntry, &kConfigA40Entry};
// Points to the same entry as kA39Conversions, so a change to the migration's tables reaches both
// the upgrade and the separate password run.
constexpr const Conversion* kPasswordConversions[] = {&kPasswordsEntry};

// The "1.12 A37" step puts its files in place in this order.
constexpr const Conversion* kA37PlacingOrder[] = {&kFileBasesEntry, &kMessageBasesEntry,
                                                  &kUsersEntry, &kEventsEntry, &kServersEntry};

// The line the board's operators know from a failed scan conversion.
constexpr const char* kScanFailureLine = "An error occured during conversion.";

constexpr Step kChain[] = {
    {"1.10 A11", "1.12 A3", kA11Conversions},
    {"1.12 A3", "1.12 A19", kA3Conversions},
    {"1.12 A19", "1.12 A37", kA19Conversions, {}, kScanFailureLine},
    {"1.12 A37", "1.12 A39", kA37Conversions, kA37PlacingOrder, nullptr, true},
    {"1.12 A39", kLatestRevision, kA39Conversions},
};

constexpr Step kPasswordRun = {
    .from = kLatestRevision,
    .to = kLatestRevision,
    .conversions = kPasswordConversions,
    .undone_line = "The password migration failed and was undone: users.dat is as it was",
    .unusable_means = "the password migration fails",
};

// True when every output `conversion` leaves to the step is a file of the
// DATA directory written under a temporary there, the names a swap takes.
constexpr bool LeavesDataFilesToStep(const Conversion& conversion) {
  for (const Output& output : conversion.outputs) {
    if (output.placed_by != PlacedBy::kStep) continue;
    if (output.target.where != Where::kData || output.temporary.where != Where::kData) return false;
  }
  return true;
}

constexpr bool LeavesAnyToStep(const Conversion& conversion) {
  for (const Output& output : conversion.outputs) {
    if (output.placed_by == PlacedBy::kStep) return true;
  }
  return false;
}

constexpr size_t Occurrences(std::span<const Conversion* const> list, const Conversion* wanted) {
  size_t count = 0;
  for (const Conversion* conversion : list) count += conversion == wanted ? 1 : 0;
  return count;
}

// A step's placing order, where it gives one, names each conversion that
// leaves outputs to the step once, and no other.
constexpr bool PlacesWhatItsConversionsLeave(const Step& step) {
  for (const Conversion* conversion : step.conversions) {
    if (!LeavesDataFilesToStep(*conversion)) return false;
    if (step.placing_order.empty()) continue;
    if (Occurrences(step.placing_order, conversion) != (LeavesAnyToStep(*conversion) ? 1 : 0)) {
      return false;
    }
  }
  for (const Conversion* placed : step.placing_order) {
    if (Occurrences(step.conversions, placed) != 1) return false;
  }
  return true;
}

// Each conversion writes at least one file, and one of them places them all.
constexpr bool PlacedOneWay(const Conversion& conversion) {
  for (const Output& output : conversion.outputs) {
    if (output.placed_by != conversion.outputs[0].placed_by) return false;
  }
  return !conversion.outputs.empty();
}

constexpr bool EveryStepPlacesWhatItsConversionsLeave() {
  for (const Step& step : kChain) {
    if (!PlacesWhatItsConversionsLeave(step)) return false;
    for (const Conversion* conversion : step.conversions) {
      if (!PlacedOneWay(*conversion)) return false;
    }
  }
  return PlacesWhatItsConversionsLeave(kPasswordRun);
}
static_assert(EveryStepPlacesWhatItsConversionsLeave());

std::span<const Step> Chain() { return kChain; }

PlacedBy PlacerOf(const Conversion& conversion) { return conversion.outputs[0].placed_by; }

std::vector<Swap> SwapsOf(const Step& step) {
  std::vector<Swap> swaps;
  const std::span<const Conversion* const> order =
      step.placing_order.empty() ? step.conversions : step.placing_order;
  for (const Conversion* conversion : order) {
    for (const Output& output : conversion->outputs) {
      if (output.placed_by == PlacedBy::kStep)
        swaps.push_back({output.temporary.name, output.target.name});
    }
  }
  return swaps;
}

// The match is on the exact text. "1.12 A19" is found at index 2 and yields three steps, starting
// from A19, A37 and A39. The span points into the constant chain, so it stays valid after the
// call.
std::span<const Step> StepsFrom(const std::string& revision) {
  const std::span<const Step> chain = kChain;
  for (size_t i = 0; i < chain.size(); ++i) {
    if (revision == chain[i].from) return chain.subspan(i);
  }
  // Empty both for the latest revision and for one the chain does not know; a caller that must
  // tell them apart needs IsKnownRevision.
  return {};
}

std::span<const Step> UnitFrom(const std::string& revision) {
  const std::span<const Step> steps = StepsFrom(revision);
  if (steps.empty()) return steps;
  const bool joined = steps[0].joins_next && steps.size() > 1 && steps[1].from == steps[0].to;
  return steps.first(joined ? 2 : 1);
}

bool IsKnownRevision(const std::string& revision) {
  // No step starts at the latest revision, so it has to be tested by itself; otherwise a fully
  // converted board would count as unknown.
  return revision == kLatestRevision || !StepsFrom(revision).empty();
}

const Step& PasswordRun() { return kPasswordRun; }

bool IsPasswordRun(const std::vector<std::string>& run_args, const std::string& revision) {
  // The empty check must come first, as run_args[0] is read right after it. Only the first
  // argument is looked at, and on an older revision the word does not select the password run.
  return !run_args.empty() && UpperName(run_args[0]) == "PASSWORD" && revision == kLatestRevision;
}

// Walks the chain in running order and keeps the first sight of each entry.
std::vector<const Conversion*> Conversions() {
  std::vector<const Conversion*> all;
  for (const Step& step : kChain) {
    for (const Conversion* conversion : step.conversions) {
      // Entries are compared by address, so both configuration entries stay in the list despite
      // their equal names, while one listed in several steps would appear once.
      if (std::find(all.begin(), all.end(), conversion) == all.end()) all.push_back(conversion);
    }
  }
  return all;
}

}  // namespace orvane
