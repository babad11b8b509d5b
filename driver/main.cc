#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "driver/cli.h"
#include "support/file_system.h"

namespace {

// A standard stream that was closed at start would be the number the next
// open gets, and console lines would land in a data file. Such a stream gets
// a device instead: no input, and output that fails as a full disk does, so
// that a report nobody can read is not taken for one that was read.
void FillClosedStandardStreams() {
  const struct {
    int fd;
    const char* device;
    int flags;
  } kStreams[] = {{STDIN_FILENO, "/dev/null", O_RDONLY},
                  {STDOUT_FILENO, "/dev/full", O_WRONLY},
                  {STDERR_FILENO, "/dev/full", O_WRONLY}};
  for (const auto& stream : kStreams) {
    struct stat info;
    // The lowest free number is this one: the lower ones are open by now.
    if (orvane::Fs().FileStat(stream.fd, &info) != 0) {
      orvane::Fs().Open(stream.device, stream.flags, 0);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  FillClosedStandardStreams();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return orvane::RunUpdater(args);
}
