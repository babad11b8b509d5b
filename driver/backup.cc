#include "driver/backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include "convert/catalogue.h"
#include "convert/config.h"
#include "convert/data_files.h"
#include "convert/installation.h"
#include "convert/temporary_names.h"
#include "driver/amounts.h"
#include "driver/check.h"
#include "support/bytes.h"
#include "support/crc64.h"
#include "support/file_ops.h"
#include "support/file_system.h"
#include "support/installation_lock.h"
#include "support/journal.h"
#include "support/read_guard.h"
#include "support/record_file.h"

namespace orvane {

namespace {

constexpr const char* kManifestHeader = "orvane-update backup 2";
// Manifests of this header carry no checksum: they cannot be trusted.
constexpr const char* kUncheckedManifestHeader = "orvane-update backup 1";
constexpr const char* kAfterHeader = "orvane-update after 1";
constexpr const char* kManifestEnd = "end";
constexpr const char* kManifestTempName = "manifest.tmp";
constexpr const char* kAfterTempName = "after.tmp";
// Added to a file's name for the sibling a restore writes before the rename.
constexpr const char* kRestoreEnding = ".orvane-restore";
// Copies hold users' passwords: the owner alone may read them.
constexpr mode_t kCopyMode = 0600;
constexpr mode_t kBackupDirectoryMode = 0700;
constexpr size_t kChunk = 1 << 16;
// Bits a restore gives a file only when the file has them already.
constexpr uint32_t kRiskyModeBits = S_ISUID | S_ISGID | S_IWOTH;
// Links followed from a data file to its target, at most.
constexpr int kMaxLinkHops = 16;
constexpr long kNanosPerSecond = 1000000000;

using Kind = BackupEntry::Kind;

// ---------------------------------------------------------------------------
// The manifest's text: words separated by blanks, names escaped.

bool NeedsEscape(unsigned char c) { return c <= ' ' || c == '%' || c >= 0x7f; }

std::string Escape(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  if (text.empty()) return "%";  // a lone % is the empty text
  std::string escaped;
  for (unsigned char c : text) {
    if (!NeedsEscape(c)) {
      escaped += static_cast<char>(c);
      continue;
    }
    escaped += '%';
    escaped += kHex[c >> 4];
    escaped += kHex[c & 15];
  }
  return escaped;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Unescape(const std::string& text, std::string* plain) {
  plain->clear();
  if (text == "%") return true;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      *plain += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return false;
    const int high = HexDigit(text[i + 1]);
    const int low = HexDigit(text[i + 2]);
    if (high < 0 || low < 0) return false;
    *plain += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return true;
}

std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

bool ParseNumber(const std::string& text, int base, uint64_t* value) {
  if (text.empty() || !std::isxdigit(static_cast<unsigned char>(text[0]))) return false;
  char* end = nullptr;
  errno = 0;
  *value = std::strtoull(text.c_str(), &end, base);
  return errno == 0 && end == text.c_str() + text.size();
}

bool ParseSigned(const std::string& text, int64_t* value) {
  if (text.empty() || text[0] == '+' || std::isspace(static_cast<unsigned char>(text[0]))) {
    return false;
  }
  char* end = nullptr;
  errno = 0;
  *value = std::strtoll(text.c_str(), &end, 10);
  return errno == 0 && end == text.c_str() + text.size();
}

bool ParseMode(const std::string& text, uint32_t* mode) {
  uint64_t value;
  if (!ParseNumber(text, 8, &value) || value > 07777) return false;
  *mode = static_cast<uint32_t>(value);
  return true;
}

// SECONDS.NANOSECONDS, the nanoseconds always nine digits.
bool ParseTime(const std::string& text, int64_t* seconds, uint32_t* nanos) {
  const size_t dot = text.find('.');
  if (dot == std::string::npos || text.size() - dot - 1 != 9) return false;
  uint64_t fraction;
  if (!ParseSigned(text.substr(0, dot), seconds) ||
      !ParseNumber(text.substr(dot + 1), 10, &fraction)) {
    return false;
  }
  *nanos = static_cast<uint32_t>(fraction);
  return true;
}

std::string FormatTime(int64_t seconds, uint32_t nanos) {
  char fraction[16];
  std::snprintf(fraction, sizeof fraction, ".%09u", nanos);
  return std::to_string(seconds) + fraction;
}

// A copy's name is a plain name inside the backup directory, never a path.
bool IsCopyName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    if (!std::isalnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

// SIZE MODE TIME OWNER GROUP CRC, from w[from] on.
bool ParseFileFacts(const std::vector<std::string>& w, size_t from, BackupEntry* entry) {
  uint64_t owner, group;
  if (!ParseNumber(w[from], 10, &entry->size) || !ParseMode(w[from + 1], &entry->mode) ||
      !ParseTime(w[from + 2], &entry->modified, &entry->modified_nanos) ||
      !ParseNumber(w[from + 3], 10, &owner) || !ParseNumber(w[from + 4], 10, &group) ||
      !ParseNumber(w[from + 5], 16, &entry->crc) || owner > UINT32_MAX || group > UINT32_MAX) {
    return false;
  }
  entry->owner = static_cast<uint32_t>(owner);
  entry->group = static_cast<uint32_t>(group);
  return true;
}

// file COPY FACTS PATH, or link COPY FACTS PATH TARGET
bool ParseCopyLine(const std::vector<std::string>& w, BackupEntry* entry) {
  const bool link = w[0] == "link";
  if (w.size() != (link ? 10u : 9u) || !IsCopyName(w[1]) || !ParseFileFacts(w, 2, entry) ||
      !Unescape(w[8], &entry->path) || (link && !Unescape(w[9], &entry->target))) {
    return false;
  }
  entry->kind = link ? Kind::kLink : Kind::kFile;
  entry->copy = w[1];
  return true;
}

bool ParseEntryLine(const std::vector<std::string>& w, BackupEntry* entry) {
  if (w[0] == "file" || w[0] == "link") return ParseCopyLine(w, entry);
  if (w[0] == "absent" && w.size() == 2) {
    entry->kind = Kind::kAbsent;
    return Unescape(w[1], &entry->path);
  }
  if (w[0] == "absent-folder" && w.size() == 2) {
    entry->kind = Kind::kAbsentFolder;
    return Unescape(w[1], &entry->path);
  }
  if (w[0] == "folder" && w.size() == 3) {
    entry->kind = Kind::kFolder;
    return ParseMode(w[1], &entry->mode) && Unescape(w[2], &entry->path);
  }
  return false;
}

std::string Octal(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%o", value);
  return text;
}

std::string Hex64(uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(value));
  return text;
}

uint64_t TextCrc(const std::string& text) {
  uint64_t crc = kCrc64Initial;
  for (size_t at = 0; at < text.size(); at += kChunk) {
    const size_t length = std::min(kChunk, text.size() - at);
    crc = Crc64Update(reinterpret_cast<const uint8_t*>(text.data() + at),
                      static_cast<uint32_t>(length), crc);
  }
  return crc;
}

// Ends `body` with the line that carries the CRC-64 of all of it.
std::string Sealed(const std::string& body) {
  return body + kManifestEnd + ' ' + Hex64(TextCrc(body)) + '\n';
}

// The lines of a text that Sealed ended, its header line excluded; false,
// with the reason in `why`, when the text is cut short, carries anything
// after its end line, or its CRC does not match.
bool Unseal(const std::string& text, const std::string& header, std::vector<std::string>* lines,
            std::string* why) {
  lines->clear();
  if (text.compare(0, header.size() + 1, header + '\n') != 0) {
    *why = "does not start with \"" + header + "\"";
    return false;
  }
  size_t at = header.size() + 1;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) break;
    const std::string line = text.substr(at, end - at);
    const std::vector<std::string> w = Words(line);
    if (w.size() == 2 && w[0] == kManifestEnd) {
      uint64_t crc;
      if (end + 1 != text.size()) {
        *why = "goes on after its end line";
        return false;
      }
      if (!ParseNumber(w[1], 16, &crc) || crc != TextCrc(text.substr(0, at))) {
        *why = "does not match its own checksum: it was changed or damaged";
        return false;
      }
      return true;
    }
    lines->push_back(line);
    at = end + 1;
  }
  *why = "is cut short: its end line is missing";
  return false;
}

bool ParseManifestText(const std::string& text, BackupManifest* manifest, std::string* why) {
  *manifest = BackupManifest();
  if (text.compare(0, std::strlen(kUncheckedManifestHeader), kUncheckedManifestHeader) == 0) {
    *why = "was written by an earlier orvane-update and carries no checksum";
    return false;
  }
  std::vector<std::string> lines;
  if (!Unseal(text, kManifestHeader, &lines, why)) return false;
  for (const std::string& line : lines) {
    const std::vector<std::string> w = Words(line);
    bool parsed = !w.empty();
    if (parsed && w.size() == 2 && w[0] == "root") {
      parsed = Unescape(w[1], &manifest->root);
    } else if (parsed && w.size() == 2 && w[0] == "revision") {
      parsed = Unescape(w[1], &manifest->revision);
    } else if (parsed) {
      BackupEntry entry;
      parsed = ParseEntryLine(w, &entry);
      manifest->entries.push_back(entry);
    }
    if (!parsed) {
      *why = "has a line that is no manifest line: " + line;
      return false;
    }
  }
  return true;
}

}  // namespace

