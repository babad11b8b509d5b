// Shared helpers of the micro-benchmarks: reproducible inputs and scratch
// files under $TMPDIR (or /tmp) that remove themselves.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace orvane::bench {

/// SplitMix64: the same inputs on every run and every library.
inline uint64_t NextRandom(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

/// Valid packed DOS stamps between 1990 and 2024.
inline std::vector<uint32_t> RandomDosStamps(size_t count, uint64_t seed = 1) {
  std::vector<uint32_t> stamps(count);
  for (uint32_t& stamp : stamps) {
    uint64_t r = NextRandom(seed);
    uint32_t year = 10 + static_cast<uint32_t>(r % 35),
             month = 1 + static_cast<uint32_t>(r >> 8) % 12;
    uint32_t day = 1 + static_cast<uint32_t>(r >> 16) % 28,
             hour = static_cast<uint32_t>(r >> 24) % 24;
    uint32_t minute = static_cast<uint32_t>(r >> 32) % 60,
             half = static_cast<uint32_t>(r >> 40) % 30;
    stamp = year << 25 | month << 21 | day << 16 | hour << 11 | minute << 5 | half;
  }
  return stamps;
}

/// Random bytes, reproducible from the seed.
inline std::vector<uint8_t> RandomBytes(size_t count, uint64_t seed = 1) {
  std::vector<uint8_t> bytes(count);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(NextRandom(seed));
  return bytes;
}

/// Writes `bytes` as the whole content of `path`; stops the program on failure.
inline void WriteWholeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) std::abort();
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

/// A file name of its own in the temporary directory, removed at the end.
class ScratchFile {
 public:
  explicit ScratchFile(const std::string& label) {
    const char* dir = std::getenv("TMPDIR");
    path_ = std::string(dir && *dir ? dir : "/tmp") + "/orvane-bench-" + label + "-" +
            std::to_string(::getpid());
  }
  ~ScratchFile() { ::unlink(path_.c_str()); }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  const std::string& path() const { return path_; }

  /// Writes `size` reproducible bytes to the file.
  void Fill(size_t size) const { WriteWholeFile(path_, RandomBytes(size)); }

 private:
  std::string path_;
};

}  // namespace orvane::bench
