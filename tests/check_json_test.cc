// --check --json through the executable: one document on standard output
// in place of the report's lines, read here by a JSON parser, that agrees
// with the lines and the exit status and carries every file name's bytes;
// refused (status 2) without --check, and by a build without the library.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "convert/chain_files.h"
#include "convert/data_files.h"
#include "convert/file_bases.h"
#include "driver/check_json.h"
#include "support/bytes.h"
#include "tests/installation.h"

#if ORVANE_JSON_REPORT
#include <nlohmann/json.hpp>
#endif

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Options the check takes --json with, and those it refuses it with.
TEST(CheckJson, GoesWithTheCheckOnly) {
  Installation inst("1.12 A37");
  const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
      {{"--json"}, "--json goes with --check only"},
      {{"--json", "PASSWORD"}, "--json goes with --check only"},
      {{"--backup", inst.Path("backup"), "--json"}, "--json goes with --check only"},
      {{"--check", "--json", "--json"}, "--json given twice"},
  };
  for (const auto& [args, error] : refused) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const RunResult run = inst.Run(args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.output, "");
    EXPECT_THAT(run.errors, HasSubstr("orvane-update: " + error + "\n"));
  }
}

TEST(CheckJson, TheLatin1OfEveryByteIsOneCodePoint) {
  EXPECT_EQ(Latin1("plain/name.dat"), "plain/name.dat");
  EXPECT_EQ(Latin1("caf\xE9"), "caf\xC3\xA9");
  EXPECT_EQ(Latin1(std::string("\x00\x7F\x80\xFF", 4)), std::string("\x00\x7F\xC2\x80\xC3\xBF", 6));
}

#if !ORVANE_JSON_REPORT

