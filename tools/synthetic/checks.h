// The computed values that the newer layouts store: day numbers of date
// texts, Unix times of packed DOS stamps and the CRC-64 of listed file names.
// Written here on their own, apart from the updater's code, so that an
// installation made at a later revision is an independent statement of what
// the updater must produce.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace orvane::synthetic {

/// Day number of a date text MM/DD/YY, or 0 when the month is not 1-12 or
/// the day not 1-31. Each group loses its blanks and is read as a signed
/// number; anything else counts as 0. Years below 20 lie in the 2000s.
int32_t DateTextDayNumber(std::string_view text);

/// Unix time (no zone shift) of a packed DOS stamp, taken as it stands, in
/// 32-bit arithmetic: a month or day of 0 counts before the month.
int32_t DosStampToUnix(uint32_t stamp);

namespace detail {
constexpr std::array<uint64_t, 256> MakeCrc64Table() {
  std::array<uint64_t, 256> table{};
  for (uint64_t i = 0; i < 256; ++i) {
    uint64_t c = i;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ ((c & 1) ? 0x95AC9329AC4BC9B5ull : 0);
    table[i] = c;
  }
  return table;
}
inline constexpr std::array<uint64_t, 256> kCrc64Table = MakeCrc64Table();
}  // namespace detail

/// Reflected CRC-64 (Jones polynomial) from all ones, no final inversion.
constexpr uint64_t Crc64(std::string_view text) {
  uint64_t crc = ~0ull;
  for (char c : text)
    crc = (crc >> 8) ^ detail::kCrc64Table[(crc ^ static_cast<uint8_t>(c)) & 0xFF];
  return crc;
}
static_assert(Crc64("123456789") == 0xCAA717168609F281ull);
static_assert(Crc64("ABC") == 0x157F557E7933D0D4ull);

/// The index value of a listed name: CRC-64 of its a-z letters in capitals.
uint64_t ListedNameCheck(std::string_view name);

}  // namespace orvane::synthetic