std::string FormatBackupManifest(const BackupManifest& manifest) {
  std::ostringstream out;
  out << kManifestHeader << '\n'
      << "root " << Escape(manifest.root) << '\n'
      << "revision " << Escape(manifest.revision) << '\n';
  for (const BackupEntry& e : manifest.entries) {
    switch (e.kind) {
      case Kind::kFile:
      case Kind::kLink:
        out << (e.kind == Kind::kLink ? "link " : "file ") << e.copy << ' ' << e.size << ' '
            << Octal(e.mode) << ' ' << FormatTime(e.modified, e.modified_nanos) << ' ' << e.owner
            << ' ' << e.group << ' ' << Hex64(e.crc) << ' ' << Escape(e.path);
        if (e.kind == Kind::kLink) out << ' ' << Escape(e.target);
        break;
      case Kind::kAbsent: out << "absent " << Escape(e.path); break;
      case Kind::kFolder: out << "folder " << Octal(e.mode) << ' ' << Escape(e.path); break;
      case Kind::kAbsentFolder: out << "absent-folder " << Escape(e.path); break;
    }
    out << '\n';
  }
  return Sealed(out.str());
}

bool ParseBackupManifest(const std::string& text, BackupManifest* manifest) {
  std::string why;
  return ParseManifestText(text, manifest, &why);
}

// ---------------------------------------------------------------------------
// Which files a run may touch.

namespace {

// Where a step's rollback journal goes: the same folders the upgrade looks in.
std::vector<std::string> JournalFolders() {
  std::vector<std::string> folders = {JournalFolderFor(DataPath())};
  if (folders[0] != kJournalFolderName) folders.emplace_back(kJournalFolderName);
  return folders;
}

}  // namespace

std::vector<std::string> FilesTheRunMayTouch(const std::vector<std::string>& run_args) {
  const std::string revision = DataFileVersion();
  if (IsPasswordRun(run_args, revision)) return FilesOfRun({&PasswordRun(), 1});
  return FilesOfRun(StepsFrom(revision));
}

// ---------------------------------------------------------------------------
// Copying through the file layer.

namespace {

std::string SystemError() { return std::strerror(errno); }

// Closes a descriptor of the file layer when the scope ends.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) Fs().Close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  /// Closes now; false when the close failed.
  bool Close() {
    const int fd = fd_;
    fd_ = -1;
    return fd >= 0 && Fs().Close(fd) == 0;
  }

 private:
  int fd_;
};

// Shows how far a long copy has come, on standard error: nothing for the
// first seconds, then a line every few seconds, or a bar on a terminal.
class Progress {
 public:
  Progress(std::string what, uint64_t total)
      : what_(std::move(what)),
        total_(total),
        terminal_(::isatty(STDERR_FILENO) == 1),
        next_(Clock::now() + std::chrono::seconds(2)) {}
  ~Progress() {
    if (shown_ && terminal_) std::cerr << '\n' << std::flush;
  }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void Add(uint64_t bytes) {
    done_ += bytes;
    const Clock::time_point now = Clock::now();
    if (now >= next_) Show(now);
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr uint64_t kMegabyte = 1 << 20;
  static constexpr int kBarWidth = 30;

  void Show(Clock::time_point now) {
    const uint64_t percent = total_ == 0 ? 100 : std::min<uint64_t>(100, done_ * 100 / total_);
    if (terminal_) {
      const size_t filled = static_cast<size_t>(percent * kBarWidth / 100);
      std::cerr << '\r' << what_ << " [" << std::string(filled, '#')
                << std::string(kBarWidth - filled, ' ') << "] " << percent << '%' << std::flush;
      next_ = now + std::chrono::milliseconds(200);
    } else {
      std::cerr << what_ << ": " << done_ / kMegabyte << " of " << total_ / kMegabyte << " MB ("
                << percent << "%)\n"
                << std::flush;
      next_ = now + std::chrono::seconds(3);
    }
    shown_ = true;
  }

  std::string what_;
  uint64_t total_;
  uint64_t done_ = 0;
  bool terminal_;
  bool shown_ = false;
  Clock::time_point next_;
};

// Reads `fd` to its end, giving every piece to `sink`; false when a read or
// the sink failed, or a stop was asked for (errno EINTR): a long copy must
// not keep the operator waiting.
template <typename Sink>
bool ReadAll(int fd, Sink sink, Progress* progress = nullptr) {
  std::vector<uint8_t> buffer(kChunk);
  for (;;) {
    if (StopRequested()) {
      errno = EINTR;
      return false;
    }
    ssize_t n = Fs().Read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!sink(buffer.data(), static_cast<size_t>(n))) return false;
    if (progress) progress->Add(static_cast<uint64_t>(n));
  }
}

struct Contents {
  uint64_t size = 0;
  uint64_t crc = kCrc64Initial;

  void Add(const uint8_t* data, size_t length) {
    crc = Crc64Update(data, static_cast<uint32_t>(length), crc);
    size += length;
  }
};

