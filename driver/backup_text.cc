/*
 * Writes and reads the words and the checksummed frame of the backup's texts. Escape turns any
 * bytes into one word without blanks, which lets Words split a line at blanks and Unescape restore
 * each name. The parsers return false for malformed input, and their results count only after
 * true. Sealed and Unseal must run the CRC over the same bytes: everything before the end line.
 */
#include "driver/backup_text.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "support/crc64.h"

namespace orvane {

namespace {

constexpr const char* kSealEnd = "end";
// The CRC-64 runs over the text in pieces its length type can count.
constexpr size_t kCrcPiece = 1 << 16;

// The percent sign is escaped too, or a name that holds "%20" would come back with a blank.
bool NeedsEscape(unsigned char c) { return c <= ' ' || c == '%' || c >= 0x7f; }

// Lower-case digits give -1, so Unescape refuses "%2f" where Escape writes "%2F".
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ParseSigned(const std::string& text, int64_t* value) {
  // strtoll would skip leading blanks and take a plus sign, so both are refused beforehand; a
  // minus sign may stand.
  if (text.empty() || text[0] == '+' || std::isspace(static_cast<unsigned char>(text[0]))) {
    return false;
  }
  char* end = nullptr;
  errno = 0;
  *value = std::strtoll(text.c_str(), &end, 10);
  // errno tells of overflow, and `end` of anything left over; a lone "-" converts nothing and
  // leaves `end` at the start.
  return errno == 0 && end == text.c_str() + text.size();
}

// Each piece continues from the CRC of the one before: 70000 bytes go as 65536 and then 4464.
uint64_t TextCrc(const std::string& text) {
  uint64_t crc = kCrc64Initial;
  for (size_t at = 0; at < text.size(); at += kCrcPiece) {
    const size_t length = std::min(kCrcPiece, text.size() - at);
    crc = Crc64Update(reinterpret_cast<const uint8_t*>(text.data() + at),
                      static_cast<uint32_t>(length), crc);
  }
  return crc;
}

}  // namespace

std::string Escape(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  if (text.empty()) return "%";  // a lone % is the empty text
  std::string escaped;
  for (unsigned char c : text) {
    if (!NeedsEscape(c)) {
      escaped += static_cast<char>(c);
      continue;
    }
    escaped += '%';
    escaped += kHex[c >> 4];
    escaped += kHex[c & 15];
  }
  return escaped;
}

bool Unescape(const std::string& text, std::string* plain) {
  plain->clear();
  // Must come before the loop, which would refuse a lone % for its missing digits.
  if (text == "%") return true;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      *plain += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return false;
    const int high = HexDigit(text[i + 1]);
    const int low = HexDigit(text[i + 2]);
    if (high < 0 || low < 0) return false;
    *plain += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return true;
}

std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

bool ParseNumber(const std::string& text, int base, uint64_t* value) {
  // Keeps out signs and blanks: strtoull would take "-1" and wrap it round to the largest value.
  if (text.empty() || !std::isxdigit(static_cast<unsigned char>(text[0]))) return false;
  char* end = nullptr;
  errno = 0;
  *value = std::strtoull(text.c_str(), &end, base);
  return errno == 0 && end == text.c_str() + text.size();
}

bool ParseMode(const std::string& text, uint32_t* mode) {
  uint64_t value;
  if (!ParseNumber(text, 8, &value) || value > 07777) return false;
  *mode = static_cast<uint32_t>(value);
  return true;
}

// SECONDS.NANOSECONDS, the nanoseconds always nine digits.
bool ParseTime(const std::string& text, int64_t* seconds, uint32_t* nanos) {
  const size_t dot = text.find('.');
  // A fixed width gives the fraction one meaning: "12.000000005" is 12 seconds and 5 nanoseconds,
  // while "12.5" is refused. Nine digits also fit 32 bits.
  if (dot == std::string::npos || text.size() - dot - 1 != 9) return false;
  uint64_t fraction;
  if (!ParseSigned(text.substr(0, dot), seconds) ||
      !ParseNumber(text.substr(dot + 1), 10, &fraction)) {
    return false;
  }
  *nanos = static_cast<uint32_t>(fraction);
  return true;
}

// The two numbers stand side by side, not as one decimal: -1 and 500000000 give "-1.500000000",
// which ParseTime splits into the same pair.
std::string FormatTime(int64_t seconds, uint32_t nanos) {
  char fraction[16];
  std::snprintf(fraction, sizeof fraction, ".%09u", nanos);
  return std::to_string(seconds) + fraction;
}

std::string Octal(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%o", value);
  return text;
}

std::string Hex64(uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(value));
  return text;
}

std::string Sealed(const std::string& body) {
  return body + kSealEnd + ' ' + Hex64(TextCrc(body)) + '\n';
}

// Fills `lines` before the checksum is known to match, so they may be used only after true.
bool Unseal(const std::string& text, const std::string& header, std::vector<std::string>* lines,
            std::string* why) {
  lines->clear();
  // The line feed is compared as well, so a longer header that merely begins with this one does
  // not match.
  if (text.compare(0, header.size() + 1, header + '\n') != 0) {
    *why = "does not start with \"" + header + "\"";
    return false;
  }
  size_t at = header.size() + 1;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    // A last line without its line feed counts as cut off, even if it looks like an end line.
    if (end == std::string::npos) break;
    const std::string line = text.substr(at, end - at);
    const std::vector<std::string> w = Words(line);
    // Two words starting with "end" close the text wherever they stand, so no line of a body may
    // have that form.
    if (w.size() == 2 && w[0] == kSealEnd) {
      uint64_t crc;
      if (end + 1 != text.size()) {
        *why = "goes on after its end line";
        return false;
      }
      // `at` is where the end line starts, so this covers the header and each line with its line
      // feed, just what Sealed was given.
      if (!ParseNumber(w[1], 16, &crc) || crc != TextCrc(text.substr(0, at))) {
        *why = "does not match its own checksum: it was changed or damaged";
        return false;
      }
      return true;
    }
    lines->push_back(line);
    at = end + 1;
  }
  *why = "is cut short: its end line is missing";
  return false;
}

}  // namespace orvane
