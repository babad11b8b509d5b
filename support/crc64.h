// The 64-bit check value stored in file list indexes: the reflected Jones
// polynomial, register starting at all ones, no final inversion. Every value
// is part of a file format, so it must stay bit-exact.
#pragma once

#include <array>
#include <cstdint>

#include "support/bytes.h"

namespace orvane {

/// The Jones polynomial in reflected form (normal form 0xAD93D23594C935A9).
inline constexpr uint64_t kCrc64Polynomial = 0x95AC9329AC4BC9B5;
inline constexpr uint64_t kCrc64Initial = 0xFFFFFFFFFFFFFFFF;

/// The reflected CRC of the single byte `value`.
constexpr uint64_t Crc64OfByte(uint8_t value) {
  uint64_t c = value;
  for (int bit = 0; bit < 8; ++bit) c = (c >> 1) ^ ((c & 1) ? kCrc64Polynomial : 0);
  return c;
}

constexpr std::array<uint64_t, 256> MakeCrc64Table() {
  std::array<uint64_t, 256> table{};
  for (int i = 0; i < 256; ++i) table[i] = Crc64OfByte(static_cast<uint8_t>(i));
  return table;
}

inline constexpr std::array<uint64_t, 256> Crc64Table = MakeCrc64Table();
static_assert(Crc64Table[0] == 0);
static_assert(Crc64Table[1] == 0x7AD870C830358979);
static_assert(Crc64Table[128] == kCrc64Polynomial);

/// Tables for eight bytes a step: entry [k][i] is the register after the
/// byte `i` and then `k` zero bytes, so the eight bytes of a step are looked
/// up at once instead of one after the other.
constexpr std::array<std::array<uint64_t, 256>, 8> MakeCrc64Slices() {
  std::array<std::array<uint64_t, 256>, 8> slices{};
  slices[0] = Crc64Table;
  for (size_t k = 1; k < slices.size(); ++k) {
    for (size_t i = 0; i < 256; ++i) {
      const uint64_t before = slices[k - 1][i];
      slices[k][i] = (before >> 8) ^ Crc64Table[before & 0xFF];
    }
  }
  return slices;
}

inline constexpr std::array<std::array<uint64_t, 256>, 8> Crc64Slices = MakeCrc64Slices();
static_assert(Crc64Slices[1][1] == ((Crc64Table[1] >> 8) ^ Crc64Table[Crc64Table[1] & 0xFF]));

/// Runs the register `crc` over `length` bytes at `data`. A null `data`
/// gives the initial register whatever the other arguments are.
uint64_t Crc64Update(const uint8_t* data, uint32_t length, uint64_t crc);

/// The check value of the characters of a Str(255) (not its length byte),
/// from the initial register; characters past the 255th are not taken.
uint64_t StringCrc64(ConstBytes chars);

}  // namespace orvane
