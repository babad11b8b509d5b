// The bases a list of them (mbases.dat or fbases.dat) names, as the check
// walks them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "convert/base_lists.h"
#include "convert/catalogue.h"
#include "convert/chain_files.h"
#include "convert/run_context.h"
#include "support/bytes.h"

namespace orvane {

/// The bases of mbases.dat or fbases.dat as the check's first reading of
/// the file found them, in the DATA directory of `run`. Up to the bound of the bases a conversion
/// lists at once they are held; past it only their count is, and each walk reads them from the file
/// again (which the check leaves as it is): what the check holds does not grow with the bases.
class BaseList {
 public:
  BaseList(const RunContext& run, Where where) : run_(run), where_(where) {}

  bool read() const { return read_; }
  /// The file is being read: `Take` gets its records, from the first.
  void Begin() { read_ = true; }
  void Take(int32_t number, ConstBytes record);
  /// Reads the file for its bases alone: none when it cannot be opened,
  /// those before a failed read.
  void ReadApart();

  using Visit = std::function<void(size_t at, const BaseFiles& base)>;
  /// Each base, in the order of the file; false when a second reading of
  /// the file gave fewer of them than the first.
  bool ForEach(const Visit& visit) const;
  /// The base at `at`; false when a second reading cannot give it.
  bool At(size_t at, BaseFiles* base) const;

  std::string path() const;

 private:
  bool held() const;

  BaseFiles Make(int32_t number, ConstBytes record) const;
  // The list's file and layout, as the conversions read it.
  const BaseListLayout& list_layout() const;

  const RunContext& run_;
  Where where_;
  bool read_ = false;
  std::vector<BaseFiles> held_;
  size_t count_ = 0;
};

}  // namespace orvane
