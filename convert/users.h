// The user file, users.dat: UserRecords of 1536 bytes in both layouts, the
// "1.12 A37" one and the one used from "1.12 A39" on. Lastread and scan
// records name a user by UserId, which sits at offset 0 in both.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "support/bytes.h"

namespace orvane {

inline constexpr int32_t kUserRecordSize = 1536;
inline constexpr size_t kUserIdOffset = 0;  // longint, both layouts

// "1.12 A37" layout.
inline constexpr size_t kOldPasswordOffset = 70;  // Str(15), plain text

// "1.12 A39" layout.
inline constexpr size_t kPasswordRecordOffset = 8;      // PasswordRecord
inline constexpr size_t kPendingPasswordOffset = 1412;  // Str(15), plain text
inline constexpr size_t kPasswordCapacity = 15;

// PasswordRecord: a type byte, then text whose meaning depends on the type.
inline constexpr size_t kPasswordRecordSize = 101;
inline constexpr size_t kPasswordTypeOffset = 0;
inline constexpr size_t kPasswordTextOffset = 1;
inline constexpr size_t kPasswordTextCapacity = 100;
/// Upper-cased plain text with no length byte; the only type this tool writes.
inline constexpr uint8_t kPasswordTypeUpperText = 0;

using PasswordRecordBytes = std::array<uint8_t, kPasswordRecordSize>;

/// Sets every byte of the PasswordRecord `record` to the type-0 record of
/// `password`, upper-cased (a-z only) and cut to 100 characters.
void PutPasswordRecord(Bytes record, ConstBytes password);

/// A type-0 PasswordRecord holding `password` upper-cased (a-z only), cut
/// to 100 characters.
PasswordRecordBytes BuildPasswordRecord(std::string_view password);

}  // namespace orvane
