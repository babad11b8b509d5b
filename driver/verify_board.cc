#include "driver/verify_board.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "convert/base_lists.h"
#include "convert/config.h"
#include "convert/file_list_indexes.h"
#include "convert/installation.h"
#include "driver/amounts.h"
#include "support/file_ops.h"
#include "support/file_system.h"
#include "support/record_file.h"

namespace orvane::verifying {

const Output& LastReadFile() { return kLastReadsEntry.outputs[0]; }
const Output& IndexFile() { return kFileListIndexesEntry.outputs[0]; }
const Input& ListFile() { return kFileListIndexesEntry.inputs[IndexFile().counted_from]; }
const Input& ScanUsersFile(const Output& scan) {
  return kScanSettingsEntry.inputs[scan.counted_from];
}

namespace {

bool LastStepWrites(const FilePlace& place) {
  for (const Conversion* conversion : Chain().back().conversions) {
    for (const Output& output : conversion->outputs) {
      if (output.target.where == place.where && std::strcmp(output.target.name, place.name) == 0) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

const char* LastStepStart() { return Chain().back().from; }

std::vector<WholeFile> WholeFiles() {
  std::vector<WholeFile> files;
  for (const Conversion* conversion : Conversions()) {
    for (const Output& output : conversion->outputs) {
      if (output.target.where != Where::kRoot && output.target.where != Where::kData) continue;
      auto same = std::find_if(files.begin(), files.end(), [&output](const WholeFile& file) {
        return std::strcmp(file.place.name, output.target.name) == 0;
      });
      if (same == files.end()) {
        files.push_back({output.target, output.record_size, LastStepWrites(output.target)});
      } else {
        same->record_size = output.record_size;
      }
    }
  }
  std::stable_partition(files.begin(), files.end(),
                        [](const WholeFile& file) { return file.place.where == Where::kRoot; });
  return files;
}

bool ForEachBase(const RunContext& run, Where where, const BaseVisit& visit) {
  const BaseListLayout& layout =
      where == Where::kMessageBase ? kMessageBaseList : kFileBaseList;
  RecordFile file(DataFile(run, layout.file_name));
  if (file.OpenForReading(1) != kOk) return false;
  BaseListReader reader(file, layout, run.data_path);
  size_t at = 0;
  return reader.ForEach([&](int64_t index, ConstBytes record) {
           visit(at++, reader.BaseOf(index, record));
         }) == kOk;
}

std::string BaseName(Where where, const BaseFiles& base) {
  return std::string(where == Where::kMessageBase ? "message base " : "file base ") +
         std::to_string(base.number) + " (" + base.file_name + ")";
}

FileFacts LookAt(const std::string& path, int32_t record_size) {
  FileFacts facts;
  facts.record_size = record_size;
  // The file layer takes a name holding a NUL byte for a missing file.
  if (HoldsNul(path)) return facts;
  struct stat info;
  if (Fs().PathStat(path, &info) != 0) {
    facts.code = ResultFromErrno(errno);
    facts.reason = std::strerror(errno);
    facts.state = NothingThere(errno) ? FileFacts::State::kMissing : FileFacts::State::kUnopenable;
    return facts;
  }
  if (!S_ISREG(info.st_mode)) {
    facts.state = FileFacts::State::kNotRegular;
    return facts;
  }
  facts.state = FileFacts::State::kPresent;
  facts.bytes = info.st_size;
  facts.records = facts.bytes / record_size;
  facts.trailing = facts.bytes % record_size;
  return facts;
}

std::string Described(const FileFacts& facts) {
  if (facts.state == FileFacts::State::kMissing) return "missing";
  if (!facts.present()) return StateWords(facts);
  std::string text = CountOf(static_cast<uint64_t>(facts.records), "record") + " of " +
                     std::to_string(facts.record_size) + " bytes";
  if (facts.trailing > 0) text += " and " + CountOf(facts.trailing, "byte") + " more";
  return text;
}

std::string Entries(int64_t count) {
  return std::to_string(count) + (count == 1 ? " entry" : " entries");
}
}  // namespace orvane::verifying
