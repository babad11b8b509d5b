#include "driver/backup_manifest.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "driver/backup_text.h"
#include "support/file_ops.h"

namespace orvane {

namespace {

constexpr const char* kManifestHeader = "orvane-update backup 3";
// Manifests of this header record neither the run nor folders' identities.
constexpr const char* kManifestWithoutIdentitiesHeader = "orvane-update backup 2";
constexpr const char* kChainRun = "chain";
constexpr const char* kPasswordRun = "password";
// Manifests of this header carry no checksum: they cannot be trusted.
constexpr const char* kUncheckedManifestHeader = "orvane-update backup 1";

using Kind = BackupEntry::Kind;

// A copy's name is a plain name inside the backup directory, never a path.
bool IsCopyChar(unsigned char c) { return std::isalnum(c) || c == '.' || c == '_' || c == '-'; }

bool IsCopyName(const std::string& name) {
  // Both dot names consist of allowed characters, so the loop below would let them through
  // although they name directories.
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    if (!IsCopyChar(c)) return false;
  }
  return true;
}

// SIZE MODE TIME OWNER GROUP CRC, from w[from] on.
bool ParseFileFacts(const std::vector<std::string>& w, size_t from, BackupEntry* entry) {
  // Read as 64 bits so that an id too large for 32 is refused, not cut down: 4294967296 would
  // otherwise become 0, which is root. The caller must have checked that six words follow `from`.
  uint64_t owner, group;
  if (!ParseNumber(w[from], 10, &entry->size) || !ParseMode(w[from + 1], &entry->mode) ||
      !ParseTime(w[from + 2], &entry->modified, &entry->modified_nanos) ||
      !ParseNumber(w[from + 3], 10, &owner) || !ParseNumber(w[from + 4], 10, &group) ||
      !ParseNumber(w[from + 5], 16, &entry->crc) || owner > UINT32_MAX || group > UINT32_MAX) {
    return false;
  }
  entry->owner = static_cast<uint32_t>(owner);
  entry->group = static_cast<uint32_t>(group);
  return true;
}

// file COPY FACTS PATH, or link COPY FACTS PATH TARGET
bool ParseCopyLine(const std::vector<std::string>& w, BackupEntry* entry) {
  const bool link = w[0] == "link";
  // The kind, the copy, six facts and the path make nine words; a link's target is the tenth. The
  // count is tested first because the indexes after it are not checked: the facts fill w[2] to
  // w[7].
  if (w.size() != (link ? 10u : 9u) || !IsCopyName(w[1]) || !ParseFileFacts(w, 2, entry) ||
      !Unescape(w[8], &entry->path) || (link && !Unescape(w[9], &entry->target))) {
    return false;
  }
  entry->kind = link ? Kind::kLink : Kind::kFile;
  entry->copy = w[1];
  return true;
}

bool ParseEntryLine(const std::vector<std::string>& w, BackupEntry* entry) {
  if (w[0] == "file" || w[0] == "link") return ParseCopyLine(w, entry);
  if (w[0] == "absent" && w.size() == 2) {
    entry->kind = Kind::kAbsent;
    return Unescape(w[1], &entry->path);
  }
  if (w[0] == "left-alone" && w.size() == 2) {
    entry->kind = Kind::kLeftAlone;
    return Unescape(w[1], &entry->path);
  }
  if (w[0] == "absent-folder" && w.size() == 2) {
    entry->kind = Kind::kAbsentFolder;
    return Unescape(w[1], &entry->path);
  }
  if (w[0] == "folder" && w.size() == 3) {
    entry->kind = Kind::kFolder;
    return ParseMode(w[1], &entry->mode) && Unescape(w[2], &entry->path);
  }
  return false;
}

// identity DEVICE INODE NAME
bool ParseIdentityLine(const std::vector<std::string>& w, FolderIdentity* folder) {
  return w.size() == 4 && ParseNumber(w[1], 10, &folder->device) &&
         ParseNumber(w[2], 10, &folder->inode) && Unescape(w[3], &folder->path);
}

bool ParseRun(const std::string& word, BackedUpRun* run) {
  if (word == kChainRun) *run = BackedUpRun::kChain;
  if (word == kPasswordRun) *run = BackedUpRun::kPassword;
  return word == kChainRun || word == kPasswordRun;
}

// True when the text is headed as a manifest of the earlier format.
bool HasEarlierHeader(const std::string& text) {
  const std::string header = std::string(kManifestWithoutIdentitiesHeader) + '\n';
  return text.compare(0, header.size(), header) == 0;
}

bool ParseManifestText(const std::string& text, BackupManifest* manifest, std::string* why) {
  *manifest = BackupManifest();
  if (text.compare(0, std::strlen(kUncheckedManifestHeader), kUncheckedManifestHeader) == 0) {
    *why = "was written by an earlier orvane-update and carries no checksum";
    return false;
  }
  const bool earlier = HasEarlierHeader(text);
  std::vector<std::string> lines;
  if (!Unseal(text, earlier ? kManifestWithoutIdentitiesHeader : kManifestHeader, &lines, why)) {
    return false;
  }
  manifest->folders_recorded = !earlier;
  manifest->run = earlier ? BackedUpRun::kUnknown : BackedUpRun::kChain;
  bool run_named = earlier;
  for (const std::string& line : lines) {
    const std::vector<std::string> w = Words(line);
    bool parsed = !w.empty();
    if (parsed && w.size() == 2 && w[0] == "root") {
      parsed = Unescape(w[1], &manifest->root);
    } else if (parsed && w.size() == 2 && w[0] == "revision") {
      parsed = Unescape(w[1], &manifest->revision);
    } else if (parsed && !earlier && w.size() == 2 && w[0] == "run") {
      parsed = !run_named && ParseRun(w[1], &manifest->run);
      run_named = true;
    } else if (parsed && !earlier && w[0] == "identity") {
      FolderIdentity folder;
      parsed = ParseIdentityLine(w, &folder);
      manifest->folders.push_back(folder);
    } else if (parsed) {
      BackupEntry entry;
      parsed = ParseEntryLine(w, &entry);
      manifest->entries.push_back(entry);
    }
    if (!parsed) {
      *why = "has a line that is no manifest line: " + line;
      return false;
    }
  }
  if (!run_named) {
    *why = "does not say what run it was made for";
    return false;
  }
  return true;
}

}  // namespace

