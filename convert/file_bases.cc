#include <iostream>

#include "convert/conversions.h"

namespace orvane {

bool ConvertFileBases() {
  std::cout << "Updating File Base records to 1.12 : " << "NOT BUILT" << '\n' << std::flush;
  return false;
}

}  // namespace orvane
