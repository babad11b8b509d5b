/*
 * Moves bytes between a caller and a file through one in-memory window that serves both reads and
 * writes. Opening positions the file and fills the window; blocks then advance Cursor inside it,
 * and until the close the file is touched only when a block does not fit. Changed bytes are
 * written back at WindowStart before the window moves or the file closes. FilePosition and
 * FileLength shadow the file's real state, so code that moves the file must keep them in step.
 */
#include "support/file_buffer.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace orvane {

namespace {

// CreateReplacing with the retry rule of CreateWithRetry: attempts refused
// for access are repeated, RetryWaitMs apart, and DefaultOpenMode is left at
// `open_mode`.
bool CreateReplacingWithRetry(RecordFile& file, const std::vector<std::string>& models,
                              uint8_t open_mode) {
  DefaultOpenMode = open_mode;
  // Starting from a refusal lets the loop make its first attempt; with a RetryCount of 0 nothing
  // is tried and the result is false.
  LastFileResult = kAccessDenied;
  for (uint16_t tries = 0; tries < RetryCount && LastFileResult == kAccessDenied; ++tries) {
    LastFileResult = file.CreateLike(1, models);
    if (LastFileResult == kAccessDenied) SleepMs(RetryWaitMs);
  }
  return LastFileResult == kOk;
}

int32_t ClampedCount(size_t size) {
  return static_cast<int32_t>(
      std::min(size, static_cast<size_t>(std::numeric_limits<int32_t>::max())));
}

}  // namespace

TFileBuffer::TFileBuffer(int32_t capacity) : Capacity(capacity) {}

// The result of Close is dropped here, so a caller that must know whether the last window was
// written calls Close itself first.
TFileBuffer::~TFileBuffer() { Close(); }

bool TFileBuffer::Open(std::string_view name, int32_t record_size, uint8_t kind, uint8_t file_mode,
                       int64_t start_offset) {
  return OpenAs(name, record_size, kind, file_mode, start_offset, nullptr);
}

bool TFileBuffer::OpenReplacing(std::string_view name, int32_t record_size, uint8_t file_mode,
                                const std::string& model) {
  return OpenReplacing(name, record_size, file_mode, std::vector<std::string>{model});
}

bool TFileBuffer::OpenReplacing(std::string_view name, int32_t record_size, uint8_t file_mode,
                                const std::vector<std::string>& models) {
  return OpenAs(name, record_size, CreateEmpty, file_mode, 0, &models);
}

bool TFileBuffer::OpenAs(std::string_view name, int32_t record_size, uint8_t kind,
                         uint8_t file_mode, int64_t start_offset,
                         const std::vector<std::string>* models) {
  RecordSize = record_size;
  Created = false;
  if (Active) Close();
  ReadFailure = false;
  WriteFailure = false;
  // With no room or no record size nothing could ever be moved.
  if (record_size < 1 || Capacity < 1) return false;
  File.Name(name);
  if (!OpenByKind(kind, file_mode, models)) return false;
  if (kind == OpenOrCreateAppend) SeekWithRetry(File, File.RecordCount());
  // Positions are 32-bit: only the low half of the offset counts.
  const auto start = static_cast<int32_t>(static_cast<uint32_t>(start_offset));
  if (start != 0 && !SeekWithRetry(File, start)) {
    File.Close();
    return false;
  }
  int32_t at = 0, length = 0;
  if (File.Position(&at) != kOk || File.Size(&length) != kOk) {
    File.Close();
    return false;
  }
  FilePosition = at;
  FileLength = length;
  Data = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(Capacity));
  // A failed first read does not fail the open: the stream becomes active with ReadFailure set and
  // its data ending where the read stopped.
  Refill();
  Dirty = false;
  Active = true;
  return true;
}

bool TFileBuffer::OpenByKind(uint8_t kind, uint8_t file_mode,
                             const std::vector<std::string>* models) {
  switch (kind) {
    case OpenExisting: return OpenWithRetry(File, 1, file_mode);
    case OpenOrCreate:
    case OpenOrCreateAppend:
      if (OpenWithRetry(File, 1, file_mode)) return true;
      // A file that exists but refuses to open is never truncated.
      if (PathExists(File.name())) return false;
      return CreateFile(file_mode, models);
    case CreateEmpty: return CreateFile(file_mode, models);
    default: return false;
  }
}

bool TFileBuffer::CreateFile(uint8_t file_mode, const std::vector<std::string>* models) {
  const bool created = models ? CreateReplacingWithRetry(File, *models, file_mode)
                              : CreateWithRetry(File, 1, file_mode);
  Created = created;
  return created;
}

bool TFileBuffer::Close() {
  if (Active) {
    if (Dirty) Flush();
    // A close can be the first to report that written data did not reach the disk.
    if (File.Close() != kOk) WriteFailure = true;
  }
  Data.reset();
  Active = false;
  // WriteFailure stays set until the next open, so this also reports a window that failed long
  // before the close.
  return !WriteFailure;
}

