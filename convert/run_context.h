// The state of one run, in one place: the head of the configuration it read,
// the directories that head names, the bounds of what it holds at once, and
// what its conversions tell each other. The driver makes one for each run
// and hands it down; each conversion takes from it what it needs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "convert/data_files.h"
#include "support/status.h"

namespace orvane {

/// What a conversion over every base holds at once, whatever the size of
/// the board: the bases are listed, written and put in place a batch at a
/// time, and the UserIds of users.dat are held whole only up to a bound;
/// past it they are read a slice at a time, once for each group of bases
/// written together. Tests lower these to take a small board through the
/// ways of a large one.
struct BatchLimits {
  size_t bases = 1024;                // bases listed and put in place together
  size_t user_ids = size_t{1} << 20;  // UserIds held at once: 4 MB
  size_t open_bases = 64;             // bases written together while the users stream past
  // A scan file up to this size takes its new bytes where it stands:
  // writing them twice costs less than freeing the old file. Kept below the
  // size from which the file layer starts a closed file's writeback, so
  // that the new file, removed once copied, never reaches the disk.
  int64_t in_place_bytes = int64_t{64} << 10;
  // Bytes a batch holds of the small files it rewrites where they stand,
  // read whole once: of scan files their new bytes (the old ones are never
  // more), of lastread files their old ones, converted as they are held.
  size_t held_bytes = size_t{1} << 20;
};

/// What the verification of a board at the latest revision holds at once,
/// whatever the board's size. Small bounds make a small board in a test
/// take the ways of a large one.
struct VerifyBounds {
  /// UserIds of the user file held while the scan files are matched against them.
  size_t users_per_pass = size_t{1} << 20;
  /// The lastread files are matched against the UserIds of one window of
  /// 2^window_bits numbers at a time, a bit each; a board whose UserIds
  /// span more windows is read again for each.
  int window_bits = 25;
};

/// Whether the user conversion carries its file through the password
/// migration (see CarryUsersThroughPasswords), and whether it did: a
/// users.new in the newest layout is made.
struct UsersCarry {
  bool requested = false;
  bool carried = false;
};

struct RunContext {
  /// The head of orvane.dat as read at start, zero until then; the driver
  /// alone changes it.
  std::array<uint8_t, kConfigHeadSize> ConfigHead{};
  /// The DATA and system directories the head names, each ending with its
  /// separator; set when the head is read.
  std::string data_path;
  std::string system_path;
  BatchLimits limits;
  VerifyBounds verify_limits;
  UsersCarry users;
  /// Clears what was shown after a conversion's title (the progress) before
  /// its result words are printed; empty: nothing to clear.
  std::function<void()> clear_after_title;
  /// The failure of a conversion that ended with nothing after its title
  /// (a file it needs would not open), for the driver to tell after the
  /// step's own line; taken once told.
  Status untold;
};

/// A context for a run about to start: nothing read yet, under the bounds of
/// the run in force where there is one (a test lowers them there), else
/// under the standing bounds.
RunContext NewRunContext();

/// The context of the run in force. The one state every conversion can
/// reach without being handed it: the conversions named by their own
/// signatures take no arguments, and find their run here.
RunContext& CurrentRun();

/// Puts `run` in force while alive, and the one in force before back after.
class RunInForce {
 public:
  explicit RunInForce(RunContext& run);
  ~RunInForce();
  RunInForce(const RunInForce&) = delete;
  RunInForce& operator=(const RunInForce&) = delete;

 private:
  RunContext* before_;
};

}  // namespace orvane
