// One loop for every conversion that rewrites a record file into a new layout
// beside it: each new record starts as zero bytes and is filled from the old
// one by a table of field moves, in the order and with the offsets of the
// layout it implements.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "convert/layout.h"
#include "support/bytes.h"

namespace orvane {

enum class Fill : uint8_t {
  kCopy,       // the old bytes, unchanged
  kString,     // string copy Str(old_size - 1) -> Str(new_size - 1)
  kDosToUnix,  // DosDateTime -> UnixTime
  kDateText,   // MM/DD/YY in a Str(old_size - 1) -> longint day number, 0 if no date
  kWiden,      // unsigned 16-bit -> 32-bit, zero-extended
  kZero,       // left zero
  kComputed,   // written by the conversion's own step after the table
};

/// One row of a layout table: the new field, and where it comes from.
struct FieldMove {
  const char* name;
  size_t new_offset;
  size_t new_size;
  Fill fill;
  size_t old_offset = 0;
  size_t old_size = 0;
};

/// True when the rows lie back to back from byte 0 and end at `record_size`,
/// so that every byte of the new record is accounted for exactly once.
template <size_t N>
constexpr bool CoversRecord(const std::array<FieldMove, N>& moves, size_t record_size) {
  size_t next = 0;
  for (const FieldMove& move : moves) {
    if (move.new_offset != next || move.new_size == 0) return false;
    next += move.new_size;
  }
  return next == record_size;
}

/// True when every old field read by the table lies inside an old record and
/// each row's sizes suit its fill (a copy keeps its size, a number is four
/// bytes wide, a string has room for its length byte).
template <size_t N>
constexpr bool ReadsInside(const std::array<FieldMove, N>& moves, size_t old_record_size) {
  for (const FieldMove& move : moves) {
    bool reads = move.fill != Fill::kZero && move.fill != Fill::kComputed;
    if (reads && (move.old_size == 0 || move.old_offset + move.old_size > old_record_size)) {
      return false;
    }
    if (move.fill == Fill::kCopy && move.old_size != move.new_size) return false;
    bool four_bytes =
        move.fill == Fill::kDosToUnix || move.fill == Fill::kDateText || move.fill == Fill::kWiden;
    if (four_bytes && move.new_size != 4) return false;
    if ((move.fill == Fill::kString || move.fill == Fill::kDateText) && move.old_size < 2) {
      return false;
    }
  }
  return true;
}

/// The row named `name`; a name the table lacks fails the constant evaluation.
template <size_t N>
constexpr const FieldMove& FindMove(const std::array<FieldMove, N>& moves, std::string_view name) {
  for (const FieldMove& move : moves) {
    if (name == move.name) return move;
  }
  throw "no such field";
}

/// True when a row of a layout table reads a length-prefixed text of the old record.
constexpr bool ReadsOldText(const FieldMove& move) {
  return move.fill == Fill::kString || move.fill == Fill::kDateText;
}

/// The number of distinct old texts the table reads (a text read twice counts once).
template <size_t N>
constexpr size_t CountOldTexts(const std::array<FieldMove, N>& moves) {
  size_t count = 0;
  for (size_t i = 0; i < N; ++i) {
    if (!ReadsOldText(moves[i])) continue;
    bool first = true;
    for (size_t j = 0; j < i; ++j) {
      if (ReadsOldText(moves[j]) && moves[j].old_offset == moves[i].old_offset) first = false;
    }
    if (first) ++count;
  }
  return count;
}

/// The old texts the table reads, each once, by offset; `K` is CountOldTexts.
template <size_t K, size_t N>
constexpr std::array<TextField, K> OldTexts(const std::array<FieldMove, N>& moves) {
  std::array<TextField, K> texts{};
  size_t count = 0;
  for (const FieldMove& move : moves) {
    if (!ReadsOldText(move)) continue;
    const auto end = texts.begin() + count;
    auto same = [&move](const TextField& text) { return text.offset == move.old_offset; };
    if (std::find_if(texts.begin(), end, same) == end)
      texts[count++] = {move.old_offset, move.old_size - 1};
  }
  std::sort(texts.begin(), texts.end(),
            [](const TextField& a, const TextField& b) { return a.offset < b.offset; });
  return texts;
}

/// Fills `to` (already zero) from `from` by the table, row by row.
void ApplyMoves(std::span<const FieldMove> moves, Bytes to, ConstBytes from);

/// A layout table made ready for the loop that applies it to every record of
/// a file: the rows that leave zeros are dropped, the rows of each fill are
/// kept together, and a copy whose old and new bytes both follow on from the
/// copy before it joins that copy, so that a run of unchanged fields is one
/// memcpy. The rows of a table never overlap in the new record
/// (CoversRecord), so the order they are applied in does not change the
/// bytes: Apply gives exactly what ApplyMoves gives.
class MovePlan {
 public:
  explicit MovePlan(std::span<const FieldMove> moves);

  /// Fills `to` (already zero) from `from` by the table.
  void Apply(Bytes to, ConstBytes from) const;

  /// True when the table copies a whole record of `record_size` bytes to
  /// the same place, as a conversion that keeps the layout does.
  bool KeepsRecord(size_t record_size) const;

 private:
  std::vector<FieldMove> copies_;
  std::vector<FieldMove> strings_;
  std::vector<FieldMove> stamps_;
  std::vector<FieldMove> dates_;
  std::vector<FieldMove> widenings_;
};

/// A conversion of a whole record file, old name to new name in the DATA directory.
struct RecordConversion {
  const char* title;
  const char* old_name;
  const char* new_name;
  int32_t old_size;
  int32_t new_size;
  std::span<const FieldMove> moves;
  /// Words for a missing old file, and for one that cannot be opened.
  const char* not_found;
  const char* open_failed;
  /// Run after the table with the record's 1-based position; may be null.
  /// Where the table keeps the layout (MovePlan::KeepsRecord) the record is
  /// converted where it was read and `to` and `from` are the same bytes, so
  /// such a finish reads what it needs before it writes.
  std::function<void(Bytes to, ConstBytes from, int32_t number)> finish;
  /// Records moved per call of the file layer; 0: as many as fill a batch.
  int32_t records_per_call = 0;
};

struct Conversion;
struct RunContext;
class RecordFile;

/// Converts every whole record of `source` (open at its first record) into
/// `target` by the table and `finish`; false on the first failed read or
/// write, with the console's words (naming the old or the new file) in
/// `*failure`. Neither file is closed.
bool ConvertWholeRecords(const RecordConversion& conversion, RecordFile& source, RecordFile& target,
                         std::string* failure);

/// The record conversion that `facts` describes in the catalogue: its title,
/// its first input as the old file (with the words for a missing one and
/// for one that cannot be opened) and its first output's temporary as the
/// new file, converted by `moves` and `finish`.
RecordConversion RecordConversionOf(
    const Conversion& facts, std::span<const FieldMove> moves,
    std::function<void(Bytes, ConstBytes, int32_t)> finish = nullptr);

/// Prints the title, converts every whole record of the old file into the
/// new one and prints the result words. True on success, and when the old
/// file does not exist (then no new file is made, and one left by an earlier
/// run is removed, so that no step takes it for its own). A failed read or write
/// removes the incomplete new file and gives false. `*found`, when given,
/// tells whether the old file was there. Both files are in the DATA
/// directory of `run`.
bool ConvertRecordFile(const RunContext& run, const RecordConversion& conversion,
                       bool* found = nullptr);

}  // namespace orvane
