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

std::string WithCause(std::string_view words) { return WithCause(words, TakeLastFailure()); }

std::string WithCause(std::string_view words, const FileFailure& cause) {
  std::string text(words);
  if (!cause.path.empty()) text += "\n  " + cause.path + ": " + cause.reason;
  return text;
}

std::string WithCause(std::string_view words, const Status& cause) {
  std::string text(words);
  if (cause.has_cause()) text += "\n" + CauseLine(cause);
  return text;
}

std::string UntoldCauseLine() {
  const std::string text = WithCause("");
  return text.empty() ? text : text.substr(1);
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
