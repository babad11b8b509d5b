// A window of the UserIds of the user file: the lastread files are matched
// against one window at a time, so that the verification holds little
// whatever the board's size.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvane::verifying {

/// The UserIds of the user file in one window of the 32-bit numbers, a bit each.
class UserIdWindow {
 public:
  explicit UserIdWindow(int bits) : bits_(std::clamp(bits, 1, 30)) {}

  uint32_t WindowOf(int32_t id) const { return Ordered(id) >> bits_; }
  uint32_t window() const { return window_; }
  void Start(uint32_t window) {
    window_ = window;
    words_.assign((size_t{1} << bits_) / 64 + 1, 0);
  }
  void Add(int32_t id) {
    if (WindowOf(id) != window_) return;
    const uint32_t bit = Ordered(id) & ((uint32_t{1} << bits_) - 1);
    words_[bit / 64] |= uint64_t{1} << (bit % 64);
  }
  bool Holds(int32_t id) const {
    if (words_.empty()) return false;  // no user read
    const uint32_t bit = Ordered(id) & ((uint32_t{1} << bits_) - 1);
    return WindowOf(id) == window_ && (words_[bit / 64] >> (bit % 64) & 1) != 0;
  }

 private:
  // The numbers in their order from the lowest, as unsigned.
  static uint32_t Ordered(int32_t id) { return static_cast<uint32_t>(id) ^ 0x80000000u; }

  int bits_;
  uint32_t window_ = 0;
  std::vector<uint64_t> words_;
};

}  // namespace orvane::verifying
