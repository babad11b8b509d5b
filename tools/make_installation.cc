// make-installation: writes a synthetic board installation at any revision of
// the chain, at a chosen scale, reproducibly from a seed. Tests and
// benchmarks use it; nothing of a real board is needed.
//
//   make-installation --root /tmp/board --revision "1.10 A11" --users 50000 ...
//
// The installation's files name each other by absolute paths under the root
// (orvane.dat's DataPath and SystemPath, every message base's Path), so it
// must be used where it was made; copy it elsewhere only to copy it back.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "tools/synthetic/checks.h"
#include "tools/synthetic/content.h"
#include "tools/synthetic/layouts.h"
#include "tools/synthetic/random.h"

namespace orvane::synthetic {
namespace {

namespace fs = std::filesystem;

// Exits without unwinding the stack, so bytes still buffered in a FileWriter are dropped and the
// files made so far stay behind. Callers can rely on it not returning.
[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "make-installation: %s\n", message.c_str());
  std::exit(1);
}

// ---------------------------------------------------------------------------
// Options

struct Options {
  std::string root;
  Revision revision = Revision::k110A11;
  uint64_t seed = 1;
  uint32_t users = 1000;
  uint32_t message_bases = 20;
  uint32_t file_bases = 20;
  uint32_t files_per_base = 200;
  uint32_t lastreads_per_base = 100;
  uint32_t groups = 10;
  uint32_t themes = 4;
  uint32_t events = 8;
  uint32_t servers = 4;
  std::optional<uint32_t> scan_users;  // users with old scan records; all by default
  bool scan_files = true;
  uint32_t damage_one_in = 2000;
};

// The text repeats the defaults of Options by hand, so a change in one must be made in the other.
constexpr const char* kUsage = R"(usage: make-installation --root DIR [options]

Writes a synthetic installation in DIR (created; must be empty if it exists).

  --revision TEXT          "1.10 A11" (default), "1.12 A3", "1.12 A19", "1.12 A37",
                           "1.12 A39" or "1.12 A40" (or just A11, A3, ...)
  --seed N                 random seed (default 1); same seed, same bytes
  --users N                user records (default 1000)
  --message-bases N        message bases (default 20)
  --file-bases N           file bases (default 20)
  --files-per-base N       file list entries of every file base (default 200)
  --lastreads-per-base N   lastread records of every message base (default 100)
  --groups N               records of each group file (default 10)
  --themes N               theme records (default 4)
  --events N               event records (default 8)
  --servers N              server records (default 4)
  --scan-users N           users with stored scan settings in the old scan files
                           (default: all; later users get the base defaults)
  --no-scan-files          write no scan files at all
  --damage-one-in N        one string field in N gets an overlong length byte
                           (default 2000; 0 for none)
)";

// from_chars takes bare digits: a sign, a leading blank or an empty text is an error, as is a
// number beyond 64 bits. It stops at the first other character, so "12k" parses as 12 with end at
// the k, which the second test refuses.
uint64_t ParseNumber(const std::string& name, const std::string& text) {
  uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    Fail("--" + name + " needs a number, not \"" + text + "\"");
  }
  return value;
}

