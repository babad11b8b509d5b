// The catalogue spelled out for one installation: the files each base keeps,
// as mbases.dat and fbases.dat name the bases, and every file a run of some
// steps may change or create.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "convert/base_lists.h"
#include "convert/catalogue.h"
#include "convert/run_context.h"
#include "support/bytes.h"
#include "support/journal.h"

namespace orvane {

/// The message bases of the mbases.dat of `run` in its 640-byte layout (up
/// to "1.12 A37"). Read only; empty when the file cannot be read, and
/// `*unread` (where given, and still ok) the failure when it is there but
/// cannot be read to its end.
std::vector<BaseFiles> ReadMessageBases(const RunContext& run, Status* unread = nullptr);
/// The same, read from the file at `path` (a backed-up copy of mbases.dat)
/// of a board whose DATA directory is `data_path`.
std::vector<BaseFiles> ReadMessageBasesFrom(const std::string& path, const std::string& data_path,
                                            Status* unread = nullptr);
/// The folder part of a path field: up to its last "/", where the board
/// looks for the files the field names; "" for none.
std::string FolderOf(const std::string& field);

/// The folders a backed-up board names: those of its configuration and
/// the Path field of every message base.
struct BackedUpFolders {
  std::string data_path, system_path;
  std::vector<std::string> base_folders;
};
/// Reads them from the backup's copies: `copy_of(path)` gives the file that
/// holds the backed-up bytes of the board's `path`, "" when it holds none.
/// False when the backup holds no readable configuration.
bool ReadBackedUpFolders(const std::function<std::string(const std::string&)>& copy_of,
                         BackedUpFolders* folders);
/// The file bases of fbases.dat in its 495-byte layout, `*unread` as above.
std::vector<BaseFiles> ReadFileBases(const RunContext& run, Status* unread = nullptr);
/// The same from the file at `path`, as for ReadMessageBasesFrom.
std::vector<BaseFiles> ReadFileBasesFrom(const std::string& path, const std::string& data_path,
                                         Status* unread = nullptr);

/// The file `place` names in the installation of `run`, cut at the longest
/// name: for a base's file, the one of `base`; for a temporary after its
/// target, the one after `target`.
std::string PathOf(const RunContext& run, const FilePlace& place, const BaseFiles* base = nullptr,
                   const std::string& target = {});

/// True when a conversion of `step` reads or writes a file of every base.
bool UsesBaseFiles(const Step& step);

/// Every file a run of `steps` may change or create, each once: orvane.dat
/// and its temporary, then for each step the files in the root and the DATA
/// directory that its conversions read and write, temporaries included, then
/// those of every message base and of every file base. `*unread` (where
/// given) gets the failure of a list of bases that is there but could not
/// be read to its end: the files of its bases are then not all listed.
/// `*temporaries` (where given) gets those of the files that are the names
/// the conversions make their files under.
std::vector<std::string> FilesOfRun(const RunContext& run, std::span<const Step> steps,
                                    Status* unread = nullptr,
                                    std::vector<std::string>* temporaries = nullptr);

/// The same for the board a backup holds: its bases are read from the
/// copies `copy_of` gives (as for ReadBackedUpFolders), in the directories
/// of `run`, set to the backed-up configuration's.
std::vector<std::string> FilesOfBackedUpRun(
    const RunContext& run, std::span<const Step> steps,
    const std::function<std::string(const std::string&)>& copy_of,
    std::vector<std::string>* temporaries = nullptr);

/// The temporaries the conversions of `step` write their files under, in
/// the same order: the files the step brings into being by design.
std::vector<std::string> TemporariesOf(const RunContext& run, const Step& step);
/// Those of them outside the bases' files. A conversion over the bases
/// notes the temporaries of a batch of bases itself, before it makes them.
std::vector<std::string> TemporariesOutsideBasesOf(const RunContext& run, const Step& step);

/// The files `conversion` reads, each once: those outside the bases, then
/// those of every base, as mbases.dat and fbases.dat name the bases now.
std::vector<std::string> InputsOf(const RunContext& run, const Conversion& conversion);

/// Where a journal in `journal_folder` may act (nothing, when no journal is
/// there): the installation's root, the DATA and system directories, the
/// folder of every message base, read in either layout of mbases.dat (a
/// restore cut short leaves either), and the folder of every link target
/// of a file that some step or the password run may change. What the owner
/// may have done at a path follows from the catalogue: a step changes the
/// files its conversions write, makes those whose records are not counted
/// from the file itself where there were none (an index, a scan file), and
/// writes its temporaries whole; a restore puts back any file a run may
/// touch, and writes the copy beside it whole.
JournalReach ReachOfJournal(const RunContext& run, const std::string& journal_folder);

}  // namespace orvane
