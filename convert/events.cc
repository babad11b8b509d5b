#include <iostream>

#include "convert/conversions.h"

namespace orvane {

bool ConvertEvents() {
  std::cout << "Updating Event records to 1.12 : " << "NOT BUILT" << '\n' << std::flush;
  return false;
}

}  // namespace orvane