// The cap comes before the cast, so nothing is cut to 32 bits unseen. It also keeps the rising
// user ids of MakeUserIds within int32_t: at most 5 for each user, or 500,000,000.
uint32_t ParseCount(const std::string& name, const std::string& text) {
  uint64_t value = ParseNumber(name, text);
  if (value > 100'000'000) Fail("--" + name + " is too large");
  return static_cast<uint32_t>(value);
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  std::map<std::string, std::function<void(const std::string&)>> setters = {
      {"root", [&](const std::string& v) { o.root = v; }},
      {"revision",
       [&](const std::string& v) {
         auto revision = ParseRevision(v);
         if (!revision) Fail("unknown revision \"" + v + "\"");
         o.revision = *revision;
       }},
      {"seed", [&](const std::string& v) { o.seed = ParseNumber("seed", v); }},
      {"users", [&](const std::string& v) { o.users = ParseCount("users", v); }},
      {"message-bases",
       [&](const std::string& v) { o.message_bases = ParseCount("message-bases", v); }},
      {"file-bases", [&](const std::string& v) { o.file_bases = ParseCount("file-bases", v); }},
      {"files-per-base",
       [&](const std::string& v) { o.files_per_base = ParseCount("files-per-base", v); }},
      {"lastreads-per-base",
       [&](const std::string& v) { o.lastreads_per_base = ParseCount("lastreads-per-base", v); }},
      {"groups", [&](const std::string& v) { o.groups = ParseCount("groups", v); }},
      {"themes", [&](const std::string& v) { o.themes = ParseCount("themes", v); }},
      {"events", [&](const std::string& v) { o.events = ParseCount("events", v); }},
      {"servers", [&](const std::string& v) { o.servers = ParseCount("servers", v); }},
      {"scan-users", [&](const std::string& v) { o.scan_users = ParseCount("scan-users", v); }},
      {"damage-one-in",
       [&](const std::string& v) { o.damage_one_in = ParseCount("damage-one-in", v); }},
  };
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    // Handled before a value is looked for, since this option has none; otherwise it would swallow
    // the next argument.
    if (arg == "--no-scan-files") {
      o.scan_files = false;
      continue;
    }
    if (arg.rfind("--", 0) != 0) Fail("unexpected argument \"" + arg + "\"\n" + kUsage);
    std::string name = arg.substr(2), value;
    // Both "--users=5" and "--users 5" are read. The value is copied out before the name is cut at
    // the first '=', and a value may hold further '=' signs.
    if (size_t equals = name.find('='); equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.resize(equals);
    } else if (i + 1 < argc) {
      // The next argument is taken as it stands, even when it starts with "--": "--seed --users"
      // makes ParseNumber refuse "--users".
      value = argv[++i];
    } else {
      Fail("--" + name + " needs a value");
    }
    auto setter = setters.find(name);
    if (setter == setters.end()) Fail("unknown option --" + name + "\n" + kUsage);
    setter->second(value);
  }
  if (o.root.empty()) Fail(std::string("--root is required\n") + kUsage);
  // Base numbers are handed on as uint16_t counting from 1, so base 65536 would wrap to 0.
  if (o.message_bases > 65535 || o.file_bases > 65535) Fail("at most 65535 bases of each kind");
  return o;
}

// ---------------------------------------------------------------------------
// Output: one buffer for every file, written in large pieces.

class FileWriter {
 public:
  explicit FileWriter(size_t capacity) : buffer_(capacity) {}
  ~FileWriter() { Close(); }

  // The previous file is closed first: the buffer is shared, and its pending bytes must reach the
  // old descriptor before fd_ changes.
  void Open(const std::string& path) {
    Close();
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd_ < 0) Fail("cannot create " + path + ": " + std::strerror(errno));
    path_ = path;
    ++files_;
  }

  /// Room for the next `size` bytes of the file, to be filled by the caller.
  Bytes Next(size_t size) {
    // The room is a view into the shared buffer, good until the next Next, Open or Close. It may
    // still hold bytes of earlier records, so the caller has to set all of it. A request must not
    // exceed the buffer's capacity. With 4 MiB and 1536-byte records, 2730 fit and the next one
    // drains the buffer first.
    if (used_ + size > buffer_.size()) Drain();
    Bytes room(buffer_.data() + used_, size);
    used_ += size;
    return room;
  }

  void Close() {
    // Does nothing when no file is open, so the destructor may follow the Close in MakeAll.
    if (fd_ < 0) return;
    Drain();
    if (::close(fd_) != 0) Fail("cannot close " + path_ + ": " + std::strerror(errno));
    fd_ = -1;
  }

  uint64_t bytes() const { return bytes_; }
  uint64_t files() const { return files_; }

 private:
  void Drain() {
    size_t done = 0;
    // write may take fewer bytes than offered, so the loop goes on from done. A call broken off by
    // a signal is repeated, and 0 bytes counts as failure, since it could otherwise loop for ever.
    while (done < used_) {
      ssize_t n = ::write(fd_, buffer_.data() + done, used_ - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) Fail("cannot write " + path_ + ": " + std::strerror(errno));
      done += static_cast<size_t>(n);
    }
    // Counted when drained, so bytes() is complete after Close and not before.
    bytes_ += used_;
    used_ = 0;
  }

  std::vector<uint8_t> buffer_;
  size_t used_ = 0;
  int fd_ = -1;
  std::string path_;
  uint64_t bytes_ = 0;
  uint64_t files_ = 0;
};

