// Damaged installations run end to end through the executable: data files
// that are directories, files of every size around a record boundary,
// records whose every length byte says 255, odd DATA paths, names at the
// longest the records can form, NUL bytes inside names and a users.dat of
// many empty records. Each run ends with the conversions' own words or a
// clear error, never with a crash, and never touches a file that the names
// in the data files do not name.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "convert/config.h"
#include "convert/run_context.h"
#include "driver/check.h"
#include "support/bytes.h"
#include "support/record_file.h"
#include "support/replace_files.h"
#include "tests/installation.h"
#include "tests/sample_board.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLatest = "1.12 A40";

// A run that ended by itself: no signal, no sanitizer's or library's abort.
void ExpectCleanEnd(const RunResult& run) {
  EXPECT_LT(run.status, 128) << run.output;
  EXPECT_TRUE(run.output.starts_with("\nOrvane BBS Data File Updater v1.12 A43\n")) << run.output;
}

bool HasLine(const std::string& output, const std::string& line) {
  return ("\n" + output).find("\n" + line + "\n") != std::string::npos;
}

// ---- Data files that are directories --------------------------------------------

struct DirectoryCase {
  const char* name;
  const char* path;  // made a directory
  const char* line;  // the line that reports it
};

const DirectoryCase kDirectoryCases[] = {
    {"Config", "orvane.dat", "Error opening ORVANE.DAT run this in root Orvane directory"},
    {"Users", "DATA/users.dat",
     "Updating Lastread pointers: 1.10 -> 1.12 : UNABLE TO OPEN USERS.DAT"},
    {"MessageBases", "DATA/mbases.dat",
     "Updating Lastread pointers: 1.10 -> 1.12 : UNABLE TO OPEN MBASES.DAT"},
    {"LastReads", "MSGS/local.jlr",
     "Updating Lastread pointers: 1.10 -> 1.12 : UNABLE TO OPEN LOCAL.JLR"},
    {"Groups", "DATA/groups_f.dat",
     "Updating group data       : 1.10 -> 1.12 : UNABLE TO OPEN GROUPS_F.DAT"},
    {"GroupsTemporary", "DATA/newgroups.temp",
     "Updating group data       : 1.10 -> 1.12 : UNABLE TO CREATE NEWGROUPS.TEMP"},
    {"FileBases", "DATA/fbases.dat",
     "Creating filebase list indexes           : UNABLE TO OPEN FBASES.DAT"},
    {"FileList", "DATA/archive.dir",
     "Creating filebase list indexes           : UNABLE TO OPEN ARCHIVE.DIR"},
    {"FileIndex", "DATA/uploads.dfx",
     "Creating filebase list indexes           : UNABLE TO WRITE UPLOADS.DFX"},
    {"Themes", "DATA/theme.dat",
     "Updating Theme definitions: 1.10 -> 1.12 : Unable to open theme.dat"},
    {"NewThemes", "DATA/theme.new",
     "Updating Theme definitions: 1.10 -> 1.12 : UNABLE TO CREATE THEME.NEW"},
    {"MessageScans", "MSGS/general.scn",
     "Updating Msg/File scan settings to 1.12 : UNABLE TO OPEN GENERAL.SCN"},
    {"FileScans", "DATA/archive.scn",
     "Updating Msg/File scan settings to 1.12 : UNABLE TO OPEN ARCHIVE.SCN"},
    {"NewUsers", "DATA/users.new", "Updating User records to 1.12 : UNABLE TO CREATE USERS.NEW"},
    {"Events", "DATA/event.dat", "Updating Event records to 1.12 : UNABLE TO OPEN DATA FILE"},
    {"Servers", "DATA/servers.dat", "Updating Server records to 1.12 : UNABLE TO OPEN DATA FILE"},
};

// ---- --check and the upgrade agree ------------------------------------------------

// What --check predicts for `board`, from the same analysis it prints.
CheckFindings Predict(const Installation& board) {
  const fs::path previous = fs::current_path();
  fs::current_path(board.root());
  CheckFindings findings;
  std::string why;
  if (LoadConfigHeadReadOnly(CurrentRun(), &why))
    findings = AnalyseInstallation({CurrentRun(), PlanRun({}, DataFileVersion(CurrentRun()))});
  fs::current_path(previous);
  return findings;
}

