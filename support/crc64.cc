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
  // Eight steps per pass: the loop test and counter cost once per 8 bytes.
  while (length >= 8) {
    crc = ByteStep(crc, data[0]);
    crc = ByteStep(crc, data[1]);
    crc = ByteStep(crc, data[2]);
    crc = ByteStep(crc, data[3]);
    crc = ByteStep(crc, data[4]);
    crc = ByteStep(crc, data[5]);
    crc = ByteStep(crc, data[6]);
    crc = ByteStep(crc, data[7]);
    data += 8;
    length -= 8;
  }
  while (length > 0) {
    crc = ByteStep(crc, *data++);
    --length;
  }
  return crc;
}

uint64_t StringCrc64(ConstBytes chars) {
  const size_t length = std::min(chars.size(), kStrCapacity);
  // An empty span may carry no storage; the empty string still starts the register.
  if (length == 0) return kCrc64Initial;
  return Crc64Update(chars.data(), static_cast<uint32_t>(length), kCrc64Initial);
}

}  // namespace orvane
