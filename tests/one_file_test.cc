// Whole runs of the executable on boards where two of the names the run
// converts reach one file, through a symbolic link or as two names of one
// file (a hard link): names the same conversion takes are converted once,
// and each keeps leading to the converted file; names that two conversions
// would take each in its own way keep the upgrade from starting, and the
// check names both.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/fault_file_system.h"
#include "tests/installation.h"
#include "tests/sample_board.h"

#if ORVANE_JSON_REPORT
#include <nlohmann/json.hpp>
#endif

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;

// Every occurrence of `from` in `text` replaced by `to`.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

ino_t InodeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
  return info.st_ino;
}

// ------------------------------------------------------- one conversion

// How the two group files are made one file.
enum class Joined { kSecondLinksToFirst, kFirstLinksToSecond, kBothLinkElsewhere, kHardLinks };

struct GroupCase {
  const char* name;
  Joined joined;
};
const GroupCase kGroupCases[] = {
    {"groups_f.dat a symbolic link to groups_g.dat", Joined::kSecondLinksToFirst},
    {"groups_g.dat a symbolic link to groups_f.dat", Joined::kFirstLinksToSecond},
    {"both symbolic links to one file in another folder", Joined::kBothLinkElsewhere},
    {"two names of one file", Joined::kHardLinks},
};

// Makes the two group files of `board` one file, of groups_g.dat's bytes;
// the link texts made, by path.
std::map<std::string, std::string> JoinGroupFiles(const Installation& board, Joined joined) {
  const std::string global = board.DataFilePath("groups_g.dat");
  const std::string file = board.DataFilePath("groups_f.dat");
  fs::remove(file);
  std::map<std::string, std::string> links;
  switch (joined) {
    case Joined::kSecondLinksToFirst: links["DATA/groups_f.dat"] = "groups_g.dat"; break;
    case Joined::kFirstLinksToSecond:
      fs::rename(global, file);
      links["DATA/groups_g.dat"] = "groups_f.dat";
      break;
    case Joined::kBothLinkElsewhere:
      board.MakeDirectory("STORE");
      fs::rename(global, board.Path("STORE/groups.dat"));
      links["DATA/groups_g.dat"] = board.Path("STORE/groups.dat");
      links["DATA/groups_f.dat"] = "../STORE/groups.dat";
      break;
    case Joined::kHardLinks: fs::create_hard_link(global, file); break;
  }
  for (const auto& [path, text] : links) fs::create_symlink(text, board.Path(path));
  return links;
}

// The two group files one file: it is converted once, and both names lead
// to the converted file, which holds what each name gets on a board where
// they are two files of the same bytes. The links stay links; two names
// stay two names of one file. The check says the file is converted once.
TEST(OneFile, GroupFilesThatAreOneFileAreConvertedOnce) {
  Installation apart("1.10 A11");
  WriteSampleBoard(apart);
  apart.WriteDataFile("groups_f.dat", apart.ReadDataFile("groups_g.dat"));
  const RunResult apart_run = apart.Run();
  ASSERT_EQ(apart_run.status, 0) << apart_run.output;
  for (const GroupCase& c : kGroupCases) {
    SCOPED_TRACE(c.name);
    Installation board("1.10 A11");
    WriteSampleBoard(board);
    const auto links = JoinGroupFiles(board, c.joined);

    const RunResult check = board.Run({"--check"});
    const RunResult run = board.Run();

    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(Replaced(run.output, board.root(), apart.root()), apart_run.output);
    EXPECT_EQ(board.Revision(), "1.12 A40");
    // The snapshot passes over the links: each is read through.
    FileMap seen = Contents(board);
    std::erase_if(seen, [](const auto& file) { return file.first.starts_with("STORE/"); });
    for (const auto& [path, text] : links) seen[path] = board.ReadFile(path);
    EXPECT_EQ(Differing(seen, Contents(apart)), kNamingTheirFolder);
    for (const auto& [path, text] : links) {
      ASSERT_TRUE(fs::is_symlink(board.Path(path))) << path;
      EXPECT_EQ(fs::read_symlink(board.Path(path)).string(), text);
    }
    if (c.joined == Joined::kHardLinks) {
      EXPECT_EQ(InodeOf(board.DataFilePath("groups_g.dat")),
                InodeOf(board.DataFilePath("groups_f.dat")));
    }
    if (c.joined == Joined::kBothLinkElsewhere) {
      EXPECT_EQ(std::distance(fs::directory_iterator(board.Path("STORE")), {}), 1);
    }
    // The first name the run gives the file converts it.
    std::string problem = "\n  - groups_g.dat and groups_f.dat share one file, " + board.data() +
                          "groups_g.dat: the upgrade converts it once, as groups_g.dat, and "
                          "the others leave it so";
    if (c.joined == Joined::kHardLinks) {
      problem += "; " + board.data() +
                 "groups_f.dat, another name of it, gets the converted "
                 "file too";
    }
    EXPECT_TRUE(Contains(check.output, problem + "\n")) << problem << "\nin:\n" << check.output;
    EXPECT_TRUE(Contains(check.output, "None of them keeps the upgrade from starting"))
        << check.output;
    EXPECT_FALSE(Contains(check.output, "more name that no base gives")) << check.output;
  }
}

