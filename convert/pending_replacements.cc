#include "convert/pending_replacements.h"

#include <map>
#include <set>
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

std::vector<Naming> NamingsOf(const std::vector<std::pair<std::string, std::string>>& keys) {
  std::vector<Naming> namings(keys.size());
  std::map<std::string, size_t> first_of;  // file identity -> its first name
  std::set<std::string> names;             // the folder entries seen
  for (size_t i = 0; i < keys.size(); ++i) {
    const auto [first, fresh] = first_of.emplace(keys[i].first, i);
    namings[i].first = first->second;
    namings[i].converts = fresh;
    namings[i].second_name = names.insert(keys[i].second).second && !fresh;
  }
  return namings;
}

std::string PendingReplacements::AddSecondName(const std::string& from, std::string link,
                                               std::string to, std::string failure, size_t slot) {
  if (link.empty()) return failure;
  // The new file is linked now, complete: the link is renamed with the rest.
  if (LinkFile(from, link) != kOk) {
    std::string words = WithCause(failure);
    EraseFile(link);
    return words;
  }
  Add(std::move(link), std::move(to), std::move(failure), slot);
  return {};
}

std::string NameBeside(const std::string& target, std::string_view extension,
                       std::string_view new_extension) {
  std::string name = target;
  if (name.ends_with(extension)) name.resize(name.size() - extension.size());
  name += new_extension;
  return name.size() <= kMaxNameLength ? name : std::string();
}

}  // namespace orvane
