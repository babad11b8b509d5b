// Feeds arbitrary bytes to one conversion as the files it reads, in a scratch
// installation, and lets the sanitizers watch every access. Inputs that name
// several files are split at each "\n--\n". Three targets feed a unit
// instead: the date-text parser (checked against the calendar), TFileBuffer
// (a sequence of operations decoded from the input, checked against a plain
// copy of the file) and the read of the configuration head, followed by a
// whole run of the driver.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "convert/config.h"
#include "convert/conversions.h"
#include "convert/installation.h"
#include "convert/run_context.h"
#include "driver/stamp.h"
#include "driver/updater.h"
#include "support/bytes.h"
#include "support/date_text.h"
#include "support/file_buffer.h"
#include "support/file_system.h"

namespace {

namespace fs = std::filesystem;

std::string scratch;
// The run every input is converted in.
orvane::RunContext run;

std::string Data() { return scratch + "/DATA/"; }

// Names taken from fuzzed records may point anywhere: every call that names a
// path outside the scratch installation is refused, so the run can never
// touch the host.
class SandboxFileSystem : public orvane::FileSystem {
 public:
  int Open(const std::string& path, int flags, mode_t mode) override {
    return Inside(path) ? FileSystem::Open(path, flags, mode) : Refuse();
  }
  int PathStat(const std::string& path, struct stat* info) override {
    return Inside(path) ? FileSystem::PathStat(path, info) : Refuse();
  }
  int ReadLink(const std::string& path, std::string* target) override {
    return Inside(path) ? FileSystem::ReadLink(path, target) : Refuse();
  }
  int Access(const std::string& path, int mode) override {
    return Inside(path) ? FileSystem::Access(path, mode) : Refuse();
  }
  int Unlink(const std::string& path) override {
    return Inside(path) ? FileSystem::Unlink(path) : Refuse();
  }
  int Rename(const std::string& from, const std::string& to) override {
    return Inside(from) && Inside(to) ? FileSystem::Rename(from, to) : Refuse();
  }
  int SetTimes(const std::string& path, time_t access, time_t modification) override {
    return Inside(path) ? FileSystem::SetTimes(path, access, modification) : Refuse();
  }
  int Link(const std::string& from, const std::string& to) override {
    return Inside(from) && Inside(to) ? FileSystem::Link(from, to) : Refuse();
  }
  int MakeDirectory(const std::string& path, mode_t mode) override {
    return Inside(path) ? FileSystem::MakeDirectory(path, mode) : Refuse();
  }
  int RemoveDirectory(const std::string& path) override {
    return Inside(path) ? FileSystem::RemoveDirectory(path) : Refuse();
  }
  int ReadDirectory(const std::string& path, std::vector<std::string>* names) override {
    return Inside(path) ? FileSystem::ReadDirectory(path, names) : Refuse();
  }
  int FreeBytes(const std::string& path, uint64_t* bytes) override {
    return Inside(path) ? FileSystem::FreeBytes(path, bytes) : Refuse();
  }
  // The retries of a refused open are counted, not waited for.
  int SleepMs(unsigned) override { return 0; }

