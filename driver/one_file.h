// Names the run's conversions are given that reach one file, through a
// symbolic link or as folder entries of one file (hard links). Names that
// the conversions take alike are converted once; names that two
// conversions would each take in their own way would have the second read
// what the first made of the file, so the upgrade does not start.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "convert/catalogue.h"

namespace orvane {

/// What a conversion does with one of its files.
enum class NameRole : uint8_t {
  kReads,     // reads it, and leaves it
  kWrites,    // makes it anew without reading it
  kConverts,  // reads it, and what it makes of it takes its place
};

/// What `conversion` does with its file at `place`, from its inputs and outputs.
NameRole RoleOf(const Conversion& conversion, const FilePlace& place);

/// A name in the report's words: its path, and what it is to the run (a
/// fixed file's name, or which file of which base it is).
struct UsedName {
  std::string path;
  std::string who;
};
/// Names again the file at `place` (of the base at `base` in the list of
/// its kind, for a base's file).
using NameOfUse = std::function<UsedName(const FilePlace& place, uint32_t base)>;

/// A problem the names of one file bring, and whether it keeps the upgrade
/// from starting.
struct OneFileFinding {
  std::string text;
  bool blocks = false;
  std::string path;  // the name the run gives the file first
};

/// The problem of one file that `sharers` (each in the report's words)
/// share, at `path`: the upgrade `deed` ("converts it once") as the first,
/// said `first_as` (what the first name is to the run, as UsedName::who),
/// and each of `second_names`, another folder entry of the file, gets the
/// converted file too.
std::string SharedFileProblem(const std::vector<std::string>& sharers, const std::string& path,
                              const std::string& deed, const std::string& first_as,
                              const std::vector<std::string>& second_names);

/// Every name the conversions of a run are given, in the order given, kept
/// small while the bases are walked (24 bytes a name): the few whose file
/// is given under another name as well are named and looked at again.
class GivenNames {
 public:
  /// `conversion` is given `path`, its file at `place` (of the base at
  /// `base` in the list of its kind, for a base's file).
  void Add(const std::string& path, const Conversion& conversion, const FilePlace& place,
           size_t base);

  /// The findings on the files given under two or more names, in the order
  /// the first name of each was given; `name_of` names a name again. Names
  /// of a base's file that one conversion takes alike are the bases' own
  /// check's to tell.
  std::vector<OneFileFinding> Findings(const NameOfUse& name_of) const;

 private:
  // A conversion and one of its files: a catalogue holds few.
  struct Giving {
    const Conversion* conversion;
    const FilePlace* place;
    NameRole role;
  };
  struct Use {
    uint64_t file_hash;  // of the key that is the same for every name of one file
    uint64_t name_hash;  // of the name as the run spells it
    uint32_t base;
    uint16_t giving;
  };

  std::vector<Giving> givings_;
  std::vector<Use> uses_;
};

}  // namespace orvane
