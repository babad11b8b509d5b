#include <iostream>

#include "convert/conversions.h"

namespace orvane {

bool ConvertScanSettings() {
  std::cout << "Updating Msg/File scan settings to 1.12 : " << "NOT BUILT" << '\n' << std::flush;
  return false;
}

}  // namespace orvane