// A step that fails after the two names of one group file took the
// converted file, or while the second took it, is undone: both names hold
// the old bytes again, still one file.
TEST(OneFile, AFailedStepPutsBothNamesOfTheGroupFileBackAsOneFile) {
  struct Fault {
    const char* name;
    Call call;
    const char* path_part;
    const char* line;         // the failed conversion's line
    const char* failed_file;  // in DATA, named by the line after it
  };
  const Fault faults[] = {
      {"the file list indexes fail", Call::kOpen, "uploads.newdfx",
       "Creating filebase list indexes           : UNABLE TO CREATE UPLOADS.DFX", "uploads.newdfx"},
      {"the second name cannot take the converted file", Call::kRename, "groups_f.dat",
       "Updating group data       : 1.10 -> 1.12 : UNABLE TO REPLACE GROUPS_F.DAT", "groups_f.dat"},
      {"the converted file cannot be given a second name", Call::kLink, "newgroups.temp",
       "Updating group data       : 1.10 -> 1.12 : UNABLE TO CREATE NEWGROUPS.TEMP",
       "newgroups.temp"},
  };
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    Installation board("1.10 A11");
    WriteSampleBoard(board);
    JoinGroupFiles(board, Joined::kHardLinks);
    const FileMap before = Contents(board);
    FaultFileSystem faulty;
    // Once: the undo then puts every name back.
    faulty.Fail(fault.call, fault.path_part, EIO, 0, 1);
    RunResult run;
    {
      ScopedFileSystem scoped(&faulty);
      run = board.RunInProcess();
    }

    EXPECT_EQ(run.status, 4) << run.output;
    const std::string lines =
        std::string(fault.line) + "\n" + CauseLine(board.DataFilePath(fault.failed_file), EIO);
    EXPECT_TRUE(Contains(run.output, lines)) << lines << "\nin:\n" << run.output;
    EXPECT_EQ(board.Revision(), "1.10 A11") << run.output;
    EXPECT_EQ(Differing(Contents(board), before), std::vector<std::string>{}) << run.output;
    EXPECT_EQ(InodeOf(board.DataFilePath("groups_g.dat")),
              InodeOf(board.DataFilePath("groups_f.dat")));
  }
}