// Size and CRC-64 of the file at `path`; false (errno set) when unreadable.
bool ContentsOf(const std::string& path, Contents* contents, Progress* progress = nullptr) {
  Descriptor in(Fs().Open(path, O_RDONLY, 0));
  if (!in.ok()) return false;
  return ReadAll(
      in.get(),
      [&](const uint8_t* data, size_t size) {
        contents->Add(data, size);
        return true;
      },
      progress);
}

// Copies `from` into the open file `out`; `copied` receives what went through.
bool CopyInto(const std::string& from, int out, const std::string& to, Contents* copied,
              Progress* progress, std::string* why) {
  Descriptor in(Fs().Open(from, O_RDONLY, 0));
  if (!in.ok()) {
    *why = "cannot read " + from + ": " + SystemError();
    return false;
  }
  bool wrote = true;
  const bool read = ReadAll(
      in.get(),
      [&](const uint8_t* data, size_t size) {
        copied->Add(data, size);
        wrote = WriteAll(out, data, size);
        return wrote;
      },
      progress);
  if (!read || !wrote) {
    *why = (wrote ? "cannot read " + from : "cannot write " + to) + ": " + SystemError();
    return false;
  }
  return true;
}

// Copies `from` into the new file `to`, made with `mode`; `copied` receives
// what went through. The copy reaches the disk with its whole file system
// (SyncFileSystemOf): one flush for all the copies of a backup.
bool CopyToNewFile(const std::string& from, const std::string& to, mode_t mode, Contents* copied,
                   Progress* progress, std::string* why) {
  Descriptor out(Fs().Open(to, O_WRONLY | O_CREAT | O_EXCL, mode));
  if (!out.ok()) {
    *why = "cannot create " + to + ": " + SystemError();
    return false;
  }
  if (!CopyInto(from, out.get(), to, copied, progress, why)) return false;
  if (!out.Close()) {
    *why = "cannot write " + to + ": " + SystemError();
    return false;
  }
  return true;
}

// Brings every file written on the file system holding `path` to the disk.
bool SyncFileSystemOf(const std::string& path) {
  Descriptor file(Fs().Open(path, O_RDONLY, 0));
  return file.ok() && Fs().SyncFileSystem(file.get()) == 0;
}

bool ReadText(const std::string& path, std::string* text) {
  Descriptor in(Fs().Open(path, O_RDONLY, 0));
  if (!in.ok()) return false;
  text->clear();
  return ReadAll(in.get(), [&](const uint8_t* data, size_t size) {
    text->append(reinterpret_cast<const char*>(data), size);
    return true;
  });
}

bool WriteTextFlushed(const std::string& path, const std::string& text) {
  Descriptor out(Fs().Open(path, O_WRONLY | O_CREAT | O_EXCL, kCopyMode));
  if (!out.ok()) return false;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  return WriteAll(out.get(), bytes, text.size()) && Fs().Sync(out.get()) == 0 && out.Close();
}

std::string JoinPath(const std::string& directory, const std::string& name) {
  return !directory.empty() && directory.back() == '/' ? directory + name : directory + "/" + name;
}

// The copy's name: its number, then the original's name made safe.
std::string CopyName(size_t number, const std::string& path) {
  const size_t slash = path.rfind('/');
  std::string base = path.substr(slash == std::string::npos ? 0 : slash + 1, 64);
  for (char& c : base) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') c = '_';
  }
  char number_text[24];
  std::snprintf(number_text, sizeof number_text, "%04zu-", number);
  return number_text + base;
}

bool IsFolder(const std::string& path) {
  struct stat info;
  return Fs().PathStat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

// The file a symbolic link leads to, through every link on the way; false,
// with the reason in `why`, when the links go round or cannot be read.
bool ResolveLink(const std::string& path, std::string* target, std::string* why) {
  std::string at = path;
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    struct stat info;
    if (Fs().LinkStat(at, &info) != 0 || !S_ISLNK(info.st_mode)) {
      *target = at;
      return true;
    }
    std::string text;
    if (Fs().ReadLink(at, &text) != 0) {
      *why = "cannot read the link " + at + ": " + SystemError();
      return false;
    }
    at = !text.empty() && text[0] == '/' ? text : JoinPath(DirectoryOf(at), text);
  }
  *why = "the links from " + path + " go round or lead too far";
  return false;
}

// Makes `directory`, or accepts an empty one; `made` tells which.
bool PrepareDirectory(const std::string& directory, bool* made, std::string* why) {
  *made = Fs().MakeDirectory(directory, kBackupDirectoryMode) == 0;
  if (*made) return true;
  if (errno != EEXIST) {
    *why = "cannot make the directory " + directory + ": " + SystemError();
    return false;
  }
  std::vector<std::string> names;
  if (!IsFolder(directory)) {
    *why = directory + " exists and is not a directory";
    return false;
  }
  if (Fs().ReadDirectory(directory, &names) != 0 || !names.empty()) {
    *why = directory + " is not empty: give a new or empty directory";
    return false;
  }
  return true;
}

std::string CurrentDirectory() {
  std::string path;
  return Fs().CurrentDirectory(&path) == 0 ? path : std::string(".");
}

// Everything one backup writes, so that a failed one can take it back.
class BackupWriter {
 public:
  BackupWriter(std::string directory, Progress* progress)
      : directory_(std::move(directory)), progress_(progress) {}

  bool Start(std::string* why) { return PrepareDirectory(directory_, &made_directory_, why); }

  /// Adds `path` to the manifest, copying it when it exists. A link is kept
  /// as a link, with the bytes of the file it leads to.
  bool AddFile(const std::string& path, std::string* why) {
    BackupEntry entry;
    entry.path = path;
    struct stat info;
    if (Fs().LinkStat(path, &info) != 0) {
      if (errno != ENOENT) {
        *why = "cannot look at " + path + ": " + SystemError();
        return false;
      }
      manifest_.entries.push_back(entry);
      return true;
    }
    std::string source = path;
    entry.kind = Kind::kFile;
    if (S_ISLNK(info.st_mode)) {
      entry.kind = Kind::kLink;
      if (Fs().ReadLink(path, &entry.target) != 0 || !ResolveLink(path, &source, why)) {
        if (why->empty()) *why = "cannot read the link " + path + ": " + SystemError();
        return false;
      }
      if (Fs().PathStat(source, &info) != 0) {
        *why = path + " is a link to " + source + ", which cannot be looked at: " + SystemError();
        return false;
      }
    }
    if (!S_ISREG(info.st_mode)) {
      *why = path + " is not a regular file";
      return false;
    }
    entry.copy = CopyName(++copies_, path);
    const std::string copy = JoinPath(directory_, entry.copy);
    written_.push_back(copy);
    Contents copied;
    if (!CopyToNewFile(source, copy, kCopyMode, &copied, progress_, why)) return false;
    // A copy of a file that was written meanwhile is no backup of it.
    struct stat after;
    if (copied.size != static_cast<uint64_t>(info.st_size) || Fs().PathStat(source, &after) != 0 ||
        !StandsAsBefore(ChangeMarksOf(info), ChangeMarksOf(after))) {
      *why =
          path + " changed while it was copied: the board must be stopped while orvane-update runs";
      return false;
    }
    entry.size = copied.size;
    entry.crc = copied.crc;
    entry.mode = info.st_mode & 07777;
    entry.modified = info.st_mtim.tv_sec;
    entry.modified_nanos = static_cast<uint32_t>(info.st_mtim.tv_nsec);
    entry.owner = info.st_uid;
    entry.group = info.st_gid;
    manifest_.entries.push_back(entry);
    return true;
  }

