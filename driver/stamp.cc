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
bool WriteRevisionBytes() {
  RecordFile config(kConfigFileName);
  bool written = config.OpenExisting(1) == kOk &&
                 config.WriteExact(CurrentRun().ConfigHead.data(), kRevisionStampSize) == kOk &&
                 config.Sync() == kOk;
  return config.Close() == kOk && written;
}

}  // namespace

bool ReadConfigHead() {
  ResultCode opened = kOk;
  switch (LoadConfigHead(&opened)) {
    case HeadRead::kRead: return true;
    case HeadRead::kCannotOpen: {
      // One that is there but refuses to open says why.
      const std::string cause = UntoldCauseLine();
      Line(kConfigCannotOpenLine);
      if (ConfigNamed(opened) && !cause.empty()) Line(cause);
      return false;
    }
    case HeadRead::kTooShort:
      // The directories and the revision would be guesses: touch nothing.
      Line(kConfigTooShortLine);
      return false;
  }
  return false;
}

bool StampRevision(const std::string& revision) {
  PutStr(CurrentRun().ConfigHead, kDataFileVersionOffset, kDataFileVersionCapacity, revision);
  bool written = WriteRevisionBytes();
  if (!written) FailureLine(WithCause("UNABLE TO WRITE ORVANE.DAT"));
  return written;
}

Stamp StampStep(const std::string& revision) {
  UnjournaledScope unjournaled;
  std::array<uint8_t, kConfigHeadSize>& head = CurrentRun().ConfigHead;
  std::array<uint8_t, kRevisionStampSize> before;
  std::copy_n(head.begin(), kRevisionStampSize, before.begin());
  if (StampRevision(revision)) return Stamp::kWritten;
  std::copy(before.begin(), before.end(), head.begin());
  return WriteRevisionBytes() ? Stamp::kWrittenBack : Stamp::kUnknown;
}


}  // namespace orvane
