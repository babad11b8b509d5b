// TFileBuffer: 100,000 records written and read through the window, at the
// record sizes and window capacities of the file list index step (8-byte
// index entries through 4096 bytes, 121-byte list records through 16384) and
// with a larger window for comparison.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

#include "bench/bench_support.h"
#include "support/file_buffer.h"

namespace orvane::bench {
namespace {

// Times TFileBuffer one record per call, once through PutRecord and once through GetRecord. Both
// benchmarks take record size and window capacity as their two arguments and open a new stream in
// each iteration, so opening and closing count in the measured time.
constexpr int32_t kRecords = 100'000;
constexpr uint8_t kReadWrite = 66;

void BM_FileBufferPutRecord(benchmark::State& state) {
  const int32_t record_size = static_cast<int32_t>(state.range(0));
  const int32_t capacity = static_cast<int32_t>(state.range(1));
  ScratchFile scratch("buffer-put");
  std::vector<uint8_t> record = RandomBytes(static_cast<size_t>(record_size));
  for (auto _ : state) {
    TFileBuffer stream(capacity);
    if (!stream.Open(scratch.path(), record_size, TFileBuffer::CreateEmpty, kReadWrite)) {
      state.SkipWithError("open failed");
      // SkipWithError does not leave the loop by itself; the break keeps the record loop off a
      // stream that did not open.
      break;
    }
    for (int32_t i = 0; i < kRecords; ++i) stream.PutRecord(record);
    stream.Close();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  state.SetBytesProcessed(state.iterations() * kRecords * record_size);
}

void BM_FileBufferGetRecord(benchmark::State& state) {
  const int32_t record_size = static_cast<int32_t>(state.range(0));
  const int32_t capacity = static_cast<int32_t>(state.range(1));
  ScratchFile scratch("buffer-get");
  // Filled once, before the timed loop, with exactly kRecords whole records; the check of got
  // relies on that size.
  scratch.Fill(static_cast<size_t>(record_size) * kRecords);
  std::vector<uint8_t> record(static_cast<size_t>(record_size));
  for (auto _ : state) {
    TFileBuffer stream(capacity);
    if (!stream.Open(scratch.path(), record_size, TFileBuffer::OpenExisting, kReadWrite)) {
      state.SkipWithError("open failed");
      break;
    }
    int32_t got = 0;
    while (!stream.AtEnd()) got += stream.GetRecord(record) ? 1 : 0;
    if (got != kRecords) state.SkipWithError("short read");
    stream.Close();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  state.SetBytesProcessed(state.iterations() * kRecords * record_size);
}

void WindowArguments(benchmark::internal::Benchmark* b) {
  // A 4096-byte window spans 512 records of 8 bytes; 16384 bytes span 135 records of 121 bytes
  // with 49 bytes over. At 1 << 20 the 800,000-byte file of small records fits in one window,
  // while the 12,100,000-byte file does not.
  b->Args({8, 4096})->Args({121, 16384})->Args({8, 1 << 20})->Args({121, 1 << 20});
  b->ArgNames({"record", "capacity"})->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_FileBufferPutRecord)->Apply(WindowArguments);
BENCHMARK(BM_FileBufferGetRecord)->Apply(WindowArguments);

}  // namespace
}  // namespace orvane::bench
