#include "driver/check.h"

#include <atomic>
#include <functional>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "convert/catalogue.h"
#include "convert/chain_files.h"
#include "convert/config.h"
#include "convert/installation.h"
#include "convert/run_context.h"
#include "driver/board_paths.h"
#include "driver/check_conversions.h"
#include "driver/check_json.h"
#include "driver/check_looks.h"
#include "driver/checker.h"
#include "driver/path_fields.h"
#include "driver/progress.h"
#include "driver/run_lines.h"
#include "driver/updater.h"
#include "driver/verify.h"
#include "support/bytes.h"
#include "support/change_gate.h"
#include "support/installation_lock.h"
#include "support/journal.h"

namespace orvane {

namespace {

// The head's own texts: a damaged length byte sends every data file name astray.
void CheckHead(Checker& c, const RunContext& run) {
  const std::pair<size_t, size_t> texts[] = {{kDataFileVersionOffset, kDataFileVersionCapacity},
                                             {kSystemPathOffset, kPathCapacity},
                                             {kDataPathOffset, kPathCapacity}};
  for (const auto& [offset, capacity] : texts) {
    const uint8_t length = Get8(run.ConfigHead, offset);
    if (length > capacity) {
      c.Problem(std::string(kConfigFileName) + ": the text at offset " + std::to_string(offset) +
                " claims " + std::to_string(length) + " characters in a field of " +
                    std::to_string(capacity),
                kConfigFileName);
    }
  }
}

// A journal left by an interrupted step is dealt with before any step
// runs, so what is on the disk now may not be what gets converted; one
// that cannot be undone stops the upgrade, and the check says why.
void CheckJournal(Checker& c, const RunState& state) {
  const std::string& revision = state.plan.revision;
  for (const std::string& folder : JournalFolders(state.context)) {
    const JournalReach reach = ReachOfJournal(state.context, folder);
    const FoundJournal found = ReadJournal(folder, reach);
    switch (found.state) {
      case FoundJournal::State::kNone: continue;
      case FoundJournal::State::kNotAFolder:
      case FoundJournal::State::kUnreadable:
        c.Problem(folder + " cannot be read as the journal of an interrupted step, and the " +
                  "upgrade will not start until that is mended:\n" + CauseLine(found.failure),
                  folder);
        continue;
      case FoundJournal::State::kRefused:
        c.Problem(folder + " is damaged or not the updater's own, and the upgrade will not act "
                  "on it: restore the board from its backup, or move the journal away once the "
                  "files are known to be whole:\n" + CauseLine(found.failure),
                  folder);
        continue;
      case FoundJournal::State::kReadable: break;
    }
    const RecoveryPlan plan = PlanRecovery(found, revision);
    const Status obstacle =
        plan == RecoveryPlan::kUndo ? FindUndoObstacle(folder, reach) : Status();
    if (!obstacle.ok()) {
      c.Problem(folder + " holds the journal of " +
                (found.restore ? std::string("an interrupted restore")
                               : "an interrupted step from " + found.from) +
                ", which cannot be undone as things are:\n" + CauseLine(obstacle),
                folder);
    } else if (plan == RecoveryPlan::kRefuse) {
      c.Problem(folder + " holds the journal of the step from " + found.from + " to " + found.to +
                ", but orvane.dat names neither: the upgrade will not start",
                folder);
    } else {
      c.Problem(folder +
                " holds the journal of an interrupted run: the upgrade first undoes, completes "
                "or drops it, so the files it converts may differ from those checked here",
                folder);
    }
  }
}

void PrintSteps(std::ostream& out, const std::vector<std::string>& steps) {
  out << "Steps that would run:";
  if (steps.empty()) out << " none";
  for (const std::string& step : steps) out << ' ' << step << " ->";
  if (!steps.empty()) out << ' ' << kLatestRevision;
  out << '\n';
}

// The check's analysis of the installation whose ConfigHead is loaded: the
// steps the run of `state` walks, each file they read and write (on `out`),
// and the problems. The caller keeps RememberedLooks while it runs.
void Analyse(std::ostream& out, Checker& checker, const RunState& state) {
  const RunPlan& plan = state.plan;
  CheckHead(checker, state.context);
  CheckJournal(checker, state);
  std::vector<std::string> steps;  // of the chain, by the revision each starts from
  switch (plan.mode) {
    case RunPlan::Mode::kPassword:
      out << "Password mode: the password migration alone\n";
      for (const Step& step : plan.steps) {
        for (const Conversion* conversion : step.conversions) {
          checker.BeginConversion(*conversion);
          CheckConversion(checker, step, *conversion);
        }
      }
      break;
    case RunPlan::Mode::kUpToDate:
      out << "No actions to take, your data files are up to date\n";
      break;
    case RunPlan::Mode::kNoStep:
      PrintSteps(out, {});
      checker.Problem("revision \"" + plan.revision +
                      "\" is not one the chain names: nothing would be converted and the run "
                      "ends with exit status 4");
      break;
    case RunPlan::Mode::kChain:
      for (const Step& step : plan.steps) {
        steps.emplace_back(step.from);
        if (UsesBaseFiles(step)) checker.TakeBasesWhenRead();
      }
      PrintSteps(out, steps);
      for (const Step& step : plan.steps) CheckStep(checker, step);
      break;
  }
  checker.NamesOfOneFile(NamesOfGiven(checker));
  // After the steps, which read the bases with the files that list them.
  const auto bases = [&checker](Where where, const std::function<void(const BaseFiles&)>& visit) {
    checker.ForEachBase(where, [&visit](size_t, const BaseFiles& base) { visit(base); });
  };
  for (const std::string& warning : PathFieldWarnings(state.context, steps, bases)) checker.Warning(warning);
  checker.EndAnalysis();
}

}  // namespace

CheckFindings AnalyseInstallation(const RunState& state) {
  RememberedLooks looks;
  std::ostream unseen(nullptr);
  Checker checker(state.context, unseen);
  Analyse(unseen, checker, state);
  return checker.Findings();
}

bool PreflightPasses(const RunState& state) {
  RememberedLooks looks;
  std::ostream unseen(nullptr);  // the report's lines go nowhere
  Checker checker(state.context, unseen, Reading::kDecisive);
  Analyse(unseen, checker, state);
  // Cut short by a stop, the analysis says nothing: the run ends interrupted.
  if (StopRequested()) return true;
  // Said before the run, which goes on: the steps join these paths as the board does.
  for (const std::string& warning : checker.warnings()) std::cout << "Warning: " << warning << '\n';
  std::cout << std::flush;
  if (!checker.Blocked()) return true;
  // Refused: the problems as --check lists them, which takes its whole reading.
  Checker whole(state.context, unseen);
  Analyse(unseen, whole, state);
  const Checker& told = whole.Blocked() ? whole : checker;
  told.PrintProblems(std::cout, "did not start");
  std::cout << "Nothing was written. Mend the problems and run the upgrade again;\n"
               "orvane-update --check shows every file each step reads and writes.\n"
            << std::flush;
  return false;
}

namespace {

// The verification; on a terminal, one that reads long shows how far it has
// read where its lines stopped, and takes that off before the verdict.
void VerifyShowingProgress(std::ostream& out, Checker& checker) {
  if (!Progress::ShowsAfterTitle()) return VerifyLatestRevision(out, checker);
  std::atomic<uint64_t> done{0}, total{0};
  Progress progress([&done, &total] { return Amount{done.load(), total.load()}; });
  VerifyLatestRevision(out, checker, [&done, &total](uint64_t read, uint64_t all) {
    total.store(all);
    done.store(read);
  });
}

}  // namespace

int RunCheck(RunContext& run, const std::vector<std::string>& run_args, bool json) {
  // The JSON document takes the place of the report's lines.
  std::ostream unseen(nullptr);
  std::ostream& out = json ? unseen : std::cout;
  out << '\n' << kToolTitle << "\nCheck only: no file is written\n\n";
  const auto cannot = [&out, json](const std::string& why) {
    out << why << '\n' << std::flush;
    if (json) WriteJsonError(std::cout, why);
    return 1;
  };
  InstallationLock hold;
  if (!hold.Acquire(false)) return cannot(kHeldElsewhere);
  RememberedLooks looks;
  std::string why;
  if (!LoadConfigHeadReadOnly(run, &why)) return cannot(why);
  const RunState state{run, PlanRun(run_args, DataFileVersion(run))};
  const RunPlan& plan = state.plan;
  out << "Current data file version.....: v" << plan.revision << '\n'
      << "Latest data file revision is..: v" << kLatestRevision << "\n\n";
  Checker checker(run, out);
  CheckReport report;
  if (json) checker.KeepIn(&report);
  Analyse(out, checker, state);
  int status;
  // A board with nothing to do is verified instead: every file it has.
  if (plan.mode == RunPlan::Mode::kUpToDate) {
    VerifyShowingProgress(out, checker);
    status = checker.Finish(Checker::Verdict::kConsistency);
  } else {
    status = checker.Finish();
  }
  if (json) WriteJsonReport(std::cout, plan.revision, report, checker);
  return status;
}

}  // namespace orvane
