// Whole runs of the executable, and its --check, on boards where an earlier
// run left something under the name of a file a step makes: a regular
// file, a symbolic link or a folder, beside a data file that is there and
// beside one that is missing. A file or a link there is replaced or removed,
// so that the board ends as the same board without it; a folder is left
// alone where nothing is made under its name, with a warning of --check, and keeps the
// upgrade from starting where something is; the check and the run agree.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/installation.h"
#include "tests/sample_board.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;

// What a step makes under a temporary's name.
enum class Made {
  kNothing,    // nothing: the file is rewritten where it stands, or not there
  kMade,       // the new file, which the step cannot do without
  kIfItCan,    // the new file; where it cannot be made, the conversion goes on without it
};

struct LeftCase {
  const char* temporary;  // from the root
  const char* revision;
  std::vector<const char*> data;  // the files it stands for, all removed for "missing"
  Made beside_present;
  Made beside_missing;
  const char* step = nullptr;  // the revision its step starts from, where it is made
};

const LeftCase kCases[] = {
    {"orvane.dat.new", "1.12 A37", {}, Made::kMade, Made::kNothing, "1.12 A37"},
    {"DATA/newgroups.temp", "1.10 A11", {"DATA/groups_g.dat", "DATA/groups_f.dat"}, Made::kMade,
     Made::kNothing, "1.10 A11"},
    {"DATA/theme.new", "1.10 A11", {"DATA/theme.dat"}, Made::kMade, Made::kNothing, "1.12 A3"},
    {"DATA/uploads.newdfx", "1.10 A11", {"DATA/uploads.dir"}, Made::kMade, Made::kNothing,
     "1.10 A11"},
    // A lastread file of one name, and a small scan file, are rewritten
    // where they stand.
    {"MSGS/general.jlr.tmp", "1.10 A11", {"MSGS/general.jlr"}, Made::kNothing, Made::kNothing},
    {"MSGS/general.newscn", "1.10 A11", {"MSGS/general.scn"}, Made::kNothing, Made::kIfItCan},
    {"DATA/uploads.newscn", "1.10 A11", {"DATA/uploads.scn"}, Made::kNothing, Made::kIfItCan},
    {"DATA/users.new", "1.12 A37", {"DATA/users.dat"}, Made::kMade, Made::kNothing, "1.12 A37"},
    {"DATA/fbases.new", "1.12 A37", {"DATA/fbases.dat"}, Made::kMade, Made::kNothing, "1.12 A37"},
    {"DATA/mbases.new", "1.12 A37", {"DATA/mbases.dat"}, Made::kMade, Made::kNothing, "1.12 A37"},
    {"DATA/servers.new", "1.12 A37", {"DATA/servers.dat"}, Made::kMade, Made::kNothing, "1.12 A37"},
    {"DATA/event.new", "1.12 A37", {"DATA/event.dat"}, Made::kMade, Made::kNothing, "1.12 A37"},
};

enum class Kind { kFile, kLink, kFolder };

// The sample board at `revision`, without the files of `missing`.
void WriteBoard(Installation& board, const LeftCase& c, bool missing) {
  WriteSampleBoard(board);
  board.SetRevision(c.revision);
  if (missing) {
    for (const char* file : c.data) fs::remove(board.Path(file));
  }
}

// Where a link left at a temporary's name points: a file outside every
// folder the board names.
constexpr const char* kStore = "STORE/kept";
const ByteVector kKept = {'k', 'e', 'p', 't'};

void LeaveAt(Installation& board, const std::string& name, Kind kind) {
  switch (kind) {
    case Kind::kFile: board.WriteFile(name, ByteVector(100, 0xEE)); break;
    case Kind::kLink:
      board.MakeDirectory("STORE");
      board.WriteFile(kStore, kKept);
      fs::create_symlink(board.Path(kStore), board.Path(name));
      break;
    case Kind::kFolder:
      board.MakeDirectory(name);
      board.WriteFile(name + "/inside", kKept);
      break;
  }
}

// `output` without the free space, which the other users of the disk change.
std::string Comparable(const std::string& output) {
  std::string kept;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    end = end == std::string::npos ? output.size() : end + 1;
    const std::string line = output.substr(start, end - start);
    if (!line.starts_with("Disk space on ")) kept += line;
    start = end;
  }
  return kept;
}

