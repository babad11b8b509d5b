#include "driver/verify_shared_files.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "convert/chain_files.h"
#include "driver/verify_board.h"
#include "support/file_identity.h"

namespace orvane::verifying {
namespace {

// A use of a file by a base, kept small while every base is walked: what
// tells whether another base names the same file.
struct FileUse {
  size_t key_hash;
  BaseFile kind;  // scan files of both kinds of base are one kind here
  Where where;
  size_t at;
};

std::string PathOfUse(const RunContext& run, const FileUse& use, const BaseFiles& base) {
  switch (use.kind) {
    case BaseFile::kScan:
      for (const Output& scan : kScanSettingsEntry.outputs) {
        if (scan.target.where == use.where) return PathOf(run, scan.target, &base);
      }
      break;
    case BaseFile::kLastRead: return PathOf(run, LastReadFile().target, &base);
    case BaseFile::kList: return PathOf(run, ListFile().file, &base);
    case BaseFile::kIndex: return PathOf(run, IndexFile().target, &base);
  }
  return {};
}

// Uses of one kind whose files may be one: those that are (by their keys)
// are a warning, and only the first is verified.
void TellShared(const std::vector<FileUse>& uses, Checker& checker, std::set<FileKey>* skipped) {
  std::map<std::pair<Where, size_t>, BaseFiles> bases;
  for (const FileUse& use : uses) bases[{use.where, use.at}];
  for (const Where where : {Where::kMessageBase, Where::kFileBase}) {
    ForEachBase(checker.run(), where, [&](size_t at, const BaseFiles& base) {
      auto named = bases.find({where, at});
      if (named != bases.end()) named->second = base;
    });
  }
  std::map<std::string, std::vector<std::pair<const FileUse*, std::string>>> by_key;
  for (const FileUse& use : uses) {
    const std::string path = PathOfUse(checker.run(), use, bases[{use.where, use.at}]);
    by_key[FileIdentity(path)].emplace_back(&use, path);
  }
  for (const auto& [key, sharers] : by_key) {
    if (sharers.size() < 2) continue;
    std::string who;
    for (size_t i = 0; i < sharers.size(); ++i) {
      const FileUse& use = *sharers[i].first;
      if (i > 0) {
        who += i + 1 == sharers.size() ? " and " : ", ";
        skipped->insert({use.kind, use.where, use.at});
      }
      who += BaseName(use.where, bases[{use.where, use.at}]);
    }
    const FileUse& first = *sharers[0].first;
    checker.Warning(who + " share one file, " + sharers[0].second +
                        ": it is verified once, as the " + "file of " +
                        BaseName(first.where, bases[{first.where, first.at}]),
                    sharers[0].second);
  }
}

}  // namespace

std::set<FileKey> SharedFilesToSkip(Checker& checker) {
  std::set<FileKey> skipped;
  std::vector<FileUse> uses;
  const auto use = [&uses](BaseFile kind, Where where, size_t at, const std::string& path) {
    uses.push_back({std::hash<std::string>{}(FileIdentity(path)), kind, where, at});
  };
  for (const Where where : {Where::kMessageBase, Where::kFileBase}) {
    ForEachBase(checker.run(), where, [&](size_t at, const BaseFiles& base) {
      for (const Output& scan : kScanSettingsEntry.outputs) {
        if (scan.target.where == where)
          use(BaseFile::kScan, where, at, PathOf(checker.run(), scan.target, &base));
      }
      if (LastReadFile().target.where == where) {
        use(BaseFile::kLastRead, where, at, PathOf(checker.run(), LastReadFile().target, &base));
      }
      if (IndexFile().target.where == where) {
        use(BaseFile::kIndex, where, at, PathOf(checker.run(), IndexFile().target, &base));
      }
    });
  }
  std::stable_sort(uses.begin(), uses.end(), [](const FileUse& a, const FileUse& b) {
    return std::tie(a.kind, a.key_hash) < std::tie(b.kind, b.key_hash);
  });
  for (size_t begin = 0, end = 0; begin < uses.size(); begin = end) {
    for (end = begin + 1; end < uses.size() && uses[end].kind == uses[begin].kind &&
                          uses[end].key_hash == uses[begin].key_hash;
         ++end) {
    }
    if (end - begin > 1) TellShared({uses.begin() + begin, uses.begin() + end}, checker, &skipped);
  }
  return skipped;
}

}  // namespace orvane::verifying
