// How far a conversion has come, on a terminal: the upgrade runs in a child
// whose standard output and standard error are one pseudo-terminal, as an
// operator's are, or one pipe, as a cron job's are; its users.dat is read
// slowly, so that the user conversion takes seconds.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <iostream>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "convert/users.h"
#include "driver/cli.h"
#include "support/file_system.h"
#include "tests/installation.h"
#include "tests/sample_board.h"

namespace orvane::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Each read of users.dat through a descriptor opened for reading and
// writing, as the upgrade's conversions open it (the check before it opens
// for reading alone), waits before it reads.
class SlowUserReads : public FileSystem {
 public:
  explicit SlowUserReads(std::chrono::milliseconds wait) : wait_(wait) {}

  int Open(const std::string& path, int flags, mode_t mode) override {
    const int fd = FileSystem::Open(path, flags, mode);
    if (fd >= 0 && path.ends_with("users.dat") && (flags & O_ACCMODE) == O_RDWR) slow_.insert(fd);
    return fd;
  }
  ssize_t Read(int fd, void* buffer, size_t count) override {
    if (slow_.contains(fd)) std::this_thread::sleep_for(wait_);
    return FileSystem::Read(fd, buffer, count);
  }
  int Close(int fd) override {
    slow_.erase(fd);
    return FileSystem::Close(fd);
  }

 private:
  std::chrono::milliseconds wait_;
  std::set<int> slow_;
};

// Makes `board` one at "1.12 A37" with `users` users in users.dat alone:
// the user conversion reads a megabyte of them at a time.
void WriteUsers(Installation& board, size_t users) {
  board.WriteDataFile(kUsersFileName, Join(std::vector<ByteVector>(users, Record(kUserRecordSize))));
}

// What the child printed, as the stream gave it, and how it ended.
struct ChildRun {
  std::string raw;
  int status = -1;
  Clock::duration stop_took{};  // from the Ctrl-C to the end
};

// The terminal the child gets: output as written (no line ends turned into
// carriage return and line feed), no echo, Ctrl-C a SIGINT.
struct termios PlainTerminal() {
  struct termios t;
  std::memset(&t, 0, sizeof t);
  t.c_cflag = CS8 | CREAD | CLOCAL;
  t.c_lflag = ISIG;
  t.c_cc[VINTR] = 3;
  t.c_cc[VMIN] = 1;
  cfsetispeed(&t, B38400);
  cfsetospeed(&t, B38400);
  return t;
}

