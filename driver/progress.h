// How far a long copy or check of the backup has come, on standard error.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "support/file_ops.h"

namespace orvane {

/// Shows nothing for the first seconds, then a line every few seconds, or a
/// bar on a terminal; a bar shown is ended by a line break at destruction.
class Progress {
 public:
  Progress(std::string what, uint64_t total);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  /// Counts `bytes` more as done.
  void Add(uint64_t bytes);
  /// A tally for the file layer's reads that counts into this progress.
  ReadTally Tally() {
    return [this](uint64_t bytes) { Add(bytes); };
  }

 private:
  using Clock = std::chrono::steady_clock;

  void Show(Clock::time_point now);

  std::string what_;
  uint64_t total_;
  uint64_t done_ = 0;
  bool terminal_;
  bool shown_ = false;
  Clock::time_point next_;
};

/// The tally of `progress`, none when there is no progress to show.
inline ReadTally TallyOf(Progress* progress) { return progress ? progress->Tally() : ReadTally(); }

}  // namespace orvane
