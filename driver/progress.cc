/*
 * Turns byte counts into occasional reports on standard error: each addition checks the clock
 * against a deadline, which every report moves on.
 */
#include "driver/progress.h"

#include <unistd.h>

#include <algorithm>
#include <iostream>

#include "support/file_system.h"

namespace orvane {

namespace {

constexpr uint64_t kMegabyte = 1 << 20;
constexpr int kBarWidth = 30;

}  // namespace

Progress::Progress(std::string what, uint64_t total)
    : what_(std::move(what)),
      total_(total),
      terminal_(Fs().IsTerminal(STDERR_FILENO) == 1),
      next_(Clock::now() + std::chrono::seconds(2)) {}

Progress::~Progress() {
  if (shown_ && terminal_) std::cerr << '\n' << std::flush;
}

void Progress::Add(uint64_t bytes) {
  done_ += bytes;
  const Clock::time_point now = Clock::now();
  // No timer runs, so nothing new appears between calls and the last report may stay below 100%.
  if (now >= next_) Show(now);
}

void Progress::Show(Clock::time_point now) {
  // The cap keeps the unsigned subtraction below from wrapping; 50 of 200 bytes give 25%, so 7
  // marks and 23 spaces.
  const uint64_t percent = total_ == 0 ? 100 : std::min<uint64_t>(100, done_ * 100 / total_);
  if (terminal_) {
    const size_t filled = static_cast<size_t>(percent * kBarWidth / 100);
    std::cerr << '\r' << what_ << " [" << std::string(filled, '#')
              << std::string(kBarWidth - filled, ' ') << "] " << percent << '%' << std::flush;
    next_ = now + std::chrono::milliseconds(200);
  } else {
    std::cerr << what_ << ": " << done_ / kMegabyte << " of " << total_ / kMegabyte << " MB ("
              << percent << "%)\n"
              << std::flush;
    // These lines pile up instead of being redrawn, hence the longer wait.
    next_ = now + std::chrono::seconds(3);
  }
  shown_ = true;
}

}  // namespace orvane