// ---------------------------------------------------------------------------
// The installation

struct Paths {
  std::string root;  // with its trailing '/': SystemPath
  std::string data;  // DataPath
  std::string msgs;  // every message base's Path
};

Paths MakeDirectories(const std::string& root_argument) {
  // Settles dots and relative parts from the text alone, without resolving links: from /tmp,
  // "x/../board/" becomes "/tmp/board/". The loop below then drops the slash so that the paths can
  // add their own single one.
  fs::path root = fs::absolute(root_argument).lexically_normal();
  std::string text = root.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  std::error_code error;
  if (fs::exists(text) && !fs::is_empty(text, error)) Fail(text + " exists and is not empty");
  fs::create_directories(text + "/DATA", error);
  // The second call runs only after a success, since it could otherwise clear the first error.
  if (!error) fs::create_directories(text + "/MSGS", error);
  if (error) Fail("cannot create " + text + ": " + error.message());
  Paths paths{text + "/", text + "/DATA/", text + "/MSGS/"};
  // The sizes count the closing slash. "/DATA/" and "/MSGS/" add 6 characters each, so a root of
  // 74 just fits in 80.
  if (paths.data.size() > kPathCapacity || paths.msgs.size() > kPathCapacity) {
    Fail("the root path is too long: DATA and MSGS paths must fit 80 characters");
  }
  return paths;
}

// Writes the files one after another through a single FileWriter. Records are first made in the
// old layout and, where the chosen revision has a newer one, converted before they are written, so
// a seed's records correspond from one revision to the next. Files draw from streams of their own,
// named by label and base index, so more themes, say, do not change the users. That holds only as
// long as both branches of a writer make the same draws in the same order.
class Maker {
 public:
  Maker(const Options& options, const Paths& paths)
      : o_(options), paths_(paths), writer_(4 << 20) {}

  // The user ids must exist before the users, lastreads and scans are written, which need them.
  // The last Close drains the buffer, without which bytes() would fall short.
  void MakeAll() {
    MakeUserIds();
    WriteConfig();
    WriteUsers();
    WriteMessageBases();
    WriteFileBases();
    WriteGroups("groups_g.dat", "message-groups");
    WriteGroups("groups_f.dat", "file-groups");
    WriteThemes();
    WriteEvents();
    WriteServers();
    writer_.Close();
  }

  uint64_t bytes() const { return writer_.bytes(); }
  uint64_t files() const { return writer_.files(); }

 private:
  bool At(Revision since) const { return AtLeast(o_.revision, since); }
  Random Stream(std::string_view label, uint64_t index = 0) const {
    return Random::ForStream(o_.seed, label, index);
  }
  uint32_t ScanUsers() const { return std::min(o_.users, o_.scan_users.value_or(o_.users)); }

  /// UserIds rise with the record number but skip now and then, where users
  /// were deleted, so an id is seldom its record number.
  void MakeUserIds() {
    Random rng = Stream("user-ids");
    user_ids_.resize(o_.users);
    int32_t id = 0;
    for (int32_t& user_id : user_ids_) {
      // Three times in four the id rises by 1, otherwise by 1 to 5. After id 7, a draw of 3 gives
      // 11.
      id += 1 + (rng.OneIn(4) ? static_cast<int32_t>(rng.Below(5)) : 0);
      user_id = id;
    }
  }

