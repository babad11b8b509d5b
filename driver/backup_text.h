// The words the backup's own texts (its manifest, backup_manifest.h, and the
// record of the board after the run, after_record.h) are made of. Each is
// text of lines ended by LF, with words separated by one blank:
//
//   sealed     = HEADER LF *line "end " CRC LF   ; nothing after the end line
//   NAME       = a path or text, each byte below "!", above "~" or "%" written
//                as "%" and two upper-case hex digits; "%" alone is the empty text
//   TIME       = decimal seconds since 1970 (may be negative) "." nine digits
//                of nanoseconds
//   MODE       = octal permission bits (at most 7777)
//   CRC        = 16 upper-case hex digits of a CRC-64; after "end", the CRC-64
//                of every byte of the text before that line
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvane {

/// NAME: the text with its blanks, controls, "%" and high bytes escaped.
std::string Escape(const std::string& text);
/// The text of a NAME; false when it is none.
bool Unescape(const std::string& text, std::string* plain);

/// The words of a line.
std::vector<std::string> Words(const std::string& line);

/// An unsigned number in `base`, nothing before or after it.
bool ParseNumber(const std::string& text, int base, uint64_t* value);
bool ParseMode(const std::string& text, uint32_t* mode);
bool ParseTime(const std::string& text, int64_t* seconds, uint32_t* nanos);

std::string FormatTime(int64_t seconds, uint32_t nanos);
std::string Octal(uint32_t value);
/// CRC: sixteen upper-case hex digits.
std::string Hex64(uint64_t value);

/// `body` (its header line and every line) ended by the line that carries
/// the CRC-64 of all of it.
std::string Sealed(const std::string& body);
/// The lines of a text that Sealed ended, its header line excluded; false,
/// with the reason in `why`, when the text does not start with `header`, is
/// cut short, carries anything after its end line, or its CRC does not match.
bool Unseal(const std::string& text, const std::string& header, std::vector<std::string>* lines,
            std::string* why);

}  // namespace orvane