bool HoldsBytes(const BackupEntry& entry) {
  return entry.kind == Kind::kFile || entry.kind == Kind::kLink;
}

std::string FormatBackupManifest(const BackupManifest& manifest) {
  std::ostringstream out;
  out << kManifestHeader << '\n'
      << "root " << Escape(manifest.root) << '\n'
      << "revision " << Escape(manifest.revision) << '\n'
      << "run " << (manifest.run == BackedUpRun::kPassword ? kPasswordRun : kChainRun) << '\n';
  // Before the entries: a manifest cut short keeps them, and is refused for
  // the entries it lacks.
  for (const FolderIdentity& folder : manifest.folders) {
    out << "identity " << folder.device << ' ' << folder.inode << ' ' << Escape(folder.path)
        << '\n';
  }
  for (const BackupEntry& e : manifest.entries) {
    switch (e.kind) {
      case Kind::kFile:
      case Kind::kLink:
        out << (e.kind == Kind::kLink ? "link " : "file ") << e.copy << ' ' << e.size << ' '
            << Octal(e.mode) << ' ' << FormatTime(e.modified, e.modified_nanos) << ' ' << e.owner
            << ' ' << e.group << ' ' << Hex64(e.crc) << ' ' << Escape(e.path);
        if (e.kind == Kind::kLink) out << ' ' << Escape(e.target);
        break;
      case Kind::kAbsent: out << "absent " << Escape(e.path); break;
      case Kind::kFolder: out << "folder " << Octal(e.mode) << ' ' << Escape(e.path); break;
      case Kind::kAbsentFolder: out << "absent-folder " << Escape(e.path); break;
      case Kind::kLeftAlone: out << "left-alone " << Escape(e.path); break;
    }
    out << '\n';
  }
  return Sealed(out.str());
}

bool ParseBackupManifest(const std::string& text, BackupManifest* manifest) {
  std::string why;
  return ParseManifestText(text, manifest, &why);
}

// The number keeps files of one name in different folders apart, and the name is cut to 64
// characters. Copy 7 of "data/my file.dat" becomes "0007-my_file.dat", which IsCopyName accepts.
std::string CopyName(size_t number, const std::string& path) {
  const size_t slash = path.rfind('/');
  std::string base = path.substr(slash == std::string::npos ? 0 : slash + 1, 64);
  for (char& c : base) {
    if (!IsCopyChar(static_cast<unsigned char>(c))) c = '_';
  }
  char number_text[24];
  std::snprintf(number_text, sizeof number_text, "%04zu-", number);
  return number_text + base;
}

bool IsCopyNameOf(const std::string& copy, const std::string& path) {
  const size_t dash = copy.find('-');
  uint64_t number = 0;
  return dash != std::string::npos && ParseNumber(copy.substr(0, dash), 10, &number) &&
         copy == CopyName(static_cast<size_t>(number), path);
}

bool LoadBackupManifest(const std::string& directory, BackupManifest* manifest, std::string* why) {
  std::string text;
  const std::string path = JoinPath(directory, kBackupManifestName);
  if (!ReadWhole(path, &text)) {
    *why =
        "no backup in " + directory + " (cannot read " + path + ": " + std::strerror(errno) + ")";
    return false;
  }
  // Puts the manifest's path before the parser's phrase, which makes a sentence of the two.
  if (!ParseManifestText(text, manifest, why)) {
    *why = path + " " + *why;
    return false;
  }
  return true;
}

}  // namespace orvane
