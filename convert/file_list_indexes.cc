#include <iostream>

#include "convert/conversions.h"

namespace orvane {

bool BuildFileListIndexes() {
  std::cout << "Creating filebase list indexes           : " << "NOT BUILT" << '\n' << std::flush;
  return false;
}

}  // namespace orvane
