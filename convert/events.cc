// event.dat: the "1.12 A37" -> "1.12 A39" conversion of every EventRecord,
// 412 bytes into 640, numbering the events in file order.
#include <array>

#include "convert/catalogue.h"
#include "convert/conversions.h"
#include "convert/record_conversion.h"
#include "convert/run_context.h"
#include "support/bytes.h"

namespace orvane {

namespace {

constexpr size_t kEventNumberOffset = 0;  // longint

// The 640-byte EventRecord, filled from the 412-byte one:
// name, new offset, new size, fill, old offset, old size. The old byte at
// 374 and the old bytes 381-411 are dropped.
constexpr std::array<FieldMove, 15> kEventMoves = {{
    {"EventNumber", 0, 4, Fill::kComputed},  // position in the file, from 1
    {"Byte1", 4, 1, Fill::kCopy, 0, 1},
    {"(zero)", 5, 1, Fill::kZero},
    {"Text1", 6, 41, Fill::kString, 1, 41},
    {"Byte2", 47, 1, Fill::kCopy, 42, 1},
    {"Short1", 48, 2, Fill::kCopy, 43, 2},
    {"ByteList", 50, 7, Fill::kCopy, 45, 7},
    {"Text2", 57, 161, Fill::kString, 52, 161},
    {"Text3", 218, 161, Fill::kString, 213, 161},
    {"Text4", 379, 161, Fill::kString, 213, 161},  // the old Text3 again
    {"Byte3", 540, 1, Fill::kCopy, 375, 1},
    {"(zero)", 541, 6, Fill::kZero},
    {"Long1", 547, 4, Fill::kCopy, 376, 4},
    {"Byte4", 551, 1, Fill::kCopy, 380, 1},
    {"(zero)", 552, 88, Fill::kZero},
}};
static_assert(CoversRecord(kEventMoves, kEventRecordSize));
static_assert(ReadsInside(kEventMoves, kOldEventRecordSize));
static_assert(FindMove(kEventMoves, "EventNumber").new_offset == kEventNumberOffset);

// Events are numbered by their place in the file, whatever they held.
void NumberEvent(Bytes to, ConstBytes /*from*/, int32_t number) {
  PutInt32(to, kEventNumberOffset, number);
}

constexpr auto kOldEventTexts = OldTexts<CountOldTexts(kEventMoves)>(kEventMoves);

}  // namespace

const Layout kOldEventLayout = {kOldEventRecordSize, kOldEventTexts};

bool ConvertEventsIn(RunContext& run) {
  return ConvertRecordFile(run, RecordConversionOf(kEventsEntry, kEventMoves, NumberEvent));
}

}  // namespace orvane
