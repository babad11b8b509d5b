#include "convert/pending_replacements.h"

#include <utility>

namespace orvane {

void PendingReplacements::Add(std::string from, std::string to, std::string failure, size_t slot) {
  moves_.emplace_back(std::move(from), std::move(to));
  failures_.push_back(std::move(failure));
  slots_.push_back(slot);
}

void PendingReplacements::DropAll() {
  for (const FileMove& move : moves_) EraseFile(move.first);
  moves_.clear();
  failures_.clear();
  slots_.clear();
}

std::string NameBeside(const std::string& target, std::string_view extension,
                       std::string_view new_extension) {
  std::string name = target;
  if (name.ends_with(extension)) name.resize(name.size() - extension.size());
  name += new_extension;
  return name.size() <= kMaxNameLength ? name : std::string();
}

}  // namespace orvane
