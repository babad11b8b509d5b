#include "driver/verify.h"

#include "convert/catalogue.h"
#include "driver/checker.h"
#include "driver/verifier.h"
#include "driver/verify_shared_files.h"

namespace orvane {

namespace verifying {

void Verifier::Run() {
  out_ << "\nVerifying the data files of revision " << kLatestRevision << '\n';
  skipped_ = SharedFilesToSkip(c_);
  LookAtWholeFiles();
  LookAtBaseFiles();
  ReadWholeFiles();
  if (users_known_ && ReadUsers()) ReadLastReads();
  ReadIndexes();
  disagreements_.Tell(c_);
  if (tally_) tally_(done_, total_);
}

}  // namespace verifying

void VerifyLatestRevision(std::ostream& out, Checker& checker, const VerifyTally& tally) {
  verifying::Verifier(out, checker, tally, checker.run().verify_limits).Run();
}

}  // namespace orvane
