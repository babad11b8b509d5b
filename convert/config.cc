#include "convert/config.h"

#include <sys/stat.h>

#include <iostream>
#include <utility>

#include "convert/catalogue.h"
#include "convert/console.h"
#include "convert/installation.h"
#include "convert/run_context.h"
#include "support/bytes.h"
#include "support/file_system.h"
#include "support/record_file.h"
#include "support/record_reading.h"
#include "support/replacing_file.h"

namespace orvane {

std::string DataFileVersion(const RunContext& run) {
  return StrText(run.ConfigHead, kDataFileVersionOffset, kDataFileVersionCapacity);
}

HeadRead LoadConfigHead(RunContext& run, Status* opened) {
  std::array<uint8_t, kConfigHeadSize>& head = run.ConfigHead;
  head.fill(0);
  RecordFile config(kConfigFileName);
  *opened = {};
  if (config.OpenExisting(1) != kOk) {
    *opened = config.failure();
    return HeadRead::kCannotOpen;
  }
  const ResultCode read = config.ReadExact(head.data(), kConfigHeadSize);
  if (read == kReadPastEnd) return HeadRead::kTooShort;
  // A read the system refused (a folder opened for reading) is no short file.
  if (read != kOk) {
    *opened = config.failure();
    return HeadRead::kCannotOpen;
  }
  config.Close();
  run.data_path = StrText(head, kDataPathOffset, kPathCapacity);
  run.system_path = StrText(head, kSystemPathOffset, kPathCapacity);
  return HeadRead::kRead;
}

bool ConfigNamed(const Status& opened) {
  struct stat info;
  return opened != kFileNotFound || Fs().LinkStat(kConfigFileName, &info) == 0;
}

bool LoadConfigHeadReadOnly(RunContext& run, std::string* why) {
  ReadOnlyOpens read_only;
  Status opened;
  switch (LoadConfigHead(run, &opened)) {
    case HeadRead::kRead: return true;
    case HeadRead::kCannotOpen:
      // One that is there but refuses to open says why, on a line of its own.
      *why = ConfigNamed(opened) ? WithCause(kConfigCannotOpenLine, opened) : kConfigCannotOpenLine;
      return false;
    case HeadRead::kTooShort: *why = kConfigTooShortLine; return false;
  }
  return false;
}

bool ReadConfigPathsFrom(const std::string& path, std::string* data_path,
                         std::string* system_path) {
  // A buffer of its own keeps a backup's head out of ConfigHead, and the installation's paths are
  // not set from it. The two results are written only after a full read.
  std::array<uint8_t, kConfigHeadSize> head{};
  ReadOnlyOpens read_only;
  RecordFile config(path);
  if (config.OpenExisting(1) != kOk || config.ReadExact(head.data(), kConfigHeadSize) != kOk) {
    return false;
  }
  *data_path = StrText(head, kDataPathOffset, kPathCapacity);
  *system_path = StrText(head, kSystemPathOffset, kPathCapacity);
  return true;
}

namespace {

// Byte ranges that the "1.12 A37" -> "1.12 A39" step clears: first, last.
constexpr std::pair<size_t, size_t> kA39ZeroRanges[] = {
    {2586, 2795}, {1137, 1157}, {4391, 4412}, {4414, 4435},
    {4471, 4503}, {4639, 4645}, {4735, 4765}, {4883, 5281},
};

// Reads orvane.dat, lets `change` rework it and puts it back through a
// complete, flushed sibling file, so orvane.dat is never seen half written.
bool RewriteConfig(void (*change)(ConfigRecordBytes&)) {
  DefaultOpenMode = kSharedReadWriteMode;
  std::cout << kConfigA39Entry.title << std::flush;
  RecordFile file(kConfigFileName);
  if (file.OpenExisting(1) != kOk) {
    EndConversionLine(WithCause("CANNOT OPEN ORVANE.DAT", file.failure()), {});
    return false;
  }
  // A short file is read as far as it goes; the rest of the record stays zero.
  ConfigRecordBytes record{};
  int32_t got = 0;
  if (file.ReadCounted(record.data(), kConfigRecordSize, &got) != kOk) {
    EndConversionLine(WithCause("UNABLE TO READ ORVANE.DAT", file.failure()), {});
    return false;
  }
  file.Close();
  change(record);
  ReplacingFile temp(kConfigTemporaryName, kConfigFileName);
  Status written = temp.Create(1);
  if (written.ok() && temp.file().WriteExact(record.data(), kConfigRecordSize) != kOk) {
    written = temp.file().failure();
  }
  if (written.ok()) written = temp.Finish();
  if (written.ok()) written = temp.Commit();
  if (!written.ok()) {
    EndConversionLine(WithCause("UNABLE TO WRITE ORVANE.DAT", written), {});
    return false;
  }
  EndConversionLine({}, "Success");
  return true;
}

}  // namespace

void ApplyConfigA39(ConfigRecordBytes& record) {
  // Both ends are inclusive, hence the + 1: {2586, 2795} clears 210 bytes, among them the four
  // pattern blocks, and {4883, 5281} runs to the record's last byte.
  for (auto [first, last] : kA39ZeroRanges) ZeroBytes(record, first, last - first + 1);
  PutInt32(record, kHeadLongOffset, 0);
  Put8(record, kFlagOffset4525, 0);
  // Fills bytes 4558 to 4638, ending just before the cleared range at 4639; the source at 503 lies
  // in no cleared range.
  CopyStr(record, kCopiedTextOffset, kPathCapacity, record, kSourceTextOffset);
  Put8(record, kFlagOffset4727, 1);
  Put8(record, kFlagOffset4728, 0);
}

// Fills places that ApplyConfigA39 clears, such as 4883 to 4892 and the pattern blocks, so it must
// come second. Every value is fixed, so applying it twice gives the same record.
void ApplyConfigA40(ConfigRecordBytes& record) {
  Put8(record, kFlagOffset4883, 1);
  Put8(record, kFlagOffset4884, 7);
  Put32(record, kFourBytesOffset, 0);
  PutInt32(record, kLongOffset4889, 1000);
  for (size_t i = 0; i < kPatternBlockCount; ++i) {
    // A view into the record, so the writes below land in it. The blocks start at 2656, 2691, 2726
    // and 2761, and the last ends at 2795.
    Bytes block =
        Bytes(record).subspan(kPatternBlocksOffset + i * kPatternBlockSize, kPatternBlockSize);
    Put8(block, kPatternByte1, 0);
    Put8(block, kPatternByte2, 0);
    Put16(block, kPatternWord1, 9);
    PutInt32(block, kPatternLong1, 1000);
    Put8(block, kPatternByte3, 1);
    // The text has 19 characters, within its capacity of 25; with its length byte the field takes
    // the block's last 26 bytes.
    PutStr(block, kPatternDateTime, kPatternDateTimeCapacity, kDateTimePattern);
  }
  Put8(record, kFlagA40Offset, 50);
}

bool ConfigToA39() { return RewriteConfig(ApplyConfigA39); }
bool ConfigToA40() { return RewriteConfig(ApplyConfigA40); }

}  // namespace orvane
