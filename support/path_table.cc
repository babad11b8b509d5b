/*
 * Gives each distinct path a small number. A path is split into folder and name; folder texts are
 * stored once, and an entry pairs a folder number with its name's span. Two hash tables lead from
 * text to number, and the stored text is compared before a match counts. Add grows each table
 * before probing it, while Find only probes. Numbers follow the order of adding and hold until
 * Clear.
 */
#include "support/path_table.h"

#include <functional>
#include <utility>

namespace orvane {

namespace {

using Slots = std::vector<uint32_t>;

// A path is split after its last '/': the folder keeps the '/', so "a" and
// "/a" have folders of their own ("" and "/").
std::pair<std::string_view, std::string_view> Split(std::string_view path) {
  const size_t slash = path.rfind('/');
  // For "db/a.dat" the slash is at 2 and the cut at 3, giving "db/" and "a.dat"; joined, the two
  // parts give the path back.
  const size_t cut = slash == std::string_view::npos ? 0 : slash + 1;
  return {path.substr(0, cut), path.substr(cut)};
}

size_t Hash(std::string_view text) { return std::hash<std::string_view>{}(text); }

size_t EntryHash(uint32_t folder, std::string_view name) {
  // The folder number is mixed in so that one name found in many folders spreads over the slots;
  // adding 1 keeps folder 0 from contributing nothing.
  return Hash(name) ^ (static_cast<size_t>(folder) + 1) * 0x9E3779B97F4A7C15ULL;
}

// The first slot from `hash` on that is free or whose number `matches`.
template <typename Matches>
size_t Probe(const Slots& slots, size_t hash, Matches matches) {
  // Masking works as a remainder only because the size is a power of two. The table must have
  // slots, at least one of them free, or the search below would not end.
  const size_t mask = slots.size() - 1;
  size_t slot = (hash ^ (hash >> 29)) & mask;
  while (slots[slot] != 0 && !matches(slots[slot] - 1)) slot = (slot + 1) & mask;
  return slot;
}

// Slots for `count` numbers and one more, at most half of them taken, with
// the numbers from 0 up put back by their hashes.
template <typename HashOf>
void Regrow(Slots* slots, size_t count, HashOf hash_of) {
  // With 16 slots, 7 numbers still fit (8 * 2 = 16), while 8 make the table grow to 32 (9 * 2 =
  // 18).
  if ((count + 1) * 2 <= slots->size()) return;
  Slots grown(slots->empty() ? 16 : slots->size() * 2, 0);
  for (size_t index = 0; index < count; ++index) {
    const size_t slot = Probe(grown, hash_of(index), [](uint32_t) { return false; });
    grown[slot] = static_cast<uint32_t>(index + 1);
  }
  slots->swap(grown);
}

}  // namespace

std::string_view PathTable::Folder(uint32_t index) const {
  return std::string_view(folder_chars_).substr(folders_[index].offset, folders_[index].length);
}

std::string_view PathTable::Name(uint32_t index) const {
  const Span name = entries_[index].name;
  return std::string_view(name_chars_).substr(name.offset, name.length);
}

size_t PathTable::FolderSlot(std::string_view folder) const {
  return Probe(folder_slots_, Hash(folder),
               [&](uint32_t index) { return Folder(index) == folder; });
}

size_t PathTable::EntrySlot(uint32_t folder, std::string_view name) const {
  return Probe(entry_slots_, EntryHash(folder, name), [&](uint32_t index) {
    return entries_[index].folder == folder && Name(index) == name;
  });
}

uint32_t PathTable::Find(std::string_view path) const {
  // Before the first Add both tables have no slots at all, and a probe would read out of bounds.
  if (entries_.empty()) return kAbsent;
  const auto [folder, name] = Split(path);
  const uint32_t folder_slot = folder_slots_[FolderSlot(folder)];
  if (folder_slot == 0) return kAbsent;
  const uint32_t slot = entry_slots_[EntrySlot(folder_slot - 1, name)];
  return slot == 0 ? kAbsent : slot - 1;
}

void PathTable::GrowFolders() {
  Regrow(&folder_slots_, folders_.size(), [&](size_t index) {
    return Hash(Folder(static_cast<uint32_t>(index)));
  });
}

void PathTable::GrowEntries() {
  Regrow(&entry_slots_, entries_.size(), [&](size_t index) {
    return EntryHash(entries_[index].folder, Name(static_cast<uint32_t>(index)));
  });
}

uint32_t PathTable::Add(std::string_view path) {
  const auto [folder, name] = Split(path);
  // Growing moves numbers to other slots, so it must come before the probe whose slot is filled
  // below.
  GrowFolders();
  const size_t folder_slot = FolderSlot(folder);
  if (folder_slots_[folder_slot] == 0) {
    folders_.push_back({static_cast<uint32_t>(folder_chars_.size()),
                        static_cast<uint32_t>(folder.size())});
    folder_chars_.append(folder);
    folder_slots_[folder_slot] = static_cast<uint32_t>(folders_.size());
  }
  const uint32_t folder_index = folder_slots_[folder_slot] - 1;
  GrowEntries();
  const size_t slot = EntrySlot(folder_index, name);
  if (entry_slots_[slot] != 0) return entry_slots_[slot] - 1;
  entries_.push_back({folder_index, {static_cast<uint32_t>(name_chars_.size()),
                                     static_cast<uint32_t>(name.size())}});
  name_chars_.append(name);
  entry_slots_[slot] = static_cast<uint32_t>(entries_.size());
  return static_cast<uint32_t>(entries_.size() - 1);
}

std::string PathTable::Path(uint32_t index) const {
  std::string path(Folder(entries_[index].folder));
  path += Name(index);
  return path;
}

void PathTable::Clear() { *this = PathTable(); }

}  // namespace orvane
