// A small reproducible random source for synthetic installations. SplitMix64
// gives the same sequence on every compiler and library, which the standard
// distributions do not promise.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace orvane::synthetic {

class Random {
 public:
  explicit Random(uint64_t state) : state_(state) {}

  /// One stream per (seed, label, index): a file's content does not depend on
  /// how many other files were made before it, nor in which order.
  static Random ForStream(uint64_t seed, std::string_view label, uint64_t index = 0) {
    uint64_t h = 0xCBF29CE484222325ull;  // FNV-1a over the label
    for (char c : label) h = (h ^ static_cast<uint8_t>(c)) * 0x100000001B3ull;
    Random mix(seed ^ h);
    uint64_t state = mix.Next() ^ (index * 0x9E3779B97F4A7C15ull);
    return Random(Random(state).Next());
  }

  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

  /// A value in [0, n); n == 0 gives 0. The multiply-shift keeps it cheap and
  /// the bias is far below anything a test data set could notice.
  uint32_t Below(uint32_t n) {
    return static_cast<uint32_t>(((Next() >> 32) * static_cast<uint64_t>(n)) >> 32);
  }
  /// A value in [low, high].
  int32_t Between(int32_t low, int32_t high) {
    return low + static_cast<int32_t>(Below(static_cast<uint32_t>(high - low + 1)));
  }
  /// True once in `n` calls on average; never when n == 0.
  bool OneIn(uint32_t n) { return n != 0 && Below(n) == 0; }
  uint8_t Byte() { return static_cast<uint8_t>(Next()); }

  template <typename T>
  const T& Pick(std::span<const T> items) {
    return items[Below(static_cast<uint32_t>(items.size()))];
  }

  void Fill(std::span<uint8_t> bytes) {
    for (uint8_t& b : bytes) b = Byte();
  }

 private:
  uint64_t state_;
};

}  // namespace orvane::synthetic
