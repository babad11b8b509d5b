// m_FileIO: a buffered stream over a file of fixed-size records. One window
// of `Capacity` bytes stands between the caller and the file, so a loop over
// many small records costs one read or write system call per window rather
// than one per record. The file underneath is always a RecordFile of 1-byte
// records, so every position and count here is in bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/bytes.h"
#include "support/record_file.h"
#include "support/status.h"

namespace orvane {

/// The root of the tool's class tree.
class TObject {
 public:
  virtual ~TObject() = default;
};

class TFileBuffer : public TObject {
 public:
  /// How Open finds or makes its file.
  enum OpenKind : uint8_t {
    OpenExisting = 1,        // the file must exist
    OpenOrCreate = 2,        // created only when no file of the name exists
    OpenOrCreateAppend = 3,  // as OpenOrCreate, then positioned at the end
    CreateEmpty = 4,         // created, or truncated to zero length
  };

  /// Inactive, with a window of `capacity` bytes to be allocated by Open.
  explicit TFileBuffer(int32_t capacity);
  /// Closes the stream, so buffered writes are never lost by destruction.
  ~TFileBuffer() override;
  TFileBuffer(const TFileBuffer&) = delete;
  TFileBuffer& operator=(const TFileBuffer&) = delete;

  /// Closes any previous file (writing out its window), then opens `name` by
  /// `kind` through the retrying open and create, with `file_mode` as the
  /// open mode, positioned at the low 32 bits of `start_offset`, and reads the
  /// first window. False leaves the stream inactive with no window; an
  /// unknown kind, a record size below 1 or a capacity below 1 fail too.
  bool Open(std::string_view name, int32_t record_size, uint8_t kind, uint8_t file_mode,
            int64_t start_offset = 0);
  /// Open with CreateEmpty for a file that will replace `model`: the new file
  /// carries `model`'s permission bits from the start, when `model` exists.
  bool OpenReplacing(std::string_view name, int32_t record_size, uint8_t file_mode,
                     const std::string& model);
  /// The same with the first of `models` that exists as the model; without
  /// any, the file takes the owner and group of its folder
  /// (RecordFile::CreateLike).
  bool OpenReplacing(std::string_view name, int32_t record_size, uint8_t file_mode,
                     const std::vector<std::string>& models);

  /// Writes out a dirty window, closes the file and releases the window;
  /// harmless on an inactive stream. True when every write of the file went
  /// through and the close reported no error.
  bool Close();

  /// Copies up to destination.size() bytes from the logical position and
  /// advances; `*got` receives the count copied. A block that runs past the
  /// window moves the window to start at the logical position, so a record is
  /// never joined from two windows; at most `Capacity` bytes come from a moved
  /// window.
  void GetBlock(Bytes destination, int32_t* got);
  /// GetBlock of RecordSize bytes; true when all of them were copied.
  bool GetRecord(Bytes destination);
  /// Writes the bytes at the logical position and advances. A block longer
  /// than the window goes in window-sized pieces.
  void PutBlock(ConstBytes source);
  /// PutBlock of the first RecordSize bytes of `source`.
  void PutRecord(ConstBytes source);
  /// True when the logical position has reached the end of the data and the
  /// file has no more (also after a failed read, and on an inactive stream).
  bool AtEnd() const;

  /// A read of the file failed since the last Open; the data then ends there.
  bool ReadFailed() const { return ReadFailure; }
  /// A write of a window (or the close) failed since the last Open.
  bool WriteFailed() const { return WriteFailure; }
  /// The last failure of the file underneath, with its cause: why an Open,
  /// a read or a write failed.
  const Status& failure() const { return File.failure(); }

  int32_t record_size() const { return RecordSize; }
  int32_t capacity() const { return Capacity; }
  int32_t filled() const { return Filled; }
  int32_t window_start() const { return WindowStart; }
  int32_t window_end() const { return WindowEnd; }
  int32_t cursor() const { return Cursor; }
  bool source_at_end() const { return SourceAtEnd; }
  bool dirty() const { return Dirty; }
  bool active() const { return Active; }
  bool created() const { return Created; }
  /// The valid bytes of the window (none while inactive).
  ConstBytes window() const;

 private:
  bool OpenAs(std::string_view name, int32_t record_size, uint8_t kind, uint8_t file_mode,
              int64_t start_offset, const std::vector<std::string>* models);
  bool OpenByKind(uint8_t kind, uint8_t file_mode, const std::vector<std::string>* models);
  bool CreateFile(uint8_t file_mode, const std::vector<std::string>* models);
  /// Reads the window from the file's current position.
  void Refill();
  /// Writes the window's Filled bytes back at WindowStart.
  void Flush();
  /// Moves the file to byte `to`, asking the system only when it is elsewhere.
  bool SeekFile(int32_t to);
  /// PutBlock of at most Capacity bytes.
  void PutPiece(ConstBytes piece);

  int32_t RecordSize = 1;
  int32_t Capacity;
  std::unique_ptr<uint8_t[]> Data;
  int32_t Filled = 0;
  int32_t WindowStart = 0;
  int32_t WindowEnd = 0;
  int32_t Cursor = 0;
  RecordFile File;
  bool SourceAtEnd = false;
  bool Dirty = false;
  bool Active = false;
  bool Created = false;
  bool ReadFailure = false;
  bool WriteFailure = false;
  // The file's own position and length, followed here so that moving a
  // window costs one read or write, not a round of position and size queries.
  // A position of -1 is unknown (after a failed write) and is asked again.
  int64_t FilePosition = 0;
  int64_t FileLength = 0;
};

}  // namespace orvane
