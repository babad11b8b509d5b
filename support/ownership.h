// The owner, group and permission bits a file the layer makes or replaces
// is to have, taken from a model and given to the file.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "support/result.h"

namespace orvane {

/// The owner, group and (when `set_bits`) permission bits a file is to have.
struct Ownership {
  uid_t owner;
  gid_t group;
  mode_t bits;
  bool set_bits;
};
/// Those of the file or folder `info` describes.
Ownership OwnershipOf(const struct stat& info, bool set_bits);
/// True when the file `info` describes has all of `wanted` already.
bool HasOwnership(const struct stat& info, const Ownership& wanted);
/// Gives the open file `fd` what it lacks of `wanted`, making no call for
/// what is already right. The owner and group go first (a change of owner
/// may clear bits); only a privileged process may give a file away, so a
/// refused change of owner keeps the file ours, with the group where it can.
/// Gives the code of a failed change of bits, else kOk.
ResultCode GiveOwnership(int fd, const Ownership& wanted);
/// The ownership a new file named `name` is to have: that of the first of
/// `models` that exists, else the owner and group of its folder.
bool OwnershipFor(const std::string& name, const std::vector<std::string>& models,
                  Ownership* wanted);
/// The bits a new file named `name` is made with, to have `wanted`.
mode_t CreationBits(const std::string& name, const Ownership& wanted);

}  // namespace orvane
