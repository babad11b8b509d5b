// The names the conversions give the files they write beside the ones they
// will replace. A run that stops half way may leave one behind, so the
// backup and the check name them too.
#pragma once

namespace orvane {

/// In the root, for orvane.dat.
inline constexpr const char* kConfigTemporaryName = "orvane.dat.new";
/// In the DATA directory, each written by a "1.12 A37" or "1.12 A39"
/// conversion and put in its ".dat" file's place by the step.
inline constexpr const char* kNewUsersName = "users.new";
inline constexpr const char* kNewMessageBasesName = "mbases.new";
inline constexpr const char* kNewFileBasesName = "fbases.new";
inline constexpr const char* kNewEventsName = "event.new";
inline constexpr const char* kNewServersName = "servers.new";

/// In the DATA directory, for each group file in turn.
inline constexpr const char* kGroupsTemporaryName = "newgroups.temp";
/// In the DATA directory, for theme.dat.
inline constexpr const char* kNewThemeName = "theme.new";
/// After a lastread file's whole name (".jlr").
inline constexpr const char* kLastReadTemporaryEnding = ".tmp";
/// After a file base's name, for its ".dfx" index.
inline constexpr const char* kNewIndexExtension = ".newdfx";
/// After a base's name, for its ".scn" scan file.
inline constexpr const char* kNewScanExtension = ".newscn";

/// After a file's whole name, for the copy a restore writes beside it
/// before it renames the copy over the file.
inline constexpr const char* kRestoreEnding = ".orvane-restore";

}  // namespace orvane
