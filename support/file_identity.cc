#include "support/file_identity.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>

#include "support/file_system.h"
#include "support/record_file.h"

namespace orvane {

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

// What the LinkMemory in force holds: no more names than a batch of bases
// brings at once, so that memory does not grow with the board; past that
// it starts again.
constexpr size_t kNamesRemembered = 4096;

struct Memory {
  int depth = 0;
  // name -> ResolveLinks of it; empty for the name itself, which most are.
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
  memory.targets.erase(name);
  memory.folders.erase(name);
}

void ForgetNames() {
  Memory& memory = Remembered();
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
  const auto found = memory.targets.find(name);
  if (found != memory.targets.end()) return found->second.empty() ? name : found->second;
  bool through_link = false;
  std::string target = FollowedFrom(name, &through_link);
  if (memory.targets.size() >= kNamesRemembered) ForgetNames();
  if (through_link) memory.link_seen = true;
  std::string remembered = target == name ? std::string() : target;
  memory.targets.emplace(std::move(name), std::move(remembered));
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
