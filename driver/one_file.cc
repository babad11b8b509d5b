#include "driver/one_file.h"

#include <algorithm>
#include <functional>
#include <numeric>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "support/file_identity.h"

namespace orvane {

namespace {

bool SamePlace(const FilePlace& a, const FilePlace& b) {
  return a.where == b.where && std::string_view(a.name) == b.name;
}

bool OfBase(const FilePlace& place) {
  return place.where == Where::kMessageBase || place.where == Where::kFileBase;
}

const char* VerbOf(NameRole role) {
  switch (role) {
    case NameRole::kReads: return "reads";
    case NameRole::kWrites: return "writes";
    case NameRole::kConverts: return "converts";
  }
  return "reads";
}

// What the run does with a name: which conversion, and how.
using Role = std::pair<const Conversion*, NameRole>;

// One spelling of a file's name, with everything the run does with it.
struct Spelling {
  UsedName name;
  std::set<Role> roles;
  Role telling;  // what tells what it is to the run: the first that changes it
  bool of_base = false;
};

// The names of one file, in the order the run first gives each.
struct FileNames {
  std::string key;
  size_t first = 0;  // the place of its first use in the run
  std::vector<Spelling> spellings;
  std::unordered_map<std::string, size_t> spelling_of;  // path -> its place in `spellings`
};

void AddUse(FileNames& file, const Role& role, bool of_base, UsedName name) {
  const auto [at, fresh] = file.spelling_of.emplace(name.path, file.spellings.size());
  if (fresh) file.spellings.push_back({std::move(name), {}, role, of_base});
  Spelling& spelt = file.spellings[at->second];
  spelt.roles.insert(role);
  if (spelt.telling.second == NameRole::kReads) spelt.telling = role;
}

std::string Listed(const std::vector<std::string>& items, const char* last_joint) {
  std::string text = items.front();
  for (size_t i = 1; i < items.size(); ++i) {
    text += (i + 1 == items.size() ? last_joint : ", ") + items[i];
  }
  return text;
}

// One conversion takes every name alike: the first converts the file, and
// each other folder entry of it gets the converted file too.
std::string ConvertedOnce(const FileNames& file) {
  std::vector<std::string> who, second_names;
  for (const Spelling& spelling : file.spellings) who.push_back(spelling.name.who);
  const Spelling& first = file.spellings.front();
  std::set<std::string> entries = {NameIdentity(first.name.path)};
  for (size_t i = 1; i < file.spellings.size(); ++i) {
    const std::string& path = file.spellings[i].name.path;
    if (entries.insert(NameIdentity(path)).second) second_names.push_back(path);
  }
  return SharedFileProblem(who, first.name.path, "converts it once", first.name.who, second_names);
}

// The names would be taken each in its own way.
std::string TakenForMore(const FileNames& file) {
  std::vector<std::string> paths, parts;
  for (const Spelling& spelling : file.spellings) {
    paths.push_back(spelling.name.path);
    parts.push_back(spelling.name.who + ", which the " + spelling.telling.first->name +
                    " conversion " + VerbOf(spelling.telling.second));
  }
  const size_t count = file.spellings.size();
  return Listed(paths, " and ") + " are one file, which the upgrade would take for " +
         (count == 2 ? std::string("two") : std::to_string(count)) + ": " +
         Listed(parts, ", and ") + "; it does not start until each is a file of its own";
}

// The finding on one file given under several names; none when there is
// nothing to tell.
bool Finding(const FileNames& file, OneFileFinding* finding) {
  if (file.spellings.size() < 2) return false;
  const auto alike = [&file](const Spelling& s) { return s.roles == file.spellings[0].roles; };
  if (!std::all_of(file.spellings.begin(), file.spellings.end(), alike)) {
    *finding = {TakenForMore(file), true, file.spellings[0].name.path};
    return true;
  }
  const bool of_base = std::any_of(file.spellings.begin(), file.spellings.end(),
                                   [](const Spelling& s) { return s.of_base; });
  const bool changed =
      std::any_of(file.spellings[0].roles.begin(), file.spellings[0].roles.end(),
                  [](const auto& role) { return role.second != NameRole::kReads; });
  if (of_base || !changed) return false;
  *finding = {ConvertedOnce(file), false, file.spellings[0].name.path};
  return true;
}

}  // namespace

std::string SharedFileProblem(const std::vector<std::string>& sharers, const std::string& path,
                              const std::string& deed, const std::string& first_as,
                              const std::vector<std::string>& second_names) {
  std::string text = Listed(sharers, " and ") + " share one file, " + path + ": the upgrade " +
                     deed + ", as " + first_as + ", and the others leave it so";
  for (const std::string& name : second_names) {
    text += "; " + name + ", another name of it, gets the converted file too";
  }
  return text;
}

NameRole RoleOf(const Conversion& conversion, const FilePlace& place) {
  const bool written =
      std::any_of(conversion.outputs.begin(), conversion.outputs.end(),
                  [&place](const Output& o) { return SamePlace(o.target, place); });
  const bool read = std::any_of(conversion.inputs.begin(), conversion.inputs.end(),
                                [&place](const Input& i) { return SamePlace(i.file, place); });
  if (!written) return NameRole::kReads;
  return read ? NameRole::kConverts : NameRole::kWrites;
}

void GivenNames::Add(const std::string& path, const Conversion& conversion, const FilePlace& place,
                     size_t base) {
  auto giving = std::find_if(givings_.begin(), givings_.end(), [&](const Giving& g) {
    return g.conversion == &conversion && g.place == &place;
  });
  if (giving == givings_.end()) {
    givings_.push_back({&conversion, &place, RoleOf(conversion, place)});
    giving = givings_.end() - 1;
  }
  static_assert(sizeof(Use) <= 24, "a name of every base's file is kept");
  const std::hash<std::string> hash;
  uses_.push_back({hash(FileIdentity(path)), hash(path), static_cast<uint32_t>(base),
                   static_cast<uint16_t>(giving - givings_.begin())});
}

std::vector<OneFileFinding> GivenNames::Findings(const NameOfUse& name_of) const {
  // A hash gathers the names that may reach one file, each group in the
  // order given; only a group of more than one spelling is named again,
  // and the keys themselves decide which reach one file.
  std::vector<uint32_t> order(uses_.size());
  std::iota(order.begin(), order.end(), uint32_t{0});
  std::stable_sort(order.begin(), order.end(), [this](uint32_t a, uint32_t b) {
    return uses_[a].file_hash < uses_[b].file_hash;
  });
  std::vector<FileNames> files;
  for (size_t begin = 0, end = 0; begin < order.size(); begin = end) {
    const Use& first = uses_[order[begin]];
    bool spellings = false;
    for (end = begin; end < order.size() && uses_[order[end]].file_hash == first.file_hash; ++end) {
      spellings = spellings || uses_[order[end]].name_hash != first.name_hash;
    }
    if (!spellings) continue;
    const size_t first_file = files.size();
    for (size_t i = begin; i < end; ++i) {
      const Use& use = uses_[order[i]];
      const Giving& giving = givings_[use.giving];
      UsedName name = name_of(*giving.place, use.base);
      std::string key = FileIdentity(name.path);
      auto file = std::find_if(files.begin() + static_cast<long>(first_file), files.end(),
                               [&key](const FileNames& f) { return f.key == key; });
      if (file == files.end()) {
        files.push_back({std::move(key), order[i], {}, {}});
        file = files.end() - 1;
      }
      AddUse(*file, {giving.conversion, giving.role}, OfBase(*giving.place), std::move(name));
    }
  }
  std::sort(files.begin(), files.end(),
            [](const FileNames& a, const FileNames& b) { return a.first < b.first; });
  std::vector<OneFileFinding> findings;
  for (const FileNames& file : files) {
    OneFileFinding finding;
    if (Finding(file, &finding)) findings.push_back(std::move(finding));
  }
  return findings;
}

}  // namespace orvane