  /// Adds a folder the run may make: absent, or there with every file in it.
  bool AddFolder(const std::string& path, std::string* why) {
    BackupEntry entry;
    entry.path = path;
    struct stat info;
    if (Fs().PathStat(path, &info) != 0) {
      if (errno != ENOENT) {
        *why = "cannot look at " + path + ": " + SystemError();
        return false;
      }
      entry.kind = Kind::kAbsentFolder;
      manifest_.entries.push_back(entry);
      return true;
    }
    std::vector<std::string> names;
    if (!S_ISDIR(info.st_mode) || Fs().ReadDirectory(path, &names) != 0) {
      *why = "cannot read the folder " + path;
      return false;
    }
    entry.kind = Kind::kFolder;
    entry.mode = info.st_mode & 07777;
    manifest_.entries.push_back(entry);
    for (const std::string& name : names) {
      if (!AddFile(JoinPath(path, name), why)) return false;
    }
    return true;
  }

  /// Writes the manifest, checks it and every copy against it, and only then
  /// gives the manifest its name.
  bool Finish(std::string* why) {
    // The copies are on the disk before a manifest names them.
    if (!SyncFileSystemOf(directory_)) {
      *why = "cannot bring the copies in " + directory_ + " to the disk: " + SystemError();
      return false;
    }
    const std::string temp = JoinPath(directory_, kManifestTempName);
    written_.push_back(temp);
    if (!WriteTextFlushed(temp, FormatBackupManifest(manifest_))) {
      *why = "cannot write " + temp + ": " + SystemError();
      return false;
    }
    std::string text;
    BackupManifest reread;
    if (!ReadText(temp, &text) || !ParseBackupManifest(text, &reread) || !(reread == manifest_)) {
      *why = "the manifest read back from " + temp + " is not the one written";
      return false;
    }
    for (const BackupEntry& entry : reread.entries) {
      if (entry.kind != Kind::kFile && entry.kind != Kind::kLink) continue;
      Contents contents;
      const std::string copy = JoinPath(directory_, entry.copy);
      if (!ContentsOf(copy, &contents, progress_) || contents.size != entry.size ||
          contents.crc != entry.crc) {
        *why = "the copy " + copy + " of " + entry.path + " does not match the manifest";
        return false;
      }
    }
    const std::string final_name = JoinPath(directory_, kBackupManifestName);
    if (Fs().Rename(temp, final_name) != 0) {
      *why = "cannot name the manifest " + final_name + ": " + SystemError();
      return false;
    }
    SyncDirectoryOf(final_name);
    return true;
  }

  /// Removes what a failed backup wrote.
  void Discard() {
    for (const std::string& path : written_) Fs().Unlink(path);
    if (made_directory_) Fs().RemoveDirectory(directory_);
  }

  BackupManifest& manifest() { return manifest_; }
  size_t copies() const { return copies_; }

  uint64_t CopiedBytes() const {
    uint64_t bytes = 0;
    for (const BackupEntry& entry : manifest_.entries) bytes += entry.size;
    return bytes;
  }

 private:
  std::string directory_;
  Progress* progress_;
  bool made_directory_ = false;
  BackupManifest manifest_;
  size_t copies_ = 0;
  std::vector<std::string> written_;
};

uint64_t BytesToCopy(const std::vector<std::string>& paths) {
  uint64_t bytes = 0;
  for (const std::string& path : paths) {
    struct stat info;
    if (Fs().PathStat(path, &info) == 0 && S_ISREG(info.st_mode)) bytes += info.st_size;
  }
  return bytes;
}

bool RoomFor(const std::string& directory, uint64_t bytes, std::string* why) {
  uint64_t available = 0;
  if (!AvailableBytes(directory, &available) || available >= bytes) return true;
  *why = directory + " has " + SpaceAmount(available) + " free; the backup needs " +
         SpaceAmount(bytes);
  return false;
}

// Writes the whole backup; `summary` tells what it holds.
bool WriteBackup(const std::string& directory, const std::vector<std::string>& run_args,
                 std::string* summary, std::string* why) {
  const std::vector<std::string> paths = FilesTheRunMayTouch(run_args);
  const uint64_t bytes = BytesToCopy(paths);
  // Every byte is copied, then read back.
  Progress progress("Backup", 2 * bytes);
  BackupWriter writer(directory, &progress);
  bool written = writer.Start(why);
  writer.manifest().root = CurrentDirectory();
  writer.manifest().revision = DataFileVersion();
  written = written && RoomFor(directory, bytes, why);
  for (size_t i = 0; written && i < paths.size(); ++i) written = writer.AddFile(paths[i], why);
  for (const std::string& folder : JournalFolders()) {
    written = written && writer.AddFolder(folder, why);
  }
  written = written && writer.Finish(why);
  if (!written) {
    writer.Discard();
    return false;
  }
  *summary = CountOf(writer.copies(), "file") + ", " + CountOf(writer.CopiedBytes(), "byte") +
             ", verified";
  return true;
}

// A refused start: on standard output, where every mode says why it did not start.
void BackupError(const std::string& why) {
  std::cout << "orvane-update: backup not made, nothing converted: " << why << '\n' << std::flush;
}

}  // namespace

bool MakeBackup(const std::string& directory, const std::vector<std::string>& run_args) {
  std::string why;
  if (!LoadConfigHeadReadOnly(&why)) {
    BackupError(why);
    return false;
  }
  std::string summary;
  if (!WriteBackup(directory, run_args, &summary, &why)) {
    // A stop asked for while copying: what was copied is gone again.
    BackupError(StopRequested() ? "interrupted; the incomplete backup is removed" : why);
    return false;
  }
  // Standard output stays the upgrade's own.
  std::cerr << "Backup in " << directory << ": " << summary << '\n' << std::flush;
  return true;
}

// ---------------------------------------------------------------------------
// The state the run left.

