// How far long work has come, on standard error: a copy or check of the
// backup by its name, a conversion right after its title on the console.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "support/file_ops.h"

namespace orvane {

/// How far work has come: `done` of `total`.
struct Amount {
  uint64_t done = 0;
  uint64_t total = 0;
};

class Progress {
 public:
  /// Work by its name (a backup, a restore), told by Add: nothing for the
  /// first seconds, then a line every few seconds, or a bar on a terminal;
  /// a bar shown is ended by a line break at destruction.
  Progress(std::string what, uint64_t total);
  /// Work whose console line stands at its title (a conversion), shown
  /// where ShowsAfterTitle: after about a second its percentage right after
  /// the title, renewed a few times a second at most by a thread of its
  /// own, which asks `amount` (so it must be safe to call from there); Clear
  /// or the destruction takes it off. Elsewhere nothing at all is written.
  explicit Progress(std::function<Amount()> amount);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  /// True when standard output and standard error are terminals, where the
  /// work after a title is shown. Output piped on to a terminal (through a
  /// pager, through tee) would reach it after the percentage, or under it.
  static bool ShowsAfterTitle();

  /// Counts `bytes` more as done.
  void Add(uint64_t bytes);
  /// A tally for the file layer's reads that counts into this progress.
  ReadTally Tally() {
    return [this](uint64_t bytes) { Add(bytes); };
  }

  /// Takes the percentage after the title off, with backspaces and spaces,
  /// and shows it no more: the words that end the line come next.
  void Clear();

 private:
  using Clock = std::chrono::steady_clock;

  void Show(Clock::time_point now);
  void StartWatching();
  void Watch();
  void ShowAfterTitle(const std::string& text);

  std::string what_;
  uint64_t total_ = 0;
  uint64_t done_ = 0;
  bool terminal_;
  bool shown_ = false;
  Clock::time_point next_;

  // The work after a title: asked by the watching thread, which writes
  // under `mutex_` alone, so that Clear finds the line as that thread left it.
  std::function<Amount()> amount_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool cleared_ = false;
  std::string after_title_;  // what stands after the title now
  std::thread watcher_;
};

/// The tally of `progress`, none when there is no progress to show.
inline ReadTally TallyOf(Progress* progress) { return progress ? progress->Tally() : ReadTally(); }

}  // namespace orvane
