#include "support/ownership.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/file_identity.h"
#include "support/file_ops.h"
#include "support/file_system.h"

namespace orvane {

namespace {

ResultCode LastError() { return ResultFromErrno(errno); }

}  // namespace

// The ownership a new file named `name` is to have: that of the first of
// `models` that exists, else the owner and group of its folder. False when
// neither can be looked at.
bool OwnershipFor(const std::string& name, const std::vector<std::string>& models,
                  Ownership* wanted) {
  struct stat info;
  for (const std::string& model : models) {
    if (!HoldsNul(model) && Fs().PathStat(model, &info) == 0) {
      *wanted = OwnershipOf(info, true);
      return true;
    }
  }
  // The bits stay the system's: 0666 less the file-creation mask.
  if (FolderStat(DirectoryOf(name), &info) != 0) return false;
  *wanted = OwnershipOf(info, false);
  return true;
}

namespace {

// True when a file made now in `folder` is certain to get `group`: a folder
// that is set-group-ID gives its own group, and so does one of our group
// either way; another folder gives ours, or its own where the file system
// is mounted to.
bool MadeWithGroup(const struct stat& folder, gid_t group) {
  // The process never changes its user or group.
  static const gid_t our_group = getegid();
  return folder.st_gid == group && ((folder.st_mode & S_ISGID) != 0 || group == our_group);
}

}  // namespace

// The bits a new file named `name` is made with, to have `wanted`. Made
// with the owner and group it is to have, it takes the model's bits at
// once (less the file-creation mask: never more than the model's). Made
// with another owner or group, it is owner-only until those are given:
// until then the model's bits would open it to users the model keeps out.
mode_t CreationBits(const std::string& name, const Ownership& wanted) {
  if (!wanted.set_bits) return 0666;
  static const uid_t us = geteuid();
  struct stat folder;
  if (wanted.owner == us && FolderStat(DirectoryOf(name), &folder) == 0 &&
      MadeWithGroup(folder, wanted.group)) {
    return wanted.bits & 0777;
  }
  return 0600;
}

Ownership OwnershipOf(const struct stat& info, bool set_bits) {
  return {info.st_uid, info.st_gid, static_cast<mode_t>(info.st_mode & 07777), set_bits};
}

bool HasOwnership(const struct stat& info, const Ownership& wanted) {
  return info.st_uid == wanted.owner && info.st_gid == wanted.group &&
         (!wanted.set_bits || (info.st_mode & 07777) == wanted.bits);
}

ResultCode GiveOwnership(int fd, const Ownership& wanted) {
  struct stat now;
  if (Fs().FileStat(fd, &now) != 0) return LastError();
  if (HasOwnership(now, wanted)) return kOk;
  const bool owner_changes = now.st_uid != wanted.owner || now.st_gid != wanted.group;
  if (owner_changes && Fs().ChangeOwner(fd, wanted.owner, wanted.group) != 0 &&
      now.st_gid != wanted.group) {
    Fs().ChangeOwner(fd, static_cast<uid_t>(-1), wanted.group);
  }
  if (!wanted.set_bits) return kOk;
  // A change of owner may have cleared bits: look again.
  if (owner_changes && Fs().FileStat(fd, &now) != 0) return LastError();
  // A set-ID bit grants the rights of the model's owner or group, never
  // those of another the file was left with.
  mode_t bits = wanted.bits;
  if (now.st_uid != wanted.owner) bits &= ~static_cast<mode_t>(S_ISUID);
  if (now.st_gid != wanted.group) bits &= ~static_cast<mode_t>(S_ISGID);
  if ((now.st_mode & 07777) == bits) return kOk;
  return Fs().ChangeMode(fd, bits) == 0 ? kOk : LastError();
}

}  // namespace orvane
