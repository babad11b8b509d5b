// servers.dat: the "1.12 A37" -> "1.12 A39" conversion of every
// ServerRecord, 128 bytes into 384, with a web root under the system path.
#include <array>
#include <string>

#include "convert/catalogue.h"
#include "convert/conversions.h"
#include "convert/record_conversion.h"
#include "convert/run_context.h"
#include "support/bytes.h"

namespace orvane {

namespace {

constexpr size_t kWebRootPathOffset = 96;  // Str(80)
constexpr size_t kWebRootPathCapacity = 80;
constexpr const char* kWebRootDirectory = "webroot/";

// The 384-byte ServerRecord, filled from the 128-byte one:
// name, new offset, new size, fill, old offset, old size. The numbers after
// Text3 change their order; the old bytes 94-127 are dropped.
constexpr std::array<FieldMove, 24> kServerMoves = {{
    {"Byte1", 0, 1, Fill::kCopy, 0, 1},
    {"Text1", 1, 20, Fill::kString, 1, 20},
    {"Text2", 21, 40, Fill::kString, 21, 40},
    {"Byte2", 61, 1, Fill::kCopy, 61, 1},
    {"Long1", 62, 4, Fill::kCopy, 62, 4},
    {"Text3", 66, 9, Fill::kString, 66, 7},  // widened from Str(6)
    {"Short1", 75, 2, Fill::kCopy, 73, 2},
    {"Short2", 77, 2, Fill::kCopy, 75, 2},
    {"Byte3", 79, 1, Fill::kCopy, 77, 1},
    {"Byte4", 80, 1, Fill::kCopy, 78, 1},
    {"Short3", 81, 2, Fill::kCopy, 79, 2},
    {"Short4", 83, 2, Fill::kCopy, 84, 2},
    {"Byte8", 85, 1, Fill::kCopy, 86, 1},
    {"Byte12", 86, 1, Fill::kCopy, 92, 1},
    {"Byte5", 87, 1, Fill::kCopy, 81, 1},
    {"Byte6", 88, 1, Fill::kCopy, 82, 1},
    {"Byte7", 89, 1, Fill::kCopy, 83, 1},
    {"Short5", 90, 2, Fill::kCopy, 87, 2},
    {"Byte9", 92, 1, Fill::kCopy, 89, 1},
    {"Byte10", 93, 1, Fill::kCopy, 90, 1},
    {"Byte11", 94, 1, Fill::kCopy, 91, 1},
    {"Byte13", 95, 1, Fill::kCopy, 93, 1},
    {"WebRootPath", 96, 81, Fill::kComputed},  // the default path
    {"(zero)", 177, 207, Fill::kZero},
}};
static_assert(CoversRecord(kServerMoves, kServerRecordSize));
static_assert(ReadsInside(kServerMoves, kOldServerRecordSize));
static_assert(FindMove(kServerMoves, "WebRootPath").new_offset == kWebRootPathOffset);
static_assert(FindMove(kServerMoves, "WebRootPath").new_size == kWebRootPathCapacity + 1);

// SystemPath followed directly by the web root directory, cut to the
// field: a SystemPath without its separator gives "...webroot/" glued on.
void FillWebRootPath(Bytes to, const std::string& web_root) {
  PutStr(to, kWebRootPathOffset, kWebRootPathCapacity, web_root);
}

constexpr auto kOldServerTexts = OldTexts<CountOldTexts(kServerMoves)>(kServerMoves);

}  // namespace

const Layout kOldServerLayout = {kOldServerRecordSize, kOldServerTexts};

bool ConvertServersIn(RunContext& run) {
  const std::string web_root = run.system_path + kWebRootDirectory;
  return ConvertRecordFile(
      run, RecordConversionOf(kServersEntry, kServerMoves,
                              [&web_root](Bytes to, ConstBytes /*from*/, int32_t /*number*/) {
                                FillWebRootPath(to, web_root);
                              }));
}

}  // namespace orvane
