// Feeds arbitrary bytes to one conversion as the files it reads, in a scratch
// installation, and lets the sanitizers watch every access. Inputs that name
// several files are split at each "\n--\n".
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "convert/conversions.h"
#include "convert/installation.h"
#include "driver/config.h"
#include "support/bytes.h"
#include "support/file_system.h"

namespace {

namespace fs = std::filesystem;

std::string scratch;

std::string Data() { return scratch + "/DATA/"; }

// Names taken from fuzzed base records may point anywhere: every path outside
// the scratch installation is refused, so the run can never touch the host.
class SandboxFileSystem : public orvane::FileSystem {
 public:
  int Open(const std::string& path, int flags, mode_t mode) override {
    return Inside(path) ? FileSystem::Open(path, flags, mode) : Refuse();
  }
  int PathStat(const std::string& path, struct stat* info) override {
    return Inside(path) ? FileSystem::PathStat(path, info) : Refuse();
  }
  int Access(const std::string& path, int mode) override {
    return Inside(path) ? FileSystem::Access(path, mode) : Refuse();
  }
  int Unlink(const std::string& path) override {
    return Inside(path) ? FileSystem::Unlink(path) : Refuse();
  }
  int Rename(const std::string& from, const std::string& to) override {
    return Inside(from) && Inside(to) ? FileSystem::Rename(from, to) : Refuse();
  }
  int SetTimes(const std::string& path, time_t access, time_t modification) override {
    return Inside(path) ? FileSystem::SetTimes(path, access, modification) : Refuse();
  }

 private:
  static bool Inside(const std::string& path) {
    if (path.find("..") != std::string::npos) return false;
    if (path.empty() || path[0] != '/') return true;  // relative to the scratch root
    return path == scratch || path.rfind(scratch + "/", 0) == 0;
  }
  static int Refuse() {
    errno = EACCES;
    return -1;
  }
};

SandboxFileSystem sandbox;

void Put(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(),
                                                                static_cast<std::streamsize>(bytes.size()));
}

[[maybe_unused]] std::vector<std::string_view> Split(std::string_view input, size_t parts) {
  std::vector<std::string_view> pieces;
  constexpr std::string_view kSeparator = "\n--\n";
  while (pieces.size() + 1 < parts) {
    size_t at = input.find(kSeparator);
    if (at == std::string_view::npos) break;
    pieces.push_back(input.substr(0, at));
    input.remove_prefix(at + kSeparator.size());
  }
  pieces.push_back(input);
  pieces.resize(parts);
  return pieces;
}

// A base record of `size` bytes whose Str(40) at `name_offset` holds `name`
// and, for message bases, whose Str(80) at `path_offset` holds the DATA path.
[[maybe_unused]] std::string BaseRecord(size_t size, size_t name_offset, const std::string& name,
                       long path_offset) {
  std::vector<uint8_t> record(size, 0);
  orvane::PutStr(record, name_offset, 40, name);
  if (path_offset >= 0) orvane::PutStr(record, static_cast<size_t>(path_offset), 80, Data());
  return std::string(record.begin(), record.end());
}

void Reset() {
  fs::remove_all(Data());
  fs::create_directories(Data());
  orvane::SetInstallationPaths(Data(), scratch + "/");
}

void RunOne(std::string_view input) {
  Reset();
#if defined(ORVANE_FUZZ_users)
  Put(Data() + "users.dat", input);
  orvane::ConvertUsers();
#elif defined(ORVANE_FUZZ_passwords)
  Put(Data() + "users.dat", input);
  orvane::MigratePasswords();
#elif defined(ORVANE_FUZZ_message_bases)
  Put(Data() + "mbases.dat", input);
  orvane::ConvertMessageBases();
#elif defined(ORVANE_FUZZ_file_bases)
  Put(Data() + "fbases.dat", input);
  orvane::ConvertFileBases();
#elif defined(ORVANE_FUZZ_events)
  Put(Data() + "event.dat", input);
  orvane::ConvertEvents();
#elif defined(ORVANE_FUZZ_servers)
  Put(Data() + "servers.dat", input);
  orvane::ConvertServers();
#elif defined(ORVANE_FUZZ_groups)
  auto parts = Split(input, 2);
  Put(Data() + "groups_g.dat", parts[0]);
  Put(Data() + "groups_f.dat", parts[1]);
  orvane::ConvertGroups();
#elif defined(ORVANE_FUZZ_lastreads)
  auto parts = Split(input, 2);
  Put(Data() + "mbases.dat", BaseRecord(640, 116, "base", 157));
  Put(Data() + "base.jlr", parts[0]);
  Put(Data() + "users.dat", parts[1]);
  orvane::ConvertLastReads();
#elif defined(ORVANE_FUZZ_file_list_indexes)
  Put(Data() + "fbases.dat", BaseRecord(495, 104, "list", -1));
  Put(Data() + "list.dir", input);
  orvane::BuildFileListIndexes();
#elif defined(ORVANE_FUZZ_themes)
  Put(Data() + "theme.dat", input);
  orvane::ConvertThemes();
#elif defined(ORVANE_FUZZ_scan_settings)
  auto parts = Split(input, 5);
  Put(Data() + "users.dat", parts[0]);
  Put(Data() + "mbases.dat", parts[1]);
  Put(Data() + "fbases.dat", parts[2]);
  Put(Data() + "m.scn", parts[3]);
  Put(Data() + "f.scn", parts[4]);
  orvane::ConvertScanSettings();
#elif defined(ORVANE_FUZZ_config)
  Put(scratch + "/orvane.dat", input);
  orvane::ConfigToA39();
  orvane::ConfigToA40();
#endif
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string base = fs::exists("/dev/shm") ? "/dev/shm" : fs::temp_directory_path().string();
  std::string pattern = base + "/orvane-fuzz-XXXXXX";
  if (!mkdtemp(pattern.data())) abort();
  scratch = pattern;
  if (chdir(scratch.c_str()) != 0) abort();
  std::cout.setstate(std::ios::badbit);  // the conversions' console lines are not wanted
  orvane::SetFileSystem(&sandbox);
  atexit([] {
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(data, data + size);
  RunOne(input);
  return 0;
}
