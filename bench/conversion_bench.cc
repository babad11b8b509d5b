// Conversions measured per record: each benchmark runs one whole conversion
// over a scratch installation of realistic records (the synthetic record
// builders of make-installation) and reports records per second. Files stay
// in the page cache, so the figures are the conversion's own cost plus its
// system calls, not the disk's.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "convert/conversions.h"
#include "convert/installation.h"
#include "convert/run_context.h"
#include "tools/synthetic/layouts.h"
#include "tools/synthetic/random.h"

namespace orvane::bench {
namespace {

namespace fs = std::filesystem;
using synthetic::Random;

/// A scratch installation: DATA and MSGS directories under a fresh temporary
/// root, in force as the conversions' installation while it lives.
class ScratchInstallation {
 public:
  ScratchInstallation() {
    std::string pattern = (fs::temp_directory_path() / "orvane-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    root_ = pattern + "/";
    fs::create_directories(data());
    fs::create_directories(msgs());
    SetInstallationPaths(data(), root_);
  }
  ~ScratchInstallation() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  ScratchInstallation(const ScratchInstallation&) = delete;
  ScratchInstallation& operator=(const ScratchInstallation&) = delete;

  std::string data() const { return root_ + "DATA/"; }
  std::string msgs() const { return root_ + "MSGS/"; }

  /// Writes `count` records of `size` bytes, each made by `make`.
  static void WriteRecords(const std::string& path, size_t size, uint32_t count,
                           const std::function<void(Bytes, uint32_t)>& make) {
    std::vector<uint8_t> bytes(size * count);
    for (uint32_t i = 0; i < count; ++i) make(Bytes(bytes.data() + i * size, size), i);
    WriteWholeFile(path, bytes);
  }

 private:
  // The run the conversions are timed in, in force while the installation lives.
  RunContext run_;
  RunInForce in_force_{run_};
  std::string root_;
};

/// Sends what the conversions print to nowhere while it lives.
class QuietConsole {
 public:
  QuietConsole() : saved_(std::cout.rdbuf(sink_.rdbuf())) {}
  ~QuietConsole() { std::cout.rdbuf(saved_); }
  QuietConsole(const QuietConsole&) = delete;
  QuietConsole& operator=(const QuietConsole&) = delete;
  /// Drops what was printed so far, so the sink does not grow.
  void Clear() { sink_.str(""); }

