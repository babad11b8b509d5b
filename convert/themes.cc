// Theme definitions: theme.dat goes from the 768-byte theme record to the
// 576-byte one. The file is rewritten into theme.new, which then takes
// theme.dat's name in one rename, so theme.dat is either wholly old or
// wholly new.
#include <array>
#include <iostream>
#include <string>

#include "convert/catalogue.h"
#include "convert/console.h"
#include "convert/conversions.h"
#include "convert/installation.h"
#include "convert/record_conversion.h"
#include "convert/temporary_names.h"
#include "support/bytes.h"
#include "support/record_file.h"
#include "support/replacing_file.h"

namespace orvane {

namespace {

// The five fixed bytes after the seven copied single bytes.
constexpr size_t kFixedBytesOffset = 397;
constexpr std::array<uint8_t, 5> kFixedBytes = {0, ']', 9, '[', 9};

// Four 16-byte blocks of one layout; the third and fourth repeat the first, the
// second is the first with its own fixed values.
constexpr size_t kFirstBlockOffset = 483;
constexpr size_t kSecondBlockOffset = 499;
constexpr size_t kThirdBlockOffset = 515;
constexpr size_t kFourthBlockOffset = 531;
constexpr size_t kBlockSize = 16;
constexpr size_t kFirstBlockTailOffset = kFirstBlockOffset + 12;
constexpr std::array<uint8_t, 4> kFirstBlockTail = {113, 127, 30, 31};

// The bytes of the second block that differ from the first.
struct BlockByte {
  size_t byte;
  uint8_t value;
};
constexpr std::array<BlockByte, 11> kSecondBlockOwnBytes = {{
    {0, 1},
    {2, 9},
    {3, 1},
    {4, 9},
    {5, 9},
    {8, 11},
    {11, 7},
    {12, 7},
    {13, 15},
    {14, 31},
    {15, 27},
}};

constexpr std::array<FieldMove, 27> kThemeMoves = {{
    {"Long1", 0, 4, Fill::kCopy, 0, 4},
    {"Text1", 4, 21, Fill::kString, 4, 21},
    {"Text2", 25, 41, Fill::kString, 25, 41},
    {"Text3", 66, 81, Fill::kString, 66, 81},
    {"Text4", 147, 81, Fill::kString, 147, 81},
    {"Text5", 228, 81, Fill::kString, 228, 81},
    {"Text6", 309, 81, Fill::kString, 309, 81},
    {"Bytes1", 390, 7, Fill::kCopy, 390, 7},  // old byte 397 is dropped
    {"FixedBytes", kFixedBytesOffset, 5, Fill::kComputed},
    {"Bytes2", 402, 5, Fill::kCopy, 398, 5},
    {"Block13_1", 407, 13, Fill::kCopy, 403, 13},
    {"Block13_2", 420, 13, Fill::kCopy, 416, 13},
    {"Block13_3", 433, 13, Fill::kCopy, 429, 13},
    {"Block13_4", 446, 13, Fill::kCopy, 442, 13},
    {"Block13_5", 459, 13, Fill::kCopy, 468, 13},  // the old fifth block is dropped
    {"Bytes3", 472, 10, Fill::kCopy, 559, 10},
    {"Byte1", 482, 1, Fill::kCopy, 569, 1},
    {"FirstBlockByte0", kFirstBlockOffset, 1, Fill::kCopy, 570, 1},
    {"FirstBlockByte1", 484, 1, Fill::kZero},
    {"FirstBlockBytes2To8", 485, 7, Fill::kCopy, 571, 7},
    {"FirstBlockByte9", 492, 1, Fill::kZero},
    {"FirstBlockBytes10To11", 493, 2, Fill::kCopy, 578, 2},
    {"FirstBlockBytes12To15", kFirstBlockTailOffset, 4, Fill::kComputed},
    {"SecondBlock", kSecondBlockOffset, kBlockSize, Fill::kComputed},
    {"ThirdBlock", kThirdBlockOffset, kBlockSize, Fill::kComputed},
    {"FourthBlock", kFourthBlockOffset, kBlockSize, Fill::kComputed},
    {"Unused", 547, 29, Fill::kZero},
}};
static_assert(CoversRecord(kThemeMoves, kThemeRecordSize));
static_assert(ReadsInside(kThemeMoves, kOldThemeRecordSize));
constexpr auto kOldThemeTexts = OldTexts<CountOldTexts(kThemeMoves)>(kThemeMoves);

void PutBytes(Bytes record, size_t offset, ConstBytes values) {
  CopyBytes(record, offset, values, 0, values.size());
}

void BuildBlocks(Bytes theme) {
  PutBytes(theme, kFirstBlockTailOffset, kFirstBlockTail);
  CopyBytes(theme, kSecondBlockOffset, theme, kFirstBlockOffset, kBlockSize);
  CopyBytes(theme, kThirdBlockOffset, theme, kFirstBlockOffset, kBlockSize);
  CopyBytes(theme, kFourthBlockOffset, theme, kFirstBlockOffset, kBlockSize);
  for (const BlockByte& b : kSecondBlockOwnBytes) Put8(theme, kSecondBlockOffset + b.byte, b.value);
}

// After the table: the fixed bytes and the blocks built from the first.
void FinishTheme(Bytes theme, ConstBytes /*old_theme*/, int32_t /*number*/) {
  PutBytes(theme, kFixedBytesOffset, kFixedBytes);
  BuildBlocks(theme);
}

// Writes every whole record of `themes` in the new layout to `fresh`; the
// words for the console when a read or write failed, else empty.
std::string WriteNewThemes(RecordFile& themes, RecordFile& fresh) {
  RecordConversion conversion = RecordConversionOf(kThemesEntry, kThemeMoves, FinishTheme);
  // A theme file holds a few records: one per call.
  conversion.records_per_call = 1;
  std::string failure;
  if (!ConvertWholeRecords(conversion, themes, fresh, &failure)) return failure;
  if (fresh.Close() != kOk) {
    return WithCause("UNABLE TO WRITE " + UpperName(kNewThemeName), fresh.failure());
  }
  return {};
}

}  // namespace

const Layout kOldThemeLayout = {kOldThemeRecordSize, kOldThemeTexts};

ThemeResult ConvertThemesIn(RunContext& run) {
  std::cout << kThemesEntry.title << std::flush;
  RecordFile themes(DataFile(run, kThemesFileName));
  if (themes.OpenExisting(kOldThemeRecordSize) != kOk) {
    EndConversionLine(WithCause("Unable to open theme.dat", themes.failure()), {});
    return ThemeResult::kStopRun;
  }
  // theme.dat stays as it was unless the whole new file takes its place.
  ReplacingFile fresh(DataFile(run, kNewThemeName), themes.name());
  const Status made = fresh.Create(kThemeRecordSize);
  if (!made.ok()) {
    // theme.dat is untouched; the step fails, so that the next run retries here.
    EndConversionLine(WithCause("UNABLE TO CREATE " + UpperName(kNewThemeName), made), {});
    return ThemeResult::kFailed;
  }
  std::string failure = WriteNewThemes(themes, fresh.file());
  themes.Close();
  if (failure.empty()) {
    const Status committed = fresh.Commit();
    if (!committed.ok()) {
      failure = WithCause("UNABLE TO REPLACE " + UpperName(kThemesFileName), committed);
    }
  }
  if (!failure.empty()) {
    EndConversionLine(failure, {});
    return ThemeResult::kFailed;
  }
  EndConversionLine({}, "DONE");
  return ThemeResult::kConverted;
}

}  // namespace orvane
