#include "driver/base_list.h"

#include "convert/installation.h"
#include "support/file_ops.h"
#include "support/record_cursor.h"
#include "support/record_file.h"
#include "support/record_reading.h"

namespace orvane {

bool BaseList::held() const { return count_ <= run_.limits.bases; }

void BaseList::Take(int32_t number, ConstBytes record) {
  if (++count_ <= run_.limits.bases) {
    held_.push_back(Make(number, record));
  } else if (!held_.empty()) {
    // Too many to hold: every walk reads them again.
    held_.clear();
    held_.shrink_to_fit();
  }
}

void BaseList::ReadApart() {
  Begin();
  ReadOnlyOpens read_only;
  RecordFile file(path());
  if (file.OpenExisting(1) != kOk) return;
  // A list cut short by a failed read holds the bases before it.
  static_cast<void>(BaseListReader(file, list_layout(), run_.data_path)
                        .ForEach([&](int64_t index, ConstBytes record) {
                          Take(static_cast<int32_t>(index + 1), record);
                        }));
}

bool BaseList::ForEach(const Visit& visit) const {
  if (held()) {
    for (size_t at = 0; at < held_.size(); ++at) visit(at, held_[at]);
    return true;
  }
  ReadOnlyOpens read_only;
  RecordFile file(path());
  size_t given = 0;
  if (file.OpenExisting(1) == kOk) {
    // A failed read shows in the count of bases given.
    static_cast<void>(BaseListReader(file, list_layout(), run_.data_path)
                          .ForEach([&](int64_t index, ConstBytes record) {
                            if (given == count_) return;
                            visit(given++, Make(static_cast<int32_t>(index + 1), record));
                          }));
  }
  return given == count_;
}

bool BaseList::At(size_t at, BaseFiles* base) const {
  if (at >= count_) return false;
  if (held()) {
    *base = held_[at];
    return true;
  }
  ReadOnlyOpens read_only;
  RecordFile file(path());
  if (file.OpenExisting(list_layout().record_size) != kOk) return false;
  // Opened anew at its start: the run of one record there is the base.
  BaseListReader reader(file, list_layout(), run_.data_path);
  RecordRun run;
  if (reader.MoveTo(static_cast<int64_t>(at)) != kOk || reader.Next(1, &run) != kOk ||
      run.empty()) {
    return false;
  }
  *base = Make(static_cast<int32_t>(at + 1), run[0]);
  return true;
}

std::string BaseList::path() const { return DataFile(run_, list_layout().file_name); }

BaseFiles BaseList::Make(int32_t number, ConstBytes record) const {
  return list_layout().base_of(run_.data_path, number, record);
}

const BaseListLayout& BaseList::list_layout() const {
  return where_ == Where::kMessageBase ? kOldMessageBaseList : kOldFileBaseList;
}

}  // namespace orvane
