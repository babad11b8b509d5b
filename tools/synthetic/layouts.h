// Records of a synthetic installation in the layouts each revision holds.
// Every record is first made in its oldest layout from a random stream; a
// newer layout is derived from those bytes by the rules of the revision that
// introduced it, so an installation made at a later revision holds what a
// correct run of the updater makes from the same installation made earlier.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/bytes.h"
#include "tools/synthetic/random.h"

namespace orvane::synthetic {

enum class Revision { k110A11, k112A3, k112A19, k112A37, k112A39, k112A40 };

std::string_view RevisionText(Revision revision);
/// Accepts the full text ("1.12 A37") or the short form ("A37").
std::optional<Revision> ParseRevision(std::string_view text);
inline bool AtLeast(Revision revision, Revision since) { return revision >= since; }

// Record sizes, old layout then new.
inline constexpr size_t kConfigSize = 5282;
inline constexpr size_t kUserSize = 1536;
inline constexpr size_t kOldMessageBaseSize = 640, kNewMessageBaseSize = 768;
inline constexpr size_t kOldFileBaseSize = 495, kNewFileBaseSize = 640;
inline constexpr size_t kOldEventSize = 412, kNewEventSize = 640;
inline constexpr size_t kOldServerSize = 128, kNewServerSize = 384;
inline constexpr size_t kOldGroupSize = 63, kNewGroupSize = 67;
inline constexpr size_t kOldThemeSize = 768, kNewThemeSize = 576;
inline constexpr size_t kLastReadSize = 16;
inline constexpr size_t kFileListSize = 121;
inline constexpr size_t kIndexEntrySize = 8;
inline constexpr size_t kOldMessageScanSize = 2, kNewMessageScanSize = 6;
inline constexpr size_t kOldFileScanSize = 5, kNewFileScanSize = 9;

// Fields that the installation's own files are found by.
inline constexpr size_t kMessageBaseFileName = 116;  // Str(40), old layout
inline constexpr size_t kMessageBasePath = 157;      // Str(80), old layout
inline constexpr size_t kMessageScanDefaultA = 485, kMessageScanDefaultB = 486;
inline constexpr size_t kFileBaseFileName = 104;  // Str(40), old layout
inline constexpr size_t kFileBaseScanDefault = 454;
inline constexpr size_t kPathCapacity = 80;

/// orvane.dat before the "1.12 A37" step. `revision` goes into the head as
/// the stamping of the chain leaves it.
void MakeConfig(Bytes record, Random& rng, Revision revision, const std::string& system_path,
                const std::string& data_path);
void ConfigToA39Layout(Bytes record);
void ConfigToA40Layout(Bytes record);

/// Damage: once in `damage_one_in` string fields (never when 0) gets a length
/// byte past its capacity, in fields whose conversion is fixed for that case.
void MakeOldUser(Bytes record, Random& rng, int32_t user_id, uint32_t damage_one_in);
void UserToA39Layout(Bytes to, ConstBytes from);
/// The password migration, in place.
void UserToA40Layout(Bytes record);

void MakeOldMessageBase(Bytes record, Random& rng, uint16_t number, const std::string& path,
                        const std::string& file_name, uint32_t damage_one_in);
void MessageBaseToNewLayout(Bytes to, ConstBytes from);

void MakeOldFileBase(Bytes record, Random& rng, uint16_t number, const std::string& file_name,
                     uint32_t damage_one_in);
void FileBaseToNewLayout(Bytes to, ConstBytes from);

void MakeOldEvent(Bytes record, Random& rng, uint32_t damage_one_in);
void EventToNewLayout(Bytes to, ConstBytes from, int32_t number);

void MakeOldServer(Bytes record, Random& rng, uint32_t damage_one_in);
void ServerToNewLayout(Bytes to, ConstBytes from, const std::string& system_path);

void MakeOldGroup(Bytes record, Random& rng, uint32_t damage_one_in);
void GroupToNewLayout(Bytes to, ConstBytes from, int32_t number);

void MakeOldTheme(Bytes record, Random& rng, uint32_t damage_one_in);
void ThemeToNewLayout(Bytes to, ConstBytes from);

/// A lastread record naming a user by record number (1-based); now and then
/// a number that names no user.
void MakeOldLastRead(Bytes record, Random& rng, uint32_t user_count);
/// The record naming the user by UserId, -1 where the number names none.
void LastReadToNewLayout(Bytes record, std::span<const int32_t> user_ids);

/// A file list record; returns the listed name.
std::string MakeFileListRecord(Bytes record, Random& rng);

/// One user's old scan settings of a message base, and the new record.
void MakeOldMessageScan(Bytes record, Random& rng);
void MessageScanToNewLayout(Bytes to, std::optional<ConstBytes> old, int32_t user_id,
                            ConstBytes message_base);
void MakeOldFileScan(Bytes record, Random& rng);
/// `default_stamp` stands in for the time of conversion where a user has no
/// old record.
void FileScanToNewLayout(Bytes to, std::optional<ConstBytes> old, int32_t user_id,
                         ConstBytes file_base, uint32_t default_stamp);

}  // namespace orvane::synthetic
