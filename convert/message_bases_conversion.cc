// mbases.dat: the "1.12 A37" -> "1.12 A39" conversion of every
// MessageBaseRecord, 640 bytes into 768.
#include "convert/message_bases.h"

#include <array>

#include "convert/catalogue.h"
#include "convert/conversions.h"
#include "convert/record_conversion.h"
#include "convert/run_context.h"

namespace orvane {

namespace {

// The 768-byte MessageBaseRecord, filled from the 640-byte one:
// name, new offset, new size, fill, old offset, old size. The old byte at
// 238, the old bytes 397-427 and the old tail 611-639 are dropped.
constexpr std::array<FieldMove, 35> kMessageBaseMoves = {{
    {"Num0", 0, 2, Fill::kCopy, 554, 2},
    {"Text1", 2, 61, Fill::kString, 0, 41},  // widened from Str(40)
    {"Text2", 63, 14, Fill::kString, 41, 14},
    {"Text3", 77, 61, Fill::kString, 55, 61},
    {"FileName", 138, 41, Fill::kString, 116, 41},
    {"Path", 179, 81, Fill::kString, 157, 81},
    {"Byte1", 260, 1, Fill::kCopy, 239, 1},
    {"Byte2", 261, 1, Fill::kCopy, 240, 1},
    {"Byte3", 262, 1, Fill::kCopy, 241, 1},
    {"Text30[1]", 263, 31, Fill::kString, 242, 31},
    {"Text30[2]", 294, 31, Fill::kString, 273, 31},
    {"Text30[3]", 325, 31, Fill::kString, 304, 31},
    {"Text30[4]", 356, 31, Fill::kString, 366, 31},  // old slot 5
    {"Text30[5]", 387, 31, Fill::kString, 335, 31},  // old slot 4
    {"(zero)", 418, 31, Fill::kZero},
    {"Byte4", 449, 1, Fill::kCopy, 428, 1},
    {"Byte5", 450, 1, Fill::kCopy, 429, 1},
    {"Byte6", 451, 1, Fill::kCopy, 430, 1},
    {"Byte7", 452, 1, Fill::kCopy, 431, 1},
    {"Byte8", 453, 1, Fill::kCopy, 432, 1},
    {"Byte9", 454, 1, Fill::kCopy, 433, 1},
    {"Text4", 455, 51, Fill::kString, 434, 51},
    {"ScanDefaultA", 506, 1, Fill::kCopy, 485, 1},
    {"ScanDefaultB", 507, 1, Fill::kCopy, 486, 1},
    {"Num1", 508, 4, Fill::kWiden, 487, 2},
    {"Num2", 512, 2, Fill::kCopy, 489, 2},
    {"Text5", 514, 21, Fill::kString, 491, 21},
    {"Text6", 535, 21, Fill::kString, 512, 21},
    {"Text7", 556, 21, Fill::kString, 533, 21},
    {"Num3", 577, 4, Fill::kCopy, 556, 4},
    {"Stamp", 581, 4, Fill::kDosToUnix, 560, 4},
    {"Text8", 585, 41, Fill::kString, 564, 41},
    {"Num4", 626, 4, Fill::kCopy, 605, 4},
    {"Num5", 630, 2, Fill::kCopy, 609, 2},
    {"(zero)", 632, 136, Fill::kZero},
}};
static_assert(CoversRecord(kMessageBaseMoves, kMessageBaseRecordSize));
static_assert(ReadsInside(kMessageBaseMoves, kOldMessageBaseRecordSize));
static_assert(FindMove(kMessageBaseMoves, "FileName").old_offset == kOldMessageBaseFileNameOffset);
static_assert(FindMove(kMessageBaseMoves, "FileName").old_size == kMessageBaseFileNameCapacity + 1);
static_assert(FindMove(kMessageBaseMoves, "Path").old_offset == kOldMessageBasePathOffset);
static_assert(FindMove(kMessageBaseMoves, "Path").old_size == kMessageBasePathCapacity + 1);
static_assert(FindMove(kMessageBaseMoves, "Path").new_offset == kMessageBasePathOffset);
static_assert(FindMove(kMessageBaseMoves, "FileName").new_offset == kMessageBaseFileNameOffset);
static_assert(FindMove(kMessageBaseMoves, "FileName").new_size == kMessageBaseFileNameCapacity + 1);
static_assert(FindMove(kMessageBaseMoves, "ScanDefaultA").old_offset ==
              kOldMessageBaseScanDefaultAOffset);
static_assert(FindMove(kMessageBaseMoves, "ScanDefaultB").old_offset ==
              kOldMessageBaseScanDefaultBOffset);

constexpr auto kOldMessageBaseTexts =
    OldTexts<CountOldTexts(kMessageBaseMoves)>(kMessageBaseMoves);

}  // namespace

const Layout kOldMessageBaseLayout = {kOldMessageBaseRecordSize, kOldMessageBaseTexts};

bool ConvertMessageBasesIn(RunContext& run) {
  return ConvertRecordFile(run, RecordConversionOf(kMessageBasesEntry, kMessageBaseMoves));
}

}  // namespace orvane
