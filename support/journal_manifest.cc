// The journal's manifest and "left": their entries written and read back.
#include "support/journal_manifest.h"

#include <cstdio>
#include <iterator>
#include <string_view>

#include "support/crc64.h"

namespace orvane {

namespace journal_folder {

// The check of an entry: a CRC-64 in hexadecimal digits.
constexpr size_t kCheckDigits = 16;

// Runs the register `crc` over the bytes of `text`.
uint64_t CrcOver(std::string_view text, uint64_t crc) {
  return Crc64Update(reinterpret_cast<const uint8_t*>(text.data()),
                     static_cast<uint32_t>(text.size()), crc);
}

std::string Hex(uint64_t value) {
  char digits[kCheckDigits + 1];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(value));
  return digits;
}

// An entry's check as it stands after the entry: a space, the digits, a line
// end. Built by appending: GCC 12 at -O3 takes `" " + Hex(...)` for an
// overlapping copy (-Wrestrict).
std::string CheckText(uint64_t crc) {
  std::string check(1, ' ');
  check += Hex(crc);
  check += '\n';
  return check;
}

// The entry with its check, the register `*crc` run over the manifest so far
// and, on return, over the entry too.
std::string FormatEntry(char tag, int index, const std::string& text, uint64_t* crc) {
  std::string entry = std::string(1, tag) + ' ' + std::to_string(index) + ' ' +
                      std::to_string(text.size()) + ' ' + text;
  *crc = CrcOver(entry, *crc);
  const std::string check = CheckText(*crc);
  *crc = CrcOver(check, *crc);
  return entry + check;
}

// Reads a decimal number ended by a blank.
Parsed ParseNumber(const std::string& bytes, size_t* at, size_t* value) {
  size_t start = *at;
  *value = 0;
  while (*at < bytes.size() && bytes[*at] >= '0' && bytes[*at] <= '9') {
    *value = *value * 10 + static_cast<size_t>(bytes[*at] - '0');
    if (*value > (1u << 20)) return Parsed::kInvalid;
    ++*at;
  }
  if (*at >= bytes.size()) return Parsed::kCutShort;
  if (*at == start || bytes[*at] != ' ') return Parsed::kInvalid;
  ++*at;
  return Parsed::kEntry;
}

bool IsTag(char tag) {
  return tag == kRevisionTag || tag == kStampTag || tag == kKindTag || tag == kKeptTag ||
         tag == kCreatedTag || tag == kPackedTag;
}

// Reads the entry at `*at` into `*entry`, moving `*at` past it. `*checked`
// tells whether the manifest's entries carry checks (the first entry
// decides; journals of earlier builds carry none), `crc` is the register
// run over the manifest up to `*at`.
// `is_tag` tells the tags the file read holds (the manifest's, by default).
Parsed ParseEntry(const std::string& bytes, size_t* at, int* checked, uint64_t* crc, Entry* entry,
                  bool (*is_tag)(char)) {
  const size_t start = *at;
  if (*at >= bytes.size()) return Parsed::kCutShort;
  if (!is_tag(bytes[*at])) return Parsed::kInvalid;
  entry->tag = bytes[(*at)++];
  if (*at >= bytes.size()) return Parsed::kCutShort;
  if (bytes[(*at)++] != ' ') return Parsed::kInvalid;
  size_t index, length;
  for (size_t* number : {&index, &length}) {
    const Parsed parsed = ParseNumber(bytes, at, number);
    if (parsed != Parsed::kEntry) return parsed;
  }
  if (bytes.size() - *at <= length) return Parsed::kCutShort;
  entry->index = static_cast<int>(index);
  entry->text = bytes.substr(*at, length);
  *at += length;
  const char end = bytes[*at];
  if (*checked < 0 && (end == '\n' || end == ' ')) *checked = end == ' ';
  if (*checked == 0) {
    if (end != '\n') return Parsed::kInvalid;
    ++*at;
    return Parsed::kEntry;
  }
  const uint64_t expected = CrcOver(std::string_view(bytes).substr(start, *at - start), *crc);
  const std::string check = CheckText(expected);
  for (size_t i = 0; i < check.size(); ++i, ++*at) {
    if (*at >= bytes.size()) return Parsed::kCutShort;
    if (bytes[*at] != check[i]) return Parsed::kInvalid;
  }
  *crc = CrcOver(check, expected);
  return Parsed::kEntry;
}

// Whether `bytes` hold the check that ends an entry: a torn last entry
// holds none, so an entry that seems cut short before one had its length
// damaged.
bool HoldsCheck(std::string_view bytes) {
  for (size_t end = bytes.find('\n'); end != std::string_view::npos;
       end = bytes.find('\n', end + 1)) {
    if (end < kCheckDigits + 1 || bytes[end - kCheckDigits - 1] != ' ') continue;
    const std::string_view digits = bytes.substr(end - kCheckDigits, kCheckDigits);
    if (digits.find_first_not_of("0123456789abcdef") == std::string_view::npos) return true;
  }
  return false;
}

// The entries of a manifest. Only its last entry may be cut short, by a
// crash amid its write (which may also leave zeros past what was written:
// the file grown, its new bytes never written): the change it covers was
// never made, and it is ignored. An entry that is wrong is damage.
Manifest ParseManifest(const std::string& bytes) {
  Manifest manifest;
  size_t at = 0;
  int checked = -1;
  uint64_t crc = Crc64Update(nullptr, 0, 0);
  while (at < bytes.size()) {
    const size_t start = at;
    const int checked_before = checked;
    Entry entry;
    if (ParseEntry(bytes, &at, &checked, &crc, &entry) == Parsed::kEntry) {
      manifest.entries.push_back(std::move(entry));
      continue;
    }
    // Torn: what was written of the entry, up to the zeros, ends inside it.
    const std::string written = bytes.substr(0, bytes.find_last_not_of('\0') + 1);
    at = start;
    checked = checked_before;
    const bool torn = written.size() <= start ||
                      (ParseEntry(written, &at, &checked, &crc, &entry) == Parsed::kCutShort &&
                       (checked != 1 || !HoldsCheck(std::string_view(written).substr(start))));
    if (!torn) {
      manifest.damage = "entry " + std::to_string(manifest.entries.size() + 1) + " (byte " +
                        std::to_string(start) + ") is damaged and more of the manifest follows it";
    }
    break;
  }
  return manifest;
}

std::string PackedText(const PackedPlace& place, const std::string& path) {
  return std::to_string(place.offset) + ' ' + std::to_string(place.size) + ' ' +
         std::to_string(place.seconds) + ' ' + std::to_string(place.nanoseconds) + ' ' +
         std::to_string(place.mode) + ' ' + std::to_string(place.owner) + ' ' +
         std::to_string(place.group) + ' ' + path;
}

// Reads a decimal number, signed where `sign` allows, ended by a blank;
// moves `*text` past the blank.
bool TakeNumber(std::string_view* text, bool sign, int64_t* value) {
  size_t at = 0;
  const bool negative = sign && !text->empty() && text->front() == '-';
  if (negative) ++at;
  const size_t digits = at;
  uint64_t magnitude = 0;
  for (; at < text->size() && (*text)[at] >= '0' && (*text)[at] <= '9'; ++at) {
    if (magnitude > (uint64_t{1} << 62) / 10) return false;
    magnitude = magnitude * 10 + static_cast<uint64_t>((*text)[at] - '0');
  }
  if (at == digits || at >= text->size() || (*text)[at] != ' ') return false;
  *value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  text->remove_prefix(at + 1);
  return true;
}

// The place and the path of a packed entry's text; false where it holds none.
bool ReadPackedText(const std::string& text, PackedPlace* place, std::string* path) {
  std::string_view rest = text;
  if (!TakeNumber(&rest, false, &place->offset) || !TakeNumber(&rest, false, &place->size) ||
      !TakeNumber(&rest, true, &place->seconds) || !TakeNumber(&rest, false, &place->nanoseconds) ||
      !TakeNumber(&rest, false, &place->mode) || !TakeNumber(&rest, false, &place->owner) ||
      !TakeNumber(&rest, false, &place->group)) {
    return false;
  }
  if (place->size > kPackedFileBytes || place->nanoseconds >= 1000000000 ||
      place->mode > 07777 || place->owner > UINT32_MAX || place->group > UINT32_MAX ||
      rest.empty()) {
    return false;
  }
  *path = std::string(rest);
  return true;
}

namespace {

// The words of the kinds of kept files, in the order of KeptFacts::Kind.
constexpr const char* kKeptKinds[] = {"copy", "file", "link"};

}  // namespace

std::string KeptText(const KeptFacts& facts, const std::string& path) {
  return std::string(kKeptKinds[static_cast<int>(facts.kind)]) + ' ' +
         std::to_string(facts.size) + ' ' + std::to_string(facts.device) + ' ' +
         std::to_string(facts.inode) + ' ' + path;
}

KeptFacts FactsOf(const struct stat& info, bool copied) {
  KeptFacts facts;
  facts.kind = copied                  ? KeptFacts::Kind::kCopy
               : S_ISLNK(info.st_mode) ? KeptFacts::Kind::kLink
                                       : KeptFacts::Kind::kFile;
  facts.size = static_cast<int64_t>(info.st_size);
  facts.device = static_cast<uint64_t>(info.st_dev);
  facts.inode = static_cast<uint64_t>(info.st_ino);
  return facts;
}

// The facts and the path of a kept entry's text; false where it holds no
// facts, as an entry of an earlier build does, whose text is the path.
bool ReadKeptText(const std::string& text, KeptFacts* facts, std::string* path) {
  std::string_view rest = text;
  size_t kind = 0;
  while (kind < std::size(kKeptKinds) && !rest.starts_with(std::string(kKeptKinds[kind]) + ' ')) {
    ++kind;
  }
  if (kind == std::size(kKeptKinds)) return false;
  rest.remove_prefix(std::string_view(kKeptKinds[kind]).size() + 1);
  int64_t device = 0, inode = 0;
  if (!TakeNumber(&rest, false, &facts->size) || !TakeNumber(&rest, false, &device) ||
      !TakeNumber(&rest, false, &inode) || rest.empty()) {
    return false;
  }
  facts->kind = static_cast<KeptFacts::Kind>(kind);
  facts->device = static_cast<uint64_t>(device);
  facts->inode = static_cast<uint64_t>(inode);
  *path = std::string(rest);
  return true;
}

}  // namespace journal_folder

}  // namespace orvane
