// Record files: plain sequences of fixed-size records with no header. Record n
// starts at byte n * record size; every count and position is in records.
// Each operation yields a result code (support/result.h); the file keeps the
// status of the last one that failed, with its cause. Every change to the
// disk first passes the gate of support/change_gate.h, behind which the
// step's rollback journal may refuse it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.h"
#include "support/status.h"

namespace orvane {

/// Access with which an existing file is opened: low two bits 0 read, 1 write,
/// 2 read and write; the other bits are ignored.
extern uint8_t DefaultOpenMode;
/// The mode the board's own programs open their files with: read and write,
/// shared. It leaves the access of DefaultOpenMode at read and write.
inline constexpr uint8_t kSharedReadWriteMode = 66;
/// Attempts made by a retrying operation.
extern uint16_t RetryCount;
/// Milliseconds waited after an attempt that was refused for access.
extern uint16_t RetryWaitMs;
/// Result code of the last retrying operation, CopyFile open or EraseFile.
extern int32_t LastFileResult;
/// ReplaceFiles brings the sources on one file system to the disk with one
/// flush of that whole file system when it holds at least this many of them;
/// fewer are flushed one by one, sparing the rest of the file system.
extern uint16_t WholeFileSystemFlushFrom;

class RecordFile {
 public:
  enum class State { kClosed, kRead, kWrite, kReadWrite };

  RecordFile() = default;
  explicit RecordFile(std::string_view name) { Name(name); }
  ~RecordFile();
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;

  /// Sets the name (cut at 255 characters); the file system is not touched.
  void Name(std::string_view name);
  const std::string& name() const { return name_; }
  State state() const { return state_; }
  int32_t record_size() const { return record_size_; }
  bool is_open() const { return state_ != State::kClosed; }
  /// The last operation of this file that failed: its code, and the path
  /// and reason it failed for where the cause is known. A write cut short
  /// keeps here why, though the counted form is no failure.
  const Status& failure() const { return failure_; }

  /// Opens the existing file with the access of DefaultOpenMode, at record 0.
  /// Read-and-write access on a read-only file system falls back to reading.
  ResultCode OpenExisting(int32_t record_size);
  /// Opens the existing file for reading alone, whatever DefaultOpenMode says.
  ResultCode OpenForReading(int32_t record_size);
  /// Creates the file or truncates it, for reading and writing; a new file
  /// gets 0666 less the file-creation mask.
  ResultCode Create(int32_t record_size);
  /// As Create, but the file takes the permission bits (and, where allowed,
  /// the owner) of `model` when that exists, before any byte is written: a
  /// file that will replace `model` never exposes more than `model` did.
  ResultCode CreateReplacing(int32_t record_size, const std::string& model);
  /// As CreateReplacing, with the first of `models` that exists as the model
  /// (the file it will replace, then those it is derived from). Without any,
  /// the file takes the owner and group of the folder it is made in, and
  /// 0666 less the file-creation mask.
  ResultCode CreateLike(int32_t record_size, const std::vector<std::string>& models);

  /// Reads `count` records in one system read; fewer gives kReadPastEnd.
  ResultCode ReadExact(void* buffer, int32_t count);
  /// Reads up to `count` records; `*got` receives the whole records read.
  ResultCode ReadCounted(void* buffer, int32_t count, int32_t* got);
  /// Reads the file, opened with records of one byte, from where it stands
  /// into `*bytes`, asking for one byte more than `size`: a file grown past
  /// `size` since it was looked at shows by that byte.
  ResultCode ReadWhole(int32_t size, std::vector<uint8_t>* bytes);
  /// Writes `count` records; fewer written gives kWriteFailed.
  ResultCode WriteExact(const void* buffer, int32_t count);
  /// Writes up to `count` records; `*put` receives the whole records written.
  ResultCode WriteCounted(const void* buffer, int32_t count, int32_t* put);
  ResultCode ReadRecord(void* buffer) { return ReadExact(buffer, 1); }
  ResultCode WriteRecord(const void* buffer) { return WriteExact(buffer, 1); }

