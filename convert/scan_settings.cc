// Scan settings: every message base and file base keeps a scan file with one
// record of per-user settings. The old files are indexed by user record
// number and hold only the settings; the new ones hold one record per user
// record of users.dat, in its order, each starting with the user's UserId.
//
// The conversion takes the bases a batch at a time, so that memory does not
// grow with them: first every new scan file (".newscn") of the batch is
// written in full; then, only when no read or write failed, all take their
// scan files' names together, each in one rename. After a failed read or
// write every new file of the batch is removed. A rename that fails fails
// the conversion too: the scan files renamed, in this batch or an earlier
// one, are put back by the undo of the step. A small scan file of one name
// takes its new bytes where it stands instead, once the journal has kept
// its old ones: a file system pays for every file it makes and frees, and
// a board has thousands of them. Up to a bound of new bytes per batch it
// makes no new file at all: it is read whole once, its new bytes are built
// in memory, and the journal keeps the bytes read. Past that bound its new
// file is written as any other, then copied over it and removed before it
// ever reached the disk.

#include <iostream>
#include <string>
#include <utility>

#include "convert/base_lists.h"
#include "convert/catalogue.h"
#include "convert/console.h"
#include "convert/installation.h"
#include "convert/new_scan_files.h"
#include "convert/run_context.h"
#include "convert/scan_bases.h"
#include "convert/users.h"
#include "support/record_file.h"

namespace orvane {

bool ConvertScanSettingsIn(RunContext& run) {
  std::cout << kScanSettingsEntry.title << std::flush;
  // Without one of these the conversion says nothing after its title: the
  // driver's line lands there, and the failure met here is told after it.
  RecordFile users(DataFile(run, kUsersFileName));
  RecordFile message_bases(DataFile(run, kOldMessageBaseList.file_name));
  RecordFile file_bases(DataFile(run, kOldFileBaseList.file_name));
  for (const auto& [file, record_size] :
       {std::pair{&users, kUserRecordSize},
        std::pair{&message_bases, kOldMessageBaseList.record_size},
        std::pair{&file_bases, kOldFileBaseList.record_size}}) {
    if (file->OpenExisting(record_size) != kOk) {
      run.untold = file->failure();
      return false;
    }
  }
  UserIds user_ids(users, run.limits);
  BothBaseLists bases(message_bases, file_bases, run.data_path);
  std::string failure = user_ids.Start();
  if (failure.empty()) failure = bases.Start();
  // Every UserId read already: users.dat is done with.
  if (user_ids.held_whole()) users.Close();
  if (failure.empty()) failure = NewScanFiles(user_ids, bases, run.limits).ConvertAll();
  file_bases.Close();
  message_bases.Close();
  users.Close();
  EndConversionLine(failure, "OK");
  return failure.empty();
}

}  // namespace orvane
