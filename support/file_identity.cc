#include "support/file_identity.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

#include "support/file_system.h"

namespace orvane {

std::string CutName(std::string_view name) { return std::string(name.substr(0, kMaxNameLength)); }

namespace {

// As many links as the system itself follows before it gives up (ELOOP).
constexpr int kMaxLinksFollowed = 40;

std::string DirectoryPart(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string LastPart(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Built by appending: GCC 12 at -O3 takes chained temporaries here for an
// overlapping copy (-Wrestrict).
std::string Key(char kind, const struct stat& info) {
  std::string key(1, kind);
  key += std::to_string(info.st_dev);
  key += ':';
  key += std::to_string(info.st_ino);
  return key;
}

// What the LinkMemory in force holds of links and folders: no more than a
// batch of bases brings at once, so that memory does not grow with the
// board; past that it starts again.
constexpr size_t kNamesRemembered = 4096;

// The names found to be no link, which nearly all of a board's are: a
// board of 20,000 bases has 100,000 of them, each looked at by several
// steps' parts, so each is held as a 64-bit hash of its spelling, in an
// open-addressed table kept at most half full, which grows up to 1 MiB and
// then starts again. (Two names of one hash, a chance of one in 2^64 for a
// pair, would pass for each other.)
class PlainNames {
 public:
  bool Holds(std::string_view name) const {
    if (slots_.empty()) return false;
    const uint64_t key = KeyOf(name);
    for (size_t at = key & Mask();; at = (at + 1) & Mask()) {
      if (slots_[at] == key) return true;
      if (slots_[at] == 0) return false;
    }
  }

  void Add(std::string_view name) {
    if (2 * (count_ + 1) > slots_.size()) Grow();
    const uint64_t key = KeyOf(name);
    size_t at = key & Mask();
    while (slots_[at] != 0 && slots_[at] != key) at = (at + 1) & Mask();
    if (slots_[at] == 0) ++count_;
    slots_[at] = key;
  }

  // Each later key of the run that may sit where the removed one was moves
  // back into its place, so that no search stops short of it.
  void Remove(std::string_view name) {
    if (slots_.empty()) return;
    const uint64_t key = KeyOf(name);
    size_t hole = key & Mask();
    while (slots_[hole] != key) {
      if (slots_[hole] == 0) return;
      hole = (hole + 1) & Mask();
    }
    for (size_t next = (hole + 1) & Mask(); slots_[next] != 0; next = (next + 1) & Mask()) {
      const size_t home = slots_[next] & Mask();
      const bool stays = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
      if (stays) continue;
      slots_[hole] = slots_[next];
      hole = next;
    }
    slots_[hole] = 0;
    --count_;
  }

  void Clear() {
    slots_.clear();
    slots_.shrink_to_fit();
    count_ = 0;
  }

 private:
  static constexpr size_t kFirstSlots = 4096;
  static constexpr size_t kMostSlots = size_t{1} << 17;

  // 0 marks a free slot.
  static uint64_t KeyOf(std::string_view name) {
    const uint64_t key = std::hash<std::string_view>{}(name);
    return key == 0 ? 1 : key;
  }
  size_t Mask() const { return slots_.size() - 1; }

  void Grow() {
    if (slots_.size() >= kMostSlots) {
      Clear();
    }
    std::vector<uint64_t> old = std::move(slots_);
    slots_.assign(old.empty() ? kFirstSlots : 2 * old.size(), 0);
    count_ = 0;
    for (const uint64_t key : old) {
      if (key != 0) Place(key);
    }
  }
  void Place(uint64_t key) {
    size_t at = key & Mask();
    while (slots_[at] != 0) at = (at + 1) & Mask();
    slots_[at] = key;
    ++count_;
  }

  std::vector<uint64_t> slots_;
  size_t count_ = 0;
};

struct Memory {
  int depth = 0;
  PlainNames plain;
  // name -> ResolveLinks of it, for a name that is a link.
  std::unordered_map<std::string, std::string> targets;
  std::unordered_map<std::string, struct stat> folders;  // folder -> its status
  bool link_seen = false;                                // some name was a link
};

Memory& Remembered() {
  static Memory memory;
  return memory;
}

std::string FollowedFrom(std::string current, bool* through_link) {
  for (int followed = 0; followed < kMaxLinksFollowed; ++followed) {
    std::string target;
    if (Fs().ReadLink(current, &target) != 0 || target.empty()) break;
    *through_link = true;
    const size_t slash = current.rfind('/');
    if (target.front() != '/' && slash != std::string::npos) {
      target = current.substr(0, slash + 1) + target;
    }
    current = CutName(target);
  }
  return current;
}

}  // namespace

LinkMemory::LinkMemory() { ++Remembered().depth; }

LinkMemory::~LinkMemory() {
  if (--Remembered().depth == 0) ForgetNames();
}

void NameChanged(std::string_view path) {
  Memory& memory = Remembered();
  if (memory.depth == 0) return;
  if (memory.link_seen) {
    ForgetNames();
    return;
  }
  const std::string name = CutName(path);
  memory.plain.Remove(name);
  memory.targets.erase(name);
  memory.folders.erase(name);
}

void NoteNoLink(std::string_view path) {
  Memory& memory = Remembered();
  // A look at a name the file layer cuts tells nothing of the cut one.
  if (memory.depth == 0 || path.size() > kMaxNameLength) return;
  const std::string name(path);
  if (name.find('\0') == std::string::npos && !memory.targets.contains(name)) {
    memory.plain.Add(name);
  }
}

void ForgetNames() {
  Memory& memory = Remembered();
  memory.plain.Clear();
  memory.targets.clear();
  memory.folders.clear();
  memory.link_seen = false;
}

int FolderStat(const std::string& directory, struct stat* info) {
  Memory& memory = Remembered();
  if (memory.depth > 0) {
    const auto found = memory.folders.find(directory);
    if (found != memory.folders.end()) {
      *info = found->second;
      return 0;
    }
  }
  if (Fs().PathStat(directory, info) != 0) return -1;
  if (memory.depth == 0) return 0;
  if (memory.folders.size() >= kNamesRemembered) memory.folders.clear();
  memory.folders.emplace(directory, *info);
  return 0;
}

std::string ResolveLinks(std::string_view path) {
  std::string name = CutName(path);
  if (name.find('\0') != std::string::npos) return name;
  Memory& memory = Remembered();
  if (memory.depth == 0) {
    bool through_link = false;
    return FollowedFrom(std::move(name), &through_link);
  }
  if (memory.plain.Holds(name)) return name;
  const auto found = memory.targets.find(name);
  if (found != memory.targets.end()) return found->second;
  bool through_link = false;
  std::string target = FollowedFrom(name, &through_link);
  if (!through_link) {
    memory.plain.Add(name);
    return target;
  }
  if (memory.targets.size() >= kNamesRemembered) ForgetNames();
  memory.link_seen = true;
  memory.targets.emplace(std::move(name), target);
  return target;
}

LinkEnd FollowLinks(std::string_view path, std::string* target) {
  *target = ResolveLinks(path);
  struct stat info;
  if (Fs().LinkStat(*target, &info) != 0 || !S_ISLNK(info.st_mode)) return LinkEnd::kReached;
  std::string text;
  return Fs().ReadLink(*target, &text) != 0 ? LinkEnd::kUnreadable : LinkEnd::kTooFar;
}

std::string FileIdentity(std::string_view path) {
  struct stat info;
  bool seen = false;
  return FileIdentity(path, &info, &seen);
}

std::string FileIdentity(std::string_view path, struct stat* info, bool* seen) {
  *seen = false;
  const std::string name = CutName(path);
  if (name.find('\0') != std::string::npos) return "n" + name;
  if (Fs().PathStat(name, info) == 0) {
    *seen = true;
    return Key('i', *info);
  }
  if (errno != ENOENT) return "n" + name;
  // Nothing there yet: the file is the name in its directory.
  return NameIdentity(name);
}

std::string NameIdentity(std::string_view path) {
  const std::string name = CutName(path);
  if (name.find('\0') != std::string::npos) return "n" + name;
  const std::string target = ResolveLinks(name);
  struct stat info;
  if (FolderStat(DirectoryPart(target), &info) != 0) return "n" + name;
  std::string key = Key('d', info);
  key += '/';
  key += LastPart(target);
  return key;
}

namespace {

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

// The first folder on the way from `folder` to its file `rest` that is a
// link; "" for none.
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

}  // namespace

PathReach ReachOf(const std::string& path, const std::vector<std::string>& folders,
                  std::string* link) {
  const std::vector<std::string> parts = Components(path);
  if (path.empty() || parts.back().empty() ||
      std::find(parts.begin(), parts.end(), "..") != parts.end()) {
    return PathReach::kNoPlainPath;
  }
  link->clear();
  for (const std::string& folder : folders) {
    const bool relative = path[0] != '/';
    if (folder.empty() ? !relative : !path.starts_with(folder)) continue;
    const std::string rest = path.substr(folder.size());
    if (rest.empty()) continue;
    const std::string through = LinkOnTheWay(folder, rest);
    if (through.empty()) return PathReach::kInside;
    *link = through;
  }
  return link->empty() ? PathReach::kOutside : PathReach::kThroughLink;
}

std::string PlainPath(const std::string& path) {
  if (path.find("..") == std::string::npos) return path;
  const std::vector<std::string> parts = Components(path);
  if (std::find(parts.begin(), parts.end(), "..") == parts.end()) return path;
  const std::string start = path.starts_with('/') ? "/" : "";
  std::vector<std::string> kept;
  const auto spelt = [&] {
    std::string text = start;
    for (size_t i = 0; i < kept.size(); ++i) {
      if (i > 0) text += '/';
      text += kept[i];
    }
    return text;
  };
  for (const std::string& part : parts) {
    if (part.empty() || part == ".") continue;
    if (part != "..") {
      kept.push_back(part);
      continue;
    }
    // "a/b/.." is "a" only where b is a folder of a's own, not a link to one elsewhere.
    struct stat info;
    if (kept.empty() || Fs().LinkStat(spelt(), &info) != 0 || !S_ISDIR(info.st_mode)) return path;
    kept.pop_back();
  }
  if (kept.empty()) return path;
  std::string plain = spelt();
  if (path.ends_with('/')) plain += '/';
  return plain;
}

}  // namespace orvane
