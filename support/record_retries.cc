// The operations that try again while access is denied: an open, a create,
// a seek and a read of the record file layer, RetryCount times at most.
#include <cstdint>

#include "support/file_system.h"
#include "support/record_file.h"

namespace orvane {

namespace {

// Runs `attempt` until it gives something other than access denied, at most
// RetryCount times, waiting RetryWaitMs after each refusal.
template <typename Attempt>
bool Retry(Attempt attempt) {
  LastFileResult = kAccessDenied;
  for (uint16_t tries = 0; tries < RetryCount && LastFileResult == kAccessDenied; ++tries) {
    LastFileResult = attempt();
    if (LastFileResult == kAccessDenied) SleepMs(RetryWaitMs);
  }
  return LastFileResult == kOk;
}

}  // namespace

bool OpenWithRetry(RecordFile& file, uint16_t record_size, uint8_t open_mode) {
  uint8_t saved = DefaultOpenMode;
  DefaultOpenMode = open_mode;
  bool ok = Retry([&] { return file.OpenExisting(record_size); });
  DefaultOpenMode = saved;
  return ok;
}

bool CreateWithRetry(RecordFile& file, uint16_t record_size, uint8_t open_mode) {
  DefaultOpenMode = open_mode;
  return Retry([&] { return file.Create(record_size); });
}

bool SeekWithRetry(RecordFile& file, int32_t record) {
  return Retry([&] { return file.Seek(record); });
}

bool ReadWithRetry(RecordFile& file, void* buffer) {
  return Retry([&] { return file.ReadRecord(buffer); });
}

bool ReadWithRetry(RecordFile& file, void* buffer, int32_t count) {
  return Retry([&] { return file.ReadExact(buffer, count); });
}

void SleepMs(uint16_t ms) { Fs().SleepMs(ms); }

}  // namespace orvane
