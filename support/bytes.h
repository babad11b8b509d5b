// Little-endian access to fields of a record held as bytes. Every access is
// checked against the record's size: a field outside its record is a fault of
// the caller's layout table, never something the data can cause.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace orvane {

using Bytes = std::span<uint8_t>;
using ConstBytes = std::span<const uint8_t>;

/// Stops the program when [offset, offset + size) leaves a record of `length` bytes.
inline void CheckField(size_t length, size_t offset, size_t size) {
  if (offset > length || size > length - offset) std::abort();
}

inline uint8_t Get8(ConstBytes r, size_t offset) {
  CheckField(r.size(), offset, 1);
  return r[offset];
}
inline uint16_t Get16(ConstBytes r, size_t offset) {
  CheckField(r.size(), offset, 2);
  return static_cast<uint16_t>(r[offset] | r[offset + 1] << 8);
}
inline uint32_t Get32(ConstBytes r, size_t offset) {
  CheckField(r.size(), offset, 4);
  return static_cast<uint32_t>(r[offset]) | static_cast<uint32_t>(r[offset + 1]) << 8 |
         static_cast<uint32_t>(r[offset + 2]) << 16 | static_cast<uint32_t>(r[offset + 3]) << 24;
}
inline int32_t GetInt32(ConstBytes r, size_t offset) {
  return static_cast<int32_t>(Get32(r, offset));
}
inline uint64_t Get64(ConstBytes r, size_t offset) {
  return static_cast<uint64_t>(Get32(r, offset)) | static_cast<uint64_t>(Get32(r, offset + 4))
                                                       << 32;
}

inline void Put8(Bytes r, size_t offset, uint8_t value) {
  CheckField(r.size(), offset, 1);
  r[offset] = value;
}
inline void Put16(Bytes r, size_t offset, uint16_t value) {
  CheckField(r.size(), offset, 2);
  r[offset] = static_cast<uint8_t>(value);
  r[offset + 1] = static_cast<uint8_t>(value >> 8);
}
inline void Put32(Bytes r, size_t offset, uint32_t value) {
  CheckField(r.size(), offset, 4);
  for (int i = 0; i < 4; ++i) r[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}
inline void PutInt32(Bytes r, size_t offset, int32_t value) {
  Put32(r, offset, static_cast<uint32_t>(value));
}
inline void Put64(Bytes r, size_t offset, uint64_t value) {
  Put32(r, offset, static_cast<uint32_t>(value));
  Put32(r, offset + 4, static_cast<uint32_t>(value >> 32));
}

/// Copies `size` bytes from one record to another.
inline void CopyBytes(Bytes to, size_t to_offset, ConstBytes from, size_t from_offset,
                      size_t size) {
  CheckField(to.size(), to_offset, size);
  CheckField(from.size(), from_offset, size);
  if (size) std::memcpy(to.data() + to_offset, from.data() + from_offset, size);
}

/// Sets `size` bytes to zero.
inline void ZeroBytes(Bytes r, size_t offset, size_t size) {
  CheckField(r.size(), offset, size);
  if (size) std::memset(r.data() + offset, 0, size);
}

/// The characters of the Str(capacity) at `offset`: at most `capacity` of them
/// and never past the end of the record, whatever the length byte says.
inline ConstBytes StrChars(ConstBytes r, size_t offset, size_t capacity) {
  CheckField(r.size(), offset, 1);
  size_t length = r[offset];
  if (length > capacity) length = capacity;
  if (length > r.size() - offset - 1) length = r.size() - offset - 1;
  return r.subspan(offset + 1, length);
}

/// The text of the Str(capacity) at `offset`, bounded as StrChars.
inline std::string StrText(ConstBytes r, size_t offset, size_t capacity) {
  ConstBytes chars = StrChars(r, offset, capacity);
  return std::string(chars.begin(), chars.end());
}

/// Writes `chars` as the Str(capacity) at `offset`, cut to the capacity; the
/// bytes of the field after the text are left as they are.
inline void PutStr(Bytes r, size_t offset, size_t capacity, ConstBytes chars) {
  CheckField(r.size(), offset, capacity + 1);
  if (chars.size() > capacity) chars = chars.first(capacity);
  r[offset] = static_cast<uint8_t>(chars.size());
  // memmove, not memcpy: GCC makes a memcpy whose size it knows to be small
  // (here at most 255) into `rep movs`, which costs more than the short copy
  // itself; memmove stays the library's call.
  if (!chars.empty()) std::memmove(r.data() + offset + 1, chars.data(), chars.size());
}

inline void PutStr(Bytes r, size_t offset, size_t capacity, std::string_view text) {
  CheckField(r.size(), offset, capacity + 1);
  if (text.size() > capacity) text = text.substr(0, capacity);
  r[offset] = static_cast<uint8_t>(text.size());
  if (!text.empty()) std::memcpy(r.data() + offset + 1, text.data(), text.size());
}

/// String copy of a Str into a Str(to_capacity): the source length byte, cut
/// to the new capacity and to the bytes the source record holds, then the
/// characters. The old field's own capacity does not limit the copy: a longer
/// length byte takes the characters that follow it in the old record.
inline void CopyStr(Bytes to, size_t to_offset, size_t to_capacity, ConstBytes from,
                    size_t from_offset) {
  PutStr(to, to_offset, to_capacity, StrChars(from, from_offset, to_capacity));
}

}  // namespace orvane
