#include "tests/installation.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "convert/config.h"
#include "convert/file_bases.h"
#include "convert/message_bases.h"
#include "convert/run_context.h"
#include "driver/cli.h"
#include "driver/updater.h"
#include "tests/temporary_directory.h"

namespace orvane::testing {

namespace fs = std::filesystem;

namespace {

// The run the tests' own calls of the conversions, the check and the
// driver's parts are made in, in force for the whole test program; each
// RunUpdater in process makes its own inside it, under its bounds.
RunContext standing_run;
RunInForce standing_in_force(standing_run);

}  // namespace

ByteVector Join(const std::vector<ByteVector>& records) {
  ByteVector all;
  for (const ByteVector& r : records) all.insert(all.end(), r.begin(), r.end());
  return all;
}

ByteVector OldMessageBase(const std::string& path, const std::string& file_name) {
  ByteVector base = Record(kOldMessageBaseRecordSize);
  PutStr(base, kOldMessageBaseFileNameOffset, kMessageBaseFileNameCapacity, file_name);
  PutStr(base, kOldMessageBasePathOffset, kMessageBasePathCapacity, path);
  return base;
}

ByteVector OldFileBase(const std::string& file_name) {
  ByteVector base = Record(kOldFileBaseRecordSize);
  PutStr(base, kOldFileBaseFileNameOffset, kFileBaseFileNameCapacity, file_name);
  return base;
}

Installation::Installation(const std::string& revision) : config_(kConfigRecordSize, 0) {
  root_ = MakeTemporaryDirectory("orvane");
  MakeDirectory("DATA");
  PutStr(config_, kDataFileVersionOffset, kDataFileVersionCapacity, revision);
  PutStr(config_, kDataPathOffset, kPathCapacity, data());
  PutStr(config_, kSystemPathOffset, kPathCapacity, root_ + "/");
  WriteConfig();
}

Installation::~Installation() {
  // The overload with an error code is used because an exception leaving a destructor would end
  // the test program.
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

void Installation::WriteConfig() { WriteFile(kConfigFileName, config_); }

void Installation::SetRevision(const std::string& revision) {
  PutStr(config_, kDataFileVersionOffset, kDataFileVersionCapacity, revision);
  WriteConfig();
}

void Installation::SetDataPath(const std::string& path) {
  PutStr(config_, kDataPathOffset, kPathCapacity, path);
  WriteConfig();
}

void Installation::SetSystemPath(const std::string& path) {
  PutStr(config_, kSystemPathOffset, kPathCapacity, path);
  WriteConfig();
}

void Installation::WriteFile(const std::string& relative, const ByteVector& bytes) const {
  // An existing file is truncated and rewritten in place, so its other hard links show the new
  // bytes too. The folder must already exist.
  std::ofstream out(Path(relative), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + relative);
}

ByteVector Installation::ReadFile(const std::string& relative) const {
  std::ifstream in(Path(relative), std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + relative);
  return ByteVector(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Installation::Exists(const std::string& relative) const { return fs::exists(Path(relative)); }

void Installation::MakeDirectory(const std::string& relative) const {
  fs::create_directories(Path(relative));
}

std::vector<std::pair<std::string, ByteVector>> Installation::Snapshot() const {
  std::vector<std::pair<std::string, ByteVector>> files;
  for (const auto& entry : fs::recursive_directory_iterator(root_)) {
    // Folders are left out, so an empty one leaves no trace in a snapshot.
    if (!entry.is_regular_file()) continue;
    std::string relative = fs::relative(entry.path(), root_).string();
    files.emplace_back(relative, ReadFile(relative));
  }
  // Directory iteration has no set order; sorting by name makes two snapshots of equal boards
  // compare equal.
  std::sort(files.begin(), files.end());
  return files;
}

void Installation::PutBack(const std::vector<std::pair<std::string, ByteVector>>& snapshot) const {
  // The listing is complete before the first removal, so deleting files cannot disturb the walk.
  // Folders made since the snapshot stay.
  for (const auto& [name, bytes] : Snapshot()) {
    const bool kept = std::any_of(snapshot.begin(), snapshot.end(),
                                  [&name](const auto& file) { return file.first == name; });
    if (!kept) fs::remove(Path(name));
  }
  for (const auto& [name, bytes] : snapshot) WriteFile(name, bytes);
}

std::string Installation::Revision() const {
  ByteVector config = ReadFile(kConfigFileName);
  return StrText(config, kDataFileVersionOffset, kDataFileVersionCapacity);
}

namespace {

// Inside single quotes the shell takes everything literally except the quote itself, so each one
// closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string Quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return quoted + "'";
}

}  // namespace

RunResult Installation::Run(const std::vector<std::string>& args) const {
  // root_ has no trailing slash, so this file lies beside the board's folder, not in it, and does
  // not turn up in Snapshot.
  const std::string errors_file = root_ + ".stderr";
  std::string command = "cd " + Quote(root_) + " && " + Quote(ORVANE_UPDATE_EXECUTABLE);
  for (const std::string& arg : args) {
    command += ' ';
    command += Quote(arg);
  }
  // popen hands back standard output alone, so errors go through a file. The redirection belongs
  // to the updater, not to the cd before it.
  command += " 2>";
  command += Quote(errors_file);
  RunResult result;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("popen failed");
  std::array<char, 4096> buffer;
  size_t n;
  // Reads until the child closes its end; pclose before that could cut off a child still writing.
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
    result.output.append(buffer.data(), n);
  int status = pclose(pipe);
  // A death by signal becomes 128 plus its number, as shells report it: signal 9 gives 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::ifstream errors(errors_file, std::ios::binary);
  result.errors.assign(std::istreambuf_iterator<char>(errors), std::istreambuf_iterator<char>());
  std::error_code ignored;
  fs::remove(errors_file, ignored);
  return result;
}

namespace {

// Runs `run` with `root` as current directory and standard output captured.
template <typename Run>
RunResult RunInDirectory(const std::string& root, Run run) {
  // The current directory and the buffer of std::cout belong to the whole process, so two such
  // runs must not overlap. Standard error is not captured and result.errors stays empty.
  fs::path previous = fs::current_path();
  fs::current_path(root);
  std::ostringstream captured;
  std::streambuf* saved = std::cout.rdbuf(captured.rdbuf());
  RunResult result;
  result.status = run();
  // The old buffer goes back before `captured` is destroyed, or std::cout would keep a dangling
  // pointer.
  std::cout.rdbuf(saved);
  fs::current_path(previous);
  result.output = captured.str();
  return result;
}

}  // namespace

RunResult Installation::RunInProcess(const std::vector<std::string>& args) const {
  // Running in the test's own process lets a ScopedFileSystem of the test reach the updater, which
  // it could not do for the child that Run starts.
  return RunInDirectory(root_, [&] { return RunUpdater(args); });
}

RunResult Installation::RunStepsInProcess(const std::vector<std::string>& args) const {
  return RunInDirectory(root_, [&] { return ExitStatusFor(RunUpgrade(CurrentRun(), args)); });
}

std::unique_ptr<Installation> MadeInstallation(const std::string& revision,
                                               const std::vector<std::string>& options) {
  auto board = std::make_unique<Installation>(revision);
  for (const auto& entry : fs::directory_iterator(board->root())) fs::remove_all(entry.path());
  std::string command = Quote(ORVANE_MAKE_INSTALLATION) + " --root " + Quote(board->root()) +
                        " --revision " + Quote(revision);
  for (const std::string& option : options) command += " " + Quote(option);
  command += " >/dev/null";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("make-installation failed");
  return board;
}

std::unique_ptr<Installation> InstallationInMemory(const std::string& revision) {
  const char* previous = getenv("TMPDIR");
  // Copied because setenv may invalidate the pointer getenv returned.
  const std::string saved = previous ? previous : "";
  // The constructor asks for the temporary folder, which TMPDIR decides. The board keeps its full
  // path, so the variable can be put back at once. Without /dev/shm the usual folder is used.
  if (fs::is_directory("/dev/shm")) setenv("TMPDIR", "/dev/shm", 1);
  auto board = std::make_unique<Installation>(revision);
  if (previous) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  return board;
}

std::string Header(const std::string& revision) {
  return kTitleLines + "Current data file version.....: v" + revision +
         "\nLatest data file revision is..: v1.12 A40\n\n";
}

std::string ClosingLines() {
  return "\nComplete!\n\n"
         "NOTE: Steps from UPGRADE.TXT must also be followed. You may need to perform\n"
         "      additional steps depending on the version you are upgrading from.\n";
}

std::string A37StepLines(const std::string& users, const std::string& bases,
                         const std::string& others) {
  const std::string config = "Updating Base configuration to 1.12 : Success\n";
  return config + "Updating User records to 1.12 : " + users + "\n" +
         "Updating File Base records to 1.12 : " + bases + "\n" +
         "Updating Message Base records to 1.12 : " + bases + "\n" +
         "Updating Server records to 1.12 : " + others + "\n" +
         "Updating Event records to 1.12 : " + others + "\n" +
         "Updating User records to 1.12 : " + users + "\n" + config;
}

std::string CauseLine(const std::string& path, int error) {
  return CauseLine(path, std::string(std::strerror(error)));
}

constexpr const char* kMendLine =
    "Mend what the line above names (orvane-update --check lists every problem), then run "
    "orvane-update again\n";

// The revision appears twice because an undone step leaves the board where that step began.
std::string UndoneLines(const std::string& revision) {
  return "The step from " + revision +
         " failed and was undone: the data files are still at revision " + revision + "\n" +
         std::string(kMendLine);
}

std::string PasswordUndoneLines() {
  return std::string("The password migration failed and was undone: users.dat is as it was\n") +
         kMendLine;
}

void OverwriteKeepingTime(const std::string& path) {
  struct stat before;
  if (stat(path.c_str(), &before) != 0) throw std::runtime_error("cannot look at " + path);
  const int fd = open(path.c_str(), O_RDWR);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  uint8_t first = 0;
  const bool written = pread(fd, &first, 1, 0) == 1 &&
                       (first = static_cast<uint8_t>(~first), pwrite(fd, &first, 1, 0) == 1);
  close(fd);
  if (!written) throw std::runtime_error("cannot overwrite " + path);
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  struct stat after;
  // The change time moves with the clock's tick; wait for it to move.
  do {
    if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0 || stat(path.c_str(), &after) != 0) {
      throw std::runtime_error("cannot put the time of " + path + " back");
    }
  } while (after.st_ctim.tv_sec == before.st_ctim.tv_sec &&
           after.st_ctim.tv_nsec == before.st_ctim.tv_nsec);
  if (after.st_size != before.st_size || after.st_mtim.tv_nsec != before.st_mtim.tv_nsec) {
    throw std::runtime_error("the overwrite of " + path + " shows");
  }
}

}  // namespace orvane::testing
