// How the console counts things: "1 file", "2 files", and sizes of disk
// space in bytes with megabytes or gigabytes beside them; and the space a
// file system still has.
#pragma once

#include <cstdint>
#include <string>

namespace orvane {

/// "1 file", "3 files": `noun` takes an "s" for every count but one.
std::string CountOf(uint64_t count, const std::string& noun);

/// "123456789 bytes (123.5 MB)": the exact count, then the size in kB, MB
/// or GB, whichever is the largest below it (decimal units, one decimal).
std::string SpaceAmount(uint64_t bytes);

/// Bytes an unprivileged writer may still use on the file system holding
/// `directory`; false when the system cannot tell.
bool AvailableBytes(const std::string& directory, uint64_t* bytes);

}  // namespace orvane
