#include "support/status.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace orvane {
namespace {

TEST(Status, SuccessHasNoCause) {
  const Status status;
  EXPECT_TRUE(status.ok());
  EXPECT_EQ(CauseLine(status), "");
}

TEST(Status, SystemFailureCarriesTheSystemsWords) {
  const Status status = Status::FromErrno("DATA/users.dat", EACCES);
  EXPECT_FALSE(status.ok());
  EXPECT_EQ(status.code(), kAccessDenied);
  EXPECT_EQ(status.error(), EACCES);
  EXPECT_EQ(CauseLine(status), "  DATA/users.dat: Permission denied");
}

TEST(Status, LayersOwnReasonKeepsItsCode) {
  const Status status =
      Status::Refused("DATA/users.dat", "the file ends inside the records to read", kReadPastEnd);
  EXPECT_EQ(status.code(), kReadPastEnd);
  EXPECT_EQ(status.error(), 0);
  EXPECT_EQ(CauseLine(status), "  DATA/users.dat: the file ends inside the records to read");
}

TEST(Status, AFailedCallIsNeverSuccessWhateverItsErrorNumber) {
  EXPECT_FALSE(Status::FromErrno("x", 0).ok());
  EXPECT_FALSE(Status::Code(kWriteFailed).ok());
  EXPECT_EQ(CauseLine(Status::Code(kWriteFailed)), "");
}

}  // namespace
}  // namespace orvane
