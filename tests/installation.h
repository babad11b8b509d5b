// A temporary installation for tests: an orvane.dat with a chosen revision
// and DATA directory, data files made of given bytes, and a way to run the
// real executable in it and capture what it prints.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "convert/pending_replacements.h"
#include "convert/run_context.h"
#include "support/bytes.h"

namespace orvane::testing {

using ByteVector = std::vector<uint8_t>;

/// A record of `size` bytes, all `fill`.
inline ByteVector Record(size_t size, uint8_t fill = 0) { return ByteVector(size, fill); }

/// Records laid back to back.
ByteVector Join(const std::vector<ByteVector>& records);

/// A 640-byte message base record (the layout up to "1.12 A37") whose
/// files are `path` + `file_name` + an extension; every other byte zero.
ByteVector OldMessageBase(const std::string& path, const std::string& file_name);
/// A 495-byte file base record (the layout up to "1.12 A37") whose files
/// are DataPath + `file_name` + an extension; every other byte zero.
ByteVector OldFileBase(const std::string& file_name);

/// The regular files below a root, each relative path with its bytes, in
/// the order of the paths.
using Snapshot = std::vector<std::pair<std::string, ByteVector>>;

/// What one run of the executable gave.
struct RunResult {
  std::string output;  // standard output
  std::string errors;  // standard error (empty for an in-process run)
  int status = -1;
};

class Installation {
 public:
  /// Makes an installation at `revision` whose DATA directory is `<root>/DATA/`
  /// and system directory `<root>/`.
  explicit Installation(const std::string& revision = "1.12 A37");
  ~Installation();
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;

  const std::string& root() const { return root_; }
  /// Absolute DATA directory, ending with '/'.
  std::string data() const { return root_ + "/DATA/"; }
  std::string Path(const std::string& relative) const { return root_ + "/" + relative; }
  std::string DataFilePath(const std::string& name) const { return data() + name; }

  /// The 5282-byte configuration record written by the constructor.
  ByteVector& config() { return config_; }
  /// Writes config() to orvane.dat.
  void WriteConfig();
  void SetRevision(const std::string& revision);
  void SetDataPath(const std::string& path);
  void SetSystemPath(const std::string& path);

  void WriteFile(const std::string& relative, const ByteVector& bytes) const;
  void WriteDataFile(const std::string& name, const ByteVector& bytes) const {
    WriteFile("DATA/" + name, bytes);
  }
  ByteVector ReadFile(const std::string& relative) const;
  ByteVector ReadDataFile(const std::string& name) const { return ReadFile("DATA/" + name); }
  bool Exists(const std::string& relative) const;
  bool DataExists(const std::string& name) const { return Exists("DATA/" + name); }
  void MakeDirectory(const std::string& relative) const;
  /// Every regular file below the root, relative path to content.
  std::vector<std::pair<std::string, ByteVector>> Snapshot() const;
  /// Makes the files what `snapshot` holds, every other file removed.
  void PutBack(const std::vector<std::pair<std::string, ByteVector>>& snapshot) const;

  /// The revision text now in orvane.dat.
  std::string Revision() const;

  /// Runs the executable in the root with `args`, its two streams apart.
  RunResult Run(const std::vector<std::string>& args = {}) const;
  /// Runs RunUpdater in this process with the root as current directory, so
  /// that a test's file system is in force.
  RunResult RunInProcess(const std::vector<std::string>& args = {}) const;
  /// Runs the upgrade itself in this process, without the command line's
  /// pre-flight: the steps as they go once it has passed, so that a fault
  /// a test injects reaches them.
  RunResult RunStepsInProcess(const std::vector<std::string>& args = {}) const;

 private:
  std::string root_;
  ByteVector config_;
};

/// An installation that tools/make-installation made at `revision` with
/// `options` (its own --root and --revision aside).
std::unique_ptr<Installation> MadeInstallation(const std::string& revision,
                                               const std::vector<std::string>& options = {});

/// An installation in memory where the system has a memory file system,
/// which keeps tests of thousands of runs quick.
std::unique_ptr<Installation> InstallationInMemory(const std::string& revision);

/// Lower bounds on what a conversion holds at once, while alive: a small
/// board takes the ways of a large one, its bases in batches and its users
/// past what is held at once.
class ScopedBatchLimits {
 public:
  explicit ScopedBatchLimits(const BatchLimits& limits) : saved_(CurrentRun().limits) {
    CurrentRun().limits = limits;
  }
  ~ScopedBatchLimits() { CurrentRun().limits = saved_; }
  ScopedBatchLimits(const ScopedBatchLimits&) = delete;
  ScopedBatchLimits& operator=(const ScopedBatchLimits&) = delete;

 private:
  BatchLimits saved_;
};
/// Bases one at a time and every user read as needed; batches that cut
/// between the bases that name one file; the bases in one batch with the
/// users streamed past groups of them; and with the users held, a few
/// dozen new bytes of small scan files held per batch, the rest copied
/// where they stand from new files.
inline constexpr BatchLimits kSmallBatchLimits[] = {
    {1, 1, 1}, {2, 3, 2}, {4, 3, 4}, {1024, 3, 64}, {1024, 1 << 20, 64, int64_t{64} << 10, 40}};

/// Changes the first byte of the file at `path` where it stands and puts its
/// modification time back, as a writer that covers its tracks would: only
/// the change time tells. Throws where it cannot.
void OverwriteKeepingTime(const std::string& path);

/// True where `part` stands anywhere in `text`, as a console line in what a run printed.
inline bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

/// The lines every run prints first, before it reads orvane.dat.
inline const std::string kTitleLines =
    "\nOrvane BBS Data File Updater v1.12 A43\n"
    "Brings the data files of an Orvane BBS installation up to date\n\n";

/// The console lines a run prints before its conversions: title and revisions.
std::string Header(const std::string& revision);
/// The closing lines of a run that walked the chain.
std::string ClosingLines();
/// The lines of the step from "1.12 A37" whose conversions of users.dat say
/// `users`, of the base lists `bases`, of servers and events `others`; the
/// configuration's say Success.
std::string A37StepLines(const std::string& users, const std::string& bases,
                         const std::string& others);
/// The two lines that end a run whose step from `revision` failed and was undone.
std::string UndoneLines(const std::string& revision);
/// The two lines that end a PASSWORD run that failed and was undone.
std::string PasswordUndoneLines();
/// The line that follows a failure line: the path the failure met and the
/// system's reason for `error`.
std::string CauseLine(const std::string& path, int error);
/// The same where no system call failed and the file layer gives the reason.
inline std::string CauseLine(const std::string& path, const std::string& reason) {
  return "  " + path + ": " + reason + "\n";
}
/// What a run at a revision no step converts from prints after its header.
inline std::string NoStepLine(const std::string& revision) {
  return "No step converts revision " + revision + ": nothing was changed\n";
}

}  // namespace orvane::testing
