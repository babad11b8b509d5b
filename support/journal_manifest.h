// The format of the journal's manifest and of "left", written and read.
//
// The manifest, in the folder as "manifest", is appended to and flushed
// before each change it covers:
//
//   manifest := start stamp? kind? entry*
//   start    := "R 0 " text    the revision at which the step began
//   stamp    := "S 0 " text    the revision the step stamps (journals of
//                              earlier builds have none)
//   kind     := "T 0 " text    what the journal covers: "restore" for a
//                              restore; a step's journal has none
//   entry    := "K " index " " text    the file at a path before the
//                                      change, kept as the file <index>:
//                                      <text> is "kind size device inode
//                                      path", what the kept file is as the
//                                      journal made it, kind "copy" (a copy
//                                      of the journal's own), "file" or
//                                      "link" (a second name of the regular
//                                      file or of the symbolic link found
//                                      at the path); in journals of earlier
//                                      builds <text> is the path alone
//             | "C 0 " text    a path the step brings into being
//             | "P " index " " text    the bytes of a file rewritten in place,
//                                      in the kept file <index> (the step's
//                                      pack): <text> is "offset size seconds
//                                      nanoseconds mode owner group path":
//                                      where the bytes lie there, and the
//                                      file's modification time, permission
//                                      bits and owner
//   text     := length " " byte{length} check "\n"    length in decimal
//   check    := " " hex{16}    the CRC-64 of every byte of the manifest
//                              before it, in lowercase hexadecimal
//
// Journals of earlier builds have no check in any entry; one is read as
// before. A kept file that is not what its entry says it is (another
// kind, file or size: a name swapped for a link, say) is refused, and so
// is one that an entry of an earlier build names unless it is a regular
// file: an undo never puts a link where the step found a file, nor the
// other way round. Only the last entry may be cut short (by a crash amid its write,
// which also may leave zero bytes past it): it covers a change that was
// never made, and is ignored. An entry that is wrong, or whose check does
// not match, where more bytes follow, is damage: the journal is refused,
// as is one that names a path outside its JournalReach, or holds an entry
// its step could not have written (see ReadJournal).
//
// Beside the manifest, "left" holds what each file the undo would put back
// was like when the step was done with it (closed after its writes, or
// renamed into place), one line a file, each written at once and never
// flushed by the journal, each with a check of its own:
//
//   left := ("L 0 " text)*    <text> is "size modified changed links path",
//                              the times in nanoseconds; a size of -1 says
//                              the step is changing the file again, one of
//                              -2 that another program wrote to it before
//                              the step was done with it
//
// A file that no longer stands so when the undo comes (another program
// wrote to it meanwhile: its size, or its modification or change time, is
// not what the step left) is kept whole beside the file put back, as
// "<name>.written-during-upgrade" (a number added where that is taken);
// the undo says so. A kill loses none of these lines; a crash of the
// machine may lose those the system had not written out, and a file whose
// line is lost, or cut short, is put back as before this was known, with
// no copy: the copies are of other programs' bytes alone, never of the
// step's own. A file the step never wrote into needs no line.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

/// Where in the step's pack a file's kept bytes are, and the modification
/// time, permission bits and owner the file had then.
struct PackedPlace {
  int64_t offset = 0;
  int64_t size = 0;
  int64_t seconds = 0;
  int64_t nanoseconds = 0;
  int64_t mode = 0;
  int64_t owner = 0;
  int64_t group = 0;
};

/// What a kept file is, as the journal made it: the K entry records it, and
/// an undo takes only a kept file that is still so.
struct KeptFacts {
  enum class Kind {
    kCopy,  // a copy of the journal's own
    kFile,  // a second name of the regular file found at the path
    kLink,  // a second name of the symbolic link found there
  };
  Kind kind = Kind::kCopy;
  int64_t size = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
};

/// The sizes of the lines of "left" that say no more than how the step left a file.
inline constexpr int64_t kLeftChangingAgain = -1;
inline constexpr int64_t kLeftWrittenByAnother = -2;

namespace journal_folder {

// The tags of the manifest's entries.
inline constexpr char kRevisionTag = 'R';
inline constexpr char kStampTag = 'S';
inline constexpr char kKindTag = 'T';
inline constexpr char kKeptTag = 'K';
inline constexpr char kCreatedTag = 'C';
inline constexpr char kPackedTag = 'P';
/// The tag of the lines of "left".
inline constexpr char kLeftTag = 'L';
/// What the kind entry of a restore's journal says.
inline constexpr const char* kRestoreKind = "restore";

/// Files up to this size whose bytes change in place are kept in the step's
/// pack, one kept file for the bytes of many: a file system pays for every
/// file it frees, and a board has thousands of small ones.
inline constexpr int64_t kPackedFileBytes = int64_t{1} << 20;

struct Entry {
  char tag;
  int index;
  std::string text;    // for a packed or a kept entry, once read: its path
  PackedPlace place;   // for a packed entry
  KeptFacts kept;      // for a kept entry that records them
  bool facts = false;  // a kept entry of an earlier build records none
};

// How the reading of one entry ended.
enum class Parsed {
  kEntry,     // a whole entry
  kCutShort,  // the bytes end inside the entry: the tail of a write a crash cut short
  kInvalid,   // a byte that no entry holds there
};

// A manifest as read: its whole entries, and where it is damaged, if it is.
struct Manifest {
  std::vector<Entry> entries;
  std::string damage;  // empty when every byte belongs to an entry or to a torn last one
};

/// One entry of the manifest with its check: `*crc`, the CRC-64 register
/// run over the manifest so far, is run over the entry too.
std::string FormatEntry(char tag, int index, const std::string& text, uint64_t* crc);
/// Whether `tag` is one of the manifest's.
bool IsTag(char tag);
/// Reads the entry at `*at` of `bytes`, moving `*at` past it.
Parsed ParseEntry(const std::string& bytes, size_t* at, int* checked, uint64_t* crc, Entry* entry,
                  bool (*is_tag)(char) = IsTag);
/// The entries of a manifest, and its damage where it has some.
Manifest ParseManifest(const std::string& bytes);
/// Reads a decimal number, signed where `sign` allows, ended by a blank.
bool TakeNumber(std::string_view* text, bool sign, int64_t* value);
/// The place and the path of a packed entry's text; false where it holds none.
bool ReadPackedText(const std::string& text, PackedPlace* place, std::string* path);
/// The facts and the path of a kept entry's text; false where it holds none.
bool ReadKeptText(const std::string& text, KeptFacts* facts, std::string* path);
/// The text of a packed entry: "offset size seconds nanoseconds mode owner
/// group path".
std::string PackedText(const PackedPlace& place, const std::string& path);
/// The text of a kept entry: "kind size device inode path".
std::string KeptText(const KeptFacts& facts, const std::string& path);
/// What the kept file of `info`, just made by the journal (`copied`: as a
/// copy, else as a second name), is.
KeptFacts FactsOf(const struct stat& info, bool copied);

}  // namespace journal_folder

}  // namespace orvane
