#include "tests/sample_board.h"

#include <filesystem>
#include <set>
#include <sstream>
#include <vector>

#include "support/bytes.h"
#include "support/journal.h"

namespace orvane::testing {

namespace {

namespace fs = std::filesystem;

// Bytes that differ from one offset to the next and are never zero, so a
// field taken from the wrong place shows.
ByteVector Pattern(size_t size, int seed) {
  ByteVector bytes(size);
  // The remainder is 0 to 250, so the added 1 keeps every byte between 1 and 251. With seed 11,
  // offset 0 gives 341 % 251 + 1 = 91 and offset 1 gives 98.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((i * 7 + seed * 31) % 251 + 1);
  return bytes;
}

ByteVector User(int i) {
  ByteVector user = Pattern(1536, 11 + i);
  // The ids are 1001, 1018 and 1035 for the three users, so an id cannot be mistaken for a record
  // number.
  PutInt32(user, 0, 1001 + 17 * i);                             // UserId
  PutStr(user, 70, 15, std::string("Secret") + char('a' + i));  // Password
  PutStr(user, 923, 8, "03/15/95");                             // Date1
  PutStr(user, 933, 8, i == 1 ? "13/01/99" : "11/30/19");       // Date2, once no date
  Put32(user, 1044, 0x2A4F5C21u + static_cast<uint32_t>(i));    // DosDateTime stamps
  Put32(user, 1048, 0x1E210000u);
  return user;
}

ByteVector MessageBase(const std::string& path, int i, const char* name, uint8_t a, uint8_t b) {
  ByteVector base = Pattern(640, 50 + i);
  PutStr(base, 116, 40, name);  // FileName
  PutStr(base, 157, 80, path);  // Path
  Put8(base, 485, a);           // ScanDefaultA
  Put8(base, 486, b);           // ScanDefaultB
  return base;
}

ByteVector FileBase(int i, const char* name, uint8_t scan_default) {
  ByteVector base = Pattern(495, 80 + i);
  PutStr(base, 104, 40, name);    // FileName
  Put8(base, 454, scan_default);  // ScanDefault
  return base;
}

// JAM lastread records naming users by record number; 9 names nobody.
ByteVector LastReads(std::initializer_list<int32_t> user_numbers, size_t fragment) {
  // Whole records of 16 bytes come first, then `fragment` bytes that belong to no whole record.
  // {3, 1, 0} with a fragment of 5 makes 3 * 16 + 5 = 53 bytes.
  ByteVector all;
  int n = 0;
  for (int32_t number : user_numbers) {
    ByteVector record = Pattern(16, 90 + n++);
    PutInt32(record, 4, number);
    all.insert(all.end(), record.begin(), record.end());
  }
  ByteVector tail = Pattern(fragment, 7);
  all.insert(all.end(), tail.begin(), tail.end());
  return all;
}

ByteVector FileList(std::initializer_list<const char*> names) {
  std::vector<ByteVector> records;
  int n = 0;
  for (const char* name : names) {
    ByteVector record = Pattern(121, 120 + n++);
    PutStr(record, 0, 120, name);
    records.push_back(record);
  }
  return Join(records);
}

// Old file-base scan records, one for every user: setting and DosDateTime.
ByteVector FileScans(uint8_t first_setting) {
  std::vector<ByteVector> records;
  for (int u = 0; u < kSampleUsers; ++u) {
    ByteVector record(5);
    // The settings cycle through 0, 1 and 2 from user to user: a first setting of 2 gives 2, 0, 1.
    // The stamp fills the other four bytes of the record.
    Put8(record, 0, static_cast<uint8_t>((first_setting + u) % 3));
    Put32(record, 1, 0x2C3A8000u + static_cast<uint32_t>(u) * 0x21);
    records.push_back(record);
  }
  return Join(records);
}

ByteVector Groups(int count, int seed) {
  std::vector<ByteVector> records;
  for (int g = 0; g < count; ++g) {
    ByteVector record = Pattern(63, seed + g);
    PutStr(record, 0, 30, "Group " + std::to_string(g + 1));
    PutStr(record, 31, 30, "Members of group " + std::to_string(g + 1));
    records.push_back(record);
  }
  return Join(records);
}

ByteVector Records(int count, size_t size, int seed) {
  std::vector<ByteVector> records;
  for (int r = 0; r < count; ++r) records.push_back(Pattern(size, seed + r));
  return Join(records);
}

// The first test takes files directly inside the journal folder, the second those in folders
// further down.
bool InJournal(const std::string& relative) {
  return fs::path(relative).parent_path().filename() == kJournalFolderName ||
         relative.find(std::string(kJournalFolderName) + "/") != std::string::npos;
}

}  // namespace

// The message bases hold absolute paths below board.root(), so boards in different roots differ in
// mbases.dat. The config is changed in memory first and reaches the disk only with WriteConfig().
void WriteSampleBoard(Installation& board) {
  PutStr(board.config(), 503, 80, "Orvane sample board");
  board.WriteConfig();
  board.MakeDirectory("MSGS");
  board.WriteDataFile("users.dat", Join({User(0), User(1), User(2)}));
  const std::string messages = board.root() + "/MSGS/";
  // Besides two bases in MSGS, one in a folder that is not there, one in a
  // "folder" that is a file, and one in the root itself.
  board.WriteDataFile("mbases.dat", Join({MessageBase(messages, 0, "general", 0, 1),
                                          MessageBase(messages, 1, "local", 1, 2),
                                          MessageBase(board.root() + "/nodir/", 2, "gone", 0, 0),
                                          MessageBase(board.root() + "/afile/", 3, "inside", 1, 1),
                                          MessageBase(board.root() + "/", 4, "atroot", 2, 0)}));
  board.WriteFile("afile", Pattern(12, 5));
  board.WriteFile("atroot.jlr", LastReads({2, 3}, 0));
  // Scan files here hold two bytes for each user, so six bytes cover all three users.
  board.WriteFile("atroot.scn", ByteVector{1, 1, 0, 0, 1, 0});
  board.WriteFile("MSGS/general.jlr", LastReads({1, 2, 3, 9}, 0));
  // Besides a user number of 0, this file ends in five stray bytes, too few for a record.
  board.WriteFile("MSGS/local.jlr", LastReads({3, 1, 0}, 5));
  board.WriteFile("MSGS/general.scn", ByteVector{1, 0, 0, 1, 1, 1});
  board.WriteFile("MSGS/local.scn", ByteVector{0, 0, 1, 0});  // user 3 gets the defaults
  board.WriteDataFile("groups_g.dat", Groups(3, 130));
  board.WriteDataFile("groups_f.dat", Groups(2, 140));
  // The third file base names a folder below DATA that is not there.
  board.WriteDataFile("fbases.dat", Join({FileBase(0, "uploads", 2), FileBase(1, "archive", 0),
                                          FileBase(2, "nodir/lost", 1)}));
  // The .dir and .scn files take their base's name; "uploads" and "archive" have both,
  // "nodir/lost" has neither.
  board.WriteDataFile("uploads.dir", FileList({"readme.txt", "Game.ZIP", "tools-1.2.tar"}));
  board.WriteDataFile("archive.dir", FileList({"OLD.ARJ", "notes"}));
  board.WriteDataFile("uploads.scn", FileScans(0));
  board.WriteDataFile("archive.scn", FileScans(2));
  board.WriteDataFile("theme.dat", Records(2, 768, 150));
  board.WriteDataFile("event.dat", Records(2, 412, 160));
  board.WriteDataFile("servers.dat", Records(2, 128, 170));
}

FileMap Contents(const Installation& board, bool skip_journal) {
  FileMap files;
  for (auto& [path, bytes] : board.Snapshot()) {
    if (skip_journal && InJournal(path)) continue;
    files.emplace(path, std::move(bytes));
  }
  return files;
}

std::string MoveBehindALink(const Installation& board, const std::string& file) {
  board.MakeDirectory("STORE");
  const std::string target = board.Path("STORE/") + fs::path(file).filename().string();
  if (board.Exists(file)) {
    fs::rename(board.Path(file), target);
  } else {
    board.WriteFile("STORE/" + fs::path(file).filename().string(), {});
  }
  fs::create_symlink(target, board.Path(file));
  return target;
}

std::vector<std::string> Differing(const FileMap& a, const FileMap& b) {
  std::vector<std::string> paths;
  for (const auto& [path, bytes] : a) {
    auto other = b.find(path);
    if (other == b.end() || other->second != bytes) paths.push_back(path);
  }
  for (const auto& [path, bytes] : b) {
    if (!a.contains(path)) paths.push_back(path);
  }
  return paths;
}

void RestoreContents(const Installation& board, const FileMap& files) {
  // The folders that hold a file of `files` stay the same folders, as a
  // board's do between runs (a restore writes only into those it backed up).
  std::set<fs::path> holding;
  for (const auto& [path, bytes] : files) {
    for (fs::path folder = fs::path(board.Path(path)).parent_path();
         folder.string().size() > board.root().size(); folder = folder.parent_path()) {
      holding.insert(folder);
    }
  }
  std::vector<fs::path> gone;
  for (const auto& entry : fs::recursive_directory_iterator(board.root())) {
    if (entry.is_symlink() || !entry.is_directory() || !holding.contains(entry.path())) {
      gone.push_back(entry.path());
    }
  }
  for (const fs::path& path : gone) fs::remove_all(path);
  for (const auto& [path, bytes] : files) {
    fs::create_directories(fs::path(board.Path(path)).parent_path());
    board.WriteFile(path, bytes);
  }
}

std::string WithoutPassedOverNotes(std::string output) {
  const std::string note = "CANNOT CREATE NEW SCAN FILE\n";
  // `at` is not moved on after an erase, because the text that followed now starts there and may
  // be another note. A note printed between a title and its result goes with its cause line, which
  // joins the two again on one line.
  for (size_t at = output.find(note); at != std::string::npos; at = output.find(note, at)) {
    output.erase(at, note.size());
    // The note's cause line goes with it.
    if (output.compare(at, 2, "  ") == 0) output.erase(at, output.find('\n', at) + 1 - at);
  }
  return output;
}

// Gives one entry for each line that starts with `title`, in the order printed, holding the rest
// of that line. The notes must go first, or a result they pushed onto a later line would be lost.
std::vector<std::string> ResultWords(const std::string& output, const std::string& title) {
  std::vector<std::string> words;
  std::istringstream lines(WithoutPassedOverNotes(output));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(title)) words.push_back(line.substr(title.size()));
  }
  return words;
}

// The whole text must match, case included: "DONE" passes, while "Done" or "DONE" with a trailing
// space does not.
bool SaysSuccess(const std::string& words) {
  return words == "Success" || words == "DONE" || words == "OK";
}

}  // namespace orvane::testing