  ResultCode Position(int32_t* record);
  ResultCode Size(int32_t* records);
  /// The status of the open file: as the open looked at it, or the last
  /// size asked for, while no write came since; else looked at now.
  ResultCode Stat(struct stat* info);
  /// The file system the open file lies on.
  ResultCode Device(dev_t* device);
  /// `*at_end` is true when the position is at or past the last whole record.
  ResultCode AtEof(bool* at_end);
  /// Moves to record `record`; past the end is allowed, negative is not.
  ResultCode Seek(int32_t record);
  /// Flushes the file's data to the disk.
  ResultCode Sync();
  /// Tells the system that the bytes it holds in memory of this file will
  /// not be read again: a file read whole and about to be replaced gives
  /// them back now, not when it is removed. Changes nothing on the disk.
  void DropCachedBytes();
  ResultCode Close();

  /// Unlinks the named file; it must not be open through this object.
  ResultCode Erase();
  /// Renames the named file; the object then carries the new name.
  ResultCode Rename(std::string_view new_name);

  /// Convenience forms that treat any failure as the answer.
  bool Eof();
  int32_t RecordCount();

 private:
  ResultCode OpenWith(int flags, int32_t record_size, State state);
  // Keeps `status` as this file's failure; its code.
  ResultCode Fail(const Status& status);
  // The failure of a system call on this file, errno telling why.
  ResultCode FailedCall();
  // A failure with no cause of its own: the cause of the file's earlier
  // failure, if any, is its cause.
  ResultCode FailWith(ResultCode code);
  ResultCode Transfer(void* read_into, const void* write_from, int32_t count, int32_t* moved);
  ResultCode BeforeWrite();
  void StartWritebackFrom(size_t written);

  std::string name_;
  Status failure_;
  State state_ = State::kClosed;
  int32_t record_size_ = 1;
  int fd_ = -1;
  // Where the next read or write starts, in bytes: the file is moved only
  // by this object, so its position is known without asking.
  int64_t offset_ = 0;
  // The size the file had when opened, looked at then for the change check;
  // it answers the first Size() unless the step wrote since, and is -1
  // otherwise.
  int64_t size_at_open_ = -1;
  // The file system of the open file, once a look at it told (0: not yet).
  dev_t device_ = 0;
  // The last look at the open file, while no write came after it: it tells
  // the read guard at the close how the step leaves the file.
  struct stat last_look_ = {};
  bool look_current_ = false;
  // The step's journal has heard of this file's change since it was opened.
  bool change_announced_ = false;
  // Bytes written since the disk was last asked to start on them.
  size_t unsubmitted_bytes_ = 0;
};

/// Open existing, retrying while access is denied (RetryCount attempts,
/// RetryWaitMs apart). DefaultOpenMode is `open_mode` during the attempts.
bool OpenWithRetry(RecordFile& file, uint16_t record_size, uint8_t open_mode);
/// Create or truncate, retrying the same way; leaves DefaultOpenMode at `open_mode`.
bool CreateWithRetry(RecordFile& file, uint16_t record_size, uint8_t open_mode);
bool SeekWithRetry(RecordFile& file, int32_t record);
/// Reads one record, retrying the same way; does not seek back between attempts.
bool ReadWithRetry(RecordFile& file, void* buffer);
/// Reads `count` whole records at once, retrying the same way: a file read
/// record by record with ReadWithRetry gives the same bytes and failures.
bool ReadWithRetry(RecordFile& file, void* buffer, int32_t count);
void SleepMs(uint16_t ms);

/// Removes `name`, the name of a file the step is to make, where it is a
/// symbolic link or a second name of another file (`*detached` then):
/// written through or truncated, it would change the file it names too. As
/// the journal allows.
Status DetachName(const std::string& name, bool* detached);
/// Makes the file `name` with `flags` (O_CREAT among them) and `bits` into
/// `*fd`, its name detached first (DetachName): a link there is never written
/// through, nor a file of more names truncated.
Status CreateNotThroughLink(const std::string& name, int flags, mode_t bits, int* fd);

/// Bytes read from record files since the process started: how far a long
/// read has come, for a display of it on a thread of its own to look at.
/// Each read of the system adds to it once; nothing is done per record.
uint64_t RecordBytesRead();

/// Erases a file by name, as RecordFile::Erase: a folder or a missing name
/// fails with kFileNotFound.
Status RemoveFile(std::string_view name);
/// RemoveFile, its code kept in LastFileResult.
bool EraseFile(std::string_view name);
/// True when the path names anything that exists, or may: false only where
/// the system says nothing is there.
bool PathExists(std::string_view path);

/// Flushes the directory holding `path`, so that a rename in it is durable.
bool SyncDirectoryOf(std::string_view path);

}  // namespace orvane
