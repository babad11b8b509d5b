// The journal's folder: its manifest read back, what it kept put back, and
// the recovery at the start of a run.
#include "support/journal_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <set>
#include <string_view>
#include <vector>

#include "support/change_gate.h"
#include "support/crc64.h"
#include "support/file_identity.h"
#include "support/file_ops.h"
#include "support/file_system.h"
#include "support/read_guard.h"
#include "support/record_file.h"

namespace orvane {

namespace journal_folder {

ResultCode LastError() { return ResultFromErrno(errno); }

// Beside a file restored by copying, until it is renamed over the file.
constexpr const char* kRestoreStagingName = ".orvane-restore.tmp";
// The check of an entry: a CRC-64 in hexadecimal digits.
constexpr size_t kCheckDigits = 16;

struct Entry {
  char tag;
  int index;
  std::string text;    // for a packed or a kept entry, once read: its path
  PackedPlace place;   // for a packed entry
  KeptFacts kept;      // for a kept entry that records them
  bool facts = false;  // a kept entry of an earlier build records none
};

// Runs the register `crc` over the bytes of `text`.
uint64_t CrcOver(std::string_view text, uint64_t crc) {
  return Crc64Update(reinterpret_cast<const uint8_t*>(text.data()),
                     static_cast<uint32_t>(text.size()), crc);
}

std::string Hex(uint64_t value) {
  char digits[kCheckDigits + 1];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(value));
  return digits;
}

// An entry's check as it stands after the entry: a space, the digits, a line
// end. Built by appending: GCC 12 at -O3 takes `" " + Hex(...)` for an
// overlapping copy (-Wrestrict).
std::string CheckText(uint64_t crc) {
  std::string check(1, ' ');
  check += Hex(crc);
  check += '\n';
  return check;
}

// The entry with its check, the register `*crc` run over the manifest so far
// and, on return, over the entry too.
std::string FormatEntry(char tag, int index, const std::string& text, uint64_t* crc) {
  std::string entry = std::string(1, tag) + ' ' + std::to_string(index) + ' ' +
                      std::to_string(text.size()) + ' ' + text;
  *crc = CrcOver(entry, *crc);
  const std::string check = CheckText(*crc);
  *crc = CrcOver(check, *crc);
  return entry + check;
}

// How the reading of one entry ended.
enum class Parsed {
  kEntry,     // a whole entry
  kCutShort,  // the bytes end inside the entry: the tail of a write a crash cut short
  kInvalid,   // a byte that no entry holds there
};

// Reads a decimal number ended by a blank.
Parsed ParseNumber(const std::string& bytes, size_t* at, size_t* value) {
  size_t start = *at;
  *value = 0;
  while (*at < bytes.size() && bytes[*at] >= '0' && bytes[*at] <= '9') {
    *value = *value * 10 + static_cast<size_t>(bytes[*at] - '0');
    if (*value > (1u << 20)) return Parsed::kInvalid;
    ++*at;
  }
  if (*at >= bytes.size()) return Parsed::kCutShort;
  if (*at == start || bytes[*at] != ' ') return Parsed::kInvalid;
  ++*at;
  return Parsed::kEntry;
}

bool IsTag(char tag) {
  return tag == kRevisionTag || tag == kStampTag || tag == kKindTag || tag == kKeptTag ||
         tag == kCreatedTag || tag == kPackedTag;
}

// Reads the entry at `*at` into `*entry`, moving `*at` past it. `*checked`
// tells whether the manifest's entries carry checks (the first entry
// decides; journals of earlier builds carry none), `crc` is the register
// run over the manifest up to `*at`.
// `is_tag` tells the tags the file read holds (the manifest's, by default).
Parsed ParseEntry(const std::string& bytes, size_t* at, int* checked, uint64_t* crc, Entry* entry,
                  bool (*is_tag)(char) = IsTag) {
  const size_t start = *at;
  if (*at >= bytes.size()) return Parsed::kCutShort;
  if (!is_tag(bytes[*at])) return Parsed::kInvalid;
  entry->tag = bytes[(*at)++];
  if (*at >= bytes.size()) return Parsed::kCutShort;
  if (bytes[(*at)++] != ' ') return Parsed::kInvalid;
  size_t index, length;
  for (size_t* number : {&index, &length}) {
    const Parsed parsed = ParseNumber(bytes, at, number);
    if (parsed != Parsed::kEntry) return parsed;
  }
  if (bytes.size() - *at <= length) return Parsed::kCutShort;
  entry->index = static_cast<int>(index);
  entry->text = bytes.substr(*at, length);
  *at += length;
  const char end = bytes[*at];
  if (*checked < 0 && (end == '\n' || end == ' ')) *checked = end == ' ';
  if (*checked == 0) {
    if (end != '\n') return Parsed::kInvalid;
    ++*at;
    return Parsed::kEntry;
  }
  const uint64_t expected = CrcOver(std::string_view(bytes).substr(start, *at - start), *crc);
  const std::string check = CheckText(expected);
  for (size_t i = 0; i < check.size(); ++i, ++*at) {
    if (*at >= bytes.size()) return Parsed::kCutShort;
    if (bytes[*at] != check[i]) return Parsed::kInvalid;
  }
  *crc = CrcOver(check, expected);
  return Parsed::kEntry;
}

// A manifest as read: its whole entries, and where it is damaged, if it is.
struct Manifest {
  std::vector<Entry> entries;
  std::string damage;  // empty when every byte belongs to an entry or to a torn last one
};

// Whether `bytes` hold the check that ends an entry: a torn last entry
// holds none, so an entry that seems cut short before one had its length
// damaged.
bool HoldsCheck(std::string_view bytes) {
  for (size_t end = bytes.find('\n'); end != std::string_view::npos;
       end = bytes.find('\n', end + 1)) {
    if (end < kCheckDigits + 1 || bytes[end - kCheckDigits - 1] != ' ') continue;
    const std::string_view digits = bytes.substr(end - kCheckDigits, kCheckDigits);
    if (digits.find_first_not_of("0123456789abcdef") == std::string_view::npos) return true;
  }
  return false;
}

// The entries of a manifest. Only its last entry may be cut short, by a
// crash amid its write (which may also leave zeros past what was written:
// the file grown, its new bytes never written): the change it covers was
// never made, and it is ignored. An entry that is wrong is damage.
Manifest ParseManifest(const std::string& bytes) {
  Manifest manifest;
  size_t at = 0;
  int checked = -1;
  uint64_t crc = Crc64Update(nullptr, 0, 0);
  while (at < bytes.size()) {
    const size_t start = at;
    const int checked_before = checked;
    Entry entry;
    if (ParseEntry(bytes, &at, &checked, &crc, &entry) == Parsed::kEntry) {
      manifest.entries.push_back(std::move(entry));
      continue;
    }
    // Torn: what was written of the entry, up to the zeros, ends inside it.
    const std::string written = bytes.substr(0, bytes.find_last_not_of('\0') + 1);
    at = start;
    checked = checked_before;
    const bool torn = written.size() <= start ||
                      (ParseEntry(written, &at, &checked, &crc, &entry) == Parsed::kCutShort &&
                       (checked != 1 || !HoldsCheck(std::string_view(written).substr(start))));
    if (!torn) {
      manifest.damage = "entry " + std::to_string(manifest.entries.size() + 1) + " (byte " +
                        std::to_string(start) + ") is damaged and more of the manifest follows it";
    }
    break;
  }
  return manifest;
}

std::string PackedText(const PackedPlace& place, const std::string& path) {
  return std::to_string(place.offset) + ' ' + std::to_string(place.size) + ' ' +
         std::to_string(place.seconds) + ' ' + std::to_string(place.nanoseconds) + ' ' +
         std::to_string(place.mode) + ' ' + std::to_string(place.owner) + ' ' +
         std::to_string(place.group) + ' ' + path;
}

// Reads a decimal number, signed where `sign` allows, ended by a blank;
// moves `*text` past the blank.
bool TakeNumber(std::string_view* text, bool sign, int64_t* value) {
  size_t at = 0;
  const bool negative = sign && !text->empty() && text->front() == '-';
  if (negative) ++at;
  const size_t digits = at;
  uint64_t magnitude = 0;
  for (; at < text->size() && (*text)[at] >= '0' && (*text)[at] <= '9'; ++at) {
    if (magnitude > (uint64_t{1} << 62) / 10) return false;
    magnitude = magnitude * 10 + static_cast<uint64_t>((*text)[at] - '0');
  }
  if (at == digits || at >= text->size() || (*text)[at] != ' ') return false;
  *value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  text->remove_prefix(at + 1);
  return true;
}

// The place and the path of a packed entry's text; false where it holds none.
bool ReadPackedText(const std::string& text, PackedPlace* place, std::string* path) {
  std::string_view rest = text;
  if (!TakeNumber(&rest, false, &place->offset) || !TakeNumber(&rest, false, &place->size) ||
      !TakeNumber(&rest, true, &place->seconds) || !TakeNumber(&rest, false, &place->nanoseconds) ||
      !TakeNumber(&rest, false, &place->mode) || !TakeNumber(&rest, false, &place->owner) ||
      !TakeNumber(&rest, false, &place->group)) {
    return false;
  }
  if (place->size > kPackedFileBytes || place->nanoseconds >= 1000000000 ||
      place->mode > 07777 || place->owner > UINT32_MAX || place->group > UINT32_MAX ||
      rest.empty()) {
    return false;
  }
  *path = std::string(rest);
  return true;
}

namespace {

// The words of the kinds of kept files, in the order of KeptFacts::Kind.
constexpr const char* kKeptKinds[] = {"copy", "file", "link"};

}  // namespace

std::string KeptText(const KeptFacts& facts, const std::string& path) {
  return std::string(kKeptKinds[static_cast<int>(facts.kind)]) + ' ' +
         std::to_string(facts.size) + ' ' + std::to_string(facts.device) + ' ' +
         std::to_string(facts.inode) + ' ' + path;
}

KeptFacts FactsOf(const struct stat& info, bool copied) {
  KeptFacts facts;
  facts.kind = copied                  ? KeptFacts::Kind::kCopy
               : S_ISLNK(info.st_mode) ? KeptFacts::Kind::kLink
                                       : KeptFacts::Kind::kFile;
  facts.size = static_cast<int64_t>(info.st_size);
  facts.device = static_cast<uint64_t>(info.st_dev);
  facts.inode = static_cast<uint64_t>(info.st_ino);
  return facts;
}

// The facts and the path of a kept entry's text; false where it holds no
// facts, as an entry of an earlier build does, whose text is the path.
bool ReadKeptText(const std::string& text, KeptFacts* facts, std::string* path) {
  std::string_view rest = text;
  size_t kind = 0;
  while (kind < std::size(kKeptKinds) && !rest.starts_with(std::string(kKeptKinds[kind]) + ' ')) {
    ++kind;
  }
  if (kind == std::size(kKeptKinds)) return false;
  rest.remove_prefix(std::string_view(kKeptKinds[kind]).size() + 1);
  int64_t device = 0, inode = 0;
  if (!TakeNumber(&rest, false, &facts->size) || !TakeNumber(&rest, false, &device) ||
      !TakeNumber(&rest, false, &inode) || rest.empty()) {
    return false;
  }
  facts->kind = static_cast<KeptFacts::Kind>(kind);
  facts->device = static_cast<uint64_t>(device);
  facts->inode = static_cast<uint64_t>(inode);
  *path = std::string(rest);
  return true;
}

std::string KeptName(const std::string& folder, int index) {
  return folder + "/" + std::to_string(index);
}

std::string ManifestName(const std::string& folder) { return folder + "/" + kManifestName; }

std::string LeftName(const std::string& folder) { return folder + "/" + kLeftName; }

// All of `data`, or the code of the failure.
ResultCode WriteWhole(int fd, const char* data, size_t size) {
  return WriteAll(fd, data, size) ? kOk : LastError();
}

// Copies the file `from` to the new file `to` with its permission bits,
// owner (where allowed) and times, and brings the copy to the disk.
ResultCode CopyWhole(const std::string& from, const std::string& to) {
  return CopyFileFlushed(from, to) ? kOk : LastError();
}

// Whether an unlink failed with `error` because the name is gone already.

// Unlinks `path`; a name that is already gone is no failure.
ResultCode RemoveName(const std::string& path) {
  if (Fs().Unlink(path) == 0 || NothingThere(errno)) return kOk;
  return LastError();
}

// Fills `*failure`; always false, for the caller to return.
bool Fail(JournalFailure* failure, const std::string& path, int error) {
  *failure = {path, error, {}};
  return false;
}

// Whether `path` names something; false with `*failure` where that cannot
// be told. A name whose folder is gone or is a file names nothing.
bool Exists(const std::string& path, bool* exists, JournalFailure* failure) {
  struct stat info;
  if (Fs().PathStat(path, &info) == 0) {
    *exists = true;
    return true;
  }
  *exists = false;
  return NothingThere(errno) || Fail(failure, path, errno);
}

// Makes `directory` and every missing folder above it.
bool MakeFolders(const std::string& directory, JournalFailure* failure) {
  bool exists = false;
  if (!Exists(directory, &exists, failure)) return false;
  if (exists) return true;
  const std::string parent = DirectoryOf(directory);
  if (parent != directory && !MakeFolders(parent, failure)) return false;
  if (Fs().MakeDirectory(directory, 0777) != 0 && errno != EEXIST) {
    return Fail(failure, directory, errno);
  }
  return true;
}

// Puts the kept file back at `path` across file systems: a complete copy
// beside `path`, renamed over it.
bool CopyBack(const std::string& kept, const std::string& path, JournalFailure* failure) {
  const std::string staging = DirectoryOf(path) + "/" + kRestoreStagingName;
  // Whatever has the staging name is litter, and never written through.
  ResultCode code = RemoveName(staging);
  if (code == kOk) code = CopyWhole(kept, staging);
  int error = errno;
  if (code == kOk && Fs().Rename(staging, path) != 0) {
    code = LastError();
    error = errno;
  }
  if (code != kOk) {
    Fs().Unlink(staging);
    return Fail(failure, path, error);
  }
  if (RemoveName(kept) != kOk) return Fail(failure, kept, errno);
  return true;
}

// Puts the kept file back at `path`, by rename where both lie on one file
// system. A kept file that is gone was put back by an earlier undo; a
// folder of `path` that is gone is made again, so that nothing is lost.
bool PutBack(const std::string& kept, const std::string& path, JournalFailure* failure) {
  for (bool folders_made = false;; folders_made = true) {
    if (Fs().Rename(kept, path) == 0) return true;
    const int error = errno;
    if (error == EXDEV) return CopyBack(kept, path, failure);
    if (error != ENOENT) return Fail(failure, path, error);
    bool kept_there = false;
    if (!Exists(kept, &kept_there, failure)) return false;
    if (!kept_there) return true;
    if (folders_made) return Fail(failure, path, error);
    if (!MakeFolders(DirectoryOf(path), failure)) return false;
  }
}

// Gives the open file `fd` the permission bits and owner of `place` where it
// has others; bits that would give another owner's rights go with an owner
// that could not be set.
bool TakeBack(int fd, const PackedPlace& place) {
  struct stat info;
  if (Fs().FileStat(fd, &info) != 0) return false;
  auto mode = static_cast<mode_t>(place.mode);
  const auto owner = static_cast<uid_t>(place.owner);
  const auto group = static_cast<gid_t>(place.group);
  const bool owned = info.st_uid == owner && info.st_gid == group;
  if (!owned && Fs().ChangeOwner(fd, owner, group) != 0) {
    mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
  }
  // A file given another owner has lost its set-ID bits: they are set again.
  return (owned && (info.st_mode & 07777) == mode) || Fs().ChangeMode(fd, mode) == 0;
}

// The bytes the packed `entry` keeps, read from the step's pack.
bool ReadPacked(const std::string& folder, const Entry& entry, std::string* bytes,
                JournalFailure* failure) {
  const std::string pack = KeptName(folder, entry.index);
  ScopedFd in(OpenRepeating(pack, O_RDONLY | O_NOFOLLOW, 0));
  if (!in.ok()) return Fail(failure, pack, errno);
  bytes->assign(static_cast<size_t>(entry.place.size), '\0');
  if (Fs().Seek(in.get(), entry.place.offset, SEEK_SET) < 0) return Fail(failure, pack, errno);
  for (size_t got = 0; got < bytes->size();) {
    const ssize_t n = Fs().Read(in.get(), bytes->data() + got, bytes->size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(failure, pack, errno);
    if (n == 0) {
      *failure = {pack, 0, "it ends before the bytes the journal kept there"};
      return false;
    }
    got += static_cast<size_t>(n);
  }
  return true;
}

// Writes the bytes a file held before the step rewrote it in place back
// into it, with its size, modification time, bits and owner. A file gone
// meanwhile is made again, so that nothing is lost; done twice, the same.
bool PutBytesBack(const std::string& folder, const Entry& entry, JournalFailure* failure) {
  std::string bytes;
  if (!ReadPacked(folder, entry, &bytes, failure)) return false;
  // Written over the bytes that stand there, which a full disk does not
  // refuse, then cut to the old size.
  constexpr int kFlags = O_WRONLY | O_CREAT | O_NOFOLLOW;
  int fd = OpenRepeating(entry.text, kFlags, 0600);
  if (fd < 0 && errno == ENOENT) {
    if (!MakeFolders(DirectoryOf(entry.text), failure)) return false;
    fd = OpenRepeating(entry.text, kFlags, 0600);
  }
  ScopedFd out(fd);
  if (!out.ok()) return Fail(failure, entry.text, errno);
  const struct timespec modified = {static_cast<time_t>(entry.place.seconds),
                                    static_cast<long>(entry.place.nanoseconds)};
  if (!WriteAll(out.get(), bytes.data(), bytes.size()) ||
      Fs().Truncate(out.get(), static_cast<off_t>(bytes.size())) != 0 ||
      !TakeBack(out.get(), entry.place) ||
      Fs().SetModified(out.get(), modified) != 0 || Fs().Sync(out.get()) != 0) {
    return Fail(failure, entry.text, errno);
  }
  if (!out.Close()) return Fail(failure, entry.text, errno);
  return true;
}

// Removes a file the step brought into being. One never made, or already
// removed, is nothing to undo; a directory there is none of the step's.
bool RemoveCreated(const std::string& path, JournalFailure* failure) {
  if (Fs().Unlink(path) == 0) return true;
  const int error = errno;
  if (NothingThere(error)) {
    // Told twice, by two calls, before the undo takes it as gone.
    bool exists = false;
    if (!Exists(path, &exists, failure)) return false;
    return !exists || Fail(failure, path, error);
  }
  if ((error == EISDIR || error == EPERM) && IsFolder(path)) return true;
  return Fail(failure, path, error);
}

// Brings `directory` to the disk. A folder that is not there needs no
// flush, nor one on a file system that flushes no directories.
bool FlushFolder(const std::string& directory, JournalFailure* failure) {
  int fd = OpenRepeating(directory, O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return NothingThere(errno) || Fail(failure, directory, errno);
  const bool flushed = Fs().Sync(fd) == 0 || errno == EINVAL;
  const int error = errno;
  Fs().Close(fd);
  return flushed || Fail(failure, directory, error);
}

// What "left" says of each file the step was done with, by its path.
using LeftMarks = std::map<std::string, ChangeMarks>;

bool IsLeftTag(char tag) { return tag == kLeftTag; }

// The marks and the path of a line of "left"; false where it holds none.
bool ReadLeftText(const std::string& text, ChangeMarks* marks, std::string* path) {
  std::string_view rest = text;
  int64_t links = 0;
  if (!TakeNumber(&rest, true, &marks->size) || !TakeNumber(&rest, true, &marks->modified) ||
      !TakeNumber(&rest, true, &marks->changed) || !TakeNumber(&rest, false, &links) ||
      links > UINT32_MAX || rest.empty()) {
    return false;
  }
  marks->links = static_cast<uint32_t>(links);
  *path = std::string(rest);
  return true;
}

// The last whole line "left" holds of each file. A line that is not whole
// (cut short by a crash of the machine, or by a failed write) says nothing,
// and neither does a "left" that is not a file of the journal's own; one
// that cannot be read stops the undo, which would not know what it keeps.
bool ReadLeft(const std::string& folder, LeftMarks* left, JournalFailure* failure) {
  left->clear();
  const std::string name = LeftName(folder);
  struct stat info;
  if (Fs().LinkStat(name, &info) != 0) return NothingThere(errno) || Fail(failure, name, errno);
  if (!S_ISREG(info.st_mode)) return true;
  std::string bytes;
  if (!ReadWhole(name, &bytes)) return NothingThere(errno) || Fail(failure, name, errno);
  for (size_t at = 0; at < bytes.size();) {
    const size_t start = at;
    int checked = 1;
    uint64_t crc = Crc64Update(nullptr, 0, 0);
    Entry line;
    ChangeMarks marks;
    std::string path;
    if (ParseEntry(bytes, &at, &checked, &crc, &line, IsLeftTag) != Parsed::kEntry ||
        !ReadLeftText(line.text, &marks, &path)) {
      // On from the next line.
      const size_t end = bytes.find('\n', start);
      if (end == std::string::npos) break;
      at = end + 1;
      continue;
    }
    if (marks.size == kLeftChangingAgain) {
      left->erase(path);
    } else {
      (*left)[path] = marks;
    }
  }
  return true;
}

// The name beside `path` that keeps what another program wrote there: its
// name with the ending, and a number after that where it is taken.
std::string AsideName(const std::string& path, int number) {
  std::string name = path + kWrittenDuringUpgradeEnding;
  if (number > 0) name += "." + std::to_string(number);
  return name;
}

// Whether `there` is the file `now` kept aside already, by an undo cut
// short: the file itself under a second name, or its copy (which has its
// size and modification time).
bool KeptAlready(const struct stat& there, const struct stat& now, bool copy) {
  if (!S_ISREG(there.st_mode)) return false;
  if (!copy) return there.st_dev == now.st_dev && there.st_ino == now.st_ino;
  return there.st_size == now.st_size && there.st_mtim.tv_sec == now.st_mtim.tv_sec &&
         there.st_mtim.tv_nsec == now.st_mtim.tv_nsec;
}

// Keeps the file at `path`, of status `now`, under a name of its own beside
// it, never over a name that is taken: by a second name where `copy` is
// false (the undo renames the kept file over `path`, and the second name
// keeps every byte), else by a copy (the undo writes its bytes back into
// the file itself, which keeps its other names).
bool KeepAside(const std::string& path, const struct stat& now, bool copy, bool restore,
               std::vector<KeptAside>* kept_aside, JournalFailure* failure) {
  for (int number = 0;; ++number) {
    const std::string aside = AsideName(path, number);
    struct stat there;
    if (Fs().LinkStat(aside, &there) == 0) {
      if (!KeptAlready(there, now, copy)) continue;
    } else if (!NothingThere(errno)) {
      return Fail(failure, aside, errno);
    } else {
      NameChanged(aside);
      const bool made = copy ? CopyFileFlushed(path, aside, true) : Fs().Link(path, aside) == 0;
      if (!made && errno == EEXIST) continue;
      if (!made) {
        const int error = errno;
        if (copy) Fs().Unlink(aside);
        return Fail(failure, path, error);
      }
    }
    kept_aside->push_back({path, aside, static_cast<int64_t>(now.st_size), restore});
    return true;
  }
}

// Whether the undo of `entry` is done already at the file of status `now`
// (an undo cut short): its kept file is gone, or stands there itself, or as
// its copy; the file holds its kept bytes, every one (a write back cut short
// before the file got its time again).
bool UndoneAlready(const std::string& folder, const Entry& entry, const struct stat& now) {
  if (entry.tag == kPackedTag) {
    if (now.st_size != entry.place.size) return false;
    std::string kept, held;
    JournalFailure ignored;
    // Bytes that cannot be read are not known to be back.
    return ReadPacked(folder, entry, &kept, &ignored) && ReadWhole(entry.text, &held) &&
           held == kept;
  }
  struct stat kept;
  if (Fs().LinkStat(KeptName(folder, entry.index), &kept) != 0) return NothingThere(errno);
  return (kept.st_dev == now.st_dev && kept.st_ino == now.st_ino) || KeptAlready(now, kept, true);
}

// Whether the undo of `entry` finds a file that another program wrote to
// since the step left it, which must be kept aside before the kept file or
// bytes go back; `*now` is its status then. A file of which "left" says
// nothing is the step's as far as the undo knows (the step was writing it,
// or never did).
bool WrittenByAnother(const std::string& folder, const Entry& entry, const LeftMarks& left,
                      struct stat* now, bool* written, JournalFailure* failure) {
  *written = false;
  const auto found = left.find(entry.text);
  if (found == left.end()) return true;
  if (Fs().LinkStat(entry.text, now) != 0) {
    return NothingThere(errno) || Fail(failure, entry.text, errno);
  }
  const ChangeMarks& left_so = found->second;
  *written = S_ISREG(now->st_mode) &&
             (left_so.size == kLeftWrittenByAnother ||
              !StandsAsBefore(left_so, ChangeMarksOf(*now))) &&
             !UndoneAlready(folder, entry, *now);
  return true;
}

// A stop asked for while an undo runs: the undo goes on a moment, within
// which a small step's undo ends (and leaves no journal), then stops where
// it is, its journal keeping every file for the next run, so that a large
// one does not keep the operator waiting.
constexpr auto kUndoGrace = std::chrono::milliseconds(250);

class UndoStopWatch {
 public:
  /// True, with `*failure` saying so at `entry`, once the undo must stop.
  bool Overdue(const Entry& entry, JournalFailure* failure) const {
    if (!StopRequested() || std::chrono::steady_clock::now() - started_ <= kUndoGrace) {
      return false;
    }
    *failure = {entry.text, 0,
                "the run was asked to stop; the rest of the undo is left to the next run"};
    return true;
  }

 private:
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

// Undoes the entries newest first, then brings every folder they lie in to
// the disk, also where this undo found nothing left to do: an undo cut
// short may have changed it without a flush. What another program wrote
// since the step left a file is kept aside first, and told in `*kept_aside`.
bool Undo(const std::string& folder, const std::vector<Entry>& entries, JournalFailure* failure,
          const std::function<bool(const std::string& path)>& untouched, bool restore,
          std::vector<KeptAside>* kept_aside) {
  LeftMarks left;
  if (!ReadLeft(folder, &left, failure)) return false;
  const UndoStopWatch stop_watch;
  // Every file is looked at before the undo changes any: its own renames
  // move the change times of the files they give names.
  std::map<size_t, struct stat> written;  // by the number of the entry
  std::vector<bool> passed_over(entries.size(), false);
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& entry = entries[i];
    if (stop_watch.Overdue(entry, failure)) return false;
    if (entry.tag != kKeptTag && entry.tag != kPackedTag) continue;
    passed_over[i] = untouched && untouched(entry.text);
    if (passed_over[i]) continue;
    struct stat now;
    bool another = false;
    if (!WrittenByAnother(folder, entry, left, &now, &another, failure)) return false;
    if (another) written.emplace(i, now);
  }
  // Names are put back and removed by the dozen.
  ForgetNames();
  std::set<std::string> folders = {folder};
  for (size_t i = entries.size(); i-- > 0;) {
    const auto entry = entries.begin() + static_cast<std::ptrdiff_t>(i);
    if (stop_watch.Overdue(*entry, failure)) return false;
    if (passed_over[i]) continue;
    const auto another = written.find(i);
    if (another != written.end() && !KeepAside(entry->text, another->second,
                                               entry->tag == kPackedTag, restore, kept_aside,
                                               failure)) {
      return false;
    }
    if (entry->tag == kKeptTag) {
      if (!PutBack(KeptName(folder, entry->index), entry->text, failure)) return false;
    } else if (entry->tag == kCreatedTag) {
      if (!RemoveCreated(entry->text, failure)) return false;
    } else if (entry->tag == kPackedTag) {
      if (!PutBytesBack(folder, *entry, failure)) return false;
    } else {
      continue;
    }
    folders.insert(DirectoryOf(entry->text));
  }
  for (const std::string& directory : folders) {
    if (!FlushFolder(directory, failure)) return false;
  }
  return true;
}

// Removes the journal folder. The manifest goes first: a folder without one
// holds nothing to undo.
bool DropFolder(const std::string& folder, JournalFailure* failure) {
  ForgetNames();
  if (RemoveName(ManifestName(folder)) != kOk) return Fail(failure, ManifestName(folder), errno);
  std::vector<std::string> names;
  if (Fs().ReadDirectory(folder, &names) != 0) {
    return errno == ENOENT || Fail(failure, folder, errno);
  }
  // Removed together: freeing a kept file may wait for the disk, and a
  // step keeps a thousand.
  for (std::string& name : names) name = folder + "/" + name;
  std::vector<int> errors;
  Fs().UnlinkAll(names, &errors);
  for (size_t i = 0; i < names.size(); ++i) {
    if (errors[i] != 0 && !NothingThere(errors[i])) return Fail(failure, names[i], errors[i]);
  }
  if (Fs().RemoveDirectory(folder) != 0 && errno != ENOENT) return Fail(failure, folder, errno);
  SyncDirectoryOf(folder);
  return true;
}

// How the reading of a journal ended.
enum class Read {
  kRead,        // every entry is one the journal may act on
  kUnreadable,  // the manifest cannot be read
  kRefused,     // the journal is damaged, or names what no step touches
};

// Refuses the journal for `path`: `reason` tells why.
Read Refuse(JournalFailure* failure, const std::string& path, const std::string& reason) {
  *failure = {path, 0, reason};
  return Read::kRefused;
}

// The journal folder is one the updater made: a folder, no link to one,
// that only the user running it can change. Another user's folder could
// change between its check and its undo.
Read CheckFolder(const std::string& folder, JournalFailure* failure) {
  struct stat info;
  if (Fs().LinkStat(folder, &info) != 0) {
    return errno == ENOENT ? Read::kRead : (Fail(failure, folder, errno), Read::kUnreadable);
  }
  if (S_ISLNK(info.st_mode)) {
    return Refuse(failure, folder, "a link: the updater makes its journal folder itself");
  }
  if (S_ISDIR(info.st_mode) && (info.st_uid != geteuid() || (info.st_mode & 022) != 0)) {
    return Refuse(failure, folder,
                  "the folder belongs to user " + std::to_string(info.st_uid) +
                      " or others may write in it: the updater run by user " +
                      std::to_string(geteuid()) + " did not make it so");
  }
  return Read::kRead;
}

// Bits that give whoever runs a file the rights of its owner or group.
constexpr mode_t kSetIdBits = S_ISUID | S_ISGID;

std::string Octal(int64_t bits) {
  char text[16];
  std::snprintf(text, sizeof text, "%04llo", static_cast<unsigned long long>(bits));
  return text;
}

// The bits `given` that an undo gives the file at `path` back are those it
// had when its step began. Where `unchanged`, the step rewrote it where it
// stands, which never changes its bits: it has them now. Otherwise (a kept
// file, one the step wrote whole, or one gone since) the file now vouches
// only for the set-ID bits it has.
Read CheckGivenBits(const std::string& path, int64_t given, bool unchanged,
                    JournalFailure* failure) {
  struct stat info;
  int64_t now = 0;
  if (Fs().PathStat(path, &info) == 0) {
    // No file for the undo to give bits to: it stops there.
    if (!S_ISREG(info.st_mode)) return Read::kRead;
    now = info.st_mode & 07777;
  } else if (NothingThere(errno)) {
    unchanged = false;
  } else {
    Fail(failure, path, errno);
    return Read::kUnreadable;
  }
  if (unchanged && given != now) {
    return Refuse(failure, path,
                  "the journal gives it back the bits " + Octal(given) + ", but it has " +
                      Octal(now) + ", which a rewrite where it stands never changes");
  }
  if ((given & kSetIdBits & ~now) != 0) {
    return Refuse(failure, path,
                  "the journal gives it back the bits " + Octal(given) +
                      ", with a set-user-id or set-group-id bit the file there does not have");
  }
  return Read::kRead;
}

// Why the kept file of `entry`, of status `info`, is not the one the
// journal made; nullptr when it is. The pack is a file of the journal's
// own, and so is what an entry of an earlier build keeps as far as an undo
// takes it: one that is a link could put a link where the step found a file.
const char* NotAsKept(const Entry& entry, const struct stat& info) {
  if (entry.tag == kPackedTag || !entry.facts) {
    if (S_ISREG(info.st_mode)) return nullptr;
    return S_ISLNK(info.st_mode) ? "a link, where the journal keeps only files"
                                 : "not a file the journal kept";
  }
  const KeptFacts& kept = entry.kept;
  const bool link = kept.kind == KeptFacts::Kind::kLink;
  if (link && !S_ISLNK(info.st_mode)) return "not the link the journal kept";
  if (!link && !S_ISREG(info.st_mode)) {
    return S_ISLNK(info.st_mode) ? "a link, where the journal kept a file"
                                 : "not a file the journal kept";
  }
  if (static_cast<uint64_t>(info.st_dev) != kept.device ||
      static_cast<uint64_t>(info.st_ino) != kept.inode) {
    return "another file than the one the journal kept";
  }
  // A second name of the step's file holds what another program wrote
  // into it through a descriptor it opened before the step replaced it,
  // which the undo puts back with it.
  if (kept.kind != KeptFacts::Kind::kFile && static_cast<int64_t>(info.st_size) != kept.size) {
    return "not the size the journal kept it at";
  }
  return nullptr;
}

// A kept file is one the journal made in its folder (the folder's owner
// tells that no one else put it there), still as its entry says. `*bits`
// are a file's, or -1.
Read CheckKept(const std::string& kept, const Entry& entry, int64_t* bits,
               JournalFailure* failure) {
  *bits = -1;
  struct stat info;
  if (Fs().LinkStat(kept, &info) != 0) {
    // Put back already, or never made; one that cannot be looked at is not taken unseen.
    if (NothingThere(errno)) return Read::kRead;
    Fail(failure, kept, errno);
    return Read::kUnreadable;
  }
  if (S_ISREG(info.st_mode)) *bits = info.st_mode & 07777;
  const char* wrong = NotAsKept(entry, info);
  return wrong ? Refuse(failure, kept, wrong) : Read::kRead;
}

// Whose journal the entries are: its start, stamp and kind entries come first.
JournalOwner OwnerOf(const std::vector<Entry>& entries) {
  JournalOwner owner;
  if (!entries.empty() && entries[0].tag == kRevisionTag) owner.from = entries[0].text;
  for (size_t i = 1; i < entries.size() && i < 3; ++i) {
    if (entries[i].tag == kStampTag) owner.to = entries[i].text;
    if (entries[i].tag == kKindTag) owner.restore = entries[i].text == kRestoreKind;
  }
  return owner;
}

// What the owner may have done at `path`; without a rule, anything but
// write a file whole.
MayDo MayDoAt(const JournalReach& reach, const JournalOwner& owner, const std::string& path) {
  return reach.may_do ? reach.may_do(owner, path) : MayDo::kMakeWhereNone;
}

std::string OwnerText(const JournalOwner& owner) {
  return owner.restore ? std::string("the restore") : "the step from " + owner.from;
}

// An entry is one its owner could have written: a file it changes, or one
// it makes where it notes one made, and the bits given back those the file
// had (a kept file's own `kept_bits`, where it is a file).
Read CheckDoable(const Entry& entry, int64_t kept_bits, const JournalOwner& owner,
                 const JournalReach& reach, JournalFailure* failure) {
  const MayDo may_do = MayDoAt(reach, owner, entry.text);
  if (entry.tag == kCreatedTag) {
    return may_do >= MayDo::kMakeWhereNone
               ? Read::kRead
               : Refuse(failure, entry.text,
                        "noted as made by " + OwnerText(owner) +
                            ", which makes no file there: the undo would remove what it found");
  }
  if (may_do < MayDo::kChange) {
    return Refuse(failure, entry.text,
                  "noted as changed by " + OwnerText(owner) +
                      ", which never changes it: the undo would put other bytes in its place");
  }
  if (entry.tag == kPackedTag) {
    return CheckGivenBits(entry.text, entry.place.mode, may_do != MayDo::kMakeWhole, failure);
  }
  return kept_bits < 0 ? Read::kRead : CheckGivenBits(entry.text, kept_bits, false, failure);
}

// The entries of the manifest in `folder`, each checked against `reach`.
// A missing manifest holds no entry.
Read ReadEntries(const std::string& folder, const JournalReach& reach, std::vector<Entry>* entries,
                 JournalFailure* failure) {
  entries->clear();
  Read read = CheckFolder(folder, failure);
  if (read != Read::kRead) return read;
  const std::string manifest_name = ManifestName(folder);
  struct stat info;
  if (Fs().LinkStat(manifest_name, &info) == 0 && S_ISLNK(info.st_mode)) {
    return Refuse(failure, manifest_name, "a link: the journal writes its manifest itself");
  }
  std::string bytes;
  if (!ReadWhole(manifest_name, &bytes)) {
    const int error = errno;
    bool exists = true;
    if (error == ENOENT && Exists(manifest_name, &exists, failure) && !exists) return Read::kRead;
    Fail(failure, manifest_name, error);
    return Read::kUnreadable;
  }
  Manifest manifest = ParseManifest(bytes);
  if (!manifest.damage.empty()) return Refuse(failure, manifest_name, manifest.damage);
  const JournalOwner owner = OwnerOf(manifest.entries);
  for (size_t i = 0; i < manifest.entries.size(); ++i) {
    Entry& entry = manifest.entries[i];
    if (entry.tag != kKeptTag && entry.tag != kCreatedTag && entry.tag != kPackedTag) continue;
    if (entry.tag == kPackedTag && !ReadPackedText(entry.text, &entry.place, &entry.text)) {
      return Refuse(failure, manifest_name,
                    "entry " + std::to_string(i + 1) + " names no place in the journal's pack");
    }
    if (entry.tag == kKeptTag) {
      std::string path;
      entry.facts = ReadKeptText(entry.text, &entry.kept, &path);
      if (entry.facts) entry.text = std::move(path);
    }
    std::string why;
    if (!reach.Covers(entry.text, &why)) return Refuse(failure, entry.text, why);
    int64_t kept_bits = -1;
    if (entry.tag == kKeptTag || entry.tag == kPackedTag) {
      read = CheckKept(KeptName(folder, entry.index), entry, &kept_bits, failure);
      if (read != Read::kRead) return read;
    }
    // The journal a run wrote itself in this run is its own.
    if (reach.anywhere) continue;
    read = CheckDoable(entry, kept_bits, owner, reach, failure);
    if (read != Read::kRead) return read;
  }
  *entries = std::move(manifest.entries);
  return Read::kRead;
}

// True when `revision` could be what a stamp of `to` over `from` left when
// cut short: each of its bytes is one the old or the new revision has
// there (beyond the old text, the earlier bytes are not known).
bool IsTornStamp(const std::string& revision, const std::string& from, const std::string& to) {
  if (revision.size() != from.size() && revision.size() != to.size()) return false;
  for (size_t i = 0; i < revision.size(); ++i) {
    const bool old_byte = i >= from.size() || revision[i] == from[i];
    const bool new_byte = i < to.size() && revision[i] == to[i];
    if (!old_byte && !new_byte) return false;
  }
  return true;
}

}  // namespace journal_folder

using namespace journal_folder;

std::string CauseLine(const JournalFailure& failure) {
  return "  " + failure.path + ": " +
         (failure.error != 0 ? std::string(std::strerror(failure.error)) : failure.reason);
}

std::string JournalFolderFor(const std::string& data_path) {
  if (!data_path.empty() && IsFolder(data_path)) return CutName(data_path + kJournalFolderName);
  return kJournalFolderName;
}

bool JournalReach::Covers(const std::string& path, std::string* why) const {
  if (anywhere) return true;
  // The top folder of the file system is no board's folder.
  std::vector<std::string> board_folders;
  for (const std::string& folder : folders) {
    if (folder.empty() || folder.find_first_not_of('/') != std::string::npos) {
      board_folders.push_back(folder);
    }
  }
  std::string link;
  const PathReach reach = path.find('\0') != std::string::npos
                              ? PathReach::kNoPlainPath
                              : ReachOf(path, board_folders, &link);
  switch (reach) {
    case PathReach::kInside: return true;
    case PathReach::kNoPlainPath: *why = "no plain path to a file (a \"..\", or no name)"; break;
    case PathReach::kOutside:
      *why =
          "outside the installation and the folders its orvane.dat and bases name: "
          "no step writes there";
      break;
    case PathReach::kThroughLink:
      *why = "reached through the link " + link + ": no step writes there";
      break;
  }
  return false;
}

FoundJournal ReadJournal(const std::string& folder, const JournalReach& reach) {
  FoundJournal found;
  struct stat info;
  if (Fs().LinkStat(folder, &info) != 0) {
    if (errno == ENOENT) return found;
    found.state = FoundJournal::State::kUnreadable;
    found.failure = {folder, errno, {}};
    return found;
  }
  if (!S_ISDIR(info.st_mode) && !S_ISLNK(info.st_mode)) {
    found.state = FoundJournal::State::kNotAFolder;
    found.failure = {folder, 0, "not a folder: the name of the updater's journal is taken"};
    return found;
  }
  std::vector<Entry> entries;
  switch (ReadEntries(folder, reach, &entries, &found.failure)) {
    case Read::kRead: break;
    case Read::kUnreadable: found.state = FoundJournal::State::kUnreadable; return found;
    case Read::kRefused: found.state = FoundJournal::State::kRefused; return found;
  }
  found.state = FoundJournal::State::kReadable;
  const JournalOwner owner = OwnerOf(entries);
  found.from = owner.from;
  found.to = owner.to;
  found.restore = owner.restore;
  return found;
}

RecoveryPlan PlanRecovery(const FoundJournal& journal, const std::string& revision) {
  // The first entry reaches the disk before the first change.
  if (journal.from.empty() || revision == journal.from) {
    return journal.from.empty() ? RecoveryPlan::kDrop : RecoveryPlan::kUndo;
  }
  if (journal.to.empty() || revision == journal.to) return RecoveryPlan::kDrop;
  // A stamp is written only once every change of its step is on the disk.
  if (IsTornStamp(revision, journal.from, journal.to)) return RecoveryPlan::kCompleteStamp;
  return RecoveryPlan::kRefuse;
}

std::string KeptAsideLine(const KeptAside& aside) {
  return "Kept what another program wrote to " + aside.path + " while the " +
         (aside.restore ? "restore" : "upgrade") + " ran (" + std::to_string(aside.bytes) +
         " bytes) as " + aside.kept;
}

bool UndoJournal(const std::string& folder, const JournalReach& reach, JournalFailure* failure,
                 const std::function<bool(const std::string& path)>& untouched,
                 std::vector<KeptAside>* kept_aside) {
  std::vector<KeptAside> ignored;
  // The entries acted on are those checked: the manifest is read once.
  std::vector<Entry> entries;
  return ReadEntries(folder, reach, &entries, failure) == Read::kRead &&
         Undo(folder, entries, failure, untouched, OwnerOf(entries).restore,
              kept_aside ? kept_aside : &ignored);
}

bool DropJournal(const std::string& folder, JournalFailure* failure) {
  return DropFolder(folder, failure);
}

// Whether names can be made and removed in `directory`, where it is there.
bool FindUnwritable(const std::string& directory, JournalFailure* obstacle) {
  struct stat info;
  if (Fs().PathStat(directory, &info) != 0) return false;
  if (!S_ISDIR(info.st_mode)) {
    *obstacle = {directory, ENOTDIR, {}};
    return true;
  }
  if (Fs().Access(directory, W_OK | X_OK) == 0) return false;
  *obstacle = {directory, errno, {}};
  return true;
}

bool FindUndoObstacle(const std::string& folder, const JournalReach& reach,
                      JournalFailure* obstacle) {
  std::vector<Entry> entries;
  if (ReadEntries(folder, reach, &entries, obstacle) != Read::kRead) return true;
  bool keeps = false;
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
    bool exists = false;
    if (entry->tag == kKeptTag) {
      if (!Exists(KeptName(folder, entry->index), &exists, obstacle)) return true;
      if (!exists) continue;
      keeps = true;
      if (IsFolder(entry->text)) {
        *obstacle = {entry->text, EISDIR, {}};
        return true;
      }
    } else if (entry->tag == kCreatedTag) {
      if (!Exists(entry->text, &exists, obstacle)) return true;
      if (!exists || IsFolder(entry->text)) continue;
    } else if (entry->tag == kPackedTag) {
      if (!Exists(entry->text, &exists, obstacle)) return true;
      if (exists && IsFolder(entry->text)) {
        *obstacle = {entry->text, EISDIR, {}};
        return true;
      }
      if (exists && Fs().Access(entry->text, W_OK) != 0) {
        *obstacle = {entry->text, errno, {}};
        return true;
      }
      // Written back in place; only a file made again needs its folder.
      if (exists) continue;
    } else {
      continue;
    }
    if (FindUnwritable(DirectoryOf(entry->text), obstacle)) return true;
  }
  return keeps && FindUnwritable(folder, obstacle);
}

Recovery RecoverJournal(const std::string& folder, const std::string& revision,
                        const JournalReach& reach, JournalFailure* failure,
                        std::vector<KeptAside>* kept_aside) {
  JournalFailure ignored;
  if (!failure) failure = &ignored;
  const FoundJournal found = ReadJournal(folder, reach);
  if (found.state == FoundJournal::State::kNone) return Recovery::kNone;
  if (found.state != FoundJournal::State::kReadable) {
    *failure = found.failure;
    return Recovery::kFailed;
  }
  switch (PlanRecovery(found, revision)) {
    case RecoveryPlan::kUndo:
      if (!UndoJournal(folder, reach, failure, {}, kept_aside) || !DropFolder(folder, failure)) {
        return Recovery::kFailed;
      }
      return Recovery::kRolledBack;
    case RecoveryPlan::kDrop:
      return DropFolder(folder, failure) ? Recovery::kDropped : Recovery::kFailed;
    case RecoveryPlan::kCompleteStamp:
    case RecoveryPlan::kRefuse: break;
  }
  *failure = {folder, 0, "its step does not match the revision in orvane.dat"};
  return Recovery::kFailed;
}

}  // namespace orvane