// A run cut short (every change fails from a call on, as when the machine
// stops) once the first name of the group file took the converted file, or
// once the converted file was linked for the second: the next run undoes
// the step and ends as an uninterrupted one, both names one converted file.
TEST(OneFile, TheRunAfterAnInterruptedOneEndsWithBothNamesOfTheGroupFileOneConvertedFile) {
  Installation whole("1.10 A11");
  WriteSampleBoard(whole);
  JoinGroupFiles(whole, Joined::kHardLinks);
  ASSERT_EQ(whole.Run().status, 0);
  const ByteVector converted = whole.ReadDataFile("groups_g.dat");
  const std::pair<Call, const char*> kCutsAfter[] = {{Call::kRename, "groups_g.dat"},
                                                     {Call::kLink, "newgroups.temp"}};
  for (const auto& [call, path_part] : kCutsAfter) {
    SCOPED_TRACE(path_part);
    Installation board("1.10 A11");
    WriteSampleBoard(board);
    JoinGroupFiles(board, Joined::kHardLinks);
    FaultFileSystem faulty;
    faulty.ArmAfter(call, path_part);
    for (const Call change : {Call::kOpen, Call::kRename, Call::kUnlink, Call::kLink, Call::kSync,
                              Call::kSyncFileSystem}) {
      faulty.Fail(change, "", EIO);
    }
    RunResult cut;
    {
      ScopedFileSystem scoped(&faulty);
      cut = board.RunInProcess();
    }
    ASSERT_NE(cut.status, 0) << cut.output;
    ASSERT_TRUE(fs::exists(board.DataFilePath(".orvane-journal"))) << cut.output;

    const RunResult next = board.Run();

    EXPECT_EQ(next.status, 0) << next.output;
    EXPECT_EQ(board.Revision(), "1.12 A40");
    EXPECT_EQ(board.ReadDataFile("groups_g.dat"), converted);
    EXPECT_EQ(InodeOf(board.DataFilePath("groups_g.dat")),
              InodeOf(board.DataFilePath("groups_f.dat")));
  }
}

// ------------------------------------------------------- two conversions

// A file of the sample board, and a name of it that the run gives another
// conversion, with what each is to the run.
struct TwoConversions {
  const char* file;
  const char* who;
  const char* other_name;
  const char* other_who;
  // The first name may be the link too: the run can read the second's
  // bytes under it (orvane.dat names the DATA directory; a list the
  // second, an index not yet made, would be no list).
  bool either_way = true;
  // The run meets the second name first.
  bool other_told_first = false;
};
const TwoConversions kTwoConversions[] = {
    {"DATA/mbases.dat", "mbases.dat, which the Message base records conversion converts",
     "DATA/users.dat", "users.dat, which the User records conversion converts"},
    {"DATA/fbases.dat", "fbases.dat, which the File base records conversion converts",
     "DATA/event.dat", "event.dat, which the Event records conversion converts"},
    {"DATA/servers.dat", "servers.dat, which the Server records conversion converts",
     "DATA/event.dat", "event.dat, which the Event records conversion converts"},
    {"DATA/groups_g.dat", "groups_g.dat, which the Group data conversion converts",
     "DATA/theme.dat", "theme.dat, which the Theme definitions conversion converts"},
    {"DATA/groups_f.dat", "groups_f.dat, which the Group data conversion converts",
     "DATA/uploads.scn",
     "the .scn file of file base 1 (uploads), which the Scan settings conversion converts"},
    {"orvane.dat", "orvane.dat, which the Base configuration conversion converts", "DATA/theme.dat",
     "theme.dat, which the Theme definitions conversion converts", false, true},
    {"DATA/users.dat", "users.dat, which the User records conversion converts", "MSGS/general.jlr",
     "the .jlr file of message base 1 (general), which the Lastread pointers conversion "
     "converts",
     true, true},
    {"MSGS/local.jlr",
     "the .jlr file of message base 2 (local), which the Lastread pointers conversion converts",
     "MSGS/general.scn",
     "the .scn file of message base 1 (general), which the Scan settings conversion converts"},
    {"DATA/uploads.dir",
     "the .dir file of file base 1 (uploads), which the File list indexes conversion reads",
     "DATA/uploads.dfx",
     "the .dfx file of file base 1 (uploads), which the File list indexes conversion writes",
     false},
};

