// Which file a name reaches on the disk, whatever its spelling.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

/// Names longer than this are cut.
inline constexpr size_t kMaxNameLength = 255;

/// Cuts a path to kMaxNameLength characters.
std::string CutName(std::string_view name);

/// While one lives, the links of each name are followed once, and each
/// folder is looked at once: ResolveLinks, NameIdentity and FolderStat
/// remember what they found until the file layer changes that name itself
/// (NameChanged). A step keeps one while it runs: the names it works on are
/// those of a board that is stopped, which only the step changes.
class LinkMemory {
 public:
  LinkMemory();
  ~LinkMemory();
  LinkMemory(const LinkMemory&) = delete;
  LinkMemory& operator=(const LinkMemory&) = delete;
};

/// The file layer is about to give the name `path` to another file or take
/// it away (a rename onto it or from it, an unlink, a link, a folder made or
/// removed): what a LinkMemory holds of it is forgotten. Once any name was
/// found to be a link, everything is, since other names may lead through it.
void NameChanged(std::string_view path);

/// Forgets everything a LinkMemory holds: names were changed by the dozen
/// (the undo of a step).
void ForgetNames();

/// A look at the entry of `path` itself (lstat) found no link there, or
/// nothing: while a LinkMemory lives, ResolveLinks gives `path` without
/// reading it.
void NoteNoLink(std::string_view path);

/// The status of the folder `directory` (stat), remembered while a
/// LinkMemory lives; -1 with errno set when it cannot be looked at.
int FolderStat(const std::string& directory, struct stat* info);

/// The name of the file `path` reaches when its last part is a symbolic
/// link, followed link by link (a relative target is taken from the link's
/// own directory); `path` itself when it is no link. A file put in the
/// place of a link goes where the link points, so the link stays a link.
std::string ResolveLinks(std::string_view path);

/// Where following the links from a path ended.
enum class LinkEnd {
  kReached,     // at something that is no link, or at nothing
  kUnreadable,  // at a link that cannot be read (errno tells why)
  kTooFar,      // the links go round or lead too far
};
/// ResolveLinks, with `*target` the name it gives, telling how it ended.
LinkEnd FollowLinks(std::string_view path, std::string* target);

/// A key that is the same for every name of one file: the device and inode
/// of the file, or, for a name that reaches no file yet, those of its
/// directory and the name's last part. A name that cannot be looked at
/// keeps its spelling as its key.
std::string FileIdentity(std::string_view path);
/// The same, with `*seen` telling whether the file was there to look at
/// and `*info` its status then.
std::string FileIdentity(std::string_view path, struct stat* info, bool* seen);

/// A key that is the same for every spelling of one name in one folder: the
/// device and inode of the folder the name reaches (its symbolic links
/// followed) and the name's last part. Two hard links of one file have one
/// FileIdentity but two of these.
std::string NameIdentity(std::string_view path);

/// Where a path stands against a set of folders.
enum class PathReach {
  kInside,       // in one of them, with no link on the way from it
  kNoPlainPath,  // empty, ending in "/", or with a ".." part
  kOutside,      // in none of them
  kThroughLink,  // only through the link named by `*link`
};
/// Where `path` stands against `folders`: each a prefix ending in "/", or ""
/// for a relative path. A folder that holds `path` only through a link on
/// the way does not hold it.
PathReach ReachOf(const std::string& path, const std::vector<std::string>& folders,
                  std::string* link);

/// `path` spelt without its ".." parts, each taken with the folder before it
/// ("a/b/../c" is "a/c"), so that ReachOf can place it; `path` itself when a
/// folder so taken is a link (its ".." leads elsewhere) or is not there, or
/// when a ".." climbs above where the path starts. A path without ".." is
/// returned as it is.
std::string PlainPath(const std::string& path);

}  // namespace orvane
