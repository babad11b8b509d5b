// The board's data files as the chain names them: every file in the
// installation's root and the DATA directory by its name, every file a base
// keeps by the ending after the base's name, and the record size of every
// file whose layout has no header of its own (users.h, message_bases.h and
// file_bases.h give the others). The temporaries beside them are named in
// temporary_names.h.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvane {

// In the installation's root: the base configuration, one record.
inline constexpr const char* kConfigFileName = "orvane.dat";
inline constexpr size_t kConfigRecordSize = 5282;
// Its head: what a run reads of it at start and keeps.
inline constexpr size_t kConfigHeadSize = 341;

// In the DATA directory.
inline constexpr const char* kUsersFileName = "users.dat";
inline constexpr const char* kMessageBasesFileName = "mbases.dat";
inline constexpr const char* kFileBasesFileName = "fbases.dat";
inline constexpr const char* kEventsFileName = "event.dat";
inline constexpr const char* kServersFileName = "servers.dat";
inline constexpr const char* kGlobalGroupsFileName = "groups_g.dat";
inline constexpr const char* kFileGroupsFileName = "groups_f.dat";
inline constexpr const char* kThemesFileName = "theme.dat";

// After a base's name: Path + FileName for a message base, DataPath +
// FileName for a file base.
inline constexpr const char* kLastReadEnding = ".jlr";   // a message base's lastread pointers
inline constexpr const char* kScanEnding = ".scn";       // every base's scan settings
inline constexpr const char* kFileListEnding = ".dir";   // a file base's list of files
inline constexpr const char* kFileIndexEnding = ".dfx";  // the index of that list

// Record sizes: up to the step that converts the file ("old") and after it.
inline constexpr int32_t kOldEventRecordSize = 412;
inline constexpr int32_t kEventRecordSize = 640;
inline constexpr int32_t kOldServerRecordSize = 128;
inline constexpr int32_t kServerRecordSize = 384;
inline constexpr int32_t kOldGroupRecordSize = 63;
inline constexpr int32_t kGroupRecordSize = 67;
inline constexpr int32_t kOldThemeRecordSize = 768;
inline constexpr int32_t kThemeRecordSize = 576;
inline constexpr int32_t kLastReadRecordSize = 16;  // JAM lastread record, unchanged
inline constexpr int32_t kOldMessageScanRecordSize = 2;
inline constexpr int32_t kMessageScanRecordSize = 6;
inline constexpr int32_t kOldFileScanRecordSize = 5;
inline constexpr int32_t kFileScanRecordSize = 9;
inline constexpr int32_t kFileListRecordSize = 121;
inline constexpr int32_t kFileIndexEntrySize = 8;

// Where lastread and scan records name their user, by UserId (from "1.12 A3"
// and "1.12 A37" on); a lastread record whose user is gone names kNoUser.
inline constexpr size_t kLastReadUserIdOffset = 4;
inline constexpr int32_t kNoUser = -1;
inline constexpr size_t kScanUserIdOffset = 0;

}  // namespace orvane
