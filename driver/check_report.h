// What a check found, kept as data beside its report's lines: the steps it
// walked, each conversion's files, and the disk space, for a reader other
// than a person (--check --json).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

/// A file a conversion reads or writes; no record count where it is not
/// there or cannot be read.
struct ReportedFile {
  std::string path;
  std::optional<int64_t> records;
  int32_t record_size = 0;
};

struct ReportedConversion {
  std::string title;  // as the report names it
  std::vector<ReportedFile> reads, writes;
};

struct ReportedStep {
  std::string from, to;
  std::vector<ReportedConversion> conversions;
};

/// The space the steps need on one file system; no figure available where
/// the system cannot tell.
struct ReportedDisk {
  std::string directory;
  uint64_t needed = 0;
  std::optional<uint64_t> available;
};

/// What the check's analysis found.
struct CheckFindings {
  std::vector<std::string> blocking;  // a step would fail or lose data: the upgrade must not start
  std::vector<std::string> warnings;  // reported; the steps handle them
  std::string stops_at;  // the revision of the first step known to fail; empty when none is
};

struct CheckReport {
  std::vector<ReportedStep> steps;
  std::vector<ReportedDisk> disk;
};

}  // namespace orvane
