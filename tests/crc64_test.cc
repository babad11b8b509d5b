#include "support/crc64.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace orvane {
namespace {

std::vector<uint8_t> BytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// The register run one bit at a time, with no table: what the table and the
// eight-byte passes must reproduce.
uint64_t BitwiseCrc64(const std::vector<uint8_t>& data) {
  uint64_t crc = kCrc64Initial;
  for (uint8_t byte : data) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1) ? 0x95AC9329AC4BC9B5 : 0);
  }
  return crc;
}

TEST(StringCrc64, KnownValues) {
  struct Case {
    std::string text;
    uint64_t expected;
  };
  const Case cases[] = {
      {"", 0xFFFFFFFFFFFFFFFF},
      {"abc", 0xF10896EFC03E0514},
      {"ABC", 0x157F557E7933D0D4},
      {"123456789", 0xCAA717168609F281},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StringCrc64(BytesOf(c.text)), c.expected) << '"' << c.text << '"';
  }
}

TEST(Crc64Table, KnownEntries) {
  EXPECT_EQ(Crc64Table[0], 0u);
  EXPECT_EQ(Crc64Table[1], 0x7AD870C830358979u);
  EXPECT_EQ(Crc64Table[128], 0x95AC9329AC4BC9B5u);
}

// Every length around the eight-byte passes, up to a full 255-character
// string (31 passes and 7 single steps), matches the bit-by-bit register;
// bytes of 128 and above enter unchanged.
TEST(StringCrc64, EightBytePassesMatchBitwiseSteps) {
  std::vector<uint8_t> text;
  for (int i = 0; i < 255; ++i) text.push_back(static_cast<uint8_t>(i * 37 + 11));
  for (size_t length : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 248u, 254u, 255u}) {
    std::vector<uint8_t> part(text.begin(), text.begin() + length);
    EXPECT_EQ(StringCrc64(part), BitwiseCrc64(part)) << length;
  }
}

TEST(StringCrc64, TakesAtMost255Characters) {
  std::vector<uint8_t> text(300, 'x');
  EXPECT_EQ(StringCrc64(text), BitwiseCrc64(std::vector<uint8_t>(255, 'x')));
}

TEST(Crc64Update, ContinuesFromTheGivenRegister) {
  std::vector<uint8_t> digits = BytesOf("123456789");
  uint64_t first = Crc64Update(digits.data(), 4, kCrc64Initial);
  EXPECT_EQ(Crc64Update(digits.data() + 4, 5, first), 0xCAA717168609F281u);
}

// A long run split anywhere, so that the eight-byte steps start from a
// register already moved and from any place in the data.
TEST(Crc64Update, ASplitRunMatchesBitwiseSteps) {
  std::vector<uint8_t> data;
  for (int i = 0; i < 1000; ++i) data.push_back(static_cast<uint8_t>(i * 131 + 7));
  const uint64_t whole = BitwiseCrc64(data);
  for (uint32_t split : {0u, 1u, 3u, 8u, 13u, 500u, 999u, 1000u}) {
    const uint64_t first = Crc64Update(data.data(), split, kCrc64Initial);
    const auto rest = static_cast<uint32_t>(data.size()) - split;
    EXPECT_EQ(Crc64Update(data.data() + split, rest, first), whole) << split;
  }
}

TEST(Crc64Update, NullDataGivesTheInitialRegister) {
  EXPECT_EQ(Crc64Update(nullptr, 10, 0x1234), 0xFFFFFFFFFFFFFFFFu);
}

}  // namespace
}  // namespace orvane
