// The catalogue: the text lists it takes from the conversions' layout
// tables, and the chain it describes.
#include "convert/catalogue.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "convert/chain_files.h"
#include "convert/installation.h"
#include "tests/installation.h"

namespace orvane {
namespace {

std::vector<TextField> TextsOf(const Layout& layout) {
  return std::vector<TextField>(layout.texts.begin(), layout.texts.end());
}

// Every length-prefixed text of each old layout, by offset, as the layout
// documents of the board give them.
TEST(Catalogue, TextListsAreEveryOldTextOfTheLayoutTables) {
  struct Case {
    const char* name;
    const Layout* layout;
    int32_t record_size;
    std::vector<TextField> texts;
  };
  const Case cases[] = {
      {"users.dat up to 1.12 A37",
       &kOldUserLayout,
       1536,
       {{8, 30},   {39, 30},  {70, 15},  {86, 30},  {117, 25}, {143, 9},  {153, 15},
        {169, 15}, {190, 60}, {251, 60}, {312, 60}, {373, 60}, {434, 60}, {495, 60},
        {556, 60}, {617, 60}, {678, 60}, {739, 60}, {800, 60}, {861, 30}, {892, 20},
        {923, 8},  {933, 8},  {942, 20}, {963, 4},  {972, 20}, {993, 50}}},
      {"users.dat from 1.12 A39", &kPendingPasswordLayout, 1536, {{1412, 15}}},
      {"mbases.dat",
       &kOldMessageBaseLayout,
       640,
       {{0, 40},
        {41, 13},
        {55, 60},
        {116, 40},
        {157, 80},
        {242, 30},
        {273, 30},
        {304, 30},
        {335, 30},
        {366, 30},
        {434, 50},
        {491, 20},
        {512, 20},
        {533, 20},
        {564, 40}}},
      {"fbases.dat",
       &kOldFileBaseLayout,
       495,
       {{2, 40},
        {43, 60},
        {104, 40},
        {145, 20},
        {166, 20},
        {187, 30},
        {218, 30},
        {249, 30},
        {280, 30},
        {311, 30},
        {342, 30},
        {373, 80},
        {464, 30}}},
      // The old Text3 is read twice, for Text3 and Text4: one field.
      {"event.dat", &kOldEventLayout, 412, {{1, 40}, {52, 160}, {213, 160}}},
      {"servers.dat", &kOldServerLayout, 128, {{1, 19}, {21, 39}, {66, 6}}},
      {"groups", &kOldGroupLayout, 63, {{0, 30}, {31, 30}}},
      {"theme.dat",
       &kOldThemeLayout,
       768,
       {{4, 20}, {25, 40}, {66, 80}, {147, 80}, {228, 80}, {309, 80}}},
      {"file lists", &kFileListLayout, 121, {{0, 120}}},
      {"lastreads", &kLastReadLayout, 16, {}},
      {"message base scan files", &kOldMessageScanLayout, 2, {}},
      {"file base scan files", &kOldFileScanLayout, 5, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.layout->record_size, c.record_size);
    EXPECT_EQ(TextsOf(*c.layout), c.texts);
  }
}

std::vector<std::string> FromRevisions(std::span<const Step> steps) {
  std::vector<std::string> revisions;
  for (const Step& step : steps) revisions.emplace_back(step.from);
  return revisions;
}

TEST(Catalogue, StepsFromARevisionAreTheRestOfTheChain) {
  EXPECT_EQ(FromRevisions(StepsFrom("1.10 A11")),
            (std::vector<std::string>{"1.10 A11", "1.12 A3", "1.12 A19", "1.12 A37", "1.12 A39"}));
  EXPECT_EQ(FromRevisions(StepsFrom("1.12 A37")),
            (std::vector<std::string>{"1.12 A37", "1.12 A39"}));
  EXPECT_TRUE(StepsFrom(kLatestRevision).empty());
  EXPECT_TRUE(StepsFrom("1.11 A5").empty());
  EXPECT_TRUE(StepsFrom("1.12 A3 ").empty());  // compared byte for byte
  EXPECT_TRUE(IsKnownRevision(kLatestRevision));
  EXPECT_TRUE(IsKnownRevision("1.12 A3"));
  EXPECT_FALSE(IsKnownRevision("1.11 A5"));
  // Each step ends where the next begins, the last at the latest revision.
  const std::span<const Step> chain = Chain();
  for (size_t i = 0; i + 1 < chain.size(); ++i) {
    EXPECT_EQ(std::string(chain[i].to), chain[i + 1].from);
  }
  EXPECT_EQ(std::string(chain.back().to), kLatestRevision);
}

TEST(Catalogue, PasswordRunIsTheMigrationAloneAtTheLatestRevision) {
  EXPECT_TRUE(IsPasswordRun({"PassWord"}, kLatestRevision));
  EXPECT_FALSE(IsPasswordRun({"PASSWORD"}, "1.12 A39"));
  EXPECT_FALSE(IsPasswordRun({}, kLatestRevision));
  EXPECT_FALSE(IsPasswordRun({"PASSWORDS"}, kLatestRevision));
  ASSERT_EQ(PasswordRun().conversions.size(), 1u);
  EXPECT_EQ(PasswordRun().conversions[0], &kPasswordsEntry);
  ASSERT_EQ(SwapsOf(PasswordRun()).size(), 1u);
  EXPECT_EQ(std::string(SwapsOf(PasswordRun())[0].to), kUsersFileName);
}

// The step puts the files its record conversions leave it in place in the
// board's own order, which is not the order they are converted in; the steps
// whose conversions place their own files swap nothing.
TEST(Catalogue, StepsSwapWhatTheirConversionsLeaveThemInTheBoardsOrder) {
  using Names = std::vector<std::pair<std::string, std::string>>;
  const auto swapped = [](const Step& step) {
    Names names;
    for (const Swap& swap : SwapsOf(step)) names.emplace_back(swap.from, swap.to);
    return names;
  };
  const struct {
    const char* from;
    Names swaps;
  } cases[] = {
      {"1.10 A11", {}},
      {"1.12 A3", {}},
      {"1.12 A19", {}},
      {"1.12 A37",
       {{"fbases.new", "fbases.dat"},
        {"mbases.new", "mbases.dat"},
        {"users.new", "users.dat"},
        {"event.new", "event.dat"},
        {"servers.new", "servers.dat"}}},
      {"1.12 A39", {{"users.new", "users.dat"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    ASSERT_FALSE(StepsFrom(c.from).empty());
    EXPECT_EQ(swapped(StepsFrom(c.from)[0]), c.swaps);
  }
}

// What a conversion's kind says it does is what its files say: the check
// and the backup follow a conversion by its kind alone.
bool IsBaseFile(Where where) { return where == Where::kMessageBase || where == Where::kFileBase; }

bool SameFile(const FilePlace& a, const FilePlace& b) {
  return a.where == b.where && std::string(a.name) == b.name;
}

TEST(Catalogue, EachConversionsKindIsWhatItsFilesSay) {
  for (const Conversion* conversion : Conversions()) {
    SCOPED_TRACE(conversion->name);
    for (const Output& output : conversion->outputs) {
      ASSERT_LT(output.counted_from, conversion->inputs.size());
      const Input& counted = conversion->inputs[output.counted_from];
      const bool rewrites_its_input = SameFile(counted.file, output.target);
      switch (conversion->kind) {
        case ConversionKind::kRecordRewrite:
        case ConversionKind::kPasswordMigration:
          EXPECT_TRUE(rewrites_its_input);
          EXPECT_FALSE(IsBaseFile(output.target.where));
          EXPECT_EQ(output.target.where, Where::kData);
          break;
        case ConversionKind::kBaseFilesInPlace:
          EXPECT_TRUE(rewrites_its_input);
          EXPECT_TRUE(IsBaseFile(output.target.where));
          EXPECT_EQ(std::string(counted.verb), "rewrites");
          break;
        case ConversionKind::kIndexBuild:
          EXPECT_FALSE(rewrites_its_input);
          EXPECT_EQ(counted.file.where, output.target.where);
          EXPECT_TRUE(IsBaseFile(output.target.where));
          break;
        case ConversionKind::kScanBuild:
          EXPECT_TRUE(IsBaseFile(output.target.where));
          EXPECT_EQ(counted.file.where, Where::kData);
          break;
        case ConversionKind::kConfigRewrite:
          EXPECT_TRUE(rewrites_its_input);
          EXPECT_EQ(output.target.where, Where::kRoot);
          EXPECT_EQ(std::string(counted.verb), "rewrites");
          break;
      }
    }
    // The migration alone rewrites users.dat in its own layout, for the step
    // to put in place.
    const bool migrates = conversion->kind == ConversionKind::kPasswordMigration;
    EXPECT_EQ(migrates, conversion == &kPasswordsEntry);
  }
}

// Every output counts its records from an input of the same conversion, and
// every temporary of a base's file is named after the base.
TEST(Catalogue, EveryOutputCountsFromAnInputOfItsConversion) {
  for (const Conversion* conversion : Conversions()) {
    SCOPED_TRACE(conversion->name);
    EXPECT_FALSE(conversion->inputs.empty());
    for (const Output& output : conversion->outputs) {
      ASSERT_LT(output.counted_from, conversion->inputs.size());
      const Where counted = conversion->inputs[output.counted_from].file.where;
      const bool per_base =
          output.target.where == Where::kMessageBase || output.target.where == Where::kFileBase;
      if (per_base && counted != Where::kData) {
        EXPECT_EQ(counted, output.target.where);
      }
    }
  }
}

// No conversion reads a base's file that a conversion before it (in the same
// step or an earlier one) writes, under any name of the chain: the check
// keeps nothing of the files the steps leave for the bases.
TEST(Catalogue, NoConversionReadsABaseFileAnEarlierOneWrites) {
  const auto of_base = [](Where where) {
    return where == Where::kMessageBase || where == Where::kFileBase;
  };
  const auto ends_with = [](const std::string& name, const std::string& ending) {
    return name.size() >= ending.size() &&
           name.compare(name.size() - ending.size(), ending.size(), ending) == 0;
  };
  std::vector<std::string> written;  // the endings of the bases' files written so far
  for (const Step& step : Chain()) {
    for (const Conversion* conversion : step.conversions) {
      SCOPED_TRACE(conversion->name);
      for (const Input& input : conversion->inputs) {
        for (const std::string& ending : written) {
          EXPECT_FALSE(ends_with(input.file.name, ending)) << input.file.name;
        }
      }
      for (const Output& output : conversion->outputs) {
        if (of_base(output.target.where)) written.emplace_back(output.target.name);
      }
    }
  }
  EXPECT_FALSE(written.empty());
}

// What the journal hears of before a step: the temporaries of every
// conversion, those of every base's files after them.
TEST(Catalogue, TemporariesOfAStepAreThoseOfEveryConversionAndBase) {
  testing::Installation inst("1.10 A11");
  inst.MakeDirectory("MSGS");
  inst.WriteDataFile("mbases.dat", testing::OldMessageBase(inst.Path("MSGS/"), "general"));
  inst.WriteDataFile("fbases.dat", testing::OldFileBase("uploads"));
  SetInstallationPaths(inst.data(), inst.root() + "/");
  EXPECT_EQ(TemporariesOf(CurrentRun(), StepsFrom("1.10 A11")[0]),
            (std::vector<std::string>{inst.DataFilePath("newgroups.temp"),
                                      inst.Path("MSGS/general.jlr.tmp"),
                                      inst.DataFilePath("uploads.newdfx")}));
  EXPECT_EQ(TemporariesOf(CurrentRun(), StepsFrom("1.12 A37")[0]),
            (std::vector<std::string>{"orvane.dat.new", inst.DataFilePath("users.new"),
                                      inst.DataFilePath("fbases.new"),
                                      inst.DataFilePath("mbases.new"),
                                      inst.DataFilePath("servers.new"),
                                      inst.DataFilePath("event.new")}));
  SetInstallationPaths({}, {});
}

}  // namespace
}  // namespace orvane