 private:
  static bool Inside(const std::string& path) {
    if (path.find("..") != std::string::npos) return false;
    if (path.empty() || path[0] != '/') return true;  // relative to the scratch root
    return path == scratch || path.rfind(scratch + "/", 0) == 0;
  }
  static int Refuse() {
    errno = EACCES;
    return -1;
  }
};

SandboxFileSystem sandbox;

void Put(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

[[maybe_unused]] std::vector<std::string_view> Split(std::string_view input, size_t parts) {
  std::vector<std::string_view> pieces;
  constexpr std::string_view kSeparator = "\n--\n";
  while (pieces.size() + 1 < parts) {
    size_t at = input.find(kSeparator);
    if (at == std::string_view::npos) break;
    pieces.push_back(input.substr(0, at));
    input.remove_prefix(at + kSeparator.size());
  }
  pieces.push_back(input);
  pieces.resize(parts);
  return pieces;
}

// A base record of `size` bytes whose Str(40) at `name_offset` holds `name`
// and, for message bases, whose Str(80) at `path_offset` holds the DATA path.
[[maybe_unused]] std::string BaseRecord(size_t size, size_t name_offset, const std::string& name,
                                        long path_offset) {
  std::vector<uint8_t> record(size, 0);
  orvane::PutStr(record, name_offset, 40, name);
  if (path_offset >= 0) orvane::PutStr(record, static_cast<size_t>(path_offset), 80, Data());
  return std::string(record.begin(), record.end());
}

void Reset() {
  // Everything of the last input goes, a rollback journal included.
  for (const auto& entry : fs::directory_iterator(scratch)) fs::remove_all(entry.path());
  fs::create_directories(Data());
  orvane::SetInstallationPaths(Data(), scratch + "/");
}

[[maybe_unused]] void Check(bool holds) {
  if (!holds) abort();
}

// ---- The date-text parser, against the calendar -------------------------------

// The number in a two-character group: blanks around it dropped, an optional
// sign, decimal digits; anything else, or nothing, is 0.
[[maybe_unused]] int32_t GroupValue(std::string_view text, size_t first) {
  std::string_view group = first < text.size() ? text.substr(first, 2) : std::string_view();
  while (!group.empty() && group.front() == ' ') group.remove_prefix(1);
  while (!group.empty() && group.back() == ' ') group.remove_suffix(1);
  int sign = 1;
  if (!group.empty() && (group.front() == '+' || group.front() == '-')) {
    sign = group.front() == '-' ? -1 : 1;
    group.remove_prefix(1);
  }
  if (group.empty()) return 0;
  int32_t value = 0;
  for (char c : group) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + (c - '0');
  }
  return sign * value;
}

[[maybe_unused]] bool IsLeapYear(int32_t year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

[[maybe_unused]] int32_t DaysInMonth(int32_t year, int32_t month) {
  static constexpr int32_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// A date text that names a real day must give that day's Julian Day Number:
// converted back to the calendar it is the same year, month and day.
[[maybe_unused]] void CheckDateText(std::string_view text) {
  const bool is_date = orvane::IsDateText(text);
  const int32_t number = orvane::DateTextToDayNumber(text);
  Check(orvane::DateFieldFromText(text) == (is_date ? number : 0));
  if (!is_date) return;
  const int32_t month = GroupValue(text, 0);
  const int32_t day = GroupValue(text, 3);
  int32_t year = GroupValue(text, 6);
  year += year < 20 ? 2000 : 1900;
  Check(month >= 1 && month <= 12 && day >= 1 && day <= 31);
  if (day > DaysInMonth(year, month)) return;  // the formula then runs into the next month
  int64_t l = number + 68569;
  const int64_t n = 4 * l / 146097;
  l -= (146097 * n + 3) / 4;
  const int64_t i = 4000 * (l + 1) / 1461001;
  l = l - 1461 * i / 4 + 31;
  const int64_t j = 80 * l / 2447;
  Check(l - 2447 * j / 80 == day);
  l = j / 11;
  Check(j + 2 - 12 * l == month);
  Check(100 * (n - 49) + i + l == year);
}

// ---- TFileBuffer, against a plain copy of the file ------------------------------

// Reads operations from the input, one byte (or a few) at a time.
class Operations {
 public:
  explicit Operations(std::string_view input) : input_(input) {}
  bool empty() const { return at_ >= input_.size(); }
  uint8_t Byte() { return at_ < input_.size() ? static_cast<uint8_t>(input_[at_++]) : 0; }
  uint32_t Number(uint32_t limit) { return (Byte() | Byte() << 8) % limit; }

 private:
  std::string_view input_;
  size_t at_ = 0;
};

// In one read of the file's length: a stream iterated byte by byte, every
// byte through the fuzzer's instrumented comparisons, took most of the time
// once the inputs had grown the files to hundreds of kilobytes.
[[maybe_unused]] std::vector<uint8_t> FileBytes(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return {};
  struct stat info {};
  Check(fstat(fd, &info) == 0);
  std::vector<uint8_t> bytes(static_cast<size_t>(info.st_size));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
    Check(got > 0);
    done += static_cast<size_t>(got);
  }
  close(fd);
  return bytes;
}

// The stream and what its file must hold: the file as it was opened, with
// every block put since, at the positions where they were put.
class BufferModel {
 public:
  void Run(Operations& ops) {
    while (!ops.empty()) {
      switch (ops.Byte() % 8) {
        case 0: Construct(1 + static_cast<int32_t>(ops.Number(600))); break;
        case 1: Open(ops); break;
        case 2: Get(ops.Number(700)); break;
        case 3: Get(static_cast<uint32_t>(stream_->record_size())); break;
        case 4: Put(ops.Number(1500), ops.Byte()); break;
        case 5: Put(static_cast<uint32_t>(stream_->record_size()), ops.Byte()); break;
        case 6: CheckAtEnd(); break;
        case 7: Close(); break;
      }
      CheckWindow();
    }
    Close();
  }

 private:
  std::string Path(uint8_t which) const { return Data() + (which % 2 ? "a" : "b"); }

  void Construct(int32_t capacity) {
    Close();
    stream_ = std::make_unique<orvane::TFileBuffer>(capacity);
  }

  void Open(Operations& ops) {
    Close();
    const std::string path = Path(ops.Byte());
    const int32_t record_size = 1 + static_cast<int32_t>(ops.Number(300));
    const uint8_t kind = static_cast<uint8_t>(1 + ops.Byte() % 5);
    const int64_t start = ops.Byte() % 4 ? 0 : static_cast<int64_t>(ops.Number(5000));
    Known& file = files_[path];
    if (!file.sure) file = {true, fs::exists(path), FileBytes(path)};
    if (!stream_->Open(path, record_size, kind, 66, start)) {
      Check(!stream_->active());
      file.sure = false;  // what a failed open left is looked at again
      return;
    }
    Check(kind >= 1 && kind <= 4);
    path_ = path;
    model_ = kind == 4 || !file.exists ? std::vector<uint8_t>() : file.bytes;
  }

  size_t Position() const {
    return static_cast<size_t>(stream_->window_start()) + static_cast<size_t>(stream_->cursor());
  }

  void Get(uint32_t count) {
    const bool active = stream_->active();
    const size_t at = Position();
    std::vector<uint8_t> block(count);
    int32_t got = -1;
    stream_->GetBlock(block, &got);
    Check(got >= 0 && static_cast<uint32_t>(got) <= count);
    if (!active) return Check(got == 0);
    // A position past the end (a start offset beyond it) gives nothing.
    if (got > 0) {
      Check(at + static_cast<size_t>(got) <= model_.size());
      Check(std::equal(block.begin(), block.begin() + got, model_.begin() + static_cast<long>(at)));
    }
    Check(Position() == at + static_cast<size_t>(got));
  }

  void Put(uint32_t count, uint8_t seed) {
    if (!stream_->active()) return;
    const size_t at = Position();
    std::vector<uint8_t> block(count);
    for (uint32_t i = 0; i < count; ++i) block[i] = static_cast<uint8_t>(seed + i * 13);
    stream_->PutBlock(block);
    Check(Position() == at + count);
    if (count == 0) return;  // putting nothing changes nothing
    // Bytes put past the end leave a gap of zeros.
    if (model_.size() < at + count) model_.resize(at + count, 0);
    std::copy(block.begin(), block.end(), model_.begin() + static_cast<long>(at));
  }

  // At the end, nothing of the file or of what was put lies past the position.
  void CheckAtEnd() {
    if (stream_->active() && stream_->AtEnd()) Check(Position() >= model_.size());
  }

  void CheckWindow() {
    if (!stream_->active()) return;
    Check(0 <= stream_->cursor() && stream_->cursor() <= stream_->filled());
    Check(stream_->filled() <= stream_->capacity());
    Check(stream_->window_end() >= stream_->window_start() + stream_->filled());
  }

  void Close() {
    if (!stream_) stream_ = std::make_unique<orvane::TFileBuffer>(64);
    if (!stream_->active()) return;
    Check(stream_->Close());
    Check(FileBytes(path_) == model_);
    files_[path_] = {true, true, model_};
  }

  // What a file holds between two opens, as the last close found it (the
  // input starts with neither file there), so that an open reads it again
  // only after a failed one.
  struct Known {
    bool sure = true;
    bool exists = false;
    std::vector<uint8_t> bytes;
  };

  std::unique_ptr<orvane::TFileBuffer> stream_ = std::make_unique<orvane::TFileBuffer>(64);
  std::string path_;
  std::vector<uint8_t> model_;
  std::map<std::string, Known> files_;
};

// ---- The configuration head --------------------------------------------------------

// Whatever orvane.dat holds, the head read either refuses it or yields
// names within their limits; then the driver runs on it to its end.
[[maybe_unused]] void CheckConfigHead(std::string_view input) {
  Put(scratch + "/orvane.dat", input);
  if (orvane::ReadConfigHead(run)) {
    Check(orvane::DataFileVersion(run).size() <= 8);
    Check(orvane::DataPath().size() <= 80 && orvane::SystemPath().size() <= 80);
    Check(orvane::DataFile(std::string(300, 'x')).size() <= 255);
  }
  orvane::RunUpgrade(run, {});
}

void RunOne(std::string_view input) {
  Reset();
#if defined(ORVANE_FUZZ_users)
  Put(Data() + "users.dat", input);
  orvane::ConvertUsers();
#elif defined(ORVANE_FUZZ_passwords)
  Put(Data() + "users.dat", input);
  orvane::MigratePasswords();
#elif defined(ORVANE_FUZZ_message_bases)
  Put(Data() + "mbases.dat", input);
  orvane::ConvertMessageBases();
#elif defined(ORVANE_FUZZ_file_bases)
  Put(Data() + "fbases.dat", input);
  orvane::ConvertFileBases();
#elif defined(ORVANE_FUZZ_events)
  Put(Data() + "event.dat", input);
  orvane::ConvertEvents();
#elif defined(ORVANE_FUZZ_servers)
  Put(Data() + "servers.dat", input);
  orvane::ConvertServers();
#elif defined(ORVANE_FUZZ_groups)
  auto parts = Split(input, 2);
  Put(Data() + "groups_g.dat", parts[0]);
  Put(Data() + "groups_f.dat", parts[1]);
  orvane::ConvertGroups();
#elif defined(ORVANE_FUZZ_lastreads)
  auto parts = Split(input, 2);
  Put(Data() + "mbases.dat", BaseRecord(640, 116, "base", 157));
  Put(Data() + "base.jlr", parts[0]);
  Put(Data() + "users.dat", parts[1]);
  orvane::ConvertLastReads();
#elif defined(ORVANE_FUZZ_file_list_indexes)
  Put(Data() + "fbases.dat", BaseRecord(495, 104, "list", -1));
  Put(Data() + "list.dir", input);
  orvane::BuildFileListIndexes();
#elif defined(ORVANE_FUZZ_themes)
  Put(Data() + "theme.dat", input);
  orvane::ConvertThemes();
#elif defined(ORVANE_FUZZ_scan_settings)
  auto parts = Split(input, 5);
  Put(Data() + "users.dat", parts[0]);
  Put(Data() + "mbases.dat", parts[1]);
  Put(Data() + "fbases.dat", parts[2]);
  Put(Data() + "m.scn", parts[3]);
  Put(Data() + "f.scn", parts[4]);
  orvane::ConvertScanSettings();
#elif defined(ORVANE_FUZZ_config)
  Put(scratch + "/orvane.dat", input);
  orvane::ConfigToA39();
  orvane::ConfigToA40();
#elif defined(ORVANE_FUZZ_date_text)
  CheckDateText(input);
#elif defined(ORVANE_FUZZ_file_buffer)
  Operations ops(input);
  BufferModel().Run(ops);
#elif defined(ORVANE_FUZZ_config_head)
  CheckConfigHead(input);
#endif
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string base = fs::exists("/dev/shm") ? "/dev/shm" : fs::temp_directory_path().string();
  std::string pattern = base + "/orvane-fuzz-XXXXXX";
  if (!mkdtemp(pattern.data())) abort();
  scratch = pattern;
  if (chdir(scratch.c_str()) != 0) abort();
  std::cout.setstate(std::ios::badbit);  // the conversions' console lines are not wanted
  orvane::SetFileSystem(&sandbox);
  static orvane::RunInForce in_force(run);
  atexit([] {
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(data, data + size);
  RunOne(input);
  return 0;
}