  void WriteConfig() {
    Random rng = Stream("config");
    writer_.Open(paths_.root + "orvane.dat");
    Bytes record = writer_.Next(kConfigSize);
    MakeConfig(record, rng, o_.revision, paths_.root, paths_.data);
    // The steps work in place and build on each other: at A40 the A39 change has to come first, as
    // the A40 one takes its result.
    if (At(Revision::k112A39)) ConfigToA39Layout(record);
    if (At(Revision::k112A40)) ConfigToA40Layout(record);
  }

  void WriteUsers() {
    Random rng = Stream("users");
    writer_.Open(paths_.data + "users.dat");
    std::array<uint8_t, kUserSize> old{};
    for (int32_t user_id : user_ids_) {
      Bytes record = writer_.Next(kUserSize);
      if (!At(Revision::k112A39)) {
        MakeOldUser(record, rng, user_id, o_.damage_one_in);
        continue;
      }
      // The old record is made in a scratch array, since the conversion reads it while filling the
      // new one; the A40 step then changes the result in place.
      MakeOldUser(old, rng, user_id, o_.damage_one_in);
      UserToA39Layout(record, old);
      if (At(Revision::k112A40)) UserToA40Layout(record);
    }
  }

  /// Old records of a base file, made once: the files beside each base need them.
  template <size_t kSize, typename MakeOne>
  std::vector<std::array<uint8_t, kSize>> MakeBaseRecords(uint32_t count, std::string_view label,
                                                          MakeOne make_one) {
    Random rng = Stream(label);
    std::vector<std::array<uint8_t, kSize>> records(count);
    for (uint32_t i = 0; i < count; ++i) make_one(records[i], rng, static_cast<uint16_t>(i + 1));
    return records;
  }

  static std::string BaseFileName(Random& rng, uint32_t number) {
    std::string slug;
    // Letters and digits are kept, letters in lower case: "Buy and Sell" for base 19 gives
    // "buyandsell_19". The number keeps names apart when topics repeat; two equal names would make
    // the second base overwrite the first one's files.
    for (char c : Topic(rng)) {
      if (c >= 'A' && c <= 'Z')
        slug += static_cast<char>(c - 'A' + 'a');
      else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
        slug += c;
    }
    return slug + "_" + std::to_string(number);
  }

  void WriteMessageBases() {
    Random names = Stream("message-base-names");
    auto bases = MakeBaseRecords<kOldMessageBaseSize>(
        o_.message_bases, "message-bases", [&](Bytes r, Random& rng, uint16_t number) {
          MakeOldMessageBase(r, rng, number, paths_.msgs, BaseFileName(names, number),
                             o_.damage_one_in);
        });
    writer_.Open(paths_.data + "mbases.dat");
    for (const auto& old : bases) {
      if (At(Revision::k112A39)) {
        MessageBaseToNewLayout(writer_.Next(kNewMessageBaseSize), old);
      } else {
        CopyBytes(writer_.Next(kOldMessageBaseSize), 0, old, 0, kOldMessageBaseSize);
      }
    }
    // The files beside the bases wait until mbases.dat is done, as the writer has one file open at
    // a time and opening another closes it.
    for (uint32_t i = 0; i < bases.size(); ++i) {
      // The name is read back from the old record rather than drawn again, so the files carry the
      // name the base gives.
      std::string stem = paths_.msgs + StrText(bases[i], kMessageBaseFileName, 40);
      WriteLastReads(stem + ".jlr", i);
      if (o_.scan_files) WriteMessageScans(stem + ".scn", i, bases[i]);
    }
  }

