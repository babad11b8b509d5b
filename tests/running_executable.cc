/*
 * Runs the executable as a child process and collects what it prints through a pipe. The
 * constructor forks and keeps the read end, Signal() may then interrupt the child, and Wait()
 * gathers output and status. AwaitPath() polls the disk, so a test can act once a file has
 * appeared.
 */
#include "tests/running_executable.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace orvane::testing {

RunningExecutable::RunningExecutable(const Installation& inst, const std::vector<std::string>& args,
                                     Streams streams) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    dup2(pipe_fds[1], STDOUT_FILENO);
    if (streams == Streams::kOutputAndErrors) dup2(pipe_fds[1], STDERR_FILENO);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    if (chdir(inst.root().c_str()) != 0) _exit(127);
    std::vector<char*> argv = {const_cast<char*>(ORVANE_UPDATE_EXECUTABLE)};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(ORVANE_UPDATE_EXECUTABLE, argv.data());
    _exit(127);
  }
  // With this copy of the write end left open, the read in Wait() would never meet the end of the
  // output.
  close(pipe_fds[1]);
  out_ = pipe_fds[0];
}

RunningExecutable::~RunningExecutable() {
  if (pid_ > 0 && status_ < 0) {
    Signal(SIGKILL);
    Wait();
  }
  if (out_ >= 0) close(out_);
}

void RunningExecutable::Signal(int signal) { kill(pid_, signal); }

// Drains the pipe before waitpid, since a child blocked on a full pipe would never exit. A child
// ended by SIGKILL, signal 9, gives 137.
int RunningExecutable::Wait() {
  char buffer[4096];
  ssize_t n;
  while ((n = read(out_, buffer, sizeof buffer)) > 0) output_.append(buffer, size_t(n));
  int status = 0;
  waitpid(pid_, &status, 0);
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return status_;
}

bool AwaitPath(const std::string& path) {
  for (int i = 0; i < 5000; ++i) {
    if (std::filesystem::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

}  // namespace orvane::testing
