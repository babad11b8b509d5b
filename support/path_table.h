// A set of paths kept small: a step of a board with many bases notes tens of
// thousands of them. Each folder is kept once; each path holds the number of
// its folder and the rest of its name, in one block of characters. A path is
// found by a hash, and only ever taken as found once its stored name is the
// name asked for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

class PathTable {
 public:
  static constexpr uint32_t kAbsent = UINT32_MAX;

  /// The number of `path`, kAbsent when it is not in the table.
  uint32_t Find(std::string_view path) const;
  /// The number of `path`, added (numbered after every path so far) when it
  /// is not in the table yet.
  uint32_t Add(std::string_view path);
  /// The path numbered `index`.
  std::string Path(uint32_t index) const;
  /// The number of paths; they are numbered from 0 up.
  size_t size() const { return entries_.size(); }
  void Clear();

 private:
  struct Span {
    uint32_t offset;
    uint32_t length;
  };
  struct Entry {
    uint32_t folder;
    Span name;
  };
  // Open addressing: each slot holds a number plus one, 0 when free.
  using Slots = std::vector<uint32_t>;

  std::string_view Folder(uint32_t index) const;
  std::string_view Name(uint32_t index) const;
  // The slot that holds `folder`, or the free one where it would go.
  size_t FolderSlot(std::string_view folder) const;
  // The slot that holds the path of `name` in folder number `folder`, or the
  // free one where it would go.
  size_t EntrySlot(uint32_t folder, std::string_view name) const;
  void GrowFolders();
  void GrowEntries();

  std::string folder_chars_;
  std::vector<Span> folders_;
  Slots folder_slots_;
  std::string name_chars_;
  std::vector<Entry> entries_;
  Slots entry_slots_;
};

}  // namespace orvane