// The files of `board` but for those the link at a temporary points to.
FileMap BoardFiles(const Installation& board) {
  FileMap files = Contents(board);
  std::erase_if(files, [](const auto& file) { return file.first.starts_with("STORE/"); });
  return files;
}

std::string InTheWayWarning(const std::string& path) {
  return path + " is not a regular file, and no conversion makes a file there: the upgrade "
                "leaves it as it is";
}
std::string NotMadeWarning(const std::string& path) {
  return path + " is not a regular file: the new file cannot be made there, and the "
                "conversion goes on without it";
}
std::string CannotBeWritten(const std::string& path, const std::string& revision) {
  return "\n  - " + path + " is not a regular file: it cannot be written, the step fails and " +
         "the run stops at " + revision + "\n";
}

// Runs `test` on each case with the files it stands for there and, where
// it stands for any, without them, with what is made there in that case.
template <typename Test>
void ForEveryCase(Test test) {
  for (const LeftCase& c : kCases) {
    for (const bool missing : {false, true}) {
      if (missing && c.data.empty()) continue;
      SCOPED_TRACE(std::string(c.temporary) + (missing ? ", its file missing" : ""));
      test(c, missing, missing ? c.beside_missing : c.beside_present);
    }
  }
}

// Every case with what is left as `kind`: the check and the run on the
// board, against the check and the run on the same board without it.
void CheckEveryCase(Kind kind) {
  ForEveryCase([&](const LeftCase& c, bool missing, Made made) {
    // The same board in the same folder, first without what is left.
    Installation board("1.10 A11");
    WriteBoard(board, c, missing);
    const FileMap start = Contents(board);
    const RunResult twin_check = board.Run({"--check"});
    const RunResult twin_run = board.Run();
    FileMap twin = BoardFiles(board);
    // A scan file made anew holds the moment it was made: of those, only
    // their sizes are compared.
    const auto made_now = [&](FileMap& files) {
      if (!missing) return;
      for (const char* file : c.data) {
        if (files.contains(file)) files[file].assign(files[file].size(), 0);
      }
    };
    made_now(twin);
    RestoreContents(board, start);
    LeaveAt(board, c.temporary, kind);
    const std::string left = board.Path(c.temporary);
    // As the lines name it: a file in the root by its name alone.
    const std::string named = fs::path(c.temporary).has_parent_path() ? left : c.temporary;
    const FileMap before = BoardFiles(board);

    const RunResult check = board.Run({"--check"});
    const RunResult run = board.Run();

    const std::string expected_check = Comparable(twin_check.output);
    if (kind == Kind::kLink) {
      EXPECT_EQ(board.ReadFile(kStore), kKept);
    }
    if (twin_run.status == 3) {
      // An upgrade that does not start leaves everything, the leftover too.
      EXPECT_EQ(check.status, 3) << check.output;
      EXPECT_EQ(run.status, 3) << run.output;
      EXPECT_EQ(Differing(BoardFiles(board), before), std::vector<std::string>{});
      return;
    }
    if (kind != Kind::kFolder) {
      // Replaced or removed: the board ends as the one without it.
      EXPECT_EQ(check.status, twin_check.status) << check.output;
      EXPECT_EQ(Comparable(check.output), expected_check);
      EXPECT_EQ(run.status, twin_run.status) << run.output;
      EXPECT_EQ(run.output, twin_run.output);
      FileMap files = BoardFiles(board);
      made_now(files);
      EXPECT_EQ(Differing(files, twin), std::vector<std::string>{});
      EXPECT_FALSE(fs::exists(fs::symlink_status(left))) << run.output;
      return;
    }
    ASSERT_TRUE(fs::is_directory(fs::symlink_status(left)));
    EXPECT_EQ(board.ReadFile(std::string(c.temporary) + "/inside"), kKept);
    switch (made) {
      case Made::kNothing: {
        // Left alone, said by a warning, and the board converted as the twin.
        const std::string warning = InTheWayWarning(named);
        EXPECT_EQ(check.status, twin_check.status) << check.output;
        EXPECT_TRUE(Contains(check.output, "\n  - " + warning + "\n")) << check.output;
        EXPECT_EQ(run.status, twin_run.status) << run.output;
        EXPECT_EQ(run.output, twin_run.output);
        FileMap files = BoardFiles(board);
        files.erase(std::string(c.temporary) + "/inside");
        made_now(files);
        EXPECT_EQ(Differing(files, twin), std::vector<std::string>{});
        break;
      }
      case Made::kIfItCan:
        EXPECT_EQ(check.status, twin_check.status) << check.output;
        EXPECT_TRUE(Contains(check.output, "\n  - " + NotMadeWarning(named) + "\n"))
            << check.output;
        EXPECT_EQ(run.status, twin_run.status) << run.output;
        EXPECT_TRUE(Contains(run.output, "\nWarning: " + NotMadeWarning(named) + "\n"))
            << run.output;
        break;
      case Made::kMade: {
        // Refused by the check and before the run, which writes nothing.
        const std::string problem = CannotBeWritten(named, c.step);
        EXPECT_EQ(check.status, 3) << check.output;
        EXPECT_TRUE(Contains(check.output, problem)) << check.output;
        EXPECT_EQ(run.status, 3) << run.output;
        EXPECT_TRUE(Contains(run.output, problem)) << run.output;
        EXPECT_TRUE(Contains(run.output, "\nThe upgrade did not start: ")) << run.output;
        EXPECT_EQ(Differing(BoardFiles(board), before), std::vector<std::string>{});
        break;
      }
    }
  });
}

