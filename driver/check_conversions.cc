#include "driver/check_conversions.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "convert/catalogue.h"
#include "convert/chain_files.h"
#include "convert/pending_replacements.h"
#include "convert/rewritten_in_place.h"
#include "convert/run_context.h"
#include "driver/checker.h"
#include "support/file_identity.h"
#include "support/file_system.h"

namespace orvane {

namespace {

std::string MessageBaseName(const BaseFiles& base) {
  return "message base " + std::to_string(base.number) + " (" + base.file_name + ")";
}
std::string FileBaseName(const BaseFiles& base) {
  return "file base " + std::to_string(base.number) + " (" + base.file_name + ")";
}
std::string BaseName(Where where, const BaseFiles& base) {
  return where == Where::kMessageBase ? MessageBaseName(base) : FileBaseName(base);
}

// What the catalogue says a file comes to, for the base `who` and the step.
std::string Said(const char* means, const Step& step, const std::string& who = {}) {
  std::string text = means;
  for (const auto& [mark, with] : {std::pair<std::string, std::string>{"{step}", step.from},
                                   std::pair<std::string, std::string>{"{base}", who}}) {
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
      text.replace(at, mark.size(), with);
      at += with.size();
    }
  }
  return text;
}

Consequences WhatOf(const Input& input, const Step& step, const std::string& who = {}) {
  return {Said(input.missing.means, step, who), Said(input.unusable.means, step, who),
          input.trailing, input.need == Need::kNeededByStep};
}

// A file a conversion reads is given to it where it is there: one it
// passes over is no name of the run's.
void GivenWhereThere(Checker& c, const FileFacts& facts, const std::string& path,
                     const FilePlace& place, size_t at = 0) {
  if (facts.state != FileFacts::State::kMissing) c.Given(path, place, at);
}

// Reads `input` of `base` (where it is a base's file, at `at` in its list)
// with its line.
FileFacts ReadInput(Checker& c, const Step& step, const Input& input,
                    const BaseFiles* base = nullptr, size_t at = 0) {
  const std::string who = base ? BaseName(input.file.where, *base) : std::string();
  const std::string path = PathOf(c.run(), input.file, base);
  FileFacts facts =
      c.Read(path, *input.layout, WhatOf(input, step, who), input.verb, base != nullptr);
  GivenWhereThere(c, facts, path, input.file, at);
  return facts;
}

}  // namespace

NameOfUse NamesOfGiven(Checker& c) {
  return [&c](const FilePlace& place, uint32_t at) -> UsedName {
    if (place.where != Where::kMessageBase && place.where != Where::kFileBase) {
      return {PathOf(c.run(), place), place.name};
    }
    const BaseFiles base = c.BaseAt(place.where, at);
    return {PathOf(c.run(), place, &base),
            std::string("the ") + place.name + " file of " + BaseName(place.where, base)};
  };
}

