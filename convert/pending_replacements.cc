#include "convert/pending_replacements.h"

#include <algorithm>
#include <utility>

namespace orvane {

void PendingReplacements::Add(std::string from, std::string to, std::string failure, size_t slot) {
  moves_.emplace_back(std::move(from), std::move(to));
  failures_.push_back(std::move(failure));
  slots_.push_back(slot);
}

bool PendingReplacements::Replaces(const std::string& to) const {
  return std::any_of(moves_.begin(), moves_.end(),
                     [&](const FileMove& move) { return move.second == to; });
}

}  // namespace orvane
