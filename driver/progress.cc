#include "driver/progress.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <system_error>

#include "support/file_system.h"

namespace orvane {

namespace {

constexpr uint64_t kMegabyte = 1 << 20;
constexpr int kBarWidth = 30;
// Work after a title that ends sooner is never shown.
constexpr auto kAfterTitleFrom = std::chrono::seconds(1);
constexpr auto kAfterTitleEvery = std::chrono::milliseconds(250);

uint64_t PercentOf(uint64_t done, uint64_t total) {
  return total == 0 ? 100 : std::min<uint64_t>(100, done * 100 / total);
}

// What puts `text` where `shown` stands on the line, the cursor after it:
// back over `shown`, then `text`, and spaces over what is left of `shown`.
std::string Replacing(const std::string& shown, const std::string& text) {
  const size_t left = shown.size() > text.size() ? shown.size() - text.size() : 0;
  return std::string(shown.size(), '\b') + text + std::string(left, ' ') + std::string(left, '\b');
}

bool IsTerminal(int fd) { return Fs().IsTerminal(fd) == 1; }

}  // namespace

bool Progress::ShowsAfterTitle() { return IsTerminal(STDERR_FILENO) && IsTerminal(STDOUT_FILENO); }

Progress::Progress(std::string what, uint64_t total)
    : what_(std::move(what)),
      total_(total),
      terminal_(IsTerminal(STDERR_FILENO)),
      next_(Clock::now() + std::chrono::seconds(2)) {}

Progress::Progress(std::function<Amount()> amount)
    : terminal_(ShowsAfterTitle()), amount_(std::move(amount)) {
  if (terminal_) StartWatching();
}

Progress::~Progress() {
  if (watcher_.joinable()) {
    Clear();
    watcher_.join();
  }
  if (shown_ && terminal_) std::cerr << '\n' << std::flush;
}

void Progress::Add(uint64_t bytes) {
  done_ += bytes;
  const Clock::time_point now = Clock::now();
  // No timer runs, so nothing new appears between calls and the last report may stay below 100%.
  if (now >= next_) Show(now);
}

void Progress::Show(Clock::time_point now) {
  const uint64_t percent = PercentOf(done_, total_);
  if (terminal_) {
    const size_t filled = static_cast<size_t>(percent * kBarWidth / 100);
    std::cerr << '\r' << what_ << " [" << std::string(filled, '#')
              << std::string(kBarWidth - filled, ' ') << "] " << percent << '%' << std::flush;
    next_ = now + std::chrono::milliseconds(200);
  } else {
    std::cerr << what_ << ": " << done_ / kMegabyte << " of " << total_ / kMegabyte << " MB ("
              << percent << "%)\n"
              << std::flush;
    next_ = now + std::chrono::seconds(3);
  }
  shown_ = true;
}

// The watching thread takes no signal: a stop asked for by Ctrl-C reaches
// the thread that does the work, as it would without it.
void Progress::StartWatching() {
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &before);
  try {
    watcher_ = std::thread([this] { Watch(); });
  } catch (const std::system_error&) {
    // Without a thread the work goes on unshown.
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

void Progress::Watch() {
  std::unique_lock lock(mutex_);
  Clock::time_point next = Clock::now() + kAfterTitleFrom;
  while (!wake_.wait_until(lock, next, [this] { return cleared_; })) {
    const Amount amount = amount_();
    if (amount.total > 0) {
      ShowAfterTitle(std::to_string(PercentOf(amount.done, amount.total)) + '%');
    }
    next = Clock::now() + kAfterTitleEvery;
  }
}

void Progress::ShowAfterTitle(const std::string& text) {
  if (text == after_title_) return;
  std::cerr << Replacing(after_title_, text) << std::flush;
  after_title_ = text;
}

void Progress::Clear() {
  {
    std::lock_guard lock(mutex_);
    if (cleared_) return;
    cleared_ = true;
    if (!after_title_.empty()) ShowAfterTitle({});
  }
  wake_.notify_all();
}

}  // namespace orvane