TEST(CheckJson, ABuildWithoutTheLibraryRefusesIt) {
  auto board = MadeInstallation("1.12 A37", {"--users", "3"});
  const auto before = board->Snapshot();
  const RunResult run = board->Run({"--check", "--json"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(run.errors, std::string("orvane-update: ") + kNoJsonReport + "\n");
  EXPECT_EQ(board->Snapshot(), before);
}

#else

using Json = nlohmann::json;

// The bytes a JSON string stands for, each code point one byte.
std::string BytesOf(const std::string& utf8) {
  std::string bytes;
  for (size_t at = 0; at < utf8.size(); ++at) {
    const auto lead = static_cast<unsigned char>(utf8[at]);
    if (lead < 0x80) {
      bytes += static_cast<char>(lead);
      continue;
    }
    EXPECT_EQ(lead & 0xFE, 0xC2) << "a code point past 255 in " << utf8;
    bytes += static_cast<char>(((lead & 0x1F) << 6) | (static_cast<unsigned char>(utf8[++at]) & 0x3F));
  }
  return bytes;
}

// The count the text report gives after `heading` ("Problems found: "), 0 without it.
int CountAfter(const std::string& output, const std::string& heading) {
  const size_t at = output.find(heading);
  return at == std::string::npos ? 0 : std::stoi(output.substr(at + heading.size()));
}

// Every line of `output` that starts with "Step " after a line end, each
// with the line end before it and its own, as the document's steps are
// written out to be compared with them.
std::string StepLinesOf(const std::string& output) {
  static constexpr std::string_view kStart = "\nStep ";
  std::string lines;
  for (size_t at = output.find(kStart); at != std::string::npos; at = output.find(kStart, at)) {
    const size_t end = output.find('\n', at + 1);
    if (end == std::string::npos) break;
    lines += output.substr(at, end + 1 - at);
    at = end + 1;
  }
  return lines;
}

// Both reports of one check, the lines and the document.
struct BothReports {
  RunResult text;
  RunResult json;
  Json document;
};

BothReports CheckBothWays(const Installation& board, const std::vector<std::string>& more = {}) {
  std::vector<std::string> args = {"--check"};
  args.insert(args.end(), more.begin(), more.end());
  BothReports both;
  const auto before = board.Snapshot();
  both.text = board.Run(args);
  args.push_back("--json");
  both.json = board.Run(args);
  EXPECT_EQ(board.Snapshot(), before);
  both.document = Json::parse(both.json.output);  // one document, and nothing after it
  return both;
}

// The document says what the lines say: the revision, the steps, every file
// a line names with its record count, the problems and warnings, whether the
// upgrade would start, and the status.
void ExpectAgreement(const BothReports& both) {
  const Json& doc = both.document;
  EXPECT_EQ(both.json.status, both.text.status);
  EXPECT_EQ(doc["latest"], "1.12 A40");
  EXPECT_THAT(both.text.output,
              HasSubstr("Current data file version.....: v" +
                        BytesOf(doc["revision"].get<std::string>()) + "\n"));
  EXPECT_EQ(static_cast<int>(doc["problems"].size()),
            CountAfter(both.text.output, "\nProblems found: "));
  const size_t warnings = both.text.output.find("\nWarnings (");
  EXPECT_EQ(static_cast<int>(doc["warnings"].size()),
            warnings == std::string::npos
                ? 0
                : CountAfter(both.text.output.substr(warnings), "): "));
  for (const Json& problem : doc["problems"]) {
    EXPECT_THAT(both.text.output, HasSubstr("  - " + BytesOf(problem["text"]) + "\n"));
    if (!problem["path"].is_null()) {
      EXPECT_THAT(BytesOf(problem["text"]), HasSubstr(BytesOf(problem["path"])));
    }
  }
  for (const Json& warning : doc["warnings"]) {
    EXPECT_THAT(both.text.output, HasSubstr("  - " + BytesOf(warning["text"]) + "\n"));
  }
  const bool would_not_start = both.text.output.find("would not start") != std::string::npos;
  EXPECT_EQ(doc["would_start"].get<bool>(), !would_not_start);
  // Each step's line, and each file a conversion reads with its records.
  std::string steps;
  std::vector<std::string> read_lines;
  for (const Json& step : doc["steps"]) {
    if (step["from"] != step["to"]) {
      steps += "\nStep " + BytesOf(step["from"]) + " -> " + BytesOf(step["to"]) + "\n";
    }
    for (const Json& conversion : step["conversions"]) {
      EXPECT_THAT(both.text.output, HasSubstr("\n  " + BytesOf(conversion["title"]) + "\n"));
      for (const Json& file : conversion["reads"]) {
        // orvane.dat's line gives its size in bytes.
        if (file["records"].is_null() || file["path"] == kConfigFileName) continue;
        read_lines.push_back(BytesOf(file["path"]) + ": " +
                             std::to_string(file["records"].get<int64_t>()) + " record");
      }
    }
  }
  EXPECT_EQ(steps, StepLinesOf(both.text.output));
  size_t at = 0;
  for (const std::string& line : read_lines) {
    at = both.text.output.find(line, at);
    EXPECT_NE(at, std::string::npos) << line;
    if (at == std::string::npos) at = 0;
  }
  for (const Json& disk : doc["disk"]) {
    EXPECT_THAT(both.text.output,
                HasSubstr("\nDisk space on the file system of " + BytesOf(disk["directory"]) +
                          ": " + std::to_string(disk["needed"].get<uint64_t>()) + " bytes"));
  }
}

TEST(CheckJson, AgreesWithTheReportAtEveryKindOfBoard) {
  struct Board {
    const char* what;
    std::unique_ptr<Installation> board;
    std::vector<std::string> args;
    int status;
  };
  std::vector<Board> boards;
  boards.push_back({"clean, before the upgrade",
                    MadeInstallation("1.10 A11", {"--users", "9", "--damage-one-in", "0"}),
                    {},
                    0});
  boards.push_back({"damaged texts, before the upgrade",
                    MadeInstallation("1.12 A37", {"--users", "9", "--damage-one-in", "2"}),
                    {},
                    3});
  auto blocked = MadeInstallation("1.12 A19", {"--users", "9"});
  fs::remove(blocked->DataFilePath(kUsersFileName));
  fs::create_directory(blocked->DataFilePath(kUsersFileName));
  boards.push_back({"a step that would fail", std::move(blocked), {}, 3});
  auto verified = MadeInstallation("1.10 A11", {"--users", "9", "--damage-one-in", "3"});
  EXPECT_EQ(verified->Run().status, 0);
  auto damaged = MadeInstallation("1.10 A11", {"--users", "9"});
  EXPECT_EQ(damaged->Run().status, 0);
  for (const auto& entry : fs::directory_iterator(damaged->data())) {
    if (entry.path().extension() == ".scn") fs::resize_file(entry.path(), 9 * 4);
  }
  fs::remove(damaged->DataFilePath(kEventsFileName));
  boards.push_back({"upgraded and damaged since", std::move(damaged), {}, 3});
  boards.push_back({"upgraded", std::move(verified), {}, 0});
  for (Board& board : boards) {
    SCOPED_TRACE(board.what);
    const BothReports both = CheckBothWays(*board.board, board.args);
    EXPECT_EQ(both.text.status, board.status) << both.text.output;
    ExpectAgreement(both);
    if (std::string(board.what) == "upgraded") {
      const BothReports password = CheckBothWays(*board.board, {"PASSWORD"});
      ExpectAgreement(password);
      ASSERT_EQ(password.document["steps"].size(), 1u);
      EXPECT_EQ(password.document["steps"][0]["conversions"][0]["title"], "Password migration");
    }
  }
}

// A file base named by bytes that are no UTF-8: every name of its files in
// the document gives those bytes back, before the upgrade and after it.
TEST(CheckJson, CarriesALatin1FileNameIntact) {
  auto board = MadeInstallation("1.10 A11", {"--users", "5", "--file-bases", "1"});
  const std::string name = "caf\xE9_\xFF";
  const std::string fbases = board->DataFilePath(kFileBasesFileName);
  std::ifstream in(fbases, std::ios::binary);
  ByteVector record((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  const std::string old_name =
      StrText(record, kOldFileBaseFileNameOffset, kFileBaseFileNameCapacity);
  PutStr(record, kOldFileBaseFileNameOffset, kFileBaseFileNameCapacity, std::string_view(name));
  std::ofstream(fbases, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(record.data()), static_cast<std::streamsize>(record.size()));
  fs::rename(board->data() + old_name + kFileListEnding, board->data() + name + kFileListEnding);
  fs::remove(board->data() + old_name + kScanEnding);
  const std::string list = board->data() + name + kFileListEnding;
  const std::string scan = board->data() + name + kScanEnding;

  const BothReports before = CheckBothWays(*board);
  ExpectAgreement(before);
  std::vector<std::string> paths;
  for (const Json& step : before.document["steps"]) {
    for (const Json& conversion : step["conversions"]) {
      for (const char* side : {"reads", "writes"}) {
        for (const Json& file : conversion[side]) paths.push_back(BytesOf(file["path"]));
      }
    }
  }
  EXPECT_THAT(paths, ::testing::Contains(list));
  EXPECT_THAT(paths, ::testing::Contains(scan));
  std::vector<std::string> problem_paths;
  for (const Json& problem : before.document["problems"]) {
    if (!problem["path"].is_null()) problem_paths.push_back(BytesOf(problem["path"]));
  }
  EXPECT_THAT(problem_paths, ::testing::Contains(scan));

  ASSERT_EQ(board->Run().status, 0);
  fs::remove(scan);
  const BothReports after = CheckBothWays(*board);
  ExpectAgreement(after);
  EXPECT_EQ(after.json.status, 0);
  ASSERT_EQ(after.document["warnings"].size(), 1u);
  EXPECT_EQ(BytesOf(after.document["warnings"][0]["path"]), scan);
  EXPECT_THAT(BytesOf(after.document["warnings"][0]["text"]), HasSubstr(name));
}

// Every field name of the documents, each nesting, in the manual page's
// section that keeps them stable.
void CollectKeys(const Json& value, std::set<std::string>* keys) {
  if (value.is_object()) {
    for (const auto& [key, inner] : value.items()) {
      keys->insert(key);
      CollectKeys(inner, keys);
    }
  } else if (value.is_array()) {
    for (const Json& inner : value) CollectKeys(inner, keys);
  }
}

TEST(CheckJson, TheManualPageGivesEveryFieldName) {
  std::ifstream page(ORVANE_MAN_PAGE);
  const std::string text((std::istreambuf_iterator<char>(page)), std::istreambuf_iterator<char>());
  const size_t begin = text.find("\n.SH JSON REPORT\n");
  ASSERT_NE(begin, std::string::npos);
  const std::string section = text.substr(begin, text.find("\n.SH ", begin + 1) - begin);
  auto board = MadeInstallation("1.12 A37", {"--users", "4", "--damage-one-in", "1"});
  std::set<std::string> keys;
  CollectKeys(CheckBothWays(*board).document, &keys);
  fs::remove(board->Path(kConfigFileName));
  CollectKeys(Json::parse(board->Run({"--check", "--json"}).output), &keys);
  for (const std::string& key : keys) {
    EXPECT_THAT(section, ::testing::ContainsRegex("\n\\.B[IR]? " + key + "( |\n)")) << key;
  }
  EXPECT_EQ(keys.size(), 22u);
}

// What cannot be checked is a document too, with the status of the lines.
TEST(CheckJson, ACheckThatCannotBeMadeSaysWhy) {
  Installation inst("1.12 A37");
  fs::remove(inst.Path(kConfigFileName));
  const RunResult run = inst.Run({"--check", "--json"});
  EXPECT_EQ(run.status, 1);
  const Json doc = Json::parse(run.output);
  EXPECT_TRUE(doc["revision"].is_null());
  EXPECT_EQ(doc["error"], "Error opening ORVANE.DAT run this in root Orvane directory");
  EXPECT_FALSE(doc["would_start"].get<bool>());
}

#endif

}  // namespace
}  // namespace orvane::testing