namespace {

// One file as the board holds it: where a link is, the file it leads to.
struct FileState {
  bool present = false;
  uint64_t size = 0;
  int64_t modified = 0;
  uint32_t modified_nanos = 0;
  int64_t changed = 0;
  uint32_t changed_nanos = 0;
  uint64_t crc = 0;
};

bool StateOf(const std::string& path, FileState* state, std::string* why) {
  *state = FileState();
  struct stat info;
  if (Fs().PathStat(path, &info) != 0) {
    if (errno == ENOENT) return true;
    *why = "cannot look at " + path + ": " + SystemError();
    return false;
  }
  Contents contents;
  if (!S_ISREG(info.st_mode) || !ContentsOf(path, &contents)) {
    *why = "cannot read " + path;
    return false;
  }
  state->present = true;
  state->size = contents.size;
  state->crc = contents.crc;
  state->modified = info.st_mtim.tv_sec;
  state->modified_nanos = static_cast<uint32_t>(info.st_mtim.tv_nsec);
  state->changed = info.st_ctim.tv_sec;
  state->changed_nanos = static_cast<uint32_t>(info.st_ctim.tv_nsec);
  return true;
}

// The change time is kept for the record, not compared: the journal of a
// restore that was undone gives a file a second name for a while, which
// changes it without touching a byte.
bool SameFile(const FileState& a, const FileState& b) {
  if (a.present != b.present) return false;
  return !a.present || (a.size == b.size && a.crc == b.crc && a.modified == b.modified &&
                        a.modified_nanos == b.modified_nanos);
}

std::string FormatState(const std::string& path, const FileState& s) {
  if (!s.present) return "none " + Escape(path) + '\n';
  return "was " + std::to_string(s.size) + ' ' + FormatTime(s.modified, s.modified_nanos) + ' ' +
         FormatTime(s.changed, s.changed_nanos) + ' ' + Hex64(s.crc) + ' ' + Escape(path) + '\n';
}

bool ParseStateLine(const std::string& line, std::string* path, FileState* s) {
  const std::vector<std::string> w = Words(line);
  *s = FileState();
  if (w.size() == 2 && w[0] == "none") return Unescape(w[1], path);
  s->present = true;
  return w.size() == 6 && w[0] == "was" && ParseNumber(w[1], 10, &s->size) &&
         ParseTime(w[2], &s->modified, &s->modified_nanos) &&
         ParseTime(w[3], &s->changed, &s->changed_nanos) && ParseNumber(w[4], 16, &s->crc) &&
         Unescape(w[5], path);
}

using BoardRecord = std::vector<std::pair<std::string, FileState>>;

bool ParseBoardRecord(const std::string& text, BoardRecord* record, std::string* why) {
  std::vector<std::string> lines;
  if (!Unseal(text, kAfterHeader, &lines, why)) return false;
  for (const std::string& line : lines) {
    std::pair<std::string, FileState> state;
    if (!ParseStateLine(line, &state.first, &state.second)) {
      *why = "has a line that is no record line: " + line;
      return false;
    }
    record->push_back(state);
  }
  return true;
}

bool HoldsBytes(const BackupEntry& entry) {
  return entry.kind == Kind::kFile || entry.kind == Kind::kLink;
}

bool LoadManifestText(const std::string& directory, BackupManifest* manifest, std::string* why) {
  std::string text;
  const std::string path = JoinPath(directory, kBackupManifestName);
  if (!ReadText(path, &text)) {
    *why = "no backup in " + directory + " (cannot read " + path + ": " + SystemError() + ")";
    return false;
  }
  if (!ParseManifestText(text, manifest, why)) {
    *why = path + " " + *why;
    return false;
  }
  return true;
}

}  // namespace

bool RecordBoardAfterRun(const std::string& directory) {
  BackupManifest manifest;
  std::string why;
  std::string record = std::string(kAfterHeader) + '\n';
  bool recorded = LoadManifestText(directory, &manifest, &why);
  for (size_t i = 0; recorded && i < manifest.entries.size(); ++i) {
    const BackupEntry& entry = manifest.entries[i];
    if (!HoldsBytes(entry) && entry.kind != Kind::kAbsent) continue;
    FileState state;
    recorded = StateOf(entry.path, &state, &why);
    record += FormatState(entry.path, state);
  }
  const std::string temp = JoinPath(directory, kAfterTempName);
  const std::string final_name = JoinPath(directory, kBoardAfterRunName);
  Fs().Unlink(temp);
  if (recorded && (!WriteTextFlushed(temp, Sealed(record)) || Fs().Rename(temp, final_name) != 0)) {
    why = "cannot write " + final_name + ": " + SystemError();
    Fs().Unlink(temp);
    recorded = false;
  }
  if (!recorded) {
    std::cerr << "orvane-update: the state the upgrade left is not recorded in the backup (" << why
              << "); a restore will need --force\n"
              << std::flush;
    return false;
  }
  SyncDirectoryOf(final_name);
  return true;
}

// ---------------------------------------------------------------------------
// Restore.