// Needs FilePosition to be the file's real position, as OpenAs and SeekFile leave it. With a
// Capacity of 100, a position of 200 and a length of 250, it gets 50 bytes, the window spans 200
// to 250 and SourceAtEnd becomes true.
void TFileBuffer::Refill() {
  int32_t got = 0;
  ResultCode code = File.ReadCounted(Data.get(), Capacity, &got);
  Filled = got;
  WindowStart = static_cast<int32_t>(FilePosition);
  WindowEnd = WindowStart + got;
  Cursor = 0;
  FilePosition += got;
  SourceAtEnd = FilePosition >= FileLength;
  if (code != kOk) {
    // Nothing past a failed read can be trusted: the data ends here.
    ReadFailure = true;
    SourceAtEnd = true;
  }
}

bool TFileBuffer::SeekFile(int32_t to) {
  // The unknown position -1 equals no valid target, so after a failed write the seek is really
  // made.
  if (FilePosition == to) return true;
  if (File.Seek(to) != kOk) return false;
  FilePosition = to;
  return true;
}

void TFileBuffer::Flush() {
  int32_t put = 0;
  ResultCode code = SeekFile(WindowStart) ? kOk : kWriteFailed;
  if (code == kOk) code = File.WriteCounted(Data.get(), Filled, &put);
  if (code != kOk || put < Filled) {
    WriteFailure = true;
    // A failed or short write may have moved the file by some unknown amount.
    FilePosition = -1;
  } else {
    FilePosition += put;
    FileLength = std::max(FileLength, FilePosition);
  }
  // Cleared after a failure too, so the same window is not written again; WriteFailure keeps the
  // outcome.
  Dirty = false;
}

void TFileBuffer::GetBlock(Bytes destination, int32_t* got) {
  *got = 0;
  if (!Active) return;
  int32_t count = ClampedCount(destination.size());
  // With a Capacity of 100, a 30-byte read at Cursor 90 does not fit: the window is moved to start
  // 90 bytes further on, and the 10 bytes it still held are read again.
  if (static_cast<int64_t>(Cursor) + count > Filled) {
    // Refill overwrites Data, so changed bytes must reach the file first.
    if (Dirty) Flush();
    if (SourceAtEnd) {
      count = Filled - Cursor;
    } else if (!SeekFile(WindowStart + Cursor)) {
      // The window cannot move: what it still holds is the end of the data.
      ReadFailure = true;
      SourceAtEnd = true;
      count = Filled - Cursor;
    } else {
      count = std::min(count, Capacity);
      Refill();
      count = std::min(count, Filled);
    }
  }
  if (count > 0) std::memcpy(destination.data(), Data.get() + Cursor, static_cast<size_t>(count));
  Cursor += count;
  *got = count;
}

bool TFileBuffer::GetRecord(Bytes destination) {
  CheckField(destination.size(), 0, static_cast<size_t>(RecordSize));
  int32_t got = 0;
  GetBlock(destination.first(static_cast<size_t>(RecordSize)), &got);
  // A short last record is still copied in part and passed over, but gives false.
  return got == RecordSize;
}

void TFileBuffer::PutBlock(ConstBytes source) {
  if (!Active) return;
  const size_t piece_limit = static_cast<size_t>(Capacity);
  while (!source.empty()) {
    // PutPiece relies on this limit: what is left of a piece after filling one window must fit in
    // the next.
    const size_t piece = std::min(source.size(), piece_limit);
    PutPiece(source.first(piece));
    source = source.subspan(piece);
  }
}

// With a Capacity of 100, a 30-byte piece at Cursor 90 puts 10 bytes in the old window, writes all
// 100 and leaves a new window with 20 bytes and Cursor 20.
void TFileBuffer::PutPiece(ConstBytes piece) {
  const auto count = static_cast<int32_t>(piece.size());
  if (Cursor + count <= Capacity) {
    std::memcpy(Data.get() + Cursor, piece.data(), piece.size());
    Cursor += count;
  } else {
    // The window overflows: fill it, write it whole, and start the next
    // window, just past it in the file, with the rest of the piece.
    const int32_t fits = Capacity - Cursor;
    std::memcpy(Data.get() + Cursor, piece.data(), static_cast<size_t>(fits));
    Filled = Capacity;
    Flush();
    const int32_t rest = count - fits;
    std::memcpy(Data.get(), piece.data() + fits, static_cast<size_t>(rest));
    // Must follow Flush, which writes at the old WindowStart.
    WindowStart += Capacity;
    Cursor = rest;
    WindowEnd = WindowStart + Cursor;
    // The new window is not filled from the file, so any file bytes past this point are still to
    // be read.
    SourceAtEnd = FilePosition >= FileLength;
    Filled = Cursor;
  }
  WindowEnd = std::max(WindowEnd, WindowStart + Cursor);
  // Overwriting in the middle of the window must not cut off the valid bytes after Cursor, so the
  // count only grows here.
  Filled = std::max(Filled, Cursor);
  Dirty = true;
}

void TFileBuffer::PutRecord(ConstBytes source) {
  CheckField(source.size(), 0, static_cast<size_t>(RecordSize));
  PutBlock(source.first(static_cast<size_t>(RecordSize)));
}

bool TFileBuffer::AtEnd() const {
  if (!Active) return true;
  return WindowStart + Cursor >= WindowEnd && SourceAtEnd;
}

ConstBytes TFileBuffer::window() const {
  // Close frees Data but leaves Filled as it was, so an inactive stream must not build a span from
  // them.
  if (!Active) return {};
  return ConstBytes(Data.get(), static_cast<size_t>(Filled));
}

}  // namespace orvane