// The problems as --check lists them, up to its verdict line.
std::string ProblemList(const std::string& output) {
  const size_t from = output.find("\nProblems found: ");
  const size_t to = output.find("\nThe upgrade ", from);
  if (from == std::string::npos || to == std::string::npos) return "";
  return output.substr(from, to - from + 1);
}

// One damaged board: the sample board spoilt, and a line that the steps,
// run without the pre-flight, print about it (empty: none is asked for).
struct DamageCase {
  std::string name;
  std::function<void(Installation&)> damage;
  std::string line;
  std::string kept = {};  // a file the steps must leave as the damage made it
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

std::vector<DamageCase> DamageCases() {
  std::vector<DamageCase> cases;
  for (const DirectoryCase& c : kDirectoryCases) {
    const std::string path = c.path;
    cases.push_back({std::string(c.name) + "IsADirectory",
                     [path](Installation& board) {
                       fs::remove(board.Path(path));
                       board.MakeDirectory(path);
                       board.WriteFile(path + "/inside", ByteVector{1, 2, 3});
                     },
                     c.line, path + "/inside"});
  }
  for (const SampleFile& file : kSampleFiles) {
    const std::string path = file.path;
    std::string name = fs::path(path).filename().string();
    std::erase_if(name, [](char c) { return !std::isalnum(c); });
    cases.push_back(
        {name + "Missing", [path](Installation& board) { fs::remove(board.Path(path)); }, ""});
    const size_t size = static_cast<size_t>(file.record_size);
    cases.push_back({name + "PartialRecord",
                     [path, size](Installation& board) {
                       ByteVector bytes = board.ReadFile(path);
                       bytes.resize(bytes.size() + size / 2 + 1, 0x41);
                       board.WriteFile(path, bytes);
                     },
                     ""});
  }
  cases.push_back({"UsersLengthByteBeyondItsField",
                   [](Installation& board) {
                     ByteVector users = board.ReadDataFile("users.dat");
                     users[8] = 200;
                     board.WriteDataFile("users.dat", users);
                   },
                   ""});
  return cases;
}

class CheckAgreesWithTheUpgrade : public ::testing::TestWithParam<DamageCase> {};

// --check predicts; the upgrade then refuses exactly when a step would fail
// or lose data, listing the same problems and writing nothing; and the steps
// run without the pre-flight stop where the check said they would.
TEST_P(CheckAgreesWithTheUpgrade, StepByStep) {
  const DamageCase& c = GetParam();
  Installation board("1.10 A11");
  WriteSampleBoard(board);
  c.damage(board);
  const FileMap before = Contents(board);
  const RunResult check = board.Run({"--check"});
  const CheckFindings predicted = Predict(board);
  ASSERT_TRUE(Contents(board) == before) << "--check wrote";
  {
    // The same when the bases are read again at every walk over them.
    ScopedBatchLimits one_at_a_time({1, 1, 1});
    const CheckFindings streamed = Predict(board);
    EXPECT_EQ(streamed.blocking, predicted.blocking);
    EXPECT_EQ(streamed.warnings, predicted.warnings);
    EXPECT_EQ(streamed.stops_at, predicted.stops_at);
  }

  const RunResult upgrade = board.Run();
  ExpectCleanEnd(upgrade);
  if (check.status == 1) {  // orvane.dat cannot be read: nothing to predict
    EXPECT_EQ(upgrade.status, 1) << upgrade.output;
    EXPECT_TRUE(Contents(board) == before);
    return;
  }
  EXPECT_EQ(check.status, predicted.blocking.empty() && predicted.warnings.empty() ? 0 : 3);
  if (!predicted.blocking.empty()) {
    EXPECT_TRUE(HasLine(check.output,
                        "The upgrade would not start: the first " +
                            (predicted.blocking.size() == 1
                                 ? std::string("problem makes")
                                 : std::to_string(predicted.blocking.size()) + " problems make") +
                            " a step fail or lose data."))
        << check.output;
    EXPECT_EQ(upgrade.status, 3) << upgrade.output;
    EXPECT_EQ(upgrade.errors, "");
    const std::string problems = ProblemList(check.output);
    ASSERT_NE(problems, "") << check.output;
    EXPECT_NE(upgrade.output.find(problems + "The upgrade did not start: "), std::string::npos)
        << "--check:\n"
        << check.output << "\nthe upgrade:\n"
        << upgrade.output;
    EXPECT_EQ(upgrade.output.find("Current data file version"), std::string::npos);
    EXPECT_TRUE(Contents(board) == before) << "the refused upgrade wrote";
  } else {
    EXPECT_NE(upgrade.status, 3) << upgrade.output;
    EXPECT_EQ(upgrade.output.find("The upgrade did not start"), std::string::npos);
  }

  // The same board again, the steps run as they would without the pre-flight.
  Installation again("1.10 A11");
  WriteSampleBoard(again);
  c.damage(again);
  const RunResult steps = again.RunStepsInProcess();
  const std::string reached = predicted.stops_at.empty() ? kLatest : predicted.stops_at;
  EXPECT_EQ(again.Revision(), reached) << "--check:\n"
                                       << check.output << "\nthe steps:\n"
                                       << steps.output;
  if (!c.line.empty()) {
    EXPECT_TRUE(HasLine(WithoutPassedOverNotes(steps.output), c.line)) << steps.output;
  }
  if (!c.kept.empty()) {
    EXPECT_EQ(again.ReadFile(c.kept), (ByteVector{1, 2, 3}));
  }
  if (predicted.blocking.empty()) {
    EXPECT_EQ(board.Revision(), reached) << upgrade.output;
  }
}

INSTANTIATE_TEST_SUITE_P(Damage, CheckAgreesWithTheUpgrade, ::testing::ValuesIn(DamageCases()),
                         [](const auto& info) { return info.param.name; });

// ---- Sizes around a record boundary ------------------------------------------------

// What a file of `size` bytes becomes after a whole run.
struct SizeCase {
  const char* name;
  const char* path;
  int32_t record_size;
  const char* result_path;
  std::function<size_t(size_t)> result_size;
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

// Whole records only, each rewritten to `new_size` bytes.
std::function<size_t(size_t)> Records(size_t old_size, size_t new_size) {
  return [=](size_t size) { return size / old_size * new_size; };
}
std::function<size_t(size_t)> Unchanged() {
  return [](size_t size) { return size; };
}
// One record for every user of the sample board, whatever the old file held.
std::function<size_t(size_t)> PerUser(size_t new_size) {
  return [=](size_t) { return kSampleUsers * new_size; };
}

const SizeCase kSizeCases[] = {
    {"Users", "DATA/users.dat", 1536, "DATA/users.dat", Records(1536, 1536)},
    {"MessageBases", "DATA/mbases.dat", 640, "DATA/mbases.dat", Records(640, 768)},
    {"LastReads", "MSGS/general.jlr", 16, "MSGS/general.jlr", Unchanged()},
    {"Groups", "DATA/groups_g.dat", 63, "DATA/groups_g.dat", Records(63, 67)},
    {"FileBases", "DATA/fbases.dat", 495, "DATA/fbases.dat", Records(495, 640)},
    {"FileList", "DATA/uploads.dir", 121, "DATA/uploads.dfx", Records(121, 8)},
    {"Themes", "DATA/theme.dat", 768, "DATA/theme.dat", Records(768, 576)},
    {"MessageScans", "MSGS/general.scn", 2, "MSGS/general.scn", PerUser(6)},
    {"FileScans", "DATA/uploads.scn", 5, "DATA/uploads.scn", PerUser(9)},
    {"Events", "DATA/event.dat", 412, "DATA/event.dat", Records(412, 640)},
    {"Servers", "DATA/servers.dat", 128, "DATA/servers.dat", Records(128, 384)},
};

// `size` bytes made of the sample file's own records, repeated as needed.
ByteVector Resized(const ByteVector& sample, size_t size) {
  ByteVector bytes;
  while (bytes.size() < size) bytes.insert(bytes.end(), sample.begin(), sample.end());
  bytes.resize(size);
  return bytes;
}

class RecordBoundary : public ::testing::TestWithParam<SizeCase> {};

TEST_P(RecordBoundary, OnlyWholeRecordsAreConverted) {
  const SizeCase& c = GetParam();
  const size_t n = static_cast<size_t>(c.record_size);
  for (size_t size : {size_t{0}, n - 1, n, n + 1, 2 * n - 1}) {
    SCOPED_TRACE(std::to_string(size) + " bytes");
    Installation board("1.10 A11");
    WriteSampleBoard(board);
    board.WriteFile(c.path, Resized(board.ReadFile(c.path), size));

    RunResult run = board.Run();

    ExpectCleanEnd(run);
    ASSERT_EQ(board.Revision(), kLatest) << run.output;
    EXPECT_EQ(board.ReadFile(c.result_path).size(), c.result_size(size));
  }
}

INSTANTIATE_TEST_SUITE_P(Files, RecordBoundary, ::testing::ValuesIn(kSizeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DamagedConfig, TooShortToHoldItsHeadIsRefusedUntouchedElseConvertedWhole) {
  constexpr size_t kHead = 341;
  constexpr size_t kRecord = 5282;
  for (size_t size : {size_t{0}, kHead - 1, kHead, kHead + 1, kRecord - 1, kRecord + 1}) {
    SCOPED_TRACE(std::to_string(size) + " bytes");
    Installation board("1.10 A11");
    WriteSampleBoard(board);
    ByteVector config = board.config();
    config.resize(size, 0x5A);
    board.WriteFile("orvane.dat", config);
    FileMap before = Contents(board);

    RunResult run = board.Run();

    EXPECT_LT(run.status, 128);
    if (size < kHead) {
      EXPECT_NE(run.output.find("ORVANE.DAT"), std::string::npos) << run.output;
      EXPECT_TRUE(Contents(board) == before);
    } else {
      EXPECT_EQ(board.Revision(), kLatest) << run.output;
      EXPECT_EQ(board.ReadFile("orvane.dat").size(), kRecord);
    }
  }
}

// ---- Every length byte 255 ------------------------------------------------------------

class EveryByteFF : public ::testing::TestWithParam<SampleFile> {};

TEST_P(EveryByteFF, IsConvertedWithoutReadingOutsideARecord) {
  const SampleFile& file = GetParam();
  Installation board("1.10 A11");
  WriteSampleBoard(board);
  board.WriteFile(file.path, ByteVector(board.ReadFile(file.path).size(), 0xFF));

  RunResult run = board.Run();

  ExpectCleanEnd(run);
  EXPECT_EQ(board.Revision(), kLatest) << run.output;
}

INSTANTIATE_TEST_SUITE_P(Files, EveryByteFF, ::testing::ValuesIn(kSampleFiles),
                         [](const auto& info) {
                           std::string name = fs::path(info.param.path).filename().string();
                           std::erase_if(name, [](char c) { return !std::isalnum(c); });
                           return name;
                         });

TEST(EveryByteFF, BaseNamesAreUsedAsTheRecordsFormThem) {
  Installation board("1.10 A11");
  WriteSampleBoard(board);
  // The message bases' Path (80 characters) and FileName (40) are all 0xFF
  // bytes: a name in the current directory, as the board would open it.
  board.WriteDataFile("mbases.dat", ByteVector(2 * 640, 0xFF));

  RunResult run = board.Run();

  ExpectCleanEnd(run);
  ASSERT_EQ(board.Revision(), kLatest) << run.output;
  const std::string stem(120, '\xFF');
  EXPECT_EQ(board.ReadFile(stem + ".scn").size(), kSampleUsers * 6u);
  EXPECT_FALSE(board.Exists(stem + ".newscn"));
}

TEST(DamagedConfig, EveryByteFFNamesNoRevision) {
  Installation board("1.10 A11");
  WriteSampleBoard(board);
  board.WriteFile("orvane.dat", ByteVector(5282, 0xFF));
  FileMap before = Contents(board);

  RunResult run = board.Run();

  EXPECT_LT(run.status, 128);
  EXPECT_NE(run.output.find("No step converts revision "), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("Complete!"), std::string::npos) << run.output;
  EXPECT_TRUE(Contents(board) == before);
}

// ---- The DATA path ---------------------------------------------------------------------

TEST(DataPath, EmptyNamesTheCurrentDirectory) {
  Installation board("1.10 A11");
  WriteSampleBoard(board);
  for (const auto& entry : fs::directory_iterator(board.data())) {
    fs::rename(entry.path(), board.Path(entry.path().filename().string()));
  }
  board.SetDataPath("");

  RunResult run = board.Run();

  ExpectCleanEnd(run);
  ASSERT_EQ(board.Revision(), kLatest) << run.output;
  EXPECT_EQ(board.ReadFile("mbases.dat").size(), 5u * 768);
  EXPECT_EQ(board.ReadFile("uploads.dfx").size(), 3u * 8);
  EXPECT_EQ(board.ReadFile("uploads.scn").size(), kSampleUsers * 9u);
}

TEST(DataPath, WithoutItsSeparatorNamesOtherFiles) {
  Installation board("1.10 A11");
  WriteSampleBoard(board);
  std::string data = board.data();
  data.pop_back();
  board.SetDataPath(data);
  FileMap before = Contents(board);

  // "<root>/DATAtheme.dat" is not there: the theme step would end the run,
  // so the upgrade does not start.
  RunResult run = board.Run();
  ExpectCleanEnd(run);
  EXPECT_EQ(run.status, 3);
  EXPECT_NE(
      run.output.find("\n  - " + data + "theme.dat is missing: the run ends at the theme step"),
      std::string::npos)
      << run.output;
  EXPECT_TRUE(Contents(board) == before);

  // The steps themselves end at the theme step, the DATA directory untouched.
  RunResult steps = board.RunStepsInProcess();
  EXPECT_TRUE(
      HasLine(steps.output, "Updating Theme definitions: 1.10 -> 1.12 : Unable to open theme.dat"))
      << steps.output;
  EXPECT_EQ(board.Revision(), "1.12 A3");
  FileMap after = Contents(board);
  for (const auto& [path, bytes] : before) {
    if (path.starts_with("DATA/")) {
      EXPECT_TRUE(after.at(path) == bytes) << path;
    }
  }
}

// ---- Names at their longest -------------------------------------------------------------

// The longest names the records can form: an 80-character DATA path or
// message base Path, a 40-character FileName and the longest extension
// (".newscn"): 127 characters, far from the 255 at which names are cut.
std::string DirectoryOfLength(const Installation& board, const std::string& stem, size_t length) {
  std::string path = board.root() + "/" + stem;
  path.resize(length - 1, stem.back());
  return path + "/";
}

TEST(LongNames, FullLengthPathsAndFileNamesAreUsedWhole) {
  Installation board("1.10 A11");
  WriteSampleBoard(board);
  const std::string data = DirectoryOfLength(board, "D", 80);
  const std::string msgs = DirectoryOfLength(board, "M", 80);
  fs::rename(board.data(), data);
  fs::rename(board.Path("MSGS"), msgs);
  board.SetDataPath(data);
  auto relative = [&](const std::string& path) {
    return fs::relative(path, board.root()).string();
  };
  const std::string file_base(40, 'f');
  const std::string message_base(40, 'm');
  // Length bytes of 255 over longer texts: the names are their first 40
  // characters, and the message base's Path its first 80.
  ByteVector bases = board.ReadFile(relative(data + "fbases.dat"));
  PutStr(bases, 104, 40, file_base);
  bases[104] = 255;
  ByteVector messages = board.ReadFile(relative(data + "mbases.dat"));
  PutStr(messages, 116, 40, message_base);
  messages[116] = 255;
  PutStr(messages, 157, 80, msgs);
  messages[157] = 255;
  board.WriteFile(relative(data + "fbases.dat"), bases);
  board.WriteFile(relative(data + "mbases.dat"), messages);
  fs::rename(data + "uploads.dir", data + file_base + ".dir");
  fs::rename(data + "uploads.scn", data + file_base + ".scn");
  fs::rename(msgs + "general.jlr", msgs + message_base + ".jlr");
  fs::rename(msgs + "general.scn", msgs + message_base + ".scn");
  const ByteVector lastreads = board.ReadFile(relative(msgs + message_base + ".jlr"));

  RunResult run = board.Run();

  ExpectCleanEnd(run);
  ASSERT_EQ(board.Revision(), kLatest) << run.output;
  EXPECT_EQ(board.ReadFile(relative(data + file_base + ".dfx")).size(), 3u * 8);
  EXPECT_EQ(board.ReadFile(relative(data + file_base + ".scn")).size(), kSampleUsers * 9u);
  EXPECT_EQ(board.ReadFile(relative(msgs + message_base + ".scn")).size(), kSampleUsers * 6u);
  EXPECT_NE(board.ReadFile(relative(msgs + message_base + ".jlr")), lastreads);
}

// ---- NUL bytes inside names --------------------------------------------------------------

// A name with a NUL byte names no file. Were it handed to the system it
// would be cut at the NUL and name another one: here a decoy, "DATA/up",
// that must come through untouched and unread.
TEST(NulInNames, NameNoFileAndLeaveTheShorterNameAlone) {
  Installation board("1.10 A11");
  WriteSampleBoard(board);
  ByteVector bases = board.ReadDataFile("fbases.dat");
  const std::string cut("up\0loads", 8);
  PutStr(bases, 104, 40, cut);
  board.WriteDataFile("fbases.dat", bases);
  ByteVector messages = board.ReadDataFile("mbases.dat");
  PutStr(messages, 157, 80, std::string(board.data() + "up") + '\0' + "/");
  board.WriteDataFile("mbases.dat", messages);
  const ByteVector decoy = board.ReadDataFile("uploads.dir");
  board.WriteDataFile("up", decoy);

  RunResult run = board.Run();

  ExpectCleanEnd(run);
  EXPECT_EQ(board.Revision(), kLatest) << run.output;
  EXPECT_EQ(board.ReadDataFile("up"), decoy);
}

TEST(NulInNames, TheFileLayerTakesThemForMissingFiles) {
  Installation board("1.10 A11");
  board.WriteDataFile("up", ByteVector{1, 2, 3});
  const std::string cut = board.DataFilePath("up") + std::string(1, '\0') + ".dat";
  RecordFile file(cut);
  EXPECT_EQ(file.OpenExisting(1), kFileNotFound);
  EXPECT_EQ(file.Create(1), kFileNotFound);
  EXPECT_EQ(file.CreateReplacing(1, board.DataFilePath("up")), kFileNotFound);
  EXPECT_FALSE(PathExists(cut));
  EXPECT_FALSE(EraseFile(cut));
  EXPECT_EQ(ReplaceFile(board.DataFilePath("up"), cut), kFileNotFound);
  EXPECT_EQ(ReplaceFile(cut, board.DataFilePath("up")), kFileNotFound);
  EXPECT_EQ(board.ReadDataFile("up"), (ByteVector{1, 2, 3}));
}

// ---- Many empty users ------------------------------------------------------------------------

TEST(ManyUsers, ZeroRecordsAreConvertedOneForOne) {
  constexpr off_t kUsers = 100000;
  Installation board("1.12 A37");
  const std::string users = board.DataFilePath("users.dat");
  board.WriteDataFile("users.dat", {});
  ASSERT_EQ(truncate(users.c_str(), kUsers * 1536), 0);

  RunResult run = board.Run();

  ExpectCleanEnd(run);
  ASSERT_EQ(board.Revision(), kLatest) << run.output;
  struct stat info;
  ASSERT_EQ(stat(users.c_str(), &info), 0);
  EXPECT_EQ(info.st_size, kUsers * 1536);
}

}  // namespace
}  // namespace orvane::testing
