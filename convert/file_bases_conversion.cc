// fbases.dat: the "1.12 A37" -> "1.12 A39" conversion of every
// FileBaseRecord, 495 bytes into 640.
#include "convert/file_bases.h"

#include <array>

#include "convert/catalogue.h"
#include "convert/conversions.h"
#include "convert/record_conversion.h"
#include "convert/run_context.h"

namespace orvane {

namespace {

// The 640-byte FileBaseRecord, filled from the 495-byte one, which has no
// gaps: name, new offset, new size, fill, old offset, old size.
constexpr std::array<FieldMove, 20> kFileBaseMoves = {{
    {"Num0", 0, 2, Fill::kCopy, 0, 2},
    {"Text1", 2, 61, Fill::kString, 2, 41},  // widened from Str(40)
    {"Text2", 63, 61, Fill::kString, 43, 61},
    {"FileName", 124, 41, Fill::kString, 104, 41},
    {"Text3", 165, 21, Fill::kString, 145, 21},
    {"Text4", 186, 21, Fill::kString, 166, 21},
    {"Text30[1]", 207, 31, Fill::kString, 187, 31},
    {"Text30[2]", 238, 31, Fill::kString, 218, 31},
    {"Text30[3]", 269, 31, Fill::kString, 249, 31},
    {"Text30[4]", 300, 31, Fill::kString, 280, 31},
    {"Text30[5]", 331, 31, Fill::kString, 311, 31},
    {"Text30[6]", 362, 31, Fill::kString, 342, 31},
    {"(zero)", 393, 31, Fill::kZero},
    {"Text5", 424, 81, Fill::kString, 373, 81},
    {"ScanDefault", 505, 1, Fill::kCopy, 454, 1},
    {"Num1", 506, 4, Fill::kCopy, 455, 4},
    {"Stamp", 510, 4, Fill::kDosToUnix, 459, 4},
    {"Byte1", 514, 1, Fill::kCopy, 463, 1},
    // Widened from Str(30), the last old field: a longer length byte takes
    // only the characters up to the end of the old record.
    {"Text6", 515, 41, Fill::kString, 464, 31},
    {"(zero)", 556, 84, Fill::kZero},
}};
static_assert(CoversRecord(kFileBaseMoves, kFileBaseRecordSize));
static_assert(ReadsInside(kFileBaseMoves, kOldFileBaseRecordSize));
static_assert(FindMove(kFileBaseMoves, "Text6").old_offset +
                  FindMove(kFileBaseMoves, "Text6").old_size ==
              kOldFileBaseRecordSize);
static_assert(FindMove(kFileBaseMoves, "FileName").old_offset == kOldFileBaseFileNameOffset);
static_assert(FindMove(kFileBaseMoves, "FileName").old_size == kFileBaseFileNameCapacity + 1);
static_assert(FindMove(kFileBaseMoves, "FileName").new_offset == kFileBaseFileNameOffset);
static_assert(FindMove(kFileBaseMoves, "FileName").new_size == kFileBaseFileNameCapacity + 1);
static_assert(FindMove(kFileBaseMoves, "ScanDefault").old_offset == kOldFileBaseScanDefaultOffset);

constexpr auto kOldFileBaseTexts = OldTexts<CountOldTexts(kFileBaseMoves)>(kFileBaseMoves);

}  // namespace

const Layout kOldFileBaseLayout = {kOldFileBaseRecordSize, kOldFileBaseTexts};

bool ConvertFileBasesIn(RunContext& run) {
  return ConvertRecordFile(run, RecordConversionOf(kFileBasesEntry, kFileBaseMoves));
}

}  // namespace orvane
