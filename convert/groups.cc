// Group data: groups_g.dat and groups_f.dat go from the 63-byte group record
// to the 67-byte one that starts with the group's number. Each file is
// rewritten into "newgroups.temp", which then takes the group file's name in
// one rename, so a group file is either wholly old or wholly new.
#include <sys/stat.h>

#include <array>
#include <iostream>
#include <string>
#include <vector>

#include "convert/catalogue.h"
#include "convert/console.h"
#include "convert/conversions.h"
#include "convert/installation.h"
#include "convert/record_conversion.h"
#include "convert/temporary_names.h"
#include "support/bytes.h"
#include "support/file_identity.h"
#include "support/left_names.h"
#include "support/record_file.h"
#include "support/replacing_file.h"

namespace orvane {

namespace {

constexpr size_t kGroupNumberOffset = 0;

constexpr std::array<FieldMove, 4> kGroupMoves = {{
    {"GroupNumber", 0, 4, Fill::kComputed},
    {"Text1", 4, 31, Fill::kString, 0, 31},
    {"Text2", 35, 31, Fill::kString, 31, 31},
    {"Byte1", 66, 1, Fill::kCopy, 62, 1},
}};
static_assert(CoversRecord(kGroupMoves, kGroupRecordSize));
static_assert(ReadsInside(kGroupMoves, kOldGroupRecordSize));
constexpr auto kOldGroupTexts = OldTexts<CountOldTexts(kGroupMoves)>(kGroupMoves);

// Groups are numbered by their place in the file, from 1.
void NumberGroup(Bytes group, ConstBytes /*old_group*/, int32_t number) {
  PutInt32(group, kGroupNumberOffset, number);
}

// Writes every whole record of `groups`, numbered from 1, to `temporary`;
// the words for the console when a read or write failed, else empty.
std::string WriteNumberedGroups(RecordFile& groups, RecordFile& temporary,
                                const std::string& name) {
  // A group file holds a few records: one per call.
  const RecordConversion numbering = {.title = kGroupsEntry.title,
                                      .old_name = name.c_str(),
                                      .new_name = kGroupsTemporaryName,
                                      .old_size = kOldGroupRecordSize,
                                      .new_size = kGroupRecordSize,
                                      .moves = kGroupMoves,
                                      .not_found = nullptr,
                                      .open_failed = nullptr,
                                      .finish = NumberGroup,
                                      .records_per_call = 1};
  std::string failure;
  if (!ConvertWholeRecords(numbering, groups, temporary, &failure)) return failure;
  if (temporary.Close() != kOk) {
    return WithCause("UNABLE TO WRITE " + UpperName(kGroupsTemporaryName), temporary.failure());
  }
  return {};
}

// Converts one group file; the words for the console when it could not be
// converted although it was there, else empty. Only a group file that is not
// there has nothing to convert: one that refuses to open, or whose temporary
// file cannot be made, stays as it is and the conversion fails, so that the
// step is not counted done over a file in the old layout.
std::string ConvertGroupFile(const RunContext& run, const std::string& name, bool* found) {
  RecordFile groups(DataFile(run, name));
  const ResultCode opened = groups.OpenExisting(kOldGroupRecordSize);
  *found = opened != kFileNotFound;
  if (opened == kFileNotFound) return {};
  if (opened != kOk) return WithCause("UNABLE TO OPEN " + UpperName(name), groups.failure());
  // The group file stays as it was unless the whole new file takes its place.
  ReplacingFile replacing(DataFile(run, kGroupsTemporaryName), groups.name());
  const Status made = replacing.Create(kGroupRecordSize);
  if (!made.ok()) return WithCause("UNABLE TO CREATE " + UpperName(kGroupsTemporaryName), made);
  std::string failure = WriteNumberedGroups(groups, replacing.file(), name);
  groups.Close();
  if (!failure.empty()) return failure;
  const Status committed = replacing.Commit();
  if (!committed.ok()) return WithCause("UNABLE TO REPLACE " + UpperName(name), committed);
  return {};
}

// How the names of the two group files stand to each other.
enum class GroupNames {
  kTwoFiles,
  kOneEntry,    // both lead to one folder entry (a symbolic link): one rename serves both
  kSecondName,  // two folder entries of one file (a hard link)
};

// Looked at before either is converted: the converted file is a new one.
GroupNames HowNamed(const std::string& global, const std::string& file) {
  struct stat global_info, file_info;
  bool global_seen = false, file_seen = false;
  const std::string global_key = FileIdentity(global, &global_info, &global_seen);
  const std::string file_key = FileIdentity(file, &file_info, &file_seen);
  if (!global_seen || !file_seen || global_key != file_key) return GroupNames::kTwoFiles;
  return NameIdentity(global) == NameIdentity(file) ? GroupNames::kOneEntry
                                                    : GroupNames::kSecondName;
}

// Gives `second`, another name of the group file `converted` was before
// it was converted, the converted file too: linked under the temporary's
// name, which then takes the second name's place as a second name of the
// converted file (never copied there, as a lone new file might be).
std::string GiveConvertedFile(const RunContext& run, const std::string& converted,
                              const std::string& second) {
  ReplacingFile link(DataFile(run, kGroupsTemporaryName), second);
  const Status linked = link.Link(ResolveLinks(converted));
  if (!linked.ok()) return WithCause("UNABLE TO CREATE " + UpperName(kGroupsTemporaryName), linked);
  std::vector<Status> results;
  ReplacingFile::CommitAll({&link}, &results);
  if (!results.front().ok()) {
    return WithCause("UNABLE TO REPLACE " + UpperName(kFileGroupsFileName), results.front());
  }
  return {};
}

}  // namespace

const Layout kOldGroupLayout = {kOldGroupRecordSize, kOldGroupTexts};

bool ConvertGroupsIn(RunContext& run) {
  std::cout << kGroupsEntry.title << std::flush;
  // Two names of one file are converted once, as groups_g.dat: converted
  // again, its new records would be read as old ones.
  const std::string global = DataFile(run, kGlobalGroupsFileName);
  const std::string file = DataFile(run, kFileGroupsFileName);
  const GroupNames names = HowNamed(global, file);
  // The first failure ends the conversion: the step is undone anyway.
  bool global_found = false, file_found = false;
  std::string failure = ConvertGroupFile(run, kGlobalGroupsFileName, &global_found);
  if (failure.empty() && names == GroupNames::kTwoFiles) {
    failure = ConvertGroupFile(run, kFileGroupsFileName, &file_found);
  } else if (failure.empty() && names == GroupNames::kSecondName) {
    failure = GiveConvertedFile(run, global, file);
  }
  // Without either file nothing is made under the temporary's name: what
  // an earlier run left there is cleared.
  if (failure.empty() && !global_found && !file_found) {
    const Status cleared = ClearLeftName(DataFile(run, kGroupsTemporaryName));
    if (!cleared.ok()) {
      failure = WithCause("UNABLE TO REMOVE " + UpperName(kGroupsTemporaryName), cleared);
    }
  }
  EndConversionLine(failure, "DONE");
  return failure.empty();
}

}  // namespace orvane
