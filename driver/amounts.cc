#include "driver/amounts.h"

#include <cstdio>

#include "support/file_system.h"

namespace orvane {

std::string CountOf(uint64_t count, const std::string& noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

std::string SpaceAmount(uint64_t bytes) {
  struct Unit {
    double size;
    const char* name;
  };
  // Largest first, as the first unit that fits wins: 1500000 skips GB and gives "(1.5 MB)", while
  // 999 fits none.
  constexpr Unit kUnits[] = {{1e9, "GB"}, {1e6, "MB"}, {1e3, "kB"}};
  const double amount = static_cast<double>(bytes);
  std::string text = CountOf(bytes, "byte");
  for (const Unit& unit : kUnits) {
    if (amount < unit.size) continue;
    char scaled[32];
    std::snprintf(scaled, sizeof scaled, " (%.1f %s)", amount / unit.size, unit.name);
    return text + scaled;
  }
  return text;
}

bool AvailableBytes(const std::string& directory, uint64_t* bytes) {
  return Fs().FreeBytes(directory, bytes) == 0;
}

}  // namespace orvane
