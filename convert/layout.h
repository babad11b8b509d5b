// What a reader needs to know of a data file's layout without converting it:
// the record size, and every length-prefixed text a record holds, so that a
// length byte claiming more than its field is seen. The text lists come from
// the conversions' own layout tables at compile time (OldTexts in
// record_conversion.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace orvane {

/// A length-prefixed text: its length byte, and the characters it holds.
struct TextField {
  size_t offset;
  size_t capacity;  // characters; the field takes one byte more

  bool operator==(const TextField&) const = default;
};

/// A data file's records: their size, and their texts by offset.
struct Layout {
  int32_t record_size;
  std::span<const TextField> texts;
};

/// True when every text lies inside a record of `record_size` bytes.
template <size_t N>
constexpr bool TextsInside(const std::array<TextField, N>& texts, size_t record_size) {
  for (const TextField& text : texts) {
    if (text.offset + text.capacity + 1 > record_size) return false;
  }
  return true;
}

}  // namespace orvane
