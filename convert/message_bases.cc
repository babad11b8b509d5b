#include <iostream>

#include "convert/conversions.h"

namespace orvane {

bool ConvertMessageBases() {
  std::cout << "Updating Message Base records to 1.12 : " << "NOT BUILT" << '\n' << std::flush;
  return false;
}

}  // namespace orvane