namespace {

void RestoreError(const std::string& why) {
  std::cerr << "orvane-update: restore: " << why << '\n' << std::flush;
}

// A restore that does not start says so where every mode says why it did not start.
void RestoreRefused(const std::string& why) {
  std::cout << "orvane-update: restore: " << why << '\n' << std::flush;
}

bool SameDirectory(const std::string& a, const std::string& b) {
  struct stat first, second;
  return Fs().PathStat(a, &first) == 0 && Fs().PathStat(b, &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// What a restore works from once the backup has been checked.
struct RestorePlan {
  std::string directory;
  BackupManifest manifest;
  // The folders the backed-up configuration and message bases name, each
  // ending with "/"; "" stands for the installation's root, where the run
  // names its files by relative paths.
  std::vector<std::string> folders;
  std::string data_path, system_path;  // of the backed-up configuration
  // Per entry that holds bytes: where they go (a link's target, through it).
  std::map<std::string, std::string> destinations;
};

const BackupEntry* FindFile(const BackupManifest& manifest, const std::string& path) {
  for (const BackupEntry& entry : manifest.entries) {
    if (entry.kind == Kind::kFile && entry.path == path) return &entry;
  }
  return nullptr;
}

// The folder part of a path field: up to its last "/", where the board
// looks for the files the field names; "" for none.
std::string FolderOf(const std::string& field) {
  const size_t slash = field.rfind('/');
  return slash == std::string::npos ? std::string() : field.substr(0, slash + 1);
}

// The top folder of the file system is no board's folder, whatever a
// configuration says.
void AddFolder(std::vector<std::string>* folders, const std::string& folder) {
  if (folder.find_first_not_of('/') == std::string::npos && !folder.empty()) return;
  if (std::find(folders->begin(), folders->end(), folder) == folders->end()) {
    folders->push_back(folder);
  }
}

// The folders a manifest may name: the root and those of the backed-up
// orvane.dat and mbases.dat, read from their copies.
bool NamedFolders(RestorePlan* plan, std::string* why) {
  const std::string& root = plan->manifest.root;
  plan->folders = {"", root.empty() || root.back() != '/' ? root + "/" : root};
  const BackupEntry* config = FindFile(plan->manifest, kConfigFileName);
  std::string head;
  if (!config || !ReadText(JoinPath(plan->directory, config->copy), &head) ||
      head.size() < kConfigHeadSize) {
    *why = "the backup holds no readable copy of " + std::string(kConfigFileName);
    return false;
  }
  const ConstBytes bytes(reinterpret_cast<const uint8_t*>(head.data()), kConfigHeadSize);
  plan->data_path = StrText(bytes, kDataPathOffset, kPathCapacity);
  plan->system_path = StrText(bytes, kSystemPathOffset, kPathCapacity);
  AddFolder(&plan->folders, FolderOf(plan->data_path));
  AddFolder(&plan->folders, FolderOf(plan->system_path));
  if (const BackupEntry* bases =
          FindFile(plan->manifest, CutName(plan->data_path + kMessageBasesFileName))) {
    for (const BaseFiles& base : ReadMessageBasesFrom(JoinPath(plan->directory, bases->copy))) {
      AddFolder(&plan->folders,
                FolderOf(base.stem.substr(0, base.stem.size() - base.file_name.size())));
    }
  }
  return true;
}

std::vector<std::string> Components(const std::string& path) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= path.size()) {
    const size_t slash = std::min(path.find('/', at), path.size());
    parts.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  return parts;
}

// The first folder on the way from `folder` to `rest` that is a link; "" for none.
std::string LinkOnTheWay(const std::string& folder, const std::string& rest) {
  const std::vector<std::string> parts = Components(rest);
  std::string at = folder;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    at += parts[i];
    if (!parts[i].empty() && parts[i] != ".") {
      struct stat info;
      if (Fs().LinkStat(at, &info) != 0) return "";  // nothing further exists
      if (S_ISLNK(info.st_mode)) return at;
    }
    at += "/";
  }
  return "";
}

// `path` lies in one of the named folders with no ".." and no link on the way.
bool InsideTheInstallation(const std::string& path, const std::vector<std::string>& folders,
                           std::string* why) {
  const std::vector<std::string> parts = Components(path);
  if (path.empty() || parts.back().empty() ||
      std::find(parts.begin(), parts.end(), "..") != parts.end()) {
    *why = "the manifest names \"" + path + "\", which is no plain path (a \"..\" or no name)";
    return false;
  }
  std::string link;
  for (const std::string& folder : folders) {
    const bool relative = path[0] != '/';
    if (folder.empty() ? !relative : path.compare(0, folder.size(), folder) != 0) continue;
    const std::string rest = path.substr(folder.size());
    if (rest.empty()) continue;
    const std::string through = LinkOnTheWay(folder, rest);
    if (through.empty()) return true;
    link = through;
  }
  *why = link.empty()
             ? "the manifest names " + path +
                   ", outside the installation and the folders its configuration names"
             : "the manifest names " + path + ", which is reached through the link " + link;
  return false;
}

std::string WhatItIs(const struct stat& info) {
  if (S_ISLNK(info.st_mode)) return "a link";
  if (S_ISDIR(info.st_mode)) return "a folder";
  if (S_ISREG(info.st_mode)) return "a file";
  return "no regular file";
}

// What is at the entry's place on the board agrees with its kind: a restore
// writes and removes only regular files, and writes through a link only
// where the board's own link still leads.
bool CheckPlace(const BackupEntry& entry, RestorePlan* plan, std::string* why) {
  struct stat info;
  if (Fs().LinkStat(entry.path, &info) != 0) {
    if (errno != ENOENT) {
      *why = "cannot look at " + entry.path + ": " + SystemError();
      return false;
    }
    if (entry.kind == Kind::kLink) {
      *why =
          entry.path + " was a link to " + entry.target + " and is gone; put the link back first";
      return false;
    }
    if (HoldsBytes(entry)) plan->destinations[entry.path] = entry.path;
    return true;
  }
  const bool folder = entry.kind == Kind::kFolder || entry.kind == Kind::kAbsentFolder;
  bool fits = folder ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode);
  std::string text;
  if (entry.kind == Kind::kLink) {
    fits = S_ISLNK(info.st_mode) && Fs().ReadLink(entry.path, &text) == 0 && text == entry.target;
  }
  if (!fits) {
    *why = entry.path + " is " + WhatItIs(info) + " on the board, " +
           (entry.kind == Kind::kLink ? "not the link to " + entry.target + " it was"
                                      : "not what the backup holds") +
           "; nothing was restored";
    return false;
  }
  if (!HoldsBytes(entry)) return true;
  std::string destination = entry.path;
  if (entry.kind == Kind::kLink && !ResolveLink(entry.path, &destination, why)) return false;
  plan->destinations[entry.path] = destination;
  return true;
}

// A mode with set-user-id, set-group-id or write for others is given back
// only to a file (or folder) that has those bits on the board now.
bool CheckMode(const BackupEntry& entry, const RestorePlan& plan, std::string* why) {
  const uint32_t risky = entry.mode & kRiskyModeBits;
  if (risky == 0 || entry.kind == Kind::kAbsent || entry.kind == Kind::kAbsentFolder) return true;
  const auto destination = plan.destinations.find(entry.path);
  const std::string path =
      destination == plan.destinations.end() ? entry.path : destination->second;
  struct stat info;
  if (Fs().PathStat(path, &info) == 0 && (info.st_mode & risky) == risky) return true;
  *why = "the manifest gives " + entry.path + " the mode " + Octal(entry.mode) +
         " (set-user-id, set-group-id or write for others), which it does not have";
  return false;
}

// A manifest's owner and group are given back only where the board's file
// has them now (its folder's, for a file no longer there): the CRC seals the
// manifest against accidents, not against an edit, and a restore run as root
// must not give the users' passwords away.
bool CheckOwner(const BackupEntry& entry, const RestorePlan& plan, std::string* why) {
  if (entry.kind != Kind::kFile && entry.kind != Kind::kLink) return true;
  const auto destination = plan.destinations.find(entry.path);
  const std::string path =
      destination == plan.destinations.end() ? entry.path : destination->second;
  struct stat info;
  if (Fs().PathStat(path, &info) != 0 && Fs().PathStat(DirectoryOf(path), &info) != 0) return true;
  if (info.st_uid == entry.owner && info.st_gid == entry.group) return true;
  *why = "the manifest gives " + entry.path + " the owner " + std::to_string(entry.owner) + ":" +
         std::to_string(entry.group) + ", which it does not have on the board";
  return false;
}

bool CheckEntries(RestorePlan* plan, std::string* why) {
  std::set<std::string> seen;
  for (const BackupEntry& entry : plan->manifest.entries) {
    if (!seen.insert(entry.path).second) {
      *why = "the manifest names " + entry.path + " twice";
      return false;
    }
    if (!InsideTheInstallation(entry.path, plan->folders, why) || !CheckPlace(entry, plan, why) ||
        !CheckMode(entry, *plan, why) || !CheckOwner(entry, *plan, why)) {
      return false;
    }
  }
  return true;
}

// Reads the manifest and checks it whole: nothing it names may reach outside
// the installation.
bool LoadManifest(RestorePlan* plan, std::string* why) {
  if (!LoadManifestText(plan->directory, &plan->manifest, why)) return false;
  if (!SameDirectory(plan->manifest.root, ".")) {
    *why = "the backup was made in " + plan->manifest.root + ": run the restore there";
    return false;
  }
  return NamedFolders(plan, why) && CheckEntries(plan, why);
}

uint64_t BytesInBackup(const BackupManifest& manifest) {
  uint64_t bytes = 0;
  for (const BackupEntry& entry : manifest.entries) bytes += HoldsBytes(entry) ? entry.size : 0;
  return bytes;
}

// Every copy must be there and whole before anything is touched.
bool VerifyCopies(const RestorePlan& plan, std::string* why) {
  Progress progress("Checking the backup", BytesInBackup(plan.manifest));
  for (const BackupEntry& entry : plan.manifest.entries) {
    if (!HoldsBytes(entry)) continue;
    Contents contents;
    const std::string copy = JoinPath(plan.directory, entry.copy);
    if (!ContentsOf(copy, &contents, &progress)) {
      *why = "cannot read " + copy + ": " + SystemError() + "; nothing was restored";
      return false;
    }
    if (contents.size != entry.size || contents.crc != entry.crc) {
      *why = copy + " does not match the manifest; nothing was restored";
      return false;
    }
  }
  return true;
}

