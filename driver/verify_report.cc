#include "driver/verify_report.h"

#include "convert/config.h"
#include "convert/installation.h"
#include "driver/amounts.h"
#include "driver/verify_board.h"

namespace orvane::verifying {
namespace {

std::string Hex(int64_t value) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text = "0x";
  for (int shift = 60; shift >= 0; shift -= 4) {
    text += kDigits[(static_cast<uint64_t>(value) >> shift) & 0xF];
  }
  return text;
}

}  // namespace

void Disagreements::Add(const FileKey& key, const std::string& path, int64_t index,
                        int64_t expected, int64_t found) {
  Disagreement& d = by_file_[key];
  if (d.count++ == 0 || index + 1 < d.first) {
    d.path = path;
    d.first = index + 1;
    d.expected = expected;
    d.found = found;
  }
}

void Disagreements::Tell(Checker& checker) const {
  for (const auto& [key, d] : by_file_) {
    const std::string more =
        d.count > 1 ? " (and " + CountOf(d.count - 1, "record") + " more)" : "";
    switch (std::get<0>(key)) {
      case BaseFile::kScan:
        checker.Problem(d.path + ": record " + std::to_string(d.first) + " is for user " +
                            std::to_string(d.found) + ", expected user " +
                            std::to_string(d.expected) + ", the UserId of record " +
                            std::to_string(d.first) + " of " +
                            DataFile(checker.run(), kUsersFileName) + more,
                        d.path);
        break;
      case BaseFile::kLastRead:
        checker.Problem(d.path + ": record " + std::to_string(d.first) + " is for user " +
                            std::to_string(d.found) + ", expected a UserId of " +
                            DataFile(checker.run(), kUsersFileName) + " or " +
                            std::to_string(kNoUser) + more,
                        d.path);
        break;
      case BaseFile::kList:
      case BaseFile::kIndex:
        checker.Problem(d.path + ": entry " + std::to_string(d.first) + " is " + Hex(d.found) +
                            ", expected " + Hex(d.expected) + ", the check value of the " +
                            "upper-cased file name of its list's record " +
                            std::to_string(d.first) +
                            (d.count > 1 ? " (and " + Entries(d.count - 1) + " more)" : ""),
                        d.path);
        break;
    }
  }
}

}  // namespace orvane::verifying
