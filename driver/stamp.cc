#include "driver/stamp.h"

#include <algorithm>
#include <array>

#include "convert/config.h"
#include "convert/console.h"
#include "convert/installation.h"
#include "convert/run_context.h"
#include "driver/run_lines.h"
#include "support/bytes.h"
#include "support/journal.h"
#include "support/record_file.h"

namespace orvane {

namespace {

// Writes the first bytes of ConfigHead, the revision, over those of orvane.dat.
Status WriteRevisionBytes(const RunContext& run) {
  RecordFile config(kConfigFileName);
  const bool written = config.OpenExisting(1) == kOk &&
                       config.WriteExact(run.ConfigHead.data(), kRevisionStampSize) == kOk &&
                       config.Sync() == kOk;
  // A failed close after a failed write is the cause told: it failed last.
  const bool closed = config.Close() == kOk;
  return closed && written ? Status() : config.failure();
}

}  // namespace

bool ReadConfigHead(RunContext& run) {
  Status opened;
  switch (LoadConfigHead(run, &opened)) {
    case HeadRead::kRead: return true;
    case HeadRead::kCannotOpen:
      // One that is there but refuses to open says why.
      Line(ConfigNamed(opened) ? WithCause(kConfigCannotOpenLine, opened) : kConfigCannotOpenLine);
      return false;
    case HeadRead::kTooShort:
      // The directories and the revision would be guesses: touch nothing.
      Line(kConfigTooShortLine);
      return false;
  }
  return false;
}

bool StampRevision(RunContext& run, const std::string& revision) {
  PutStr(run.ConfigHead, kDataFileVersionOffset, kDataFileVersionCapacity, revision);
  const Status written = WriteRevisionBytes(run);
  if (!written.ok()) FailureLine(WithCause("UNABLE TO WRITE ORVANE.DAT", written));
  return written.ok();
}

bool StampRevision(const std::string& revision) { return StampRevision(CurrentRun(), revision); }

Stamp StampStep(RunContext& run, const std::string& revision) {
  UnjournaledScope unjournaled;
  std::array<uint8_t, kConfigHeadSize>& head = run.ConfigHead;
  std::array<uint8_t, kRevisionStampSize> before;
  std::copy_n(head.begin(), kRevisionStampSize, before.begin());
  if (StampRevision(run, revision)) return Stamp::kWritten;
  std::copy(before.begin(), before.end(), head.begin());
  return WriteRevisionBytes(run).ok() ? Stamp::kWrittenBack : Stamp::kUnknown;
}


}  // namespace orvane