TEST(LeftNames, AFileLeftUnderATemporarysNameIsReplacedOrRemoved) { CheckEveryCase(Kind::kFile); }

TEST(LeftNames, ALinkLeftUnderATemporarysNameIsDetached) { CheckEveryCase(Kind::kLink); }

TEST(LeftNames, AFolderLeftUnderATemporarysNameStaysWhereNothingIsMadeAndRefusesWhereSomethingIs) {
  CheckEveryCase(Kind::kFolder);
}

// A backup of a board with a folder under a temporary's name: where the run
// leaves the folder alone, the backup neither copies it nor lists it as a
// file to remove, so that the upgrade runs and the restore brings the board
// back with the folder as it was; where a conversion makes its file there,
// the backup is refused before anything is copied, as the upgrade is.
TEST(LeftNames, ABackupLeavesAFolderAloneWhereTheRunDoes) {
  ForEveryCase([&](const LeftCase& c, bool missing, Made made) {
    Installation board("1.10 A11");
    WriteBoard(board, c, missing);
    const FileMap start = Contents(board);
    const int twin_status = board.Run().status;
    RestoreContents(board, start);
    LeaveAt(board, c.temporary, Kind::kFolder);
    const std::string left = board.Path(c.temporary);
    const std::string named = fs::path(c.temporary).has_parent_path() ? left : c.temporary;
    const std::string backup = board.root() + "-backup";
    const FileMap before = BoardFiles(board);

    const RunResult run = board.Run({"--backup", backup});

    ASSERT_TRUE(fs::is_directory(fs::symlink_status(left)));
    EXPECT_EQ(board.ReadFile(std::string(c.temporary) + "/inside"), kKept);
    if (made == Made::kMade || twin_status == 3) {
      EXPECT_EQ(run.status, 3) << run.output;
      if (made == Made::kMade) {
        EXPECT_TRUE(Contains(run.output, CannotBeWritten(named, c.step))) << run.output;
      }
      EXPECT_TRUE(Contains(run.output, "\nThe upgrade did not start: ")) << run.output;
      EXPECT_FALSE(fs::exists(backup)) << run.output;
      EXPECT_EQ(Differing(BoardFiles(board), before), std::vector<std::string>{});
      return;
    }
    EXPECT_EQ(run.status, twin_status) << run.output;
    EXPECT_FALSE(Contains(run.output, "backup not made")) << run.output;

    const RunResult restore = board.Run({"--restore", backup});

    EXPECT_EQ(restore.status, 0) << restore.output;
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(left))) << restore.output;
    EXPECT_EQ(Differing(BoardFiles(board), before), std::vector<std::string>{});
    fs::remove_all(backup);
  });
}

