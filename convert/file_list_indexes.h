// A file base's list index (".dfx"): one entry per record of its list
// (".dir"), the check value of the record's upper-cased file name.
#pragma once

#include <array>
#include <cstdint>

#include "convert/data_files.h"
#include "support/bytes.h"

namespace orvane {

/// The index entry of one list record of kFileListRecordSize bytes.
std::array<uint8_t, kFileIndexEntrySize> IndexEntry(ConstBytes list_record);

}  // namespace orvane
