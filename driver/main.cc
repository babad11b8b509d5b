#include <string>
#include <vector>

#include "driver/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return orvane::RunUpdater(args);
}