// A pipe is left alone as a folder is: a backup that read it as a file would
// wait for a writer that never comes.
TEST(LeftNames, ABackupLeavesAPipeAloneWhereTheRunDoes) {
  Installation board("1.10 A11");
  WriteSampleBoard(board);
  board.SetRevision("1.12 A37");
  fs::remove(board.Path("DATA/event.dat"));
  const std::string pipe = board.Path("DATA/event.new");
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  const std::string backup = board.root() + "-backup";
  const FileMap before = BoardFiles(board);

  const RunResult run = board.Run({"--backup", backup});
  const RunResult restore = board.Run({"--restore", backup});

  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(restore.status, 0) << restore.output;
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(pipe)));
  EXPECT_EQ(Differing(BoardFiles(board), before), std::vector<std::string>{});
  fs::remove_all(backup);
}

// A small scan file past the bound of bytes held takes its new bytes where
// it stands from a new file, copied over it: with a folder under that new
// file's name, its bytes are held all the same, so that the run goes on as
// the check says it does.
TEST(LeftNames, AFolderUnderANewScanFilesNameHoldsItsBytesPastTheBound) {
  BatchLimits copied = CurrentRun().limits;
  copied.held_bytes = 0;
  ScopedBatchLimits limits(copied);
  const char* const kNewScanFiles[] = {"MSGS/general.newscn", "MSGS/local.newscn",
                                       "DATA/uploads.newscn", "DATA/archive.newscn"};
  Installation board("1.10 A11");
  WriteSampleBoard(board);
  const FileMap start = Contents(board);
  const RunResult twin = board.RunInProcess();
  ASSERT_EQ(twin.status, 0) << twin.output;
  const FileMap converted = BoardFiles(board);
  RestoreContents(board, start);
  for (const char* name : kNewScanFiles) LeaveAt(board, name, Kind::kFolder);

  const RunResult check = board.RunInProcess({"--check"});
  const RunResult run = board.RunInProcess();

  EXPECT_FALSE(Contains(check.output, "would not start")) << check.output;
  for (const char* name : kNewScanFiles) {
    const std::string warning = InTheWayWarning(board.Path(name));
    EXPECT_TRUE(Contains(check.output, "\n  - " + warning + "\n")) << check.output;
  }
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output, twin.output);
  FileMap files = BoardFiles(board);
  for (const char* name : kNewScanFiles) {
    EXPECT_TRUE(fs::is_directory(board.Path(name)));
    files.erase(std::string(name) + "/inside");
  }
  EXPECT_EQ(Differing(files, converted), std::vector<std::string>{});
}

// A base's file reached through a symbolic link is written beside the file
// the link reaches: what is left under a temporary's name there is what
// the check looks at, as the run does.
TEST(LeftNames, ATemporaryBesideALinksTargetIsTheOneTheCheckLooksAt) {
  struct Case {
    const char* linked;     // the base's file, made a link into STORE/
    const char* temporary;  // beside the link's target
    bool made;              // a conversion makes a file there
  };
  const Case cases[] = {
      {"DATA/uploads.dfx", "STORE/uploads.newdfx", true},
      {"MSGS/general.jlr", "STORE/general.jlr.tmp", false},
      {"MSGS/general.scn", "STORE/general.newscn", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.linked);
    Installation board("1.10 A11");
    WriteSampleBoard(board);
    MoveBehindALink(board, c.linked);
    LeaveAt(board, c.temporary, Kind::kFolder);
    const std::string left = board.Path(c.temporary);

    const RunResult check = board.Run({"--check"});
    const RunResult run = board.Run();

    if (c.made) {
      EXPECT_TRUE(Contains(check.output, CannotBeWritten(left, "1.10 A11"))) << check.output;
      EXPECT_EQ(run.status, 3) << run.output;
      EXPECT_EQ(board.Revision(), "1.10 A11");
    } else {
      EXPECT_TRUE(Contains(check.output, "\n  - " + InTheWayWarning(left) + "\n"))
          << check.output;
      EXPECT_EQ(run.status, 0) << run.output;
      EXPECT_EQ(board.Revision(), "1.12 A40");
    }
    EXPECT_TRUE(fs::is_directory(left));
    EXPECT_TRUE(fs::is_symlink(board.Path(c.linked)));
  }
}

}  // namespace
}  // namespace orvane::testing
