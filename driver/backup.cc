#include "driver/backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <set>
#include <sstream>

#include "convert/installation.h"
#include "convert/temporary_names.h"
#include "driver/check.h"
#include "driver/config.h"
#include "support/crc64.h"
#include "support/file_system.h"
#include "support/installation_lock.h"
#include "support/journal.h"
#include "support/record_file.h"

namespace orvane {

namespace {

constexpr const char* kManifestHeader = "orvane-update backup 1";
constexpr const char* kManifestEnd = "end";
constexpr const char* kManifestTempName = "manifest.tmp";
// Added to a file's name for the sibling a restore writes before the rename.
constexpr const char* kRestoreEnding = ".orvane-restore";
// Copies hold users' passwords: the owner alone may read them.
constexpr mode_t kCopyMode = 0600;
constexpr mode_t kBackupDirectoryMode = 0700;
constexpr size_t kChunk = 1 << 16;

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

// file COPY SIZE MODE MODIFIED OWNER GROUP CRC PATH
bool ParseFileLine(const std::vector<std::string>& w, BackupEntry* entry) {
  uint64_t owner, group;
  if (w.size() != 9 || !ParseNumber(w[2], 10, &entry->size) || !ParseMode(w[3], &entry->mode) ||
      !ParseSigned(w[4], &entry->modified) || !ParseNumber(w[5], 10, &owner) ||
      !ParseNumber(w[6], 10, &group) || !ParseNumber(w[7], 16, &entry->crc) ||
      !Unescape(w[8], &entry->path) || owner > UINT32_MAX || group > UINT32_MAX) {
    return false;
  }
  entry->kind = Kind::kFile;
  entry->copy = w[1];
  entry->owner = static_cast<uint32_t>(owner);
  entry->group = static_cast<uint32_t>(group);
  return true;
}

bool ParseEntryLine(const std::vector<std::string>& w, BackupEntry* entry) {
  if (w[0] == "file") return ParseFileLine(w, entry);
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

}  // namespace

std::string FormatBackupManifest(const BackupManifest& manifest) {
  std::ostringstream out;
  out << kManifestHeader << '\n'
      << "root " << Escape(manifest.root) << '\n'
      << "revision " << Escape(manifest.revision) << '\n';
  for (const BackupEntry& e : manifest.entries) {
    switch (e.kind) {
      case Kind::kFile:
        out << "file " << e.copy << ' ' << e.size << ' ' << Octal(e.mode) << ' ' << e.modified
            << ' ' << e.owner << ' ' << e.group << ' ' << Hex64(e.crc) << ' ' << Escape(e.path);
        break;
      case Kind::kAbsent: out << "absent " << Escape(e.path); break;
      case Kind::kFolder: out << "folder " << Octal(e.mode) << ' ' << Escape(e.path); break;
      case Kind::kAbsentFolder: out << "absent-folder " << Escape(e.path); break;
    }
    out << '\n';
  }
  out << kManifestEnd << '\n';
  return out.str();
}

bool ParseBackupManifest(const std::string& text, BackupManifest* manifest) {
  *manifest = BackupManifest();
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != kManifestHeader) return false;
  bool ended = false;
  while (std::getline(in, line)) {
    const std::vector<std::string> w = Words(line);
    if (ended || w.empty()) return false;
    if (w.size() == 1 && w[0] == kManifestEnd) {
      ended = true;
    } else if (w.size() == 2 && w[0] == "root") {
      if (!Unescape(w[1], &manifest->root)) return false;
    } else if (w.size() == 2 && w[0] == "revision") {
      if (!Unescape(w[1], &manifest->revision)) return false;
    } else {
      BackupEntry entry;
      if (!ParseEntryLine(w, &entry)) return false;
      manifest->entries.push_back(entry);
    }
  }
  // A manifest cut short lacks its last line.
  return ended;
}

// ---------------------------------------------------------------------------
// Which files a run may touch.

namespace {

class PathList {
 public:
  void Add(const std::string& path) {
    std::string name = CutName(path);
    if (seen_.insert(name).second) paths_.push_back(name);
  }
  void AddData(const std::string& name) { Add(DataFile(name)); }
  std::vector<std::string> Take() { return std::move(paths_); }

