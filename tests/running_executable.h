// The real executable started in an installation and left running, for
// tests that signal or kill it part-way.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/installation.h"

namespace orvane::testing {

class RunningExecutable {
 public:
  /// Which streams the pipe takes.
  enum class Streams { kOutput, kOutputAndErrors };

  /// Starts the executable with `args` in the installation's root.
  RunningExecutable(const Installation& inst, const std::vector<std::string>& args = {},
                    Streams streams = Streams::kOutput);
  /// Kills a child that is still running.
  ~RunningExecutable();
  RunningExecutable(const RunningExecutable&) = delete;
  RunningExecutable& operator=(const RunningExecutable&) = delete;

  void Signal(int signal);
  /// Waits for the end; the exit status, or 128 + the signal that ended it.
  int Wait();
  /// What it printed, once Wait() has returned.
  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int status_ = -1;
  std::string output_;
};

/// Waits until `path` exists; false after about five seconds.
bool AwaitPath(const std::string& path);

}  // namespace orvane::testing