 private:
  std::ostringstream sink_;
  std::streambuf* saved_;
};

constexpr uint32_t kDamage = 2000;

void WriteOldUsers(const ScratchInstallation& board, uint32_t count) {
  Random rng = Random::ForStream(1, "users");
  ScratchInstallation::WriteRecords(
      board.data() + "users.dat", synthetic::kUserSize, count, [&](Bytes r, uint32_t i) {
        synthetic::MakeOldUser(r, rng, static_cast<int32_t>(i + 1), kDamage);
      });
}

/// Runs `conversion` once per iteration; `records` is what one run converts.
void RunConversion(benchmark::State& state, bool (*conversion)(), int64_t records) {
  QuietConsole quiet;
  for (auto _ : state) {
    if (!conversion()) state.SkipWithError("the conversion failed");
    quiet.Clear();
  }
  state.SetItemsProcessed(state.iterations() * records);
}

// --- "1.12 A37" -> "1.12 A39": one record file each -------------------------

void BM_ConvertUsers(benchmark::State& state) {
  ScratchInstallation board;
  const auto users = static_cast<uint32_t>(state.range(0));
  WriteOldUsers(board, users);
  RunConversion(state, ConvertUsers, users);
}
BENCHMARK(BM_ConvertUsers)->Arg(20'000)->Unit(benchmark::kMillisecond);

// The user conversion carrying its file through the password migration, as
// a run from "1.12 A37" does: one pass to the newest layout.
bool ConvertUsersCarried() {
  CarryUsersThroughPasswords(CurrentRun(), true);
  const bool converted = ConvertUsers();
  CarryUsersThroughPasswords(CurrentRun(), false);
  return converted;
}

void BM_ConvertUsersCarried(benchmark::State& state) {
  ScratchInstallation board;
  const auto users = static_cast<uint32_t>(state.range(0));
  WriteOldUsers(board, users);
  RunConversion(state, ConvertUsersCarried, users);
}
BENCHMARK(BM_ConvertUsersCarried)->Arg(20'000)->Unit(benchmark::kMillisecond);

void BM_MigratePasswords(benchmark::State& state) {
  ScratchInstallation board;
  const auto users = static_cast<uint32_t>(state.range(0));
  Random rng = Random::ForStream(1, "users");
  std::array<uint8_t, synthetic::kUserSize> old{};
  ScratchInstallation::WriteRecords(
      board.data() + "users.dat", synthetic::kUserSize, users, [&](Bytes r, uint32_t i) {
        synthetic::MakeOldUser(old, rng, static_cast<int32_t>(i + 1), kDamage);
        synthetic::UserToA39Layout(r, old);
      });
  RunConversion(state, MigratePasswords, users);
}
BENCHMARK(BM_MigratePasswords)->Arg(20'000)->Unit(benchmark::kMillisecond);

void BM_ConvertMessageBases(benchmark::State& state) {
  ScratchInstallation board;
  const auto bases = static_cast<uint32_t>(state.range(0));
  Random rng = Random::ForStream(1, "message-bases");
  ScratchInstallation::WriteRecords(
      board.data() + "mbases.dat", synthetic::kOldMessageBaseSize, bases, [&](Bytes r, uint32_t i) {
        synthetic::MakeOldMessageBase(r, rng, static_cast<uint16_t>(i + 1), board.msgs(),
                                      "base_" + std::to_string(i + 1), kDamage);
      });
  RunConversion(state, ConvertMessageBases, bases);
}
BENCHMARK(BM_ConvertMessageBases)->Arg(2'000)->Unit(benchmark::kMillisecond);

void BM_ConvertFileBases(benchmark::State& state) {
  ScratchInstallation board;
  const auto bases = static_cast<uint32_t>(state.range(0));
  Random rng = Random::ForStream(1, "file-bases");
  ScratchInstallation::WriteRecords(
      board.data() + "fbases.dat", synthetic::kOldFileBaseSize, bases, [&](Bytes r, uint32_t i) {
        synthetic::MakeOldFileBase(r, rng, static_cast<uint16_t>(i + 1),
                                   "files_" + std::to_string(i + 1), kDamage);
      });
  RunConversion(state, ConvertFileBases, bases);
}
BENCHMARK(BM_ConvertFileBases)->Arg(2'000)->Unit(benchmark::kMillisecond);

void BM_ConvertEvents(benchmark::State& state) {
  ScratchInstallation board;
  const auto events = static_cast<uint32_t>(state.range(0));
  Random rng = Random::ForStream(1, "events");
  ScratchInstallation::WriteRecords(
      board.data() + "event.dat", synthetic::kOldEventSize, events,
      [&](Bytes r, uint32_t) { synthetic::MakeOldEvent(r, rng, kDamage); });
  RunConversion(state, ConvertEvents, events);
}
BENCHMARK(BM_ConvertEvents)->Arg(2'000)->Unit(benchmark::kMillisecond);

void BM_ConvertServers(benchmark::State& state) {
  ScratchInstallation board;
  const auto servers = static_cast<uint32_t>(state.range(0));
  Random rng = Random::ForStream(1, "servers");
  ScratchInstallation::WriteRecords(
      board.data() + "servers.dat", synthetic::kOldServerSize, servers,
      [&](Bytes r, uint32_t) { synthetic::MakeOldServer(r, rng, kDamage); });
  RunConversion(state, ConvertServers, servers);
}
BENCHMARK(BM_ConvertServers)->Arg(2'000)->Unit(benchmark::kMillisecond);

// --- "1.10 A11" -> "1.12 A3": file list indexes --------------------------------

/// `bases` file bases, each with a list of `entries` files.
void WriteFileBasesWithLists(const ScratchInstallation& board, uint32_t bases, uint32_t entries) {
  Random rng = Random::ForStream(1, "file-bases");
  ScratchInstallation::WriteRecords(
      board.data() + "fbases.dat", synthetic::kOldFileBaseSize, bases, [&](Bytes r, uint32_t i) {
        synthetic::MakeOldFileBase(r, rng, static_cast<uint16_t>(i + 1),
                                   "files_" + std::to_string(i + 1), 0);
      });
  for (uint32_t b = 0; b < bases; ++b) {
    Random list = Random::ForStream(1, "file-list", b);
    ScratchInstallation::WriteRecords(
        board.data() + "files_" + std::to_string(b + 1) + ".dir", synthetic::kFileListSize, entries,
        [&](Bytes r, uint32_t) { synthetic::MakeFileListRecord(r, list); });
  }
}

// Items are list entries indexed.
void BM_BuildFileListIndexes(benchmark::State& state) {
  ScratchInstallation board;
  const auto bases = static_cast<uint32_t>(state.range(0));
  const auto entries = static_cast<uint32_t>(state.range(1));
  WriteFileBasesWithLists(board, bases, entries);
  RunConversion(state, BuildFileListIndexes, static_cast<int64_t>(bases) * entries);
}
BENCHMARK(BM_BuildFileListIndexes)->Args({20, 5'000})->Unit(benchmark::kMillisecond);

// --- Conversions in place: the old files are laid anew, untimed, each round ----

/// Message bases whose lastread files name users by record number.
void WriteLastReads(const ScratchInstallation& board, uint32_t bases, uint32_t per_base,
                    uint32_t users) {
  for (uint32_t b = 0; b < bases; ++b) {
    Random rng = Random::ForStream(1, "lastreads", b);
    ScratchInstallation::WriteRecords(
        board.msgs() + "base_" + std::to_string(b + 1) + ".jlr", synthetic::kLastReadSize, per_base,
        [&](Bytes r, uint32_t) { synthetic::MakeOldLastRead(r, rng, users); });
  }
}

void WriteMessageBases(const ScratchInstallation& board, uint32_t bases) {
  Random rng = Random::ForStream(1, "message-bases");
  ScratchInstallation::WriteRecords(
      board.data() + "mbases.dat", synthetic::kOldMessageBaseSize, bases, [&](Bytes r, uint32_t i) {
        synthetic::MakeOldMessageBase(r, rng, static_cast<uint16_t>(i + 1), board.msgs(),
                                      "base_" + std::to_string(i + 1), 0);
      });
}

// Items are lastread records rewritten.
void BM_ConvertLastReads(benchmark::State& state) {
  ScratchInstallation board;
  const auto bases = static_cast<uint32_t>(state.range(0));
  const auto per_base = static_cast<uint32_t>(state.range(1));
  const uint32_t users = 5'000;
  WriteOldUsers(board, users);
  WriteMessageBases(board, bases);
  QuietConsole quiet;
  for (auto _ : state) {
    state.PauseTiming();
    WriteLastReads(board, bases, per_base, users);
    state.ResumeTiming();
    if (!ConvertLastReads()) state.SkipWithError("the conversion failed");
    quiet.Clear();
  }
  state.SetItemsProcessed(state.iterations() * bases * per_base);
}
BENCHMARK(BM_ConvertLastReads)->Args({20, 1'000})->Unit(benchmark::kMillisecond);

/// Old scan files: one record per user for every message and file base.
void WriteOldScanFiles(const ScratchInstallation& board, uint32_t bases, uint32_t users) {
  for (uint32_t b = 0; b < bases; ++b) {
    Random message = Random::ForStream(1, "message-scans", b);
    ScratchInstallation::WriteRecords(
        board.msgs() + "base_" + std::to_string(b + 1) + ".scn", synthetic::kOldMessageScanSize,
        users, [&](Bytes r, uint32_t) { synthetic::MakeOldMessageScan(r, message); });
    Random file = Random::ForStream(1, "file-scans", b);
    ScratchInstallation::WriteRecords(
        board.data() + "files_" + std::to_string(b + 1) + ".scn", synthetic::kOldFileScanSize,
        users, [&](Bytes r, uint32_t) { synthetic::MakeOldFileScan(r, file); });
  }
}

// Items are new scan records written: users x (message bases + file bases).
void BM_ConvertScanSettings(benchmark::State& state) {
  ScratchInstallation board;
  const auto users = static_cast<uint32_t>(state.range(0));
  const auto bases = static_cast<uint32_t>(state.range(1));
  WriteOldUsers(board, users);
  WriteMessageBases(board, bases);
  WriteFileBasesWithLists(board, bases, 0);
  QuietConsole quiet;
  for (auto _ : state) {
    state.PauseTiming();
    WriteOldScanFiles(board, bases, users);
    state.ResumeTiming();
    if (!ConvertScanSettings()) state.SkipWithError("the conversion failed");
    quiet.Clear();
  }
  state.SetItemsProcessed(state.iterations() * users * bases * 2);
}
BENCHMARK(BM_ConvertScanSettings)->Args({2'000, 20})->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvane::bench
