// A small board at "1.10 A11" that holds every file of every step of the
// chain: three users, two message bases with lastread and scan files, two
// file bases with file lists and scan files, both group files, themes,
// events and servers. Three more message bases lie in a folder that is not
// there, in a "folder" that is a file, and in the root itself; one more
// file base in a missing folder below DATA. Every user has a stored scan record in every file
// base, so a run makes the same bytes whenever it runs.
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "tests/installation.h"

namespace orvane::testing {

/// Relative path (from the installation's root) to content.
using FileMap = std::map<std::string, ByteVector>;

inline constexpr int kSampleUsers = 3;

/// The data files of the sample board, relative to the root, in the order
/// the chain first touches them.
struct SampleFile {
  const char* path;
  int record_size;
};
inline void PrintTo(const SampleFile& f, std::ostream* os) { *os << f.path; }
inline constexpr SampleFile kSampleFiles[] = {
    {"DATA/users.dat", 1536},  {"DATA/mbases.dat", 640},  {"MSGS/general.jlr", 16},
    {"MSGS/local.jlr", 16},    {"DATA/groups_g.dat", 63}, {"DATA/groups_f.dat", 63},
    {"DATA/fbases.dat", 495},  {"DATA/uploads.dir", 121}, {"DATA/archive.dir", 121},
    {"DATA/theme.dat", 768},   {"MSGS/general.scn", 2},   {"MSGS/local.scn", 2},
    {"DATA/uploads.scn", 5},   {"DATA/archive.scn", 5},   {"DATA/event.dat", 412},
    {"DATA/servers.dat", 128},
};

/// The sample board's files that name the board's own folder, which differ
/// from board to board.
inline const std::vector<std::string> kNamingTheirFolder = {"DATA/mbases.dat", "DATA/servers.dat",
                                                            "orvane.dat"};

/// Writes the sample board's files into `board` (made at "1.10 A11"); its
/// message bases keep their files in `<root>/MSGS/`.
void WriteSampleBoard(Installation& board);

/// Moves `file` (from the root) into STORE/ and puts a symbolic link to it
/// in its place, to an empty file where there was none; the path it has now.
std::string MoveBehindALink(const Installation& board, const std::string& file);

/// Every regular file below the root with its bytes; with `skip_journal`,
/// without the files of a step's rollback journal.
FileMap Contents(const Installation& board, bool skip_journal = false);

/// The paths whose bytes differ between `a` and `b`, or that only one holds.
std::vector<std::string> Differing(const FileMap& a, const FileMap& b);

/// Empties the root and writes `files` into it.
void RestoreContents(const Installation& board, const FileMap& files);

/// `output` without the notes of the bases passed over because their folder
/// is not there, each a line of its own (the sample board has such bases).
std::string WithoutPassedOverNotes(std::string output);

/// The words after `title` on each console line that starts with it, past
/// any note of a base passed over.
std::vector<std::string> ResultWords(const std::string& output, const std::string& title);

/// True for the words of a conversion that reports success.
bool SaysSuccess(const std::string& words);

}  // namespace orvane::testing
