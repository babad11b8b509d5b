#include <iostream>

#include "convert/conversions.h"

namespace orvane {

bool ConvertServers() {
  std::cout << "Updating Server records to 1.12 : " << "NOT BUILT" << '\n' << std::flush;
  return false;
}

}  // namespace orvane
