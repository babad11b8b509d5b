// The base configuration, orvane.dat in the installation's root: one
// ConfigRecord of 5282 bytes. Its first 341 bytes, ConfigHead, carry the
// data-file revision and the directories the whole run works in.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "convert/conversions.h"
#include "convert/data_files.h"
#include "support/result.h"
#include "support/status.h"

namespace orvane {

struct RunContext;

// ConfigRecord: offset, size (a Str(N) takes N + 1 bytes).
inline constexpr size_t kDataFileVersionOffset = 0;  // Str(8)
inline constexpr size_t kDataFileVersionCapacity = 8;
inline constexpr size_t kRevisionStampSize = 9;
inline constexpr size_t kHeadLongOffset = 13;    // longint
inline constexpr size_t kSystemPathOffset = 17;  // Str(80)
inline constexpr size_t kDataPathOffset = 98;    // Str(80)
inline constexpr size_t kPathCapacity = 80;
inline constexpr size_t kSourceTextOffset = 503;      // Str(80), copied to 4558
inline constexpr size_t kCopiedTextOffset = 4558;     // Str(80)
inline constexpr size_t kPatternBlocksOffset = 2656;  // 4 x PatternBlock
inline constexpr size_t kPatternBlockSize = 35;
inline constexpr size_t kPatternBlockCount = 4;
inline constexpr size_t kFlagA40Offset = 4124;    // byte, 50 from 1.12 A40
inline constexpr size_t kFlagOffset4525 = 4525;   // byte
inline constexpr size_t kFlagOffset4727 = 4727;   // byte
inline constexpr size_t kFlagOffset4728 = 4728;   // byte
inline constexpr size_t kFlagOffset4883 = 4883;   // byte
inline constexpr size_t kFlagOffset4884 = 4884;   // byte
inline constexpr size_t kFourBytesOffset = 4885;  // four bytes
inline constexpr size_t kLongOffset4889 = 4889;   // longint

// PatternBlock: offsets inside one block.
inline constexpr size_t kPatternByte1 = 0;
inline constexpr size_t kPatternByte2 = 1;
inline constexpr size_t kPatternWord1 = 2;
inline constexpr size_t kPatternLong1 = 4;
inline constexpr size_t kPatternByte3 = 8;
inline constexpr size_t kPatternDateTime = 9;  // Str(25)
inline constexpr size_t kPatternDateTimeCapacity = 25;
inline constexpr const char* kDateTimePattern = "YYYY.MM.DD HH:II:SS";

static_assert(kPatternBlocksOffset + kPatternBlockCount * kPatternBlockSize == 2796);
static_assert(kPatternDateTime + kPatternDateTimeCapacity + 1 == kPatternBlockSize);
static_assert(kLongOffset4889 + 4 + 389 == kConfigRecordSize);

using ConfigRecordBytes = std::array<uint8_t, kConfigRecordSize>;

/// The revision text of the ConfigHead of `run`.
std::string DataFileVersion(const RunContext& run);

/// What reading the head of orvane.dat came to.
enum class HeadRead {
  kRead,        // ConfigHead holds it and the run's directories are set
  kCannotOpen,  // orvane.dat is missing or refuses to open
  kTooShort,    // it holds less than a head: the directories would be guesses
};
/// Reads the ConfigHead of `run`, zeroed first, from orvane.dat in the
/// current directory and sets the run's directories from it; `*opened` gets
/// the status of the open (or of a read the system refused).
HeadRead LoadConfigHead(RunContext& run, Status* opened);
/// Whether orvane.dat, whose open gave `opened`, is there as a name: a
/// symbolic link to nothing is, although its open finds no file. Only one
/// that is there says why it could not be opened.
bool ConfigNamed(const Status& opened);
/// The same for `run`, with orvane.dat opened for reading only; false, with
/// the line to print in `why`, when the head could not be read.
bool LoadConfigHeadReadOnly(RunContext& run, std::string* why);

/// The data and system directories the head of the configuration file at
/// `path` (a backed-up copy) names, read without writing; false when it
/// cannot be read or holds no whole head.
bool ReadConfigPathsFrom(const std::string& path, std::string* data_path,
                         std::string* system_path);

/// The lines for a head that could not be read.
inline constexpr const char* kConfigCannotOpenLine =
    "Error opening ORVANE.DAT run this in root Orvane directory";
inline constexpr const char* kConfigTooShortLine =
    "Error reading ORVANE.DAT: the file is too short to hold a configuration";

/// The changes of the "1.12 A37" -> "1.12 A39" step, on a record in memory.
void ApplyConfigA39(ConfigRecordBytes& record);
/// The changes of the "1.12 A39" -> "1.12 A40" step, on a record in memory.
void ApplyConfigA40(ConfigRecordBytes& record);


}  // namespace orvane
