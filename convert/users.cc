// The PasswordRecord of users.dat, built from a password.
#include "convert/users.h"

#include <algorithm>

#include "support/bytes.h"

namespace orvane {

namespace {

uint8_t UpperCase(uint8_t c) {
  return c >= 'a' && c <= 'z' ? static_cast<uint8_t>(c - 'a' + 'A') : c;
}

}  // namespace

void PutPasswordRecord(Bytes record, ConstBytes password) {
  ZeroBytes(record, 0, record.size());
  Put8(record, kPasswordTypeOffset, kPasswordTypeUpperText);
  password = password.first(std::min(password.size(), kPasswordTextCapacity));
  for (size_t i = 0; i < password.size(); ++i) {
    Put8(record, kPasswordTextOffset + i, UpperCase(password[i]));
  }
}

PasswordRecordBytes BuildPasswordRecord(std::string_view password) {
  std::array<uint8_t, kPasswordTextCapacity> chars{};
  password = password.substr(0, kPasswordTextCapacity);
  std::copy(password.begin(), password.end(), chars.begin());
  PasswordRecordBytes record;
  PutPasswordRecord(record, ConstBytes(chars.data(), password.size()));
  return record;
}

}  // namespace orvane