std::string Destination(const RestorePlan& plan, const BackupEntry& entry) {
  const auto found = plan.destinations.find(entry.path);
  return found == plan.destinations.end() ? entry.path : found->second;
}

// True when the board already holds exactly what the backup holds.
bool AlreadyInPlace(const RestorePlan& plan, const BackupEntry& entry) {
  const std::string path = Destination(plan, entry);
  struct stat info;
  if (Fs().PathStat(path, &info) != 0 || !S_ISREG(info.st_mode)) return false;
  if ((info.st_mode & 07777) != entry.mode || info.st_mtim.tv_sec != entry.modified ||
      info.st_mtim.tv_nsec != static_cast<long>(entry.modified_nanos) ||
      info.st_uid != entry.owner || info.st_gid != entry.group ||
      static_cast<uint64_t>(info.st_size) != entry.size) {
    return false;
  }
  Contents contents;
  return ContentsOf(path, &contents) && contents.crc == entry.crc;
}

// The board as it is now against the state the run left: a file that has
// changed since and that the backup does not hold either would be lost.
bool ChangedSinceTheRun(const RestorePlan& plan, std::vector<std::string>* changed,
                        std::string* why) {
  std::string text;
  BoardRecord record;
  const std::string path = JoinPath(plan.directory, kBoardAfterRunName);
  if (!ReadText(path, &text)) {
    *why = "the backup holds no record of the state the upgrade left (" + path + ": " +
           SystemError() + "), so files the board changed since cannot be told";
    return false;
  }
  if (!ParseBoardRecord(text, &record, why)) {
    *why = path + " " + *why;
    return false;
  }
  std::map<std::string, const BackupEntry*> entries;
  for (const BackupEntry& entry : plan.manifest.entries) entries[entry.path] = &entry;
  for (const auto& [file, after] : record) {
    FileState now;
    if (!StateOf(file, &now, why)) return false;
    if (SameFile(now, after)) continue;
    const auto entry = entries.find(file);
    const bool as_backed_up =
        entry != entries.end() &&
        (entry->second->kind == Kind::kAbsent
             ? !now.present
             : now.present && now.size == entry->second->size && now.crc == entry->second->crc);
    if (!as_backed_up) changed->push_back(file);
  }
  return true;
}

bool BoardUnchangedSinceTheRun(const RestorePlan& plan, std::string* why) {
  std::vector<std::string> changed;
  if (!ChangedSinceTheRun(plan, &changed, why)) {
    *why += "; give --restore " + plan.directory + " --force to restore all the same";
    return false;
  }
  if (changed.empty()) return true;
  *why = "these files changed after the upgrade ended; a restore would lose what changed:";
  for (const std::string& file : changed) *why += "\n  " + file;
  *why += "\ngive --restore " + plan.directory + " --force to restore all the same";
  return false;
}

// Writes the copy beside where its bytes go, with the owner, permission bits
// and modification time the file had.
bool WriteSibling(const RestorePlan& plan, const BackupEntry& entry, const std::string& temp,
                  Progress* progress, std::string* why) {
  if (BeforeRewriting(temp) != kOk) {
    *why = "the rollback journal cannot note " + temp;
    return false;
  }
  Descriptor out(Fs().Open(temp, O_WRONLY | O_CREAT | O_TRUNC, kCopyMode));
  Contents copied;
  if (!out.ok()) {
    *why = "cannot create " + temp + ": " + SystemError();
    return false;
  }
  if (!CopyInto(JoinPath(plan.directory, entry.copy), out.get(), temp, &copied, progress, why)) {
    return false;
  }
  if (copied.size != entry.size || copied.crc != entry.crc) {
    *why = "the copy of " + entry.path + " changed while it was restored";
    return false;
  }
  // Only a privileged process may give a file away; otherwise it stays ours.
  Fs().ChangeOwner(out.get(), entry.owner, entry.group);
  struct timespec modified;
  modified.tv_sec = static_cast<time_t>(entry.modified);
  modified.tv_nsec = static_cast<long>(entry.modified_nanos);
  if (Fs().ChangeMode(out.get(), entry.mode) != 0 || Fs().SetModified(out.get(), modified) != 0 ||
      !out.Close()) {
    *why = "cannot write " + temp + ": " + SystemError();
    return false;
  }
  return true;
}

struct RestoreCounts {
  size_t restored = 0;
  size_t unchanged = 0;
  size_t removed = 0;
  std::vector<std::string> folders_left;  // absent at backup time, not empty now
};

// One file to put back: the sibling written, then renamed over its place.
struct Replacement {
  const BackupEntry* entry;
  std::string temp, destination;
};

bool IsJournalFolder(const std::string& path) {
  const std::vector<std::string> folders = JournalFolders();
  return std::find(folders.begin(), folders.end(), path) != folders.end();
}

// Why a change was refused: a stop asked for, or the journal.
std::string Refusal(const std::string& change) {
  return StopRequested() ? "interrupted" : "the rollback journal cannot keep " + change;
}

bool MakeFolders(const RestorePlan& plan, std::string* why) {
  for (const BackupEntry& entry : plan.manifest.entries) {
    if (entry.kind != Kind::kFolder || IsJournalFolder(entry.path) || IsFolder(entry.path)) {
      continue;
    }
    if (Fs().MakeDirectory(entry.path, entry.mode) != 0) {
      *why = "cannot make the folder " + entry.path + ": " + SystemError();
      return false;
    }
  }
  return true;
}

// Brings the folders of `paths` to the disk, each once.
void SyncFolders(const std::vector<std::string>& paths) {
  std::set<std::string> folders;
  for (const std::string& path : paths) {
    if (folders.insert(DirectoryOf(path)).second) SyncDirectoryOf(path);
  }
}

// Brings the written siblings to the disk, one flush per file system.
bool SyncSiblings(const std::vector<Replacement>& replacements, std::string* why) {
  std::set<dev_t> synced;
  for (const Replacement& r : replacements) {
    struct stat info;
    if (Fs().PathStat(r.temp, &info) == 0 && synced.contains(info.st_dev)) continue;
    if (!SyncFileSystemOf(r.temp)) {
      *why = "cannot bring " + r.temp + " to the disk: " + SystemError();
      return false;
    }
    synced.insert(info.st_dev);
  }
  return true;
}

// Writes every sibling, then renames them over their places: the journal
// notes the siblings and keeps the replaced files, one flush each batch.
bool ReplaceAll(const RestorePlan& plan, const std::vector<Replacement>& replacements,
                Progress* progress, std::string* why) {
  std::vector<std::string> temps, destinations;
  for (const Replacement& r : replacements) {
    temps.push_back(r.temp);
    destinations.push_back(r.destination);
  }
  if (BeforeCreatingAll(temps) != kOk) {
    *why = Refusal("the files it writes");
    return false;
  }
  for (const Replacement& r : replacements) {
    if (!WriteSibling(plan, *r.entry, r.temp, progress, why)) {
      if (StopRequested()) *why = "interrupted";
      return false;
    }
  }
  if (!SyncSiblings(replacements, why)) return false;
  if (BeforeReplacingAll(destinations) != kOk) {
    *why = Refusal("the files it replaces");
    return false;
  }
  for (const Replacement& r : replacements) {
    if (BeforeRenaming(r.temp, r.destination) != kOk) {
      *why = Refusal(r.destination);
      return false;
    }
    if (Fs().Rename(r.temp, r.destination) != 0) {
      *why = "cannot put " + r.destination + " back in place: " + SystemError();
      return false;
    }
  }
  SyncFolders(destinations);
  return true;
}

