// The revision chain, written down once: every step, the conversions it
// runs in their order, and every file each conversion reads and writes, with
// its layout, the temporary it is written under and what the run does when a
// file is missing or cannot be used. The upgrade runs the chain from here,
// --check walks its inputs and outputs, and --backup lists its files from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "convert/conversions.h"
#include "convert/data_files.h"
#include "convert/layout.h"
#include "convert/temporary_names.h"

namespace orvane {

struct RunContext;

/// The revision the chain ends at.
inline constexpr const char* kLatestRevision = "1.12 A40";

// ---------------------------------------------------------------------------
// The layouts the chain reads; those with texts are defined beside the
// table that converts them.

extern const Layout kOldUserLayout;          // users.dat up to "1.12 A37"
extern const Layout kPendingPasswordLayout;  // users.dat from "1.12 A39": what the migration reads
extern const Layout kOldMessageBaseLayout;   // mbases.dat up to "1.12 A37"
extern const Layout kOldFileBaseLayout;      // fbases.dat up to "1.12 A37"
extern const Layout kOldEventLayout;
extern const Layout kOldServerLayout;
extern const Layout kOldGroupLayout;
extern const Layout kOldThemeLayout;
extern const Layout kFileListLayout;
// Layouts without texts (catalogue.cc).
extern const Layout kConfigLayout;
extern const Layout kLastReadLayout;
extern const Layout kOldMessageScanLayout;
extern const Layout kOldFileScanLayout;

// ---------------------------------------------------------------------------
// Files.

/// Where the files a name stands for are.
enum class Where : uint8_t {
  kRoot,         // the installation's root: the name itself
  kData,         // the DATA directory: DataPath + name
  kMessageBase,  // one per message base: Path + FileName + name
  kFileBase,     // one per file base: DataPath + FileName + name
  kAfterTarget,  // a temporary: its target's whole name + name
};

/// Where a file of a conversion lies, and its name there.
struct FilePlace {
  Where where;
  const char* name;  // a file name, or the ending after a base's or target's name
};

/// What a missing file, or one that is there but cannot be used, comes to.
/// `means` is said by the check, with "{base}" standing for the base whose
/// file it is and "{step}" for the revision the step starts from; `words`
/// are what the conversion prints then (null: it prints nothing of its own).
struct Outcome {
  const char* means;
  const char* words = nullptr;
};

/// Whether the conversion can do anything further without the file.
enum class Need : uint8_t {
  kOptional,      // the conversion goes on without it
  kNeeded,        // without it the conversion writes nothing
  kNeededByStep,  // without it the conversion fails, and the step (or the run) ends
};

/// A file a conversion reads.
struct Input {
  FilePlace file;
  const Layout* layout;
  Need need;
  Outcome missing;
  Outcome unusable;            // there, but cannot be opened or read
  const char* trailing;        // what becomes of bytes after the last whole record
  const char* verb = "reads";  // "rewrites" for a file converted in place
};

/// Who puts an output's temporary in its target's place.
enum class PlacedBy : uint8_t {
  kConversion,  // the conversion, as soon as the temporary is complete
  kStep,        // the step, once every one of its conversions succeeded
};

/// A file a conversion writes: the target it ends as, the temporary it is
/// written under first, and as many records as input `counted_from` has
/// (of the same base, where that is a base's file).
struct Output {
  FilePlace target;
  FilePlace temporary;
  int32_t record_size;
  size_t counted_from;
  PlacedBy placed_by = PlacedBy::kConversion;
};

// ---------------------------------------------------------------------------
// Conversions and steps.

/// What a conversion does to the files it writes. Whatever reads the
/// catalogue to follow a conversion (the check and the pre-flight, the
/// backup) switches on it with no default, so a kind it has no answer for
/// does not build.
enum class ConversionKind : uint8_t {
  kRecordRewrite,       // a record file rewritten whole through a temporary that takes its name
  kBaseFilesInPlace,    // a file of each base rewritten where it stands
  kIndexBuild,          // a file of each base built anew from a list beside it
  kScanBuild,           // a file of each base built from the users and the bases
  kConfigRewrite,       // orvane.dat rewritten where it stands
  kPasswordMigration,   // users.dat rewritten in its own layout
};

enum class ConversionResult : uint8_t {
  kConverted,
  kFailed,   // the step fails and is undone
  kStopRun,  // the step is undone and the run ends here
};

struct Conversion {
  const char* name;   // what the check calls it
  const char* title;  // what the console prints before its result words
  ConversionKind kind;
  std::span<const Input> inputs;
  std::span<const Output> outputs;
  /// Runs the conversion in the run it is handed.
  ConversionResult (*run)(RunContext& run);
};

/// A temporary the step puts in its target's place, in the DATA directory.
struct Swap {
  const char* from;
  const char* to;
};

struct Step {
  const char* from;
  const char* to;
  /// Run in order; the first that fails ends the step.
  std::span<const Conversion* const> conversions;
  /// The conversions whose outputs the step puts in place (PlacedBy::kStep),
  /// in the order it puts them there; empty: in the order they run.
  std::span<const Conversion* const> placing_order = {};
  /// Printed after a failed conversion (unless a stop was asked for); may be null.
  const char* failure_line = nullptr;
  /// Runs with the step after it as one unit, stamped once at the end and
  /// undone together, its users.dat carried through both steps' conversions
  /// in one pass (see CarryUsersThroughPasswords).
  bool joins_next = false;
  /// Said once the failed step is undone, in place of the line that names the
  /// revision the files are still at; may be null.
  const char* undone_line = nullptr;
  /// What the check says an input that cannot be used comes to in this run,
  /// in place of what the catalogue says of it; may be null.
  const char* unusable_means = nullptr;
};

/// Who puts the files `conversion` writes in place: one for all of them.
PlacedBy PlacerOf(const Conversion& conversion);

/// The temporaries `step` puts in their targets' places once every one of its
/// conversions succeeded, in that order: the outputs its conversions leave
/// to the step.
std::vector<Swap> SwapsOf(const Step& step);

// The conversions, each described once (catalogue.cc).
extern const Conversion kLastReadsEntry;
extern const Conversion kGroupsEntry;
extern const Conversion kFileListIndexesEntry;
extern const Conversion kThemesEntry;
extern const Conversion kScanSettingsEntry;
extern const Conversion kConfigA39Entry;
extern const Conversion kUsersEntry;
extern const Conversion kFileBasesEntry;
extern const Conversion kMessageBasesEntry;
extern const Conversion kServersEntry;
extern const Conversion kEventsEntry;
extern const Conversion kPasswordsEntry;
extern const Conversion kConfigA40Entry;

/// The steps of the chain, in order.
std::span<const Step> Chain();
/// The step from `revision` and every one after it; empty when no step
/// starts at `revision` (the latest revision included).
std::span<const Step> StepsFrom(const std::string& revision);
/// The steps run as one unit from `revision`, under one journal: the step
/// from there and, where it joins the next, that one too; empty as above.
std::span<const Step> UnitFrom(const std::string& revision);
/// True when the chain names `revision`, the latest included.
bool IsKnownRevision(const std::string& revision);
/// The password migration alone, run at the latest revision.
const Step& PasswordRun();
/// True when a run with `run_args` at `revision` is the password run.
bool IsPasswordRun(const std::vector<std::string>& run_args, const std::string& revision);

/// Every conversion of the catalogue, each once, in the order of the chain.
std::vector<const Conversion*> Conversions();

}  // namespace orvane