namespace {

// The folder entries of the file at `path` that the files `conversion`
// rewrites name: each gets the converted file, and the file's other names
// keep the old one.
size_t EntriesRewritten(const RunContext& run, const Conversion& conversion,
                        const std::string& path) {
  const std::string file = FileIdentity(path);
  std::set<std::string> entries;
  for (const Output& output : conversion.outputs) {
    const std::string rewritten = PathOf(run, conversion.inputs[output.counted_from].file);
    if (FileIdentity(rewritten) == file) entries.insert(NameIdentity(rewritten));
  }
  return std::max<size_t>(entries.size(), 1);
}

// The path and the base of a use of the bases' files, for SharedFiles: the
// file of `places` that stands where the use's base does.
UseNames NamesOfUses(Checker& c, std::vector<FilePlace> places) {
  return [&c, places](const BaseFileUse& use, std::string* path, std::string* who) {
    const BaseFiles base = c.BaseAt(use.where, use.base);
    for (const FilePlace& place : places) {
      if (place.where == use.where) *path = PathOf(c.run(), place, &base);
    }
    *who = BaseName(use.where, base);
  };
}

std::string Through(const Output& output) {
  return std::string(" (through ") + output.temporary.name + ")";
}

// The name a base's file `path` is written under first, as the conversion
// names it: beside the file a link at `path` reaches.
std::string TemporaryOf(const RunContext& run, const Output& output, const BaseFiles& base,
                        const std::string& path) {
  const std::string target = ResolveLinks(path);
  if (output.temporary.where == Where::kAfterTarget) {
    return PathOf(run, output.temporary, &base, target);
  }
  return NameBeside(target, output.target.name, output.temporary.name);
}

void NoteRunEndsHere(Checker& c) {
  c.Note("the run would end here; the later steps are checked all the same");
}

void CheckLastReads(Checker& c, const Step& step, const Conversion& lastreads) {
  const Output& rewritten = lastreads.outputs[0];
  const Input& lastread_file = lastreads.inputs[rewritten.counted_from];
  if (!ReadInput(c, step, lastreads.inputs[0]).present()) return;
  std::vector<BaseFileUse> uses;
  bool any_record = false;
  c.ForEachBase(Where::kMessageBase, [&](size_t at, const BaseFiles& base) {
    const std::string path = PathOf(c.run(), lastread_file.file, &base);
    const std::string temporary = TemporaryOf(c.run(), rewritten, base, path);
    FileFacts facts = ReadInput(c, step, lastread_file, &base, at);
    if (!facts.present()) {
      if (facts.state == FileFacts::State::kMissing) c.LeftAlone(temporary);
      return;
    }
    any_record = any_record || facts.records > 0;
    uses.push_back(c.UseBy(path, Where::kMessageBase, at));
    // Only a file with a record to convert is written.
    if (!LastReadFileRewrittenWhereItStands(uses.back().names) && facts.records > 0) {
      c.Temporary(temporary);
    } else {
      c.LeftAlone(temporary);
    }
    c.space().Add({{path, facts.bytes}});
  });
  // Without its users a lastread record would lose its user for good.
  const Input& users_file = lastreads.inputs.back();
  const std::string users = any_record ? Said(users_file.missing.means, step)
                                       : "no lastread file holds a record, so none is converted";
  const FileFacts user_facts = c.Read(PathOf(c.run(), users_file.file), *users_file.layout,
                                      {users, users, users_file.trailing, any_record, any_record});
  GivenWhereThere(c, user_facts, PathOf(c.run(), users_file.file), users_file.file);
  c.SharedFiles(std::move(uses), NamesOfUses(c, {lastread_file.file}));
}

// Files rewritten whole through a temporary that then takes their name.
// Files of one conversion may share their temporary: where none of them is
// there, nothing is made under its name.
void CheckRewrites(Checker& c, const Step& step, const Conversion& conversion) {
  std::vector<std::string> written, unwritten;
  for (const Output& output : conversion.outputs) {
    const Input& input = conversion.inputs[output.counted_from];
    const std::string path = PathOf(c.run(), input.file);
    FileFacts facts = ReadInput(c, step, input);
    if (facts.state == FileFacts::State::kMissing) {
      unwritten.push_back(PathOf(c.run(), output.temporary));
    }
    if (input.need == Need::kNeededByStep && (!facts.present() || !facts.writable)) {
      NoteRunEndsHere(c);
      continue;
    }
    if (!facts.present()) continue;
    c.Write(path, facts.records, output.record_size, Through(output));
    c.OtherNames(path, EntriesRewritten(c.run(), conversion, path));
    c.Temporary(PathOf(c.run(), output.temporary));
    written.push_back(PathOf(c.run(), output.temporary));
    c.space().Add({{path, facts.records * output.record_size}});
    c.Derive(path, facts.records, output.record_size);
  }
  for (const std::string& temporary : unwritten) {
    if (std::find(written.begin(), written.end(), temporary) == written.end()) {
      c.LeftAlone(temporary);
    }
  }
}

// No later conversion reads a file the steps write for a base, so the check
// keeps nothing of those it plans (the catalogue's tests hold that).
void CheckFileListIndexes(Checker& c, const Step& step, const Conversion& indexes) {
  const Output& index_file = indexes.outputs[0];
  const Input& list_file = indexes.inputs[index_file.counted_from];
  if (!ReadInput(c, step, indexes.inputs[0]).present()) return;
  std::vector<BaseFileUse> uses;
  c.ForEachBase(Where::kFileBase, [&](size_t at, const BaseFiles& base) {
    const std::string index = PathOf(c.run(), index_file.target, &base);
    FileFacts listed = ReadInput(c, step, list_file, &base, at);
    if (listed.state == FileFacts::State::kMissing) {
      c.LeftAlone(TemporaryOf(c.run(), index_file, base, index));
    }
    if (!listed.present()) return;
    const int32_t size = index_file.record_size;
    uses.push_back(c.UseBy(index, Where::kFileBase, at));
    c.Write(index, listed.records, size);
    c.Given(index, index_file.target, at);
    c.Temporary(TemporaryOf(c.run(), index_file, base, index));
    c.space().Add({{index, listed.records * size}});
  });
  c.SharedFiles(std::move(uses), NamesOfUses(c, {index_file.target}), "builds it once");
}

// The scan files of one kind of base, all written before any takes its place.
void PlanScanFiles(Checker& c, const Step& step, const Input& old_file, const Output& scan_file,
                   int64_t users, std::vector<BaseFileUse>* uses) {
  const int32_t size = scan_file.record_size;
  c.ForEachBase(scan_file.target.where, [&](size_t at, const BaseFiles& base) {
    const std::string path = PathOf(c.run(), scan_file.target, &base);
    FileFacts old = ReadInput(c, step, old_file, &base, at);
    // Where there is no scan file, one that cannot be made is no loss.
    const bool needed = old.state != FileFacts::State::kMissing;
    c.Write(path, users, size, Through(scan_file), needed);
    c.Given(path, scan_file.target, at);
    c.space().Add({{path, users * size}});
    uses->push_back(c.UseBy(path, scan_file.target.where, at));
    // A small scan file of one name takes its new bytes where it stands.
    const int64_t one_name_bytes = old.present() && uses->back().names == 1 ? old.bytes : -1;
    const std::string temporary = TemporaryOf(c.run(), scan_file, base, path);
    if (ScanFileRewrittenWhereItStands(c.run().limits, one_name_bytes, users * size)) {
      c.LeftAlone(temporary);
    } else {
      c.Temporary(temporary, needed);
    }
  });
}

void CheckScanSettings(Checker& c, const Step& step, const Conversion& scan) {
  std::vector<FileFacts> read;
  for (const Input& input : scan.inputs) {
    if (input.file.where == Where::kData) read.push_back(ReadInput(c, step, input));
  }
  for (const FileFacts& facts : read) {
    if (facts.present()) continue;
    NoteRunEndsHere(c);
    return;
  }
  std::vector<BaseFileUse> uses;
  std::vector<FilePlace> targets;
  for (const Output& output : scan.outputs) {
    targets.push_back(output.target);
    const int64_t users = read[output.counted_from].records;
    for (const Input& old_file : scan.inputs) {
      if (old_file.file.where != output.target.where) continue;
      PlanScanFiles(c, step, old_file, output, users, &uses);
    }
  }
  // A second base of a shared scan file reads the old one all the same.
  c.SharedFiles(std::move(uses), NamesOfUses(c, targets));
}

void CheckConfigRewrite(Checker& c, const Step& step, const Conversion& config) {
  const std::string path = PathOf(c.run(), config.inputs[0].file);
  const int64_t size = config.outputs[0].record_size;
  struct stat info;
  if (Fs().PathStat(path, &info) != 0) return;
  c.Given(path, config.inputs[0].file);
  std::string bytes = std::to_string(info.st_size) + " bytes";
  if (info.st_size != size) bytes += ", written back as " + std::to_string(size);
  c.FileLine(config.inputs[0].verb, path, bytes);
  c.Keep(true, path, info.st_size / size, static_cast<int32_t>(size));
  c.Keep(false, path, 1, static_cast<int32_t>(size));
  c.OtherNames(path, 1);
  c.Temporary(PathOf(c.run(), config.outputs[0].temporary));
  if (info.st_size != size) {
    c.Problem(path + " holds " + std::to_string(info.st_size) + " bytes, not " +
              std::to_string(size) + ": the configuration conversion rewrites it as " +
              std::to_string(size) + " bytes",
              path);
  }
  if (Fs().Access(path, R_OK | W_OK) != 0) {
    c.Blocker(path + " cannot be opened for reading and writing: " +
                  Said(config.inputs[0].unusable.means, step),
              true, path);
  }
  c.space().Add({{path, size}});
}

// A record file converted into its temporary, which the step puts in its place.
void CheckRecordFile(Checker& c, const Step& step, const Conversion& conversion) {
  const Input& input = conversion.inputs[0];
  const Output& output = conversion.outputs[0];
  const std::string path = PathOf(c.run(), input.file);
  FileFacts old = ReadInput(c, step, input);
  const std::string new_path = PathOf(c.run(), output.temporary);
  if (!old.present()) {
    if (old.state == FileFacts::State::kMissing) c.LeftAlone(new_path);
    return;
  }
  c.WriteTemporary(new_path, old.records, output.record_size);
  c.OtherNames(path, 1);
  c.space().Add({{new_path, old.records * output.record_size}});
  c.Derive(path, old.records, output.record_size);
  c.NoteSwapped();
}

// The migration rewrites users.dat in its own layout.
void CheckPasswords(Checker& c, const Step& step, const Conversion& passwords) {
  const Input& input = passwords.inputs[0];
  const Output& output = passwords.outputs[0];
  const std::string path = PathOf(c.run(), input.file);
  Consequences what = WhatOf(input, step);
  if (step.unusable_means) what.unusable = step.unusable_means;
  FileFacts users = c.Read(path, *input.layout, what, input.verb);
  GivenWhereThere(c, users, path, input.file);
  if (!users.present()) {
    if (users.state == FileFacts::State::kMissing) c.LeftAlone(PathOf(c.run(), output.temporary));
    return;
  }
  c.WriteTemporary(PathOf(c.run(), output.temporary), users.records, output.record_size,
                   std::string(", then takes the place of ") + output.target.name);
  c.OtherNames(path, 1);
  // Where an earlier step of the run writes users.dat, its conversion takes
  // the users through the migration at once: no second file is written.
  if (users.written_by.empty()) c.space().Add({{path, users.records * output.record_size}});
  c.Derive(path, users.records, output.record_size);
}

// A record file rewritten whole: put in place by its conversion, or left
// beside the old one for the step.
void CheckRecordRewrite(Checker& c, const Step& step, const Conversion& conversion) {
  switch (PlacerOf(conversion)) {
    case PlacedBy::kConversion: return CheckRewrites(c, step, conversion);
    case PlacedBy::kStep: return CheckRecordFile(c, step, conversion);
  }
}

}  // namespace

void CheckConversion(Checker& c, const Step& step, const Conversion& conversion) {
  switch (conversion.kind) {
    case ConversionKind::kRecordRewrite: return CheckRecordRewrite(c, step, conversion);
    case ConversionKind::kBaseFilesInPlace: return CheckLastReads(c, step, conversion);
    case ConversionKind::kIndexBuild: return CheckFileListIndexes(c, step, conversion);
    case ConversionKind::kScanBuild: return CheckScanSettings(c, step, conversion);
    case ConversionKind::kConfigRewrite: return CheckConfigRewrite(c, step, conversion);
    case ConversionKind::kPasswordMigration: return CheckPasswords(c, step, conversion);
  }
}

void CheckStep(Checker& c, const Step& step) {
  c.BeginStep(step.from, step.to);
  for (const Conversion* conversion : step.conversions) {
    c.BeginConversion(*conversion);
    CheckConversion(c, step, *conversion);
  }
  if (c.TakeSwapped()) c.Note("then each .new file takes the place of its .dat file");
}

}  // namespace orvane
