#include "convert/pending_replacements.h"

#include <algorithm>
#include <utility>

#include "support/file_identity.h"

namespace orvane {

void PendingReplacements::Add(std::unique_ptr<ReplacingFile> file, std::string failure,
                              size_t slot) {
  files_.push_back(std::move(file));
  failures_.push_back(std::move(failure));
  slots_.push_back(slot);
}

void PendingReplacements::Clear() {
  files_.clear();
  failures_.clear();
  slots_.clear();
}

void PendingReplacements::DropAll() { Clear(); }

// Returns the index of the first entry with this identity, then whether to convert, then whether
// to link. Names a, b, a, c with identities X, X, X, Y give {0, true, false}, {0, false, true},
// {0, false, false}, {3, true, false}: repeats use up an index too.
Naming Namings::Next(std::string_view identity, std::string_view name) {
  const size_t index = count_++;
  // The same folder entry again, however spelt: neither converted nor linked.
  const auto named = first_of_name_.find(name);
  if (named != first_of_name_.end()) return {named->second, false, false};
  auto first = first_of_identity_.find(identity);
  const bool fresh = first == first_of_identity_.end();
  if (fresh) first = first_of_identity_.emplace(Keep(identity), index).first;
  first_of_name_.emplace(Keep(name), first->second);
  return {first->second, fresh, !fresh};
}

// The maps hold views, so the characters must never move. Growing blocks_ moves only the pointers,
// not the blocks.
std::string_view Namings::Keep(std::string_view key) {
  constexpr size_t kBlockSize = 1 << 16;
  if (key.size() > kBlockSize) {
    // A key larger than a block has one of its own, before the block with room.
    auto own = std::make_unique<char[]>(key.size());
    std::copy(key.begin(), key.end(), own.get());
    const std::string_view kept(own.get(), key.size());
    if (blocks_.empty()) {
      blocks_.push_back(std::move(own));
      block_used_ = kBlockSize;  // no room: the next key starts a block
    } else {
      // The last block must stay the one that block_used_ describes.
      blocks_.insert(blocks_.end() - 1, std::move(own));
    }
    return kept;
  }
  if (blocks_.empty() || block_used_ + key.size() > kBlockSize) {
    blocks_.push_back(std::make_unique<char[]>(kBlockSize));
    block_used_ = 0;
  }
  char* at = blocks_.back().get() + block_used_;
  std::copy(key.begin(), key.end(), at);
  block_used_ += key.size();
  return {at, key.size()};
}

std::string PendingReplacements::AddSecondName(const std::string& from, std::string link,
                                               std::string to, std::string failure, size_t slot) {
  if (link.empty()) return failure;
  // The new file is linked now, complete: the link is renamed with the rest.
  auto second = std::make_unique<ReplacingFile>(std::move(link), std::move(to));
  const Status linked = second->Link(from);
  if (!linked.ok()) return WithCause(failure, linked);
  Add(std::move(second), std::move(failure), slot);
  return {};
}

std::string NameBeside(const std::string& target, std::string_view extension,
                       std::string_view new_extension) {
  std::string name = target;
  if (name.ends_with(extension)) name.resize(name.size() - extension.size());
  name += new_extension;
  // The length is checked after the extension is swapped, and an empty name tells the caller that
  // none fits.
  return name.size() <= kMaxNameLength ? name : std::string();
}

Status NoNameBeside(const std::string& target) {
  return Status::Refused(target,
                         "a new file beside it would have a name of more than " +
                             std::to_string(kMaxNameLength) + " characters",
                         kPathNotUsable);
}

}  // namespace orvane
