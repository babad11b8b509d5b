#include "convert/base_lists.h"

#include <algorithm>

#include "support/record_reading.h"

namespace orvane {

BaseFiles MessageBaseOf(const std::string&, int32_t number, ConstBytes record) {
  std::string file_name =
      StrText(record, kOldMessageBaseFileNameOffset, kMessageBaseFileNameCapacity);
  std::string folder = StrText(record, kOldMessageBasePathOffset, kMessageBasePathCapacity);
  std::string stem = folder + file_name;
  return {number, std::move(file_name), std::move(stem), std::move(folder)};
}

BaseFiles FileBaseOf(const std::string& data_path, int32_t number, ConstBytes record) {
  std::string file_name = StrText(record, kOldFileBaseFileNameOffset, kFileBaseFileNameCapacity);
  return {number, file_name, data_path + file_name, data_path};
}

BaseFiles MessageBaseAtLatestOf(const std::string&, int32_t number, ConstBytes record) {
  std::string file_name = StrText(record, kMessageBaseFileNameOffset, kMessageBaseFileNameCapacity);
  std::string folder = StrText(record, kMessageBasePathOffset, kMessageBasePathCapacity);
  std::string stem = folder + file_name;
  return {number, std::move(file_name), std::move(stem), std::move(folder)};
}

BaseFiles FileBaseAtLatestOf(const std::string& data_path, int32_t number, ConstBytes record) {
  std::string file_name = StrText(record, kFileBaseFileNameOffset, kFileBaseFileNameCapacity);
  return {number, file_name, data_path + file_name, data_path};
}

Status BaseListReader::Next(size_t bound, RecordRun* run) {
  const size_t per_read =
      static_cast<size_t>(std::max<int32_t>(1, kReadBatchBytes / layout_.record_size));
  return cursor_.Next(static_cast<int32_t>(std::min(bound, per_read)), run);
}

std::vector<BaseFiles> ReadBaseList(const std::string& path, const BaseListLayout& layout,
                                    const std::string& data_path, Status* unread) {
  std::vector<BaseFiles> bases;
  ReadOnlyOpens read_only;
  RecordFile file(path);
  if (file.OpenExisting(1) != kOk) {
    if (unread && unread->ok() && PathExists(path)) *unread = file.failure();
    return bases;
  }
  BaseListReader reader(file, layout, data_path);
  const Status read = reader.ForEach(
      [&](int64_t index, ConstBytes record) { bases.push_back(reader.BaseOf(index, record)); });
  if (unread && unread->ok()) *unread = read;
  return bases;
}

}  // namespace orvane
