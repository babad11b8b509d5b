// CRC-64 of listed file names, as the file list index step computes one per
// list entry, and raw throughput of the register update.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench/bench_support.h"
#include "support/crc64.h"

namespace orvane::bench {
namespace {

// Names of `length` characters; 12 is a DOS 8.3 name, 255 the longest Str.
void BM_StringCrc64(benchmark::State& state) {
  const size_t length = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> names = RandomBytes(length * 256);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(StringCrc64(ConstBytes(names.data() + i * length, length)));
    i = (i + 1) & 255;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(length));
}
BENCHMARK(BM_StringCrc64)->Arg(12)->Arg(40)->Arg(255);

void BM_Crc64Update64KiB(benchmark::State& state) {
  std::vector<uint8_t> block = RandomBytes(64 << 10);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        Crc64Update(block.data(), static_cast<uint32_t>(block.size()), kCrc64Initial));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(block.size()));
}
BENCHMARK(BM_Crc64Update64KiB);

}  // namespace
}  // namespace orvane::bench