// Runs `body` in a child in `root`, its two streams on one terminal or one
// pipe, the file system `fs` in force; with `interrupt`, types Ctrl-C once
// a percentage has shown.
ChildRun RunInChild(const std::string& root, bool terminal, FileSystem* fs,
                    const std::function<int()>& body, bool interrupt = false) {
  std::cout.flush();
  int out = -1;
  pid_t pid;
  if (terminal) {
    struct termios t = PlainTerminal();
    pid = forkpty(&out, nullptr, &t, nullptr);
  } else {
    int fds[2];
    if (pipe(fds) != 0) return {};
    pid = fork();
    if (pid == 0) {
      dup2(fds[1], STDOUT_FILENO);
      dup2(fds[1], STDERR_FILENO);
      close(fds[0]);
      close(fds[1]);
    } else {
      close(fds[1]);
      out = fds[0];
    }
  }
  if (pid == 0) {
    if (chdir(root.c_str()) != 0) _exit(127);
    ScopedFileSystem slow(fs);
    const int status = body();
    std::cout.flush();
    _exit(status);
  }
  ChildRun run;
  Clock::time_point stopped_at{};
  char buffer[4096];
  ssize_t n;
  // A terminal whose last writer is gone reads as an error (EIO), a pipe as its end.
  while ((n = read(out, buffer, sizeof buffer)) > 0) {
    run.raw.append(buffer, static_cast<size_t>(n));
    if (interrupt && stopped_at == Clock::time_point{} && run.raw.find('%') != std::string::npos) {
      stopped_at = Clock::now();
      const char ctrl_c = 3;
      EXPECT_EQ(write(out, &ctrl_c, 1), 1);
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (stopped_at != Clock::time_point{}) run.stop_took = Clock::now() - stopped_at;
  close(out);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// What a terminal shows of `raw`: a backspace moves back one column, a
// carriage return to the first, and each character writes over the one at
// its column.
std::string Shown(const std::string& raw) {
  std::string screen, line;
  size_t column = 0;
  for (char c : raw) {
    if (c == '\n') {
      screen += line + '\n';
      line.clear();
      column = 0;
    } else if (c == '\b') {
      if (column > 0) --column;
    } else if (c == '\r') {
      column = 0;
    } else {
      if (column < line.size()) {
        line[column] = c;
      } else {
        line += c;
      }
      ++column;
    }
  }
  return screen + line;
}

// The spaces a cleared percentage leaves after a line's last word are
// nothing a reader sees.
std::string WithoutTrailingSpaces(const std::string& text) {
  std::string result;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    const bool last = end == std::string::npos;
    if (last) end = text.size();
    std::string line = text.substr(start, end - start);
    line.erase(line.find_last_not_of(' ') + 1);
    result += line + (last ? "" : "\n");
    start = end + 1;
  }
  return result;
}

int Upgrade() { return RunUpdater({}); }

TEST(TerminalProgress, ALongConversionShowsHowFarItHasReadAndTheConsoleReadsAsWhenPiped) {
  // Six reads or more, each after a wait: the conversion takes two seconds.
  constexpr size_t kUsers = 4000;
  Installation piped_board("1.12 A37"), terminal_board("1.12 A37");
  WriteUsers(piped_board, kUsers);
  WriteUsers(terminal_board, kUsers);
  SlowUserReads slow(std::chrono::milliseconds(300));
  const ChildRun piped = RunInChild(piped_board.root(), false, &slow, Upgrade);
  const ChildRun shown = RunInChild(terminal_board.root(), true, &slow, Upgrade);

  // Standard error, in the same pipe, took nothing: the lines are the run's own.
  EXPECT_EQ(piped.status, kExitDone) << piped.raw;
  EXPECT_EQ(piped.raw.find('%'), std::string::npos) << piped.raw;
  EXPECT_EQ(piped.raw.find('\b'), std::string::npos) << piped.raw;
  EXPECT_NE(piped.raw.find("Updating User records to 1.12 : Success\n"), std::string::npos)
      << piped.raw;

  EXPECT_EQ(shown.status, kExitDone) << shown.raw;
  // A percentage stands right after the title, each new one written over the
  // last, and the last is taken off with backspaces and spaces before the word.
  const std::string title = "Updating User records to 1.12 : ";
  const size_t at = shown.raw.find(title);
  ASSERT_NE(at, std::string::npos) << shown.raw;
  const size_t word = shown.raw.find("Success", at);
  ASSERT_NE(word, std::string::npos) << shown.raw;
  const std::string meanwhile = shown.raw.substr(at + title.size(), word - at - title.size());
  const std::regex percentages(R"((\d{1,3}%)(\x08+\d{1,3}%)*)");
  std::smatch shown_percentages;
  ASSERT_TRUE(std::regex_search(meanwhile, shown_percentages, percentages)) << meanwhile;
  EXPECT_EQ(shown_percentages.position(0), 0) << meanwhile;
  const std::string written = shown_percentages.str(0);
  const size_t width = written.size() - (written.find_last_of('\b') + 1);  // of the last one
  EXPECT_EQ(meanwhile.substr(written.size()),
            std::string(width, '\b') + std::string(width, ' ') + std::string(width, '\b'))
      << meanwhile;
  EXPECT_EQ(shown.raw.find('%', word), std::string::npos) << shown.raw;
  // Taken off, it leaves the console as the piped run's.
  EXPECT_EQ(WithoutTrailingSpaces(Shown(shown.raw)), piped.raw);
  EXPECT_EQ(terminal_board.Revision(), "1.12 A40");
  EXPECT_EQ(terminal_board.ReadDataFile(kUsersFileName), piped_board.ReadDataFile(kUsersFileName));
}

TEST(TerminalProgress, CtrlCWhileAPercentageShowsStopsTheRunWithinHalfASecond) {
  // Twelve reads or more, each after a wait: there are reads for more than
  // two seconds, and the stop is seen by the next write.
  constexpr size_t kUsers = 8000;
  Installation board("1.12 A37");
  WriteUsers(board, kUsers);
  const ByteVector users = board.ReadDataFile(kUsersFileName);
  SlowUserReads slow(std::chrono::milliseconds(200));
  const ChildRun stopped = RunInChild(board.root(), true, &slow, Upgrade, true);

  EXPECT_EQ(stopped.status, kExitInterrupted) << stopped.raw;
  EXPECT_LT(stopped.stop_took, std::chrono::milliseconds(500)) << stopped.raw;
  const std::string screen = WithoutTrailingSpaces(Shown(stopped.raw));
  // The title's line ends with nothing, the percentage gone, and the run says where it stands.
  EXPECT_NE(screen.find("Updating User records to 1.12 :\n"), std::string::npos) << screen;
  EXPECT_EQ(screen.find('%'), std::string::npos) << screen;
  EXPECT_NE(screen.find("Interrupted: the data files are at revision 1.12 A37\n"),
            std::string::npos)
      << screen;
  // Undone: the board is as it was.
  EXPECT_EQ(board.Revision(), "1.12 A37");
  EXPECT_EQ(board.ReadDataFile(kUsersFileName), users);
  EXPECT_FALSE(board.DataExists("users.new"));
}

// The real executable on a terminal: conversions that end within a second
// show nothing, and the console is byte for byte the piped one.
TEST(TerminalProgress, AQuickRunOfTheExecutableOnATerminalPrintsWhatItPrintsPiped) {
  Installation board("1.10 A11");
  WriteSampleBoard(board);
  const FileMap before = Contents(board);
  const RunResult piped = board.Run();
  const FileMap piped_after = Contents(board, true);
  RestoreContents(board, before);
  const auto exec = [] {
    execl(ORVANE_UPDATE_EXECUTABLE, ORVANE_UPDATE_EXECUTABLE, static_cast<char*>(nullptr));
    return 127;
  };
  const ChildRun shown = RunInChild(board.root(), true, nullptr, exec);

  EXPECT_EQ(piped.errors, "");
  EXPECT_EQ(shown.status, piped.status);
  EXPECT_EQ(shown.raw, piped.output);
  EXPECT_EQ(Contents(board, true), piped_after);
}

}  // namespace
}  // namespace orvane::testing