 private:
  std::set<std::string> seen_;
  std::vector<std::string> paths_;
};

// The names the conversions give their files, temporary ones included: a
// run that stops half way may leave those behind.
void AddA11Files(PathList& paths) {
  for (const char* name : {"mbases.dat", "users.dat", "groups_g.dat", "groups_f.dat",
                           kGroupsTemporaryName, "fbases.dat"}) {
    paths.AddData(name);
  }
  for (const BaseFiles& base : ReadMessageBases()) {
    paths.Add(base.stem + ".jlr");
    paths.Add(base.stem + ".jlr" + kLastReadTemporaryEnding);
  }
  for (const BaseFiles& base : ReadFileBases()) {
    paths.Add(base.stem + ".dir");
    paths.Add(base.stem + ".dfx");
    paths.Add(base.stem + kNewIndexExtension);
  }
}

void AddA19Files(PathList& paths) {
  for (const char* name : {"users.dat", "mbases.dat", "fbases.dat"}) paths.AddData(name);
  std::vector<BaseFiles> bases = ReadMessageBases();
  for (const BaseFiles& base : ReadFileBases()) bases.push_back(base);
  for (const BaseFiles& base : bases) {
    paths.Add(base.stem + ".scn");
    paths.Add(base.stem + kNewScanExtension);
  }
}

void AddA37Files(PathList& paths) {
  for (const std::string base : {"users", "fbases", "mbases", "servers", "event"}) {
    paths.AddData(base + ".dat");
    paths.AddData(base + ".new");
  }
}

void AddUserFiles(PathList& paths) {
  paths.AddData("users.dat");
  paths.AddData("users.new");
}

// Where a step's rollback journal goes: the same folders the upgrade looks in.
std::vector<std::string> JournalFolders() {
  std::vector<std::string> folders = {JournalFolderFor(DataPath())};
  if (folders[0] != kJournalFolderName) folders.emplace_back(kJournalFolderName);
  return folders;
}

}  // namespace

std::vector<std::string> FilesTheRunMayTouch(const std::vector<std::string>& run_args) {
  PathList paths;
  paths.Add(kConfigFileName);
  paths.Add(std::string(kConfigFileName) + ".new");
  const std::string revision = DataFileVersion();
  if (IsPasswordRun(run_args, revision)) AddUserFiles(paths);
  for (const std::string& step : StepsFrom(revision)) {
    if (step == "1.10 A11") AddA11Files(paths);
    if (step == "1.12 A3") {
      paths.AddData("theme.dat");
      paths.AddData(kNewThemeName);
    }
    if (step == "1.12 A19") AddA19Files(paths);
    if (step == "1.12 A37") AddA37Files(paths);
    if (step == "1.12 A39") AddUserFiles(paths);
  }
  return paths.Take();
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

bool WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = Fs().Write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Reads `fd` to its end, giving every piece to `sink`; false when a read or
// the sink failed.
template <typename Sink>
bool ReadAll(int fd, Sink sink) {
  std::vector<uint8_t> buffer(kChunk);
  for (;;) {
    ssize_t n = Fs().Read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!sink(buffer.data(), static_cast<size_t>(n))) return false;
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
bool ContentsOf(const std::string& path, Contents* contents) {
  Descriptor in(Fs().Open(path, O_RDONLY, 0));
  if (!in.ok()) return false;
  return ReadAll(in.get(), [&](const uint8_t* data, size_t size) {
    contents->Add(data, size);
    return true;
  });
}

// Copies `from` into `to`, made with `mode` (refusing an existing `to` when
// `exclusive`) and flushed to the disk; `copied` receives what went through.
bool CopyFlushed(const std::string& from, const std::string& to, mode_t mode, bool exclusive,
                 Contents* copied, std::string* why) {
  Descriptor in(Fs().Open(from, O_RDONLY, 0));
  if (!in.ok()) {
    *why = "cannot read " + from + ": " + SystemError();
    return false;
  }
  const int flags = O_WRONLY | O_CREAT | (exclusive ? O_EXCL : O_TRUNC);
  Descriptor out(Fs().Open(to, flags, mode));
  if (!out.ok()) {
    *why = "cannot create " + to + ": " + SystemError();
    return false;
  }
  bool wrote = true;
  const bool read = ReadAll(in.get(), [&](const uint8_t* data, size_t size) {
    copied->Add(data, size);
    wrote = WriteAll(out.get(), data, size);
    return wrote;
  });
  if (!read || !wrote || Fs().Sync(out.get()) != 0 || !out.Close()) {
    *why = (read ? "cannot write " + to : "cannot read " + from) + ": " + SystemError();
    return false;
  }
  return true;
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
  explicit BackupWriter(std::string directory) : directory_(std::move(directory)) {}

  bool Start(std::string* why) { return PrepareDirectory(directory_, &made_directory_, why); }

  /// Adds `path` to the manifest, copying it when it exists.
  bool AddFile(const std::string& path, std::string* why) {
    BackupEntry entry;
    entry.path = path;
    struct stat info;
    if (Fs().PathStat(path, &info) != 0) {
      if (errno != ENOENT) {
        *why = "cannot look at " + path + ": " + SystemError();
        return false;
      }
      manifest_.entries.push_back(entry);
      return true;
    }
    if (!S_ISREG(info.st_mode)) {
      *why = path + " is not a regular file";
      return false;
    }
    entry.kind = Kind::kFile;
    entry.copy = CopyName(++copies_, path);
    const std::string copy = JoinPath(directory_, entry.copy);
    written_.push_back(copy);
    Contents copied;
    if (!CopyFlushed(path, copy, kCopyMode, true, &copied, why)) return false;
    if (copied.size != static_cast<uint64_t>(info.st_size)) {
      *why = path + " changed while it was copied";
      return false;
    }
    entry.size = copied.size;
    entry.crc = copied.crc;
    entry.mode = info.st_mode & 07777;
    entry.modified = info.st_mtime;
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
      if (entry.kind != Kind::kFile) continue;
      Contents contents;
      const std::string copy = JoinPath(directory_, entry.copy);
      if (!ContentsOf(copy, &contents) || contents.size != entry.size ||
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
  *why = directory + " has " + std::to_string(available) + " bytes free; the backup needs " +
         std::to_string(bytes);
  return false;
}

bool WriteBackup(BackupWriter& writer, const std::string& directory,
                 const std::vector<std::string>& run_args, std::string* why) {
  const std::vector<std::string> paths = FilesTheRunMayTouch(run_args);
  if (!writer.Start(why)) return false;
  writer.manifest().root = CurrentDirectory();
  writer.manifest().revision = DataFileVersion();
  if (!RoomFor(directory, BytesToCopy(paths), why)) return false;
  for (const std::string& path : paths) {
    if (!writer.AddFile(path, why)) return false;
  }
  for (const std::string& folder : JournalFolders()) {
    if (!writer.AddFolder(folder, why)) return false;
  }
  return writer.Finish(why);
}

void BackupError(const std::string& why) {
  std::cerr << "orvane-update: backup not made, nothing converted: " << why << '\n' << std::flush;
}

}  // namespace

bool MakeBackup(const std::string& directory, const std::vector<std::string>& run_args) {
  std::string why;
  if (!LoadConfigHeadReadOnly(&why)) {
    BackupError(why);
    return false;
  }
  BackupWriter writer(directory);
  if (!WriteBackup(writer, directory, run_args, &why)) {
    writer.Discard();
    BackupError(why);
    return false;
  }
  // Standard output stays the upgrade's own.
  std::cerr << "Backup in " << directory << ": " << writer.copies() << " files, "
            << writer.CopiedBytes() << " bytes, verified\n"
            << std::flush;
  return true;
}

// ---------------------------------------------------------------------------
// Restore.

namespace {

void RestoreError(const std::string& why) {
  std::cerr << "orvane-update: restore: " << why << '\n' << std::flush;
}

bool SameDirectory(const std::string& a, const std::string& b) {
  struct stat first, second;
  return Fs().PathStat(a, &first) == 0 && Fs().PathStat(b, &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

bool LoadManifest(const std::string& directory, BackupManifest* manifest, std::string* why) {
  std::string text;
  const std::string path = JoinPath(directory, kBackupManifestName);
  if (!ReadText(path, &text)) {
    *why = "no backup in " + directory + " (cannot read " + path + ": " + SystemError() + ")";
    return false;
  }
  if (!ParseBackupManifest(text, manifest)) {
    *why = path + " is not a complete backup manifest";
    return false;
  }
  if (!SameDirectory(manifest->root, ".")) {
    *why = "the backup was made in " + manifest->root + ": run the restore there";
    return false;
  }
  return true;
}

// Every copy must be there and whole before anything is touched.
bool VerifyCopies(const std::string& directory, const BackupManifest& manifest, std::string* why) {
  for (const BackupEntry& entry : manifest.entries) {
    if (entry.kind != Kind::kFile) continue;
    Contents contents;
    const std::string copy = JoinPath(directory, entry.copy);
    if (!ContentsOf(copy, &contents)) {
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

// True when `path` already holds exactly what the backup holds.
bool AlreadyInPlace(const BackupEntry& entry) {
  struct stat info;
  if (Fs().PathStat(entry.path, &info) != 0 || !S_ISREG(info.st_mode)) return false;
  if ((info.st_mode & 07777) != entry.mode || info.st_mtime != entry.modified ||
      info.st_uid != entry.owner || info.st_gid != entry.group ||
      static_cast<uint64_t>(info.st_size) != entry.size) {
    return false;
  }
  Contents contents;
  return ContentsOf(entry.path, &contents) && contents.crc == entry.crc;
}

// Gives `path` the owner, permission bits and modification time it had.
void PutBackAttributes(const BackupEntry& entry) {
  Descriptor file(Fs().Open(entry.path, O_RDONLY, 0));
  struct stat info;
  if (file.ok() && Fs().FileStat(file.get(), &info) == 0) {
    // Only a privileged process may give a file away; otherwise it stays ours.
    if (info.st_uid != entry.owner || info.st_gid != entry.group) {
      Fs().ChangeOwner(file.get(), entry.owner, entry.group);
    }
    if ((info.st_mode & 07777) != entry.mode) Fs().ChangeMode(file.get(), entry.mode);
  }
  file.Close();
  Fs().SetTimes(entry.path, Fs().Now(), static_cast<time_t>(entry.modified));
}

// Writes the copy beside the file, then renames it over the file.
bool RestoreFile(const std::string& directory, const BackupEntry& entry, std::string* why) {
  const std::string temp = entry.path + kRestoreEnding;
  Contents copied;
  if (!CopyFlushed(JoinPath(directory, entry.copy), temp, kCopyMode, false, &copied, why)) {
    Fs().Unlink(temp);
    return false;
  }
  if (copied.size != entry.size || copied.crc != entry.crc) {
    Fs().Unlink(temp);
    *why = "the copy of " + entry.path + " changed while it was restored";
    return false;
  }
  if (ReplaceFile(temp, entry.path) != kOk) {
    Fs().Unlink(temp);
    *why = "cannot put " + entry.path + " back in place";
    return false;
  }
  PutBackAttributes(entry);
  return true;
}

// Removes the files of `folder` that `keep` does not hold, then the folder
// itself unless `keep_folder`.
bool ClearFolder(const std::string& folder, const std::set<std::string>& keep, bool keep_folder,
                 size_t* removed, std::string* why) {
  if (!IsFolder(folder)) return true;
  std::vector<std::string> names;
  if (Fs().ReadDirectory(folder, &names) != 0) {
    *why = "cannot read the folder " + folder;
    return false;
  }
  for (const std::string& name : names) {
    const std::string path = JoinPath(folder, name);
    if (keep.contains(path)) continue;
    if (Fs().Unlink(path) != 0) {
      *why = "cannot remove " + path + ", which the upgrade made: " + SystemError();
      return false;
    }
    ++*removed;
  }
  if (!keep_folder && Fs().RemoveDirectory(folder) != 0) {
    *why = "cannot remove the folder " + folder + ", which the upgrade made: " + SystemError();
    return false;
  }
  return true;
}

struct RestoreCounts {
  size_t restored = 0;
  size_t unchanged = 0;
  size_t removed = 0;
};

bool PutBackFiles(const std::string& directory, const BackupManifest& manifest,
                  RestoreCounts* counts, std::string* why) {
  // Folders first, so that the files in them have somewhere to go.
  for (const BackupEntry& entry : manifest.entries) {
    if (entry.kind == Kind::kFolder && !IsFolder(entry.path) &&
        Fs().MakeDirectory(entry.path, entry.mode) != 0) {
      *why = "cannot make the folder " + entry.path + ": " + SystemError();
      return false;
    }
  }
  for (const BackupEntry& entry : manifest.entries) {
    if (entry.kind != Kind::kFile) continue;
    if (AlreadyInPlace(entry)) {
      ++counts->unchanged;
    } else if (RestoreFile(directory, entry, why)) {
      ++counts->restored;
    } else {
      return false;
    }
  }
  return true;
}

bool RemoveWhatTheRunMade(const BackupManifest& manifest, RestoreCounts* counts, std::string* why) {
  std::set<std::string> kept;
  for (const BackupEntry& entry : manifest.entries) {
    if (entry.kind == Kind::kFile) kept.insert(entry.path);
  }
  for (const BackupEntry& entry : manifest.entries) {
    bool done = true;
    if (entry.kind == Kind::kAbsent && PathExists(entry.path)) {
      done = EraseFile(entry.path);
      if (!done) *why = "cannot remove " + entry.path + ", which the upgrade made";
      counts->removed += done;
    } else if (entry.kind == Kind::kFolder || entry.kind == Kind::kAbsentFolder) {
      done = ClearFolder(entry.path, kept, entry.kind == Kind::kFolder, &counts->removed, why);
    }
    if (!done) return false;
  }
  return true;
}

}  // namespace

bool RestoreBackup(const std::string& directory) {
  InstallationLock hold;
  if (!hold.Acquire(true)) {
    RestoreError(kHeldElsewhere);
    return false;
  }
  BackupManifest manifest;
  RestoreCounts counts;
  std::string why;
  if (!LoadManifest(directory, &manifest, &why) || !VerifyCopies(directory, manifest, &why)) {
    RestoreError(why);
    return false;
  }
  if (!PutBackFiles(directory, manifest, &counts, &why) ||
      !RemoveWhatTheRunMade(manifest, &counts, &why)) {
    RestoreError(why + "; run the restore again once that is mended");
    return false;
  }
  std::cout << "Restored the backup of revision " << manifest.revision << " from " << directory
            << ": " << counts.restored << " files put back, " << counts.unchanged << " unchanged, "
            << counts.removed << " made by the upgrade removed\n"
            << std::flush;
  return true;
}

}  // namespace orvane
