// What the verification learns of each file before it reads its records:
// its line, and the problems and warnings its size and kind tell.
#include <cstring>
#include <iomanip>
#include <string>
#include <vector>

#include "convert/config.h"
#include "convert/installation.h"
#include "driver/amounts.h"
#include "driver/path_fields.h"
#include "driver/verifier.h"
#include "driver/verify_board.h"
#include "support/file_identity.h"

namespace orvane::verifying {

void Verifier::Line(const std::string& path, const std::string& what) {
  out_ << "    " << std::left << std::setw(9) << "verifies" << path << ": " << what << '\n';
}

bool Verifier::Looked(const std::string& path, const FileFacts& facts, const std::string& lacking) {
  Line(path, Described(facts));
  if (facts.state == FileFacts::State::kMissing) {
    c_.Warning(path + " is missing" + lacking, path);
    return false;
  }
  if (!facts.present()) {
    c_.Problem(path + " " + StateWords(facts), path);
    return false;
  }
  const std::string target = ResolveLinks(path);
  if (target != path) {
    c_.Warning(path + " is a symbolic link to " + target + ": the file there is verified", path);
  }
  total_ += static_cast<uint64_t>(facts.bytes);
  return true;
}

void Verifier::TrailingProblem(const std::string& path, const FileFacts& facts) {
  c_.Problem(path + ": " + CountOf(facts.trailing, "byte") + " after record " +
                 std::to_string(facts.records) + ", the last whole record of " +
                 std::to_string(facts.record_size) + " bytes; expected none",
             path);
}

void Verifier::TrailingWarning(const std::string& path, const FileFacts& facts,
                               const std::string& fate) {
  c_.Warning(path + " ends in " + CountOf(facts.trailing, "byte") +
                 (facts.trailing == 1 ? " that is" : " that are") + " not a whole record of " +
                 std::to_string(facts.record_size) + " bytes: " + fate,
             path);
}

void Verifier::LookAtWholeFiles() {
  for (const WholeFile& file : WholeFiles()) {
    const std::string path = PathOf(c_.run(), file.place);
    const FileFacts facts = LookAt(path, file.record_size);
    if (std::strcmp(file.place.name, kUsersFileName) == 0) {
      // Without its records nothing can be matched against its users.
      users_known_ = facts.present() || facts.state == FileFacts::State::kMissing;
    }
    if (!Looked(path, facts, "")) continue;
    if (file.place.where == Where::kRoot) {
      // One record, the revision stamped at its start (as the check found it).
      if (facts.bytes != file.record_size) {
        c_.Problem(path + " holds " + CountOf(facts.bytes, "byte") + ", expected " +
                       std::to_string(file.record_size) + " (its record at revision " +
                       kLatestRevision + ")",
                   path);
      }
      continue;
    }
    if (facts.trailing > 0 && file.rewritten_by_every_upgrade) {
      TrailingProblem(path, facts);
    } else if (facts.trailing > 0) {
      // A board that was at the last step's revision keeps what it had.
      TrailingWarning(path, facts,
                      std::string("the upgrade carries them over, since its step from ") +
                          LastStepStart() + " does not rewrite the file");
    }
    if (std::strcmp(file.place.name, kUsersFileName) == 0) users_ = facts.records;
  }
}

bool Verifier::Skipped(BaseFile kind, Where where, size_t at) const {
  return skipped_.count({kind, where, at}) > 0;
}

void Verifier::LookAtBaseFiles() {
  std::vector<std::string> warnings;
  for (const Where where : {Where::kMessageBase, Where::kFileBase}) {
    const std::string list = DataFile(
        c_.run(), where == Where::kMessageBase ? kMessageBasesFileName : kFileBasesFileName);
    const bool whole = ForEachBase(c_.run(), where, [&](size_t at, const BaseFiles& base) {
      for (const Output& scan : kScanSettingsEntry.outputs) {
        if (scan.target.where == where) LookAtScanFile(scan, at, base);
      }
      if (LastReadFile().target.where == where) LookAtLastReadFile(at, base);
      if (IndexFile().target.where == where) LookAtIndex(at, base);
      warnings.clear();
      BasePathWarnings(where, base, &warnings);
      for (const std::string& warning : warnings) c_.Warning(warning, list);
    });
    if (!whole && LookAt(list, 1).present()) {
      c_.Problem(list + " cannot be read to its end: the files of the bases after the last " +
                     "one read are not verified",
                 list);
    }
  }
}

void Verifier::LookAtScanFile(const Output& scan, size_t at, const BaseFiles& base) {
  if (Skipped(BaseFile::kScan, scan.target.where, at)) return;
  const std::string path = PathOf(c_.run(), scan.target, &base);
  const FileFacts facts = LookAt(path, scan.record_size);
  const std::string users = PathOf(c_.run(), ScanUsersFile(scan).file);
  if (!Looked(path, facts, ": " + BaseName(scan.target.where, base) + " has no scan file")) {
    return;
  }
  if (facts.trailing > 0) TrailingProblem(path, facts);
  if (users_known_ && facts.records != users_) {
    c_.Problem(path + " holds " + CountOf(facts.records, "record") + ", expected one for each " +
                   "user of " + users + ": " + std::to_string(users_),
               path);
  }
}

void Verifier::LookAtLastReadFile(size_t at, const BaseFiles& base) {
  if (Skipped(BaseFile::kLastRead, LastReadFile().target.where, at)) return;
  const std::string path = PathOf(c_.run(), LastReadFile().target, &base);
  const FileFacts facts = LookAt(path, LastReadFile().record_size);
  if (!Looked(path, facts,
              ": " + BaseName(LastReadFile().target.where, base) + " has no lastread file")) {
    return;
  }
  // The lastread conversion rewrites the whole records where they stand.
  if (facts.trailing > 0) {
    TrailingWarning(path, facts, kLastReadsEntry.inputs[LastReadFile().counted_from].trailing);
  }
}

void Verifier::LookAtIndex(size_t at, const BaseFiles& base) {
  if (Skipped(BaseFile::kIndex, IndexFile().target.where, at)) return;
  const std::string list_path = PathOf(c_.run(), ListFile().file, &base);
  const std::string path = PathOf(c_.run(), IndexFile().target, &base);
  const FileFacts list = LookAt(list_path, ListFile().layout->record_size);
  const std::string who = BaseName(IndexFile().target.where, base);
  const bool listed = Looked(list_path, list, ": " + who + " lists no files");
  // The list is read as it is: a partial record after the last is no file.
  if (listed && list.trailing > 0) {
    TrailingWarning(list_path, list, ListFile().trailing);
  }
  const FileFacts index = LookAt(path, IndexFile().record_size);
  if (!Looked(path, index, ": " + who + " has no index of its list")) return;
  if (index.trailing > 0) TrailingProblem(path, index);
  if (listed && index.records != list.records) {
    c_.Problem(path + " holds " + Entries(index.records) + ", expected one for each " +
                   "whole record of " + list_path + ": " + std::to_string(list.records),
               path);
  }
}

}  // namespace orvane::verifying
