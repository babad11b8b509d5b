#include <iostream>

#include "convert/conversions.h"

namespace orvane {

bool ConvertLastReads() {
  std::cout << "Updating Lastread pointers: 1.10 -> 1.12 : " << "NOT BUILT" << '\n' << std::flush;
  return false;
}

}  // namespace orvane
