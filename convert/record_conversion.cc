#include "convert/record_conversion.h"

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "convert/catalogue.h"
#include "convert/console.h"
#include "convert/installation.h"
#include "support/date_text.h"
#include "support/dos_time.h"
#include "support/left_names.h"
#include "support/record_cursor.h"
#include "support/record_file.h"
#include "support/replacing_file.h"

namespace orvane {

namespace {

// The fill of one row; `to` is zero where the row lies.
void CopyField(const FieldMove& move, Bytes to, ConstBytes from) {
  CopyBytes(to, move.new_offset, from, move.old_offset, move.new_size);
}
void CopyString(const FieldMove& move, Bytes to, ConstBytes from) {
  CopyStr(to, move.new_offset, move.new_size - 1, from, move.old_offset);
}
void ConvertStamp(const FieldMove& move, Bytes to, ConstBytes from) {
  PutInt32(to, move.new_offset, DosTimeToUnix(Get32(from, move.old_offset)));
}
void ConvertDateText(const FieldMove& move, Bytes to, ConstBytes from) {
  PutInt32(to, move.new_offset,
           DateFieldFromText(StrText(from, move.old_offset, move.old_size - 1)));
}
void Widen(const FieldMove& move, Bytes to, ConstBytes from) {
  Put32(to, move.new_offset, Get16(from, move.old_offset));
}

// True when both the old and the new bytes of `move` start where those of
// `before` end: the two copies are one.
bool FollowsOn(const FieldMove& before, const FieldMove& move) {
  return before.new_offset + before.new_size == move.new_offset &&
         before.old_offset + before.old_size == move.old_offset;
}

}  // namespace

void ApplyMoves(std::span<const FieldMove> moves, Bytes to, ConstBytes from) {
  for (const FieldMove& move : moves) {
    switch (move.fill) {
      case Fill::kCopy: CopyField(move, to, from); break;
      case Fill::kString: CopyString(move, to, from); break;
      case Fill::kDosToUnix: ConvertStamp(move, to, from); break;
      case Fill::kDateText: ConvertDateText(move, to, from); break;
      case Fill::kWiden: Widen(move, to, from); break;
      case Fill::kZero:
      case Fill::kComputed: break;
    }
  }
}

MovePlan::MovePlan(std::span<const FieldMove> moves) {
  for (const FieldMove& move : moves) {
    switch (move.fill) {
      case Fill::kCopy:
        if (!copies_.empty() && FollowsOn(copies_.back(), move)) {
          copies_.back().new_size += move.new_size;
          copies_.back().old_size += move.old_size;
        } else {
          copies_.push_back(move);
        }
        break;
      case Fill::kString: strings_.push_back(move); break;
      case Fill::kDosToUnix: stamps_.push_back(move); break;
      case Fill::kDateText: dates_.push_back(move); break;
      case Fill::kWiden: widenings_.push_back(move); break;
      case Fill::kZero:
      case Fill::kComputed: break;
    }
  }
}

void MovePlan::Apply(Bytes to, ConstBytes from) const {
  // One loop per fill: no choice to make per row.
  for (const FieldMove& move : copies_) CopyField(move, to, from);
  for (const FieldMove& move : strings_) CopyString(move, to, from);
  for (const FieldMove& move : stamps_) ConvertStamp(move, to, from);
  for (const FieldMove& move : dates_) ConvertDateText(move, to, from);
  for (const FieldMove& move : widenings_) Widen(move, to, from);
}

bool MovePlan::KeepsRecord(size_t record_size) const {
  return copies_.size() == 1 && strings_.empty() && stamps_.empty() && dates_.empty() &&
         widenings_.empty() && copies_[0].new_offset == 0 && copies_[0].old_offset == 0 &&
         copies_[0].new_size == record_size;
}

RecordConversion RecordConversionOf(const Conversion& facts, std::span<const FieldMove> moves,
                                    std::function<void(Bytes, ConstBytes, int32_t)> finish) {
  const Input& old_file = facts.inputs[0];
  const Output& new_file = facts.outputs[0];
  return {facts.title,
          old_file.file.name,
          new_file.temporary.name,
          old_file.layout->record_size,
          new_file.record_size,
          moves,
          old_file.missing.words,
          old_file.unusable.words,
          std::move(finish)};
}

namespace {

// Records moved per call of the file layer; the bytes written are the same
// as one record at a time.
constexpr int32_t kBatchBytes = 1 << 20;

// Converts every whole record of `source` into `target`; false on the first
// failed read or write, with the words to print in `*failure`.
bool ConvertRecords(const RecordConversion& c, RecordFile& source, RecordFile& target,
                    std::string* failure) {
  RecordCursor cursor(source, c.old_size);
  int32_t total = 0;
  if (cursor.Count(&total) != kOk) {
    *failure = WithCause("UNABLE TO READ " + UpperName(c.old_name), source.failure());
    return false;
  }
  const int32_t batch =
      c.records_per_call > 0
          ? c.records_per_call
          : std::max<int32_t>(1, std::min(total, kBatchBytes / std::max(c.old_size, c.new_size)));
  const MovePlan plan(c.moves);
  // A table that keeps the layout leaves each record where it was read.
  const bool in_place = c.old_size == c.new_size && plan.KeepsRecord(c.new_size);
  std::vector<uint8_t> new_records(in_place ? 0 : static_cast<size_t>(batch) * c.new_size);
  for (RecordRun run;;) {
    if (cursor.Next(batch, &run) != kOk) {
      *failure = WithCause("UNABLE TO READ " + UpperName(c.old_name), source.failure());
      return false;
    }
    if (run.empty()) return true;
    uint8_t* const converted = in_place ? run.bytes.data() : new_records.data();
    for (int32_t i = 0; i < run.count; ++i) {
      ConstBytes from = run[i];
      Bytes to(converted + static_cast<size_t>(i) * c.new_size, c.new_size);
      if (!in_place) {
        ZeroBytes(to, 0, to.size());
        plan.Apply(to, from);
      }
      if (c.finish) c.finish(to, from, static_cast<int32_t>(run.first) + i + 1);
    }
    if (target.WriteExact(converted, run.count) != kOk) {
      *failure = WithCause("UNABLE TO WRITE " + UpperName(c.new_name), target.failure());
      return false;
    }
  }
}

}  // namespace

bool ConvertWholeRecords(const RecordConversion& c, RecordFile& source, RecordFile& target,
                         std::string* failure) {
  return ConvertRecords(c, source, target, failure);
}

bool ConvertRecordFile(const RunContext& run, const RecordConversion& c, bool* found) {
  std::cout << c.title << std::flush;
  RecordFile source(DataFile(run, c.old_name));
  ResultCode opened = source.OpenExisting(c.old_size);
  if (found) *found = opened != kFileNotFound;
  if (opened == kFileNotFound) {
    // A new file an earlier run left is none of this one's: the step would
    // put it in the place of the file that is not there.
    const Status cleared = ClearLeftName(DataFile(run, c.new_name));
    if (!cleared.ok()) {
      EndConversionLine(WithCause("UNABLE TO REMOVE " + UpperName(c.new_name), cleared), {});
      return false;
    }
    EndConversionLine({}, c.not_found);
    return true;
  }
  if (opened != kOk) {
    EndConversionLine(WithCause(c.open_failed, source.failure()), {});
    return false;
  }
  // The step puts the new file in its place once every conversion of it
  // succeeded; an incomplete one is never taken for a converted one.
  ReplacingFile target(DataFile(run, c.new_name), source.name());
  const Status made = target.Create(c.new_size);
  if (!made.ok()) {
    EndConversionLine(WithCause("UNABLE TO CREATE " + UpperName(c.new_name), made), {});
    return false;
  }
  std::string failure;
  bool converted = ConvertRecords(c, source, target.file(), &failure);
  if (converted) {
    const Status finished = target.Finish();
    converted = finished.ok();
    if (!converted) failure = WithCause("UNABLE TO WRITE " + UpperName(c.new_name), finished);
  }
  // Read whole, the old file is replaced once the step is done.
  if (converted) source.DropCachedBytes();
  source.Close();
  if (!converted) {
    EndConversionLine(failure, {});
    return false;
  }
  target.Release();
  EndConversionLine({}, "Success");
  return true;
}

}  // namespace orvane
