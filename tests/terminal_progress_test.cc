// How far a conversion has come, on a terminal: the upgrade runs in a child
// whose standard output and standard error are one pseudo-terminal, as an
// operator's are, or one pipe, as a cron job's are; its users.dat is read
// slowly, so that the user conversion takes seconds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <iostream>
#include <set>
#include <string>
#include <thread>

#include "convert/users.h"
#include "driver/cli.h"
#include "support/file_system.h"
#include "tests/installation.h"
#include "tests/sample_board.h"

namespace orvane::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Reads of users.dat through a descriptor opened with `access` (the
// upgrade's conversions open it for reading and writing, the check for
// reading alone) go at `bytes_per_second`, whatever their size.
class SlowUserReads : public FileSystem {
 public:
  SlowUserReads(int access, double bytes_per_second)
      : access_(access), bytes_per_second_(bytes_per_second) {}

  int Open(const std::string& path, int flags, mode_t mode) override {
    const int fd = FileSystem::Open(path, flags, mode);
    if (fd >= 0 && path.ends_with(kUsersFileName) && (flags & O_ACCMODE) == access_) {
      slow_.insert(fd);
    }
    return fd;
  }
  ssize_t Read(int fd, void* buffer, size_t count) override {
    const ssize_t n = FileSystem::Read(fd, buffer, count);
    if (n > 0 && slow_.contains(fd)) {
      std::this_thread::sleep_for(std::chrono::duration<double>(n / bytes_per_second_));
    }
    return n;
  }
  int Close(int fd) override {
    slow_.erase(fd);
    return FileSystem::Close(fd);
  }

 private:
  int access_;
  double bytes_per_second_;
  std::set<int> slow_;
};

// Makes `board` one at "1.12 A37" with `users` users in users.dat alone.
void WriteUsers(Installation& board, size_t users) {
  board.WriteDataFile(kUsersFileName,
                      Join(std::vector<ByteVector>(users, Record(kUserRecordSize))));
}

// What the child printed, as the stream gave it, and how it ended.
struct ChildRun {
  std::string raw;     // the two streams, or standard output alone where they are apart
  std::string errors;  // standard error, where it is apart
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

// Where the child's standard output and standard error go.
enum class Streams {
  kOnePipe,                 // both into one pipe, as a cron job's
  kOneTerminal,             // both on one terminal, as an operator's
  kOutputPipedFromTerminal  // standard output into a pipe (a pager, tee), errors on the terminal
};

// Runs `body` in a child in `root` with `streams`, the file system `fs` in
// force; with `interrupt`, types Ctrl-C once a percentage has shown.
ChildRun RunInChild(const std::string& root, Streams streams, FileSystem* fs,
                    const std::function<int()>& body, bool interrupt = false) {
  std::cout.flush();
  int terminal = -1, fds[2] = {-1, -1};
  if (streams != Streams::kOneTerminal && pipe(fds) != 0) return {};
  pid_t pid;
  if (streams == Streams::kOnePipe) {
    pid = fork();
    if (pid == 0) dup2(fds[1], STDERR_FILENO);
  } else {
    struct termios t = PlainTerminal();
    pid = forkpty(&terminal, nullptr, &t, nullptr);
  }
  if (pid == 0) {
    if (fds[1] >= 0) {
      dup2(fds[1], STDOUT_FILENO);
      close(fds[0]);
      close(fds[1]);
    }
    if (chdir(root.c_str()) != 0) _exit(127);
    ScopedFileSystem slow(fs);
    const int status = body();
    std::cout.flush();
    _exit(status);
  }
  if (fds[1] >= 0) close(fds[1]);
  ChildRun run;
  Clock::time_point stopped_at{};
  // What the terminal gets and what the pipe gets, read as they come until
  // both are done: a terminal whose last writer is gone reads as an error
  // (EIO), a pipe as its end.
  struct pollfd sources[] = {{terminal, POLLIN, 0}, {fds[0], POLLIN, 0}};
  std::string* into[] = {streams == Streams::kOutputPipedFromTerminal ? &run.errors : &run.raw,
                         &run.raw};
  while ((sources[0].fd >= 0 || sources[1].fd >= 0) && poll(sources, 2, -1) > 0) {
    for (size_t i = 0; i < 2; ++i) {
      if (sources[i].fd < 0 || sources[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(sources[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        close(sources[i].fd);
        sources[i].fd = -1;
        continue;
      }
      into[i]->append(buffer, static_cast<size_t>(n));
    }
    if (interrupt && stopped_at == Clock::time_point{} && run.raw.find('%') != std::string::npos) {
      stopped_at = Clock::now();
      const char ctrl_c = 3;
      EXPECT_EQ(write(terminal, &ctrl_c, 1), 1);
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (stopped_at != Clock::time_point{}) run.stop_took = Clock::now() - stopped_at;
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

// The percentages `text` starts with, each written over the one before it
// with backspaces ("12%\b\b\b34%"); empty when it starts with none.
std::string PercentagesAt(const std::string& text) {
  size_t end = 0, at = 0;
  for (;;) {
    if (end > 0) {
      if (at >= text.size() || text[at] != '\b') return text.substr(0, end);
      while (at < text.size() && text[at] == '\b') ++at;
    }
    const size_t digits = at;
    while (at < text.size() && at - digits < 3 &&
           std::isdigit(static_cast<unsigned char>(text[at]))) {
      ++at;
    }
    if (at == digits || at >= text.size() || text[at] != '%') return text.substr(0, end);
    end = ++at;
  }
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

// Work that reads users.dat for about two seconds.
struct LongWork {
  const char* name;
  const char* revision;           // the board's, when the work starts
  std::vector<std::string> args;  // of the run
  int access;                     // of the opens whose reads are slow
  const char* shown_after;        // what the percentage stands right after
};
void PrintTo(const LongWork& work, std::ostream* os) { *os << work.name; }

const LongWork kLongWork[] = {
    {"UserConversion", "1.12 A37", {}, O_RDWR, "Updating User records to 1.12 : "},
    // At the end of the lines the verification prints before it reads.
    {"Verification", "1.12 A40", {"--check"}, O_RDONLY, "event.dat: missing\n"},
};

class TerminalProgress : public ::testing::TestWithParam<LongWork> {
 protected:
  // The board the work starts on, users.dat read at 3 MB a second.
  void SetUp() override {
    constexpr size_t kUsers = 4000;  // 6 MB
    WriteUsers(board_, kUsers);
    if (std::string(GetParam().revision) != "1.12 A37") {
      ASSERT_EQ(board_.Run().status, kExitDone);
    }
    ASSERT_EQ(board_.Revision(), GetParam().revision);
    before_ = Contents(board_);
  }

  // The work in a child with `streams`, on the board as it was at the start
  // (the lines name its paths), which it then leaves as `*after`.
  ChildRun Run(Streams streams, FileMap* after) {
    RestoreContents(board_, before_);
    const ChildRun run =
        RunInChild(board_.root(), streams, &slow_, [this] { return RunUpdater(GetParam().args); });
    *after = Contents(board_);
    return run;
  }

  Installation board_{"1.12 A37"};
  FileMap before_;
  SlowUserReads slow_{GetParam().access, 3e6};
};

TEST_P(TerminalProgress, ShowsHowFarItHasReadAndTheConsoleReadsAsWhenPiped) {
  FileMap after_piped, after_shown;
  const ChildRun piped = Run(Streams::kOnePipe, &after_piped);
  const ChildRun shown = Run(Streams::kOneTerminal, &after_shown);
  const LongWork& work = GetParam();

  // Standard error, in the same pipe, took nothing: the lines are the run's own.
  EXPECT_EQ(piped.status, shown.status);
  EXPECT_EQ(piped.raw.find('%'), std::string::npos) << piped.raw;
  EXPECT_EQ(piped.raw.find('\b'), std::string::npos) << piped.raw;

  // On the terminal the console is the piped one with the percentages put
  // in at one place: right after `shown_after`, each new one written over
  // the last, the last taken off with backspaces and spaces.
  const size_t at = static_cast<size_t>(
      std::mismatch(piped.raw.begin(), piped.raw.end(), shown.raw.begin(), shown.raw.end()).first -
      piped.raw.begin());
  ASSERT_LT(at, shown.raw.size()) << "no percentage shown:\n" << shown.raw;
  EXPECT_TRUE(piped.raw.substr(0, at).ends_with(work.shown_after)) << shown.raw;
  const std::string written = PercentagesAt(shown.raw.substr(at));
  ASSERT_FALSE(written.empty()) << shown.raw;
  const size_t width = written.size() - (written.find_last_of('\b') + 1);  // of the last one
  EXPECT_EQ(shown.raw, piped.raw.substr(0, at) + written + std::string(width, '\b') +
                           std::string(width, ' ') + std::string(width, '\b') +
                           piped.raw.substr(at));
  EXPECT_EQ(WithoutTrailingSpaces(Shown(shown.raw)), piped.raw);
  EXPECT_EQ(board_.Revision(), "1.12 A40");
  EXPECT_EQ(after_shown, after_piped);
}

// Output piped on from the terminal reaches it on its own time, through a
// pager or tee: a percentage there would stand in its way.
TEST_P(TerminalProgress, ShowsNothingWhereOutputIsPipedFromTheTerminal) {
  FileMap after_piped, after_paged;
  const ChildRun piped = Run(Streams::kOnePipe, &after_piped);
  const ChildRun paged = Run(Streams::kOutputPipedFromTerminal, &after_paged);

  EXPECT_EQ(paged.status, piped.status);
  EXPECT_EQ(paged.raw, piped.raw);
  EXPECT_EQ(paged.errors, "");
  EXPECT_EQ(after_paged, after_piped);
}

INSTANTIATE_TEST_SUITE_P(LongWork, TerminalProgress, ::testing::ValuesIn(kLongWork),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TerminalProgressStop, CtrlCWhileAPercentageShowsStopsTheRunWithinHalfASecond) {
  // Reads for two seconds, a megabyte at a time: the stop is seen by the
  // write that follows the read.
  constexpr size_t kUsers = 8000;
  Installation board("1.12 A37");
  WriteUsers(board, kUsers);
  const ByteVector users = board.ReadDataFile(kUsersFileName);
  SlowUserReads slow(O_RDWR, 6e6);
  const ChildRun stopped = RunInChild(
      board.root(), Streams::kOneTerminal, &slow, [] { return RunUpdater({}); }, true);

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
TEST(TerminalProgressQuick, AQuickRunOfTheExecutableOnATerminalPrintsWhatItPrintsPiped) {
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
  const ChildRun shown = RunInChild(board.root(), Streams::kOneTerminal, nullptr, exec);

  EXPECT_EQ(piped.errors, "");
  EXPECT_EQ(shown.status, piped.status);
  EXPECT_EQ(shown.raw, piped.output);
  EXPECT_EQ(Contents(board, true), piped_after);
}

}  // namespace
}  // namespace orvane::testing
