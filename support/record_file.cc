#include "support/record_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>
#include <span>
#include <vector>

#include "support/change_gate.h"
#include "support/file_identity.h"
#include "support/file_ops.h"
#include "support/file_system.h"
#include "support/ownership.h"
#include "support/read_guard.h"

namespace orvane {

uint8_t DefaultOpenMode = 2;
uint16_t RetryCount = 20;
uint16_t RetryWaitMs = 100;
int32_t LastFileResult = 0;
uint16_t WholeFileSystemFlushFrom = 8;

namespace {
// Bytes written to a file before the disk is asked to start writing them out,
// so that the disk works while the conversion goes on.
constexpr size_t kWritebackBytes = size_t{8} << 20;
constexpr size_t kWritebackAtCloseBytes = size_t{128} << 10;

std::atomic<uint64_t> bytes_read{0};
}  // namespace

uint64_t RecordBytesRead() { return bytes_read.load(std::memory_order_relaxed); }

namespace {

bool Interrupted() { return errno == EINTR || errno == EAGAIN; }

// A name the system cannot take (one holding a NUL byte) fails with no
// cause of its own, and a cause the file met before is not its cause either.
Status Unnameable() { return Status::Code(kFileNotFound); }

}  // namespace

ResultCode RecordFile::Fail(const Status& status) {
  failure_ = status;
  return status.code();
}

ResultCode RecordFile::FailedCall() { return Fail(Status::FromErrno(name_, errno)); }

ResultCode RecordFile::FailWith(ResultCode code) {
  // A call on a file left closed by a failed open, say, fails for that
  // failure's cause.
  failure_ = failure_.has_cause() ? failure_.WithCode(code) : Status::Code(code);
  return code;
}

RecordFile::~RecordFile() {
  if (!is_open()) return;
  if (change_announced_) WrittenByStep(name_, fd_, look_current_ ? &last_look_ : nullptr);
  Fs().Close(fd_);
}

void RecordFile::Name(std::string_view name) { name_ = CutName(name); }

Status DetachName(const std::string& name, bool* detached) {
  *detached = false;
  struct stat info;
  if (HoldsNul(name) || Fs().LinkStat(name, &info) != 0) return {};
  if (!S_ISLNK(info.st_mode) && !(S_ISREG(info.st_mode) && info.st_nlink > 1)) return {};
  const Status announced = BeforeRemoving(name);
  if (!announced.ok()) return announced;
  NameChanged(name);
  if (Fs().Unlink(name) != 0 && errno != ENOENT) return Status::FromErrno(name, errno);
  *detached = true;
  return {};
}

Status CreateNotThroughLink(const std::string& name, int flags, mode_t bits, int* fd) {
  bool detached = false;
  Status status = DetachName(name, &detached);
  if (!status.ok()) return status;
  // A link put there meanwhile fails the open.
  *fd = OpenRepeating(name, flags | O_NOFOLLOW | (detached ? O_EXCL : 0), bits);
  return *fd >= 0 ? Status() : Status::FromErrno(name, errno);
}

ResultCode RecordFile::OpenWith(int flags, int32_t record_size, State state) {
  if (is_open()) Close();
  if (record_size <= 0) return FailWith(kFileNotFound);
  if (HoldsNul(name_)) return Fail(Unnameable());
  const bool creating = (flags & O_CREAT) != 0;
  if (creating) {
    Status announced = CheckUnchanged(name_);
    if (announced.ok()) announced = BeforeRewriting(name_);
    if (!announced.ok()) return Fail(announced);
  }
  int fd = -1;
  if (creating) {
    const Status made = CreateNotThroughLink(name_, flags, 0666, &fd);
    if (!made.ok()) return Fail(made);
  } else {
    fd = OpenRepeating(name_, flags, 0666);
  }
  if (fd < 0 && errno == EROFS && (flags & O_ACCMODE) == O_RDWR && !(flags & O_CREAT)) {
    fd = OpenRepeating(name_, O_RDONLY, 0);
    state = State::kRead;
  }
  if (fd < 0) return FailedCall();
  fd_ = fd;
  device_ = 0;
  record_size_ = record_size;
  state_ = state;
  offset_ = 0;
  size_at_open_ = -1;
  look_current_ = false;
  change_announced_ = creating;
  if (creating) {
    WritingByStep(name_);
  } else if (NoteOpened(name_, fd_, &last_look_)) {
    look_current_ = true;
    size_at_open_ = static_cast<int64_t>(last_look_.st_size);
    device_ = last_look_.st_dev;
  }
  return kOk;
}

ResultCode RecordFile::OpenExisting(int32_t record_size) {
  switch (DefaultOpenMode & 3) {
    case 0: return OpenWith(O_RDONLY, record_size, State::kRead);
    case 1: return OpenWith(O_WRONLY, record_size, State::kWrite);
    default: return OpenWith(O_RDWR, record_size, State::kReadWrite);
  }
}

ResultCode RecordFile::OpenForReading(int32_t record_size) {
  return OpenWith(O_RDONLY, record_size, State::kRead);
}

ResultCode RecordFile::Create(int32_t record_size) {
  return OpenWith(O_RDWR | O_CREAT | O_TRUNC, record_size, State::kReadWrite);
}

ResultCode RecordFile::CreateReplacing(int32_t record_size, const std::string& model) {
  return CreateLike(record_size, {model});
}

ResultCode RecordFile::CreateLike(int32_t record_size, const std::vector<std::string>& models) {
  if (is_open()) Close();
  if (record_size <= 0) return FailWith(kFileNotFound);
  if (HoldsNul(name_)) return Fail(Unnameable());
  Ownership wanted{};
  const bool known = OwnershipFor(name_, models, &wanted);
  Status announced = CheckUnchanged(name_);
  if (announced.ok()) announced = BeforeRewriting(name_);
  if (!announced.ok()) return Fail(announced);
  int fd = -1;
  const Status made = CreateNotThroughLink(name_, O_RDWR | O_CREAT | O_TRUNC,
                                           known ? CreationBits(name_, wanted) : 0666, &fd);
  if (!made.ok()) return Fail(made);
  const ResultCode given = known ? GiveOwnership(fd, wanted) : kOk;
  if (given != kOk) {
    FailedCall();
    // A file that could not be made as asked is not left behind either.
    Fs().Close(fd);
    NameChanged(name_);
    Fs().Unlink(name_);
    return given;
  }
  fd_ = fd;
  device_ = 0;
  offset_ = 0;
  size_at_open_ = -1;
  look_current_ = false;
  record_size_ = record_size;
  state_ = State::kReadWrite;
  change_announced_ = true;
  WritingByStep(name_);
  return kOk;
}

// A file opened as it stood is kept by the journal before its first write.
ResultCode RecordFile::BeforeWrite() {
  if (change_announced_) {
    const Status writing = BeforeWriting(name_);
    return writing.ok() ? kOk : Fail(writing);
  }
  Status announced = CheckUnchanged(name_);
  if (announced.ok()) announced = BeforeRewriting(name_);
  if (!announced.ok()) return Fail(announced);
  change_announced_ = true;
  WritingByStep(name_);
  return kOk;
}

ResultCode RecordFile::Transfer(void* read_into, const void* write_from, int32_t count,
                                int32_t* moved) {
  *moved = 0;
  if (!is_open()) return FailWith(kNotOpen);
  if (read_into && state_ == State::kWrite) return FailWith(kNotOpenForReading);
  if (write_from && state_ == State::kRead) return FailWith(kNotOpenForWriting);
  if (count < 0) return FailWith(kInvalidArgument);
  const size_t bytes = static_cast<size_t>(count) * static_cast<size_t>(record_size_);
  size_t done = 0;
  if (read_into) {
    // A regular file gives fewer bytes than asked only at its end, but one
    // over a network or in user space may stop short of it: the reads go on
    // until the count is in or one gives nothing, unless the last look at
    // the file puts its end where they stopped.
    char* const into = static_cast<char*>(read_into);
    while (done < bytes) {
      const ssize_t n = Fs().Read(fd_, into + done, bytes - done);
      if (n < 0 && Interrupted()) continue;
      if (n < 0) return FailedCall();
      if (n == 0) break;
      done += static_cast<size_t>(n);
      offset_ += n;
      if (look_current_ && offset_ >= static_cast<int64_t>(last_look_.st_size)) break;
    }
    bytes_read.fetch_add(done, std::memory_order_relaxed);
  } else {
    ResultCode allowed = BeforeWrite();
    if (allowed != kOk) return allowed;
    size_at_open_ = -1;
    look_current_ = false;
    const char* from = static_cast<const char*>(write_from);
    while (done < bytes) {
      ssize_t n = Fs().Write(fd_, from + done, bytes - done);
      if (n < 0 && Interrupted()) continue;
      if (n < 0) {
        ResultCode code = FailedCall();
        *moved = static_cast<int32_t>(done / static_cast<size_t>(record_size_));
        return code;
      }
      if (n == 0) {
        Fail(Status::Refused(name_, "the system took no more bytes", kWriteFailed));
        break;
      }
      done += static_cast<size_t>(n);
      offset_ += n;
    }
    StartWritebackFrom(done);
  }
  *moved = static_cast<int32_t>(done / static_cast<size_t>(record_size_));
  return kOk;
}

ResultCode RecordFile::ReadExact(void* buffer, int32_t count) {
  int32_t got;
  ResultCode code = Transfer(buffer, nullptr, count, &got);
  if (code != kOk) return code;
  if (got < count) {
    return Fail(Status::Refused(name_, "the file ends inside the records to read", kReadPastEnd));
  }
  return kOk;
}

ResultCode RecordFile::ReadCounted(void* buffer, int32_t count, int32_t* got) {
  return Transfer(buffer, nullptr, count, got);
}

ResultCode RecordFile::ReadWhole(int32_t size, std::vector<uint8_t>* bytes) {
  bytes->resize(static_cast<size_t>(size) + 1);
  int32_t got = 0;
  const ResultCode code = ReadCounted(bytes->data(), size + 1, &got);
  bytes->resize(code == kOk ? static_cast<size_t>(got) : 0);
  return code;
}

ResultCode RecordFile::WriteExact(const void* buffer, int32_t count) {
  int32_t put;
  ResultCode code = Transfer(nullptr, buffer, count, &put);
  if (code != kOk) return code;
  return put < count ? kWriteFailed : kOk;
}

ResultCode RecordFile::WriteCounted(const void* buffer, int32_t count, int32_t* put) {
  ResultCode code = Transfer(nullptr, buffer, count, put);
  // A write cut short by the system is no error for the counted form.
  return code == kOk || *put > 0 ? kOk : code;
}

ResultCode RecordFile::Position(int32_t* record) {
  *record = 0;
  if (!is_open()) return FailWith(kNotOpen);
  *record = static_cast<int32_t>(offset_ / record_size_);
  return kOk;
}

ResultCode RecordFile::Size(int32_t* records) {
  *records = 0;
  if (!is_open()) return FailWith(kNotOpen);
  int64_t size = size_at_open_;
  size_at_open_ = -1;
  if (size < 0) {
    if (Fs().FileStat(fd_, &last_look_) != 0) return FailedCall();
    look_current_ = true;
    size = static_cast<int64_t>(last_look_.st_size);
    device_ = last_look_.st_dev;
  }
  *records = static_cast<int32_t>(size / record_size_);
  return kOk;
}

ResultCode RecordFile::Stat(struct stat* info) {
  if (!is_open()) return FailWith(kNotOpen);
  if (!look_current_) {
    if (Fs().FileStat(fd_, &last_look_) != 0) return FailedCall();
    look_current_ = true;
    device_ = last_look_.st_dev;
  }
  *info = last_look_;
  return kOk;
}

ResultCode RecordFile::Device(dev_t* device) {
  if (!is_open()) return FailWith(kNotOpen);
  if (device_ == 0) {
    struct stat info;
    if (Fs().FileStat(fd_, &info) != 0) return FailedCall();
    device_ = info.st_dev;
  }
  *device = device_;
  return kOk;
}

ResultCode RecordFile::AtEof(bool* at_end) {
  *at_end = true;
  int32_t position, size;
  ResultCode code = Position(&position);
  if (code == kOk) code = Size(&size);
  if (code == kOk) *at_end = position >= size;
  return code;
}

bool RecordFile::Eof() {
  bool at_end;
  AtEof(&at_end);
  return at_end;
}

int32_t RecordFile::RecordCount() {
  int32_t records;
  Size(&records);
  return records;
}

ResultCode RecordFile::Seek(int32_t record) {
  if (!is_open()) return FailWith(kNotOpen);
  const off_t at = static_cast<off_t>(record) * record_size_;
  if (at == offset_) return kOk;
  if (Fs().Seek(fd_, at, SEEK_SET) < 0) return FailedCall();
  offset_ = at;
  return kOk;
}

ResultCode RecordFile::Sync() {
  if (!is_open()) return FailWith(kNotOpen);
  if (Fs().Sync(fd_) != 0) return FailedCall();
  return kOk;
}

void RecordFile::DropCachedBytes() {
  if (is_open()) Fs().DropCachedBytes(fd_);
}

void RecordFile::StartWritebackFrom(size_t written) {
  unsubmitted_bytes_ += written;
  if (unsubmitted_bytes_ >= kWritebackBytes) {
    Fs().StartWriteback(fd_);
    unsubmitted_bytes_ = 0;
  }
}

ResultCode RecordFile::Close() {
  if (!is_open()) return FailWith(kNotOpen);
  if (change_announced_) WrittenByStep(name_, fd_, look_current_ ? &last_look_ : nullptr);
  // The disk starts on the last bytes of a file of some size (a scan file
  // of a few hundred KB is one) while the conversions go on, so the flush
  // before its rename waits for less; a small file's are left to that
  // flush, which writes many of them in one sweep at less cost than a
  // request of its own.
  if (unsubmitted_bytes_ >= kWritebackAtCloseBytes) Fs().StartWriteback(fd_);
  look_current_ = false;
  unsubmitted_bytes_ = 0;
  int result = Fs().Close(fd_);
  int error = errno;
  fd_ = -1;
  state_ = State::kClosed;
  return result == 0 ? kOk : Fail(Status::FromErrno(name_, error));
}

ResultCode RecordFile::Erase() {
  if (is_open()) return FailWith(kWrongState);
  if (HoldsNul(name_)) return FailWith(kFileNotFound);
  struct stat info;
  if (Fs().PathStat(name_, &info) != 0) return FailedCall();
  if (S_ISDIR(info.st_mode)) return FailWith(kFileNotFound);
  // The look just taken serves the change check too.
  Status announced = CheckUnchangedAs(name_, &info);
  if (announced.ok()) announced = BeforeRemoving(name_);
  if (!announced.ok()) return Fail(announced);
  NameChanged(name_);
  if (Fs().Unlink(name_) != 0) return FailedCall();
  ForgetPath(name_);
  return kOk;
}

ResultCode RecordFile::Rename(std::string_view new_name) {
  if (is_open()) return FailWith(kWrongState);
  std::string target = CutName(new_name);
  if (HoldsNul(name_) || HoldsNul(target)) return FailWith(kFileNotFound);
  const Status unchanged = CheckUnchanged(target);
  if (!unchanged.ok()) return Fail(unchanged);
  const Status announced = BeforeRenaming(name_, target);
  if (!announced.ok()) return Fail(RefusalOf(name_, announced));
  GuardedRename guarded(name_, target);
  NameChanged(name_);
  NameChanged(target);
  if (Fs().Rename(name_, target) != 0) return FailedCall();
  guarded.Renamed();
  name_ = target;
  return kOk;
}

bool SyncDirectoryOf(std::string_view path) {
  if (HoldsNul(path)) return false;
  int fd = OpenRepeating(DirectoryOf(path), O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return false;
  bool ok = Fs().Sync(fd) == 0;
  Fs().Close(fd);
  return ok;
}

Status RemoveFile(std::string_view name) {
  RecordFile file(name);
  return file.Erase() == kOk ? Status() : file.failure();
}

bool EraseFile(std::string_view name) {
  uint8_t saved = DefaultOpenMode;
  DefaultOpenMode = kSharedReadWriteMode;
  LastFileResult = RemoveFile(name).code();
  DefaultOpenMode = saved;
  return LastFileResult == kOk;
}

bool PathExists(std::string_view path) {
  if (HoldsNul(path)) return false;
  if (Fs().Access(CutName(path), F_OK) == 0) return true;
  // A look that fails otherwise does not show the name free: a file there
  // is neither passed over nor made anew.
  return !NothingThere(errno);
}

}  // namespace orvane
