#include "convert/console.h"

#include <iostream>

#include "convert/run_context.h"
#include "support/journal.h"
#include "support/result.h"

namespace orvane {

namespace {

void ClearAfterTitle() {
  const std::function<void()>& clear = CurrentRun().clear_after_title;
  if (clear) clear();
}

}  // namespace

void ClearAfterTitleWith(std::function<void()> clear) {
  CurrentRun().clear_after_title = std::move(clear);
}

std::string WithCause(std::string_view words, const Status& cause) {
  std::string text(words);
  if (cause.has_cause()) text += "\n" + CauseLine(cause);
  return text;
}

void EndConversionLine(const std::string& failure, std::string_view success) {
  ClearAfterTitle();
  if (failure.empty()) {
    std::cout << success;
  } else if (!StopRequested()) {
    std::cout << failure;
  }
  std::cout << '\n' << std::flush;
}

void FailureLine(const std::string& failure) {
  ClearAfterTitle();
  if (!StopRequested()) std::cout << failure << '\n' << std::flush;
}

}  // namespace orvane