  void WriteLastReads(const std::string& path, uint32_t base) {
    Random rng = Stream("lastreads", base);
    writer_.Open(path);
    for (uint32_t k = 0; k < o_.lastreads_per_base; ++k) {
      Bytes record = writer_.Next(kLastReadSize);
      MakeOldLastRead(record, rng, o_.users);
      if (At(Revision::k112A3)) LastReadToNewLayout(record, user_ids_);
    }
  }

  void WriteMessageScans(const std::string& path, uint32_t base, ConstBytes base_record) {
    Random rng = Stream("message-scans", base);
    writer_.Open(path);
    std::array<uint8_t, kOldMessageScanSize> old{};
    // Before A37 the file ends after the users with stored settings; from A37 on it has a record
    // for each user. With 1000 users and --scan-users 300 that is 300 records against 1000, the
    // last 700 made from the base's defaults.
    for (uint32_t u = 0; u < (At(Revision::k112A37) ? o_.users : ScanUsers()); ++u) {
      if (!At(Revision::k112A37)) {
        MakeOldMessageScan(writer_.Next(kOldMessageScanSize), rng);
        continue;
      }
      bool stored = u < ScanUsers();
      // No draw is made for users without settings, so the stored ones match those of the old
      // file.
      if (stored) MakeOldMessageScan(old, rng);
      MessageScanToNewLayout(writer_.Next(kNewMessageScanSize),
                             stored ? std::optional<ConstBytes>(old) : std::nullopt, user_ids_[u],
                             base_record);
    }
  }

  void WriteFileBases() {
    Random names = Stream("file-base-names");
    auto bases = MakeBaseRecords<kOldFileBaseSize>(
        o_.file_bases, "file-bases", [&](Bytes r, Random& rng, uint16_t number) {
          MakeOldFileBase(r, rng, number, BaseFileName(names, number), o_.damage_one_in);
        });
    writer_.Open(paths_.data + "fbases.dat");
    for (const auto& old : bases) {
      if (At(Revision::k112A39)) {
        FileBaseToNewLayout(writer_.Next(kNewFileBaseSize), old);
      } else {
        CopyBytes(writer_.Next(kOldFileBaseSize), 0, old, 0, kOldFileBaseSize);
      }
    }
    Random clock = Stream("conversion-time");
    // Drawn once and shared by all file bases, in place of a clock reading, so that a rerun with
    // the same seed gives the same scan files.
    uint32_t default_stamp = DosStamp(clock);
    for (uint32_t i = 0; i < bases.size(); ++i) {
      std::string stem = paths_.data + StrText(bases[i], kFileBaseFileName, 40);
      WriteFileList(stem, i);
      if (o_.scan_files) WriteFileScans(stem + ".scn", i, bases[i], default_stamp);
    }
  }

  /// The .dir list and, from "1.12 A3" on, its .dfx index.
  void WriteFileList(const std::string& stem, uint32_t base) {
    Random rng = Stream("file-list", base);
    writer_.Open(stem + ".dir");
    checks_.clear();
    for (uint32_t k = 0; k < o_.files_per_base; ++k) {
      std::string name = MakeFileListRecord(writer_.Next(kFileListSize), rng);
      // The checks are kept until the list is complete, since .dfx cannot be open beside .dir.
      // They follow the list's order, so entry k belongs to file k.
      if (At(Revision::k112A3)) checks_.push_back(ListedNameCheck(name));
    }
    if (!At(Revision::k112A3)) return;
    writer_.Open(stem + ".dfx");
    for (uint64_t check : checks_) Put64(writer_.Next(kIndexEntrySize), 0, check);
  }

  void WriteFileScans(const std::string& path, uint32_t base, ConstBytes base_record,
                      uint32_t default_stamp) {
    Random rng = Stream("file-scans", base);
    writer_.Open(path);
    std::array<uint8_t, kOldFileScanSize> old{};
    for (uint32_t u = 0; u < (At(Revision::k112A37) ? o_.users : ScanUsers()); ++u) {
      if (!At(Revision::k112A37)) {
        MakeOldFileScan(writer_.Next(kOldFileScanSize), rng);
        continue;
      }
      bool stored = u < ScanUsers();
      if (stored) MakeOldFileScan(old, rng);
      FileScanToNewLayout(writer_.Next(kNewFileScanSize),
                          stored ? std::optional<ConstBytes>(old) : std::nullopt, user_ids_[u],
                          base_record, default_stamp);
    }
  }

