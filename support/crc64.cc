#include "support/crc64.h"

#include <algorithm>

namespace orvane {

namespace {

constexpr size_t kStrCapacity = 255;

inline uint64_t ByteStep(uint64_t crc, uint8_t byte) {
  return (crc >> 8) ^ Crc64Table[(crc ^ byte) & 0xFF];
}

}  // namespace

uint64_t Crc64Update(const uint8_t* data, uint32_t length, uint64_t crc) {
  if (data == nullptr) return kCrc64Initial;
  // Eight bytes a step (slice-by-8): the register takes the eight bytes,
  // little-endian as the register's low byte meets the first, and each of
  // its bytes is looked up in the table for the bytes still to follow it.
  const auto& t = Crc64Slices;
  for (; length >= 8; data += 8, length -= 8) {
    crc ^= Get64(ConstBytes(data, 8), 0);
    crc = t[7][crc & 0xFF] ^ t[6][(crc >> 8) & 0xFF] ^ t[5][(crc >> 16) & 0xFF] ^
          t[4][(crc >> 24) & 0xFF] ^ t[3][(crc >> 32) & 0xFF] ^ t[2][(crc >> 40) & 0xFF] ^
          t[1][(crc >> 48) & 0xFF] ^ t[0][crc >> 56];
  }
  for (; length > 0; --length) crc = ByteStep(crc, *data++);
  return crc;
}

uint64_t StringCrc64(ConstBytes chars) {
  const size_t length = std::min(chars.size(), kStrCapacity);
  // An empty span may carry no storage; the empty string still starts the register.
  if (length == 0) return kCrc64Initial;
  return Crc64Update(chars.data(), static_cast<uint32_t>(length), kCrc64Initial);
}

}  // namespace orvane