// Where two conversions would each take one file in its own way, the
// second converting what the first made of it (or the other way round),
// the upgrade does not start and writes nothing; the run and the check
// name both names and what each is to the run. So with a symbolic link
// either way round and with two names of one file.
TEST(OneFile, NamesOfOneFileThatTwoConversionsTakeKeepTheUpgradeFromStarting) {
  for (const bool hard : {false, true}) {
    for (const TwoConversions& c : kTwoConversions) {
      for (const bool other_is_link : {true, false}) {
        // Two names of one file have no direction.
        if (!other_is_link && (hard || !c.either_way)) continue;
        SCOPED_TRACE(std::string(c.file) + " and " + c.other_name +
                     (hard            ? ", two names of one file"
                      : other_is_link ? ", the second a link"
                                      : ", the first a link"));
        Installation board("1.10 A11");
        WriteSampleBoard(board);
        const std::string file = board.Path(c.file);
        const std::string other = board.Path(c.other_name);
        const std::string& link = other_is_link ? other : file;
        const std::string& target = other_is_link ? file : other;
        fs::remove(link);
        if (hard) {
          fs::create_hard_link(target, link);
        } else {
          fs::create_symlink(target, link);
        }
        const FileMap before = Contents(board);

        const RunResult check = board.Run({"--check"});
        const RunResult run = board.Run();

        const auto shown = [&board](const char* path) {
          return std::string(path) == "orvane.dat" ? std::string(path) : board.Path(path);
        };
        std::pair<std::string, std::string> told[] = {{shown(c.file), c.who},
                                                      {shown(c.other_name), c.other_who}};
        if (c.other_told_first) std::swap(told[0], told[1]);
        const std::string text =
            told[0].first + " and " + told[1].first +
            " are one file, which the upgrade would take for two: " + told[0].second + ", and " +
            told[1].second + "; it does not start until each is a file of its own";
        const std::string problem = "\n  - " + text + "\n";
        EXPECT_EQ(run.status, 3) << run.output;
        EXPECT_TRUE(Contains(run.output, problem)) << problem << "\nin:\n" << run.output;
        EXPECT_TRUE(Contains(run.output, "Nothing was written.")) << run.output;
        EXPECT_EQ(Differing(Contents(board), before), std::vector<std::string>{});
        EXPECT_EQ(fs::is_symlink(link), !hard);
        EXPECT_EQ(check.status, 3) << check.output;
        EXPECT_TRUE(Contains(check.output, problem)) << problem << "\nin:\n" << check.output;
        EXPECT_TRUE(Contains(check.output, "The upgrade would not start")) << check.output;
#if ORVANE_JSON_REPORT
        // The report as a document: the problem blocks, and names the first name.
        const RunResult json = board.Run({"--check", "--json"});
        const auto problems = nlohmann::json::parse(json.output).at("problems");
        EXPECT_TRUE(std::any_of(problems.begin(), problems.end(), [&](const auto& found) {
          return found.at("text") == text && found.at("blocking") == true &&
                 found.at("path") == told[0].first;
        })) << json.output;
#endif
      }
    }
  }
}

// Only the files of the steps a run walks count: on a board at 1.12 A37
// the group files and the lastread files are no longer converted, so
// names of one file among them keep nothing from starting, and are left.
TEST(OneFile, NamesOfOneFileThatTheRunDoesNotConvertAreLeftAlone) {
  Installation board("1.10 A11");
  WriteSampleBoard(board);
  board.SetRevision("1.12 A37");
  JoinGroupFiles(board, Joined::kSecondLinksToFirst);
  fs::remove(board.Path("MSGS/general.jlr"));
  fs::create_symlink(board.DataFilePath("users.dat"), board.Path("MSGS/general.jlr"));
  const ByteVector groups = board.ReadDataFile("groups_g.dat");

  const RunResult check = board.Run({"--check"});
  const RunResult run = board.Run();

  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(board.Revision(), "1.12 A40");
  EXPECT_FALSE(Contains(check.output, "one file")) << check.output;
  EXPECT_EQ(board.ReadDataFile("groups_g.dat"), groups);
  EXPECT_TRUE(fs::is_symlink(board.DataFilePath("groups_f.dat")));
  EXPECT_TRUE(fs::is_symlink(board.Path("MSGS/general.jlr")));
}

}  // namespace
}  // namespace orvane::testing