// Removes the files listed as absent, then each folder listed as absent
// once it is empty; never a file the manifest does not list.
bool RemoveWhatTheRunMade(const RestorePlan& plan, RestoreCounts* counts, std::string* why) {
  std::vector<std::string> removed;
  for (const BackupEntry& entry : plan.manifest.entries) {
    if (entry.kind == Kind::kAbsent && PathExists(entry.path)) removed.push_back(entry.path);
  }
  // The journal keeps them all under second names with one flush.
  if (BeforeReplacingAll(removed) != kOk) {
    *why = Refusal("the files it removes");
    return false;
  }
  for (const std::string& path : removed) {
    if (BeforeRemoving(path) != kOk) {
      *why = Refusal(path);
      return false;
    }
    if (Fs().Unlink(path) != 0) {
      *why = "cannot remove " + path + ", which the upgrade made: " + SystemError();
      return false;
    }
    ++counts->removed;
  }
  SyncFolders(removed);
  for (const BackupEntry& entry : plan.manifest.entries) {
    // The journal folders go with the restore's own journal.
    if (entry.kind != Kind::kAbsentFolder || IsJournalFolder(entry.path) || !IsFolder(entry.path)) {
      continue;
    }
    if (Fs().RemoveDirectory(entry.path) != 0) counts->folders_left.push_back(entry.path);
  }
  return true;
}

// Puts every file back, orvane.dat last: once it is back, the restore is
// done, and until then the next start undoes what the restore did.
bool PutBack(const RestorePlan& plan, RestoreCounts* counts, std::string* why) {
  std::vector<Replacement> files, config;
  uint64_t bytes = 0;
  for (const BackupEntry& entry : plan.manifest.entries) {
    if (!HoldsBytes(entry)) continue;
    if (AlreadyInPlace(plan, entry)) {
      ++counts->unchanged;
      continue;
    }
    const std::string destination = Destination(plan, entry);
    (entry.path == kConfigFileName ? config : files)
        .push_back({&entry, destination + kRestoreEnding, destination});
    bytes += entry.size;
  }
  Progress progress("Restore", bytes);
  if (!MakeFolders(plan, why) || !ReplaceAll(plan, files, &progress, why) ||
      !RemoveWhatTheRunMade(plan, counts, why)) {
    return false;
  }
  if (StopRequested()) {
    *why = "interrupted";
    return false;
  }
  if (!ReplaceAll(plan, config, &progress, why)) return false;
  counts->restored = files.size() + config.size();
  return true;
}

// The revision orvane.dat says now, with the directories it names; "" when
// it cannot be read (the backed-up directories stand in then).
std::string LiveRevision(const RestorePlan& plan) {
  std::string ignored;
  if (LoadConfigHeadReadOnly(&ignored)) return DataFileVersion();
  SetInstallationPaths(plan.data_path, plan.system_path);
  return "";
}

// A step or a restore that a crash or a kill left half done is undone first.
bool RecoverLeftovers(const RestorePlan& plan, std::string* revision, std::string* why) {
  *revision = LiveRevision(plan);
  bool rolled_back = false;
  for (const std::string& folder : JournalFolders()) {
    const Recovery recovery = RecoverJournal(folder, *revision);
    if (recovery == Recovery::kFailed) {
      *why = "the journal in " + folder +
             " of an interrupted run cannot be dealt with here; run orvane-update, which "
             "finishes or undoes it, then the restore again; nothing was restored";
      return false;
    }
    rolled_back = rolled_back || recovery == Recovery::kRolledBack;
  }
  if (rolled_back) *revision = LiveRevision(plan);
  return true;
}

// Runs the restore as one step under a rollback journal that begins at the
// board's revision: interrupted before orvane.dat is back, the next start
// finds the journal of a step that never reached its stamp and undoes it.
RestoreOutcome RestoreUnderJournal(const RestorePlan& plan, const std::string& revision,
                                   RestoreCounts* counts) {
  StepJournal journal;
  std::string why;
  if (journal.Begin(JournalFolderFor(DataPath()), revision) != kOk) {
    RestoreError("cannot create the rollback journal; nothing was restored");
    return RestoreOutcome::kRefused;
  }
  if (PutBack(plan, counts, &why) && !journal.failed()) {
    if (journal.Commit() == kOk) return RestoreOutcome::kRestored;
    RestoreError("every file is back, but the rollback journal in " + JournalFolderFor(DataPath()) +
                 " cannot be removed: remove it by hand before the next run");
    return RestoreOutcome::kFailed;
  }
  const bool stopped = StopRequested();
  if (journal.RollBack() != kOk) {
    RestoreError(why + "; the restore cannot be undone now: its journal stays in " +
                 JournalFolderFor(DataPath()) + " and the next run undoes it");
    return stopped ? RestoreOutcome::kInterrupted : RestoreOutcome::kFailed;
  }
  if (stopped) {
    RestoreError("interrupted; undone, every file is as it was before the restore");
    return RestoreOutcome::kInterrupted;
  }
  RestoreError(why + "; undone, every file is as it was before the restore");
  return RestoreOutcome::kFailed;
}

RestoreOutcome RestoreHoldingSignals(const std::string& directory, bool force) {
  InstallationLock hold;
  if (!hold.Acquire(true)) {
    std::cout << kHeldElsewhere << '\n' << std::flush;
    return RestoreOutcome::kRefused;
  }
  RestorePlan plan;
  plan.directory = directory;
  std::string why, revision;
  const bool checked = LoadManifest(&plan, &why) && RecoverLeftovers(plan, &revision, &why) &&
                       VerifyCopies(plan, &why) && (force || BoardUnchangedSinceTheRun(plan, &why));
  if (!checked) {
    const bool stopped = StopRequested();
    RestoreRefused(stopped ? "interrupted; nothing was restored" : why);
    return stopped ? RestoreOutcome::kInterrupted : RestoreOutcome::kRefused;
  }
  RestoreCounts counts;
  const RestoreOutcome outcome = RestoreUnderJournal(plan, revision, &counts);
  if (outcome != RestoreOutcome::kRestored) return outcome;
  for (const std::string& folder : counts.folders_left) {
    std::cerr << "orvane-update: restore: left the folder " << folder
              << ": it holds files the backup does not list\n";
  }
  std::cout << "Restored the backup of revision " << plan.manifest.revision << " from " << directory
            << ": " << CountOf(counts.restored, "file") << " put back, " << counts.unchanged
            << " unchanged, " << counts.removed << " made by the upgrade removed\n"
            << std::flush;
  return RestoreOutcome::kRestored;
}

}  // namespace

RestoreOutcome RestoreBackup(const std::string& directory, bool force) {
  ClearStopRequest();
  RestoreOutcome outcome;
  {
    StopSignals signals;
    outcome = RestoreHoldingSignals(directory, force);
  }
  ClearStopRequest();
  return outcome;
}

}  // namespace orvane
