// Micro-benchmarks of the pieces every conversion leans on. Run from a build:
//
//   build-bench/bench/orvane-bench [--benchmark_filter=REGEX]
//
// Each kind of piece has its own file beside this one:
//   bench_main.cc         time conversion and the record-file layer
//   crc64_bench.cc        CRC-64 per listed name            (support/crc64.h)
//   file_buffer_bench.cc  TFileBuffer reads and writes      (support/file_buffer.h)
//   conversion_bench.cc   record conversion, per record     (convert/)

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "support/dos_time.h"
#include "support/record_file.h"

namespace orvane::bench {
namespace {

// --- Time conversion ---------------------------------------------------------

void BM_DosTimeToUnix(benchmark::State& state) {
  std::vector<uint32_t> stamps = RandomDosStamps(4096);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(DosTimeToUnix(stamps[i]));
    i = (i + 1) & 4095;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DosTimeToUnix);

// --- Record-file layer ---------------------------------------------------------
// 100,000 records through RecordFile, `batch` records per call: a batch of 1
// is one system call per record, as a plain record loop makes.

constexpr int32_t kRecords = 100'000;

void BM_RecordFileWrite(benchmark::State& state) {
  const int32_t record_size = static_cast<int32_t>(state.range(0));
  const int32_t batch = static_cast<int32_t>(state.range(1));
  ScratchFile scratch("record-write");
  std::vector<uint8_t> buffer(static_cast<size_t>(record_size) * batch, 0x5A);
  for (auto _ : state) {
    RecordFile file(scratch.path());
    if (file.Create(record_size) != kOk) state.SkipWithError("create failed");
    for (int32_t done = 0; done < kRecords; done += batch) {
      if (file.WriteExact(buffer.data(), batch) != kOk) state.SkipWithError("write failed");
    }
    file.Close();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  state.SetBytesProcessed(state.iterations() * kRecords * record_size);
}

void BM_RecordFileRead(benchmark::State& state) {
  const int32_t record_size = static_cast<int32_t>(state.range(0));
  const int32_t batch = static_cast<int32_t>(state.range(1));
  ScratchFile scratch("record-read");
  scratch.Fill(static_cast<size_t>(record_size) * kRecords);
  std::vector<uint8_t> buffer(static_cast<size_t>(record_size) * batch);
  for (auto _ : state) {
    RecordFile file(scratch.path());
    if (file.OpenExisting(record_size) != kOk) state.SkipWithError("open failed");
    for (int32_t done = 0; done < kRecords; done += batch) {
      if (file.ReadExact(buffer.data(), batch) != kOk) state.SkipWithError("read failed");
    }
    file.Close();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  state.SetBytesProcessed(state.iterations() * kRecords * record_size);
}

// Record sizes of a lastread record, a file base and a user; batches of 1
// (one call per record) and 1000.
void RecordFileArguments(benchmark::internal::Benchmark* b) {
  for (int64_t size : {16, 495, 1536}) {
    for (int64_t batch : {1, 1000}) b->Args({size, batch});
  }
  b->ArgNames({"record", "batch"})->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_RecordFileWrite)->Apply(RecordFileArguments);
BENCHMARK(BM_RecordFileRead)->Apply(RecordFileArguments);

}  // namespace
}  // namespace orvane::bench

BENCHMARK_MAIN();