  void WriteGroups(const std::string& name, std::string_view label) {
    // The label differs between the two group files, so they do not draw the same groups.
    Random rng = Stream(label);
    writer_.Open(paths_.data + name);
    std::array<uint8_t, kOldGroupSize> old{};
    for (uint32_t i = 0; i < o_.groups; ++i) {
      if (!At(Revision::k112A3)) {
        MakeOldGroup(writer_.Next(kOldGroupSize), rng, o_.damage_one_in);
        continue;
      }
      MakeOldGroup(old, rng, o_.damage_one_in);
      // Numbers the new records from 1 in file order, as WriteEvents does.
      GroupToNewLayout(writer_.Next(kNewGroupSize), old, static_cast<int32_t>(i + 1));
    }
  }

  void WriteThemes() {
    Random rng = Stream("themes");
    writer_.Open(paths_.data + "theme.dat");
    std::array<uint8_t, kOldThemeSize> old{};
    for (uint32_t i = 0; i < o_.themes; ++i) {
      if (!At(Revision::k112A19)) {
        MakeOldTheme(writer_.Next(kOldThemeSize), rng, o_.damage_one_in);
        continue;
      }
      MakeOldTheme(old, rng, o_.damage_one_in);
      ThemeToNewLayout(writer_.Next(kNewThemeSize), old);
    }
  }

  void WriteEvents() {
    Random rng = Stream("events");
    writer_.Open(paths_.data + "event.dat");
    std::array<uint8_t, kOldEventSize> old{};
    for (uint32_t i = 0; i < o_.events; ++i) {
      if (!At(Revision::k112A39)) {
        MakeOldEvent(writer_.Next(kOldEventSize), rng, o_.damage_one_in);
        continue;
      }
      MakeOldEvent(old, rng, o_.damage_one_in);
      EventToNewLayout(writer_.Next(kNewEventSize), old, static_cast<int32_t>(i + 1));
    }
  }

  void WriteServers() {
    Random rng = Stream("servers");
    writer_.Open(paths_.data + "servers.dat");
    std::array<uint8_t, kOldServerSize> old{};
    for (uint32_t i = 0; i < o_.servers; ++i) {
      if (!At(Revision::k112A39)) {
        MakeOldServer(writer_.Next(kOldServerSize), rng, o_.damage_one_in);
        continue;
      }
      MakeOldServer(old, rng, o_.damage_one_in);
      ServerToNewLayout(writer_.Next(kNewServerSize), old, paths_.root);
    }
  }

  // References, not copies: the options and paths must outlive the Maker, as they do in main.
  const Options& o_;
  const Paths& paths_;
  FileWriter writer_;
  std::vector<int32_t> user_ids_;
  std::vector<uint64_t> checks_;
};

}  // namespace
}  // namespace orvane::synthetic

int main(int argc, char** argv) {
  using namespace orvane::synthetic;
  auto start = std::chrono::steady_clock::now();
  Options options = ParseOptions(argc, argv);
  Paths paths = MakeDirectories(options.root);
  Maker maker(options, paths);
  maker.MakeAll();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The string made from RevisionText supplies the closing zero that %s needs and lives until
  // printf returns; the casts match %llu on platforms where uint64_t is unsigned long.
  std::printf("made %s at revision %s: %llu files, %llu bytes, %.2f s\n", paths.root.c_str(),
              std::string(RevisionText(options.revision)).c_str(),
              static_cast<unsigned long long>(maker.files()),
              static_cast<unsigned long long>(maker.bytes()), seconds);
  return 0;
}
