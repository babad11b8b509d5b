// The journal's folder read back: its manifest's entries, each checked
// before an undo or a recovery acts on it.
#include "support/journal_reading.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "support/file_identity.h"
#include "support/file_ops.h"
#include "support/file_system.h"

namespace orvane {

namespace journal_folder {

// Refuses the journal for `path`: `reason` tells why.
Read Refuse(Status* failure, const std::string& path, const std::string& reason) {
  *failure = Failed(path, reason);
  return Read::kRefused;
}

// The journal folder is one the updater made: a folder, no link to one,
// that only the user running it can change. Another user's folder could
// change between its check and its undo.
Read CheckFolder(const std::string& folder, Status* failure) {
  struct stat info;
  if (Fs().LinkStat(folder, &info) != 0) {
    return errno == ENOENT ? Read::kRead : (*failure = Failed(folder, errno), Read::kUnreadable);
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
                    Status* failure) {
  struct stat info;
  int64_t now = 0;
  if (Fs().PathStat(path, &info) == 0) {
    // No file for the undo to give bits to: it stops there.
    if (!S_ISREG(info.st_mode)) return Read::kRead;
    now = info.st_mode & 07777;
  } else if (NothingThere(errno)) {
    unchanged = false;
  } else {
    *failure = Failed(path, errno);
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
               Status* failure) {
  *bits = -1;
  struct stat info;
  if (Fs().LinkStat(kept, &info) != 0) {
    // Put back already, or never made; one that cannot be looked at is not taken unseen.
    if (NothingThere(errno)) return Read::kRead;
    *failure = Failed(kept, errno);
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
                 const JournalReach& reach, Status* failure) {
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
                 Status* failure) {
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
    if (error == ENOENT && Exists(manifest_name, &exists).ok() && !exists) return Read::kRead;
    *failure = Failed(manifest_name, error);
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

}  // namespace journal_folder

using namespace journal_folder;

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

}  // namespace orvane
