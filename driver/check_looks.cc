/*
 * Answers stat, lstat, readlink and access from memory, going to the layer below only for what is
 * not yet remembered. Each method fetches the path's entry through Of, which pairs a list in order
 * of use with a hash index into it, then obtains or replays the answer, errno included, through
 * AskOnce. PathStat and ReadLink settle the lstat question first; Access uses nothing from it.
 */
#include "driver/check_looks.h"

#include <iterator>

#include "support/file_identity.h"

namespace orvane {

RememberedLooks::RememberedLooks() { SetFileSystem(this); }

// Puts the layer beneath back in force, so nested layers must end in the reverse order of their
// making.
RememberedLooks::~RememberedLooks() { SetFileSystem(&below()); }

RememberedLooks::Looks& RememberedLooks::Of(const std::string& path) {
  auto found = by_path_.find(path);
  if (found != by_path_.end()) {
    order_.splice(order_.begin(), order_, found->second);
    return found->second->second;
  }
  if (order_.size() < kPathsRemembered) {
    order_.emplace_front(path, Looks{});
    // The key is a view of the string inside the list node; splicing relinks nodes without moving
    // them, so it stays valid.
    by_path_.emplace(order_.front().first, order_.begin());
    return order_.front().second;
  }
  // Full: the least recent entry and its index node take the new path, so
  // a long walk allocates nothing once the memory is full.
  order_.splice(order_.begin(), order_, std::prev(order_.end()));
  // Taken out before the path is overwritten: the key views that very string, and changing it in
  // place would break the index.
  auto node = by_path_.extract(order_.front().first);
  order_.front().first = path;
  order_.front().second = Looks{};
  node.key() = order_.front().first;
  by_path_.insert(std::move(node));
  return order_.front().second;
}

bool RememberedLooks::IsLink(Looks& looks, const std::string& path) {
  AskLinkStat(looks, path);
  return looks.lstat_answer.result == 0 && S_ISLNK(looks.lstat_info.st_mode);
}

// What the entry's own look finds no link tells the links followed later
// too (the check before a run) that there is none to read.
int RememberedLooks::AskLinkStat(Looks& looks, const std::string& path) {
  const bool asked = looks.lstat_answer.asked;
  const int result =
      AskOnce(looks.lstat_answer, [&] { return below().LinkStat(path, &looks.lstat_info); });
  const bool no_link =
      result == 0 ? !S_ISLNK(looks.lstat_info.st_mode) : looks.lstat_answer.error == ENOENT;
  if (!asked && no_link) NoteNoLink(path);
  return result;
}

int RememberedLooks::PathStat(const std::string& path, struct stat* info) {
  Looks& looks = Of(path);
  // A failed lstat is copied too, so stat then fails with the same errno without another call.
  if (!looks.stat_answer.asked && !IsLink(looks, path)) {
    looks.stat_answer = looks.lstat_answer;
    looks.stat_info = looks.lstat_info;
  }
  const int result = AskOnce(looks.stat_answer,
                             [&] { return below().PathStat(path, &looks.stat_info); });
  if (result == 0) *info = looks.stat_info;
  return result;
}

int RememberedLooks::LinkStat(const std::string& path, struct stat* info) {
  Looks& looks = Of(path);
  const int result = AskLinkStat(looks, path);
  if (result == 0) *info = looks.lstat_info;
  return result;
}

int RememberedLooks::ReadLink(const std::string& path, std::string* target) {
  Looks& looks = Of(path);
  if (!looks.link_answer.asked && !IsLink(looks, path)) {
    looks.link_answer = looks.lstat_answer;
    // The entry exists but is no link: lstat's 0 becomes -1 with EINVAL, while a failure such as
    // ENOENT stays as copied.
    if (looks.link_answer.result == 0) looks.link_answer = {true, -1, EINVAL};
  }
  const int result = AskOnce(looks.link_answer,
                             [&] { return below().ReadLink(path, &looks.link_target); });
  if (result == 0) *target = looks.link_target;
  return result;
}

int RememberedLooks::Access(const std::string& path, int mode) {
  Looks& looks = Of(path);
  // Two modes are kept per path: after R_OK | W_OK and W_OK, a query for W_OK | X_OK goes below
  // every time.
  for (int i = 0; i < 2; ++i) {
    if (looks.access_modes[i] == -1) looks.access_modes[i] = mode;
    if (looks.access_modes[i] != mode) continue;
    return AskOnce(looks.access_answers[i], [&] { return below().Access(path, mode); });
  }
  return below().Access(path, mode);
}

}  // namespace orvane
