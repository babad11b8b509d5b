#include <iostream>

#include "convert/conversions.h"

namespace orvane {

bool ConvertGroups() {
  std::cout << "Updating group data       : 1.10 -> 1.12 : " << "NOT BUILT" << '\n' << std::flush;
  return false;
}

}  // namespace orvane
