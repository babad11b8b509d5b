#include <iostream>

#include "convert/conversions.h"

namespace orvane {

bool ConvertUsers() {
  std::cout << "Updating User records to 1.12 : " << "NOT BUILT" << '\n' << std::flush;
  return false;
}

bool MigratePasswords() {
  std::cout << "Updating User records to 1.12 : " << "NOT BUILT" << '\n' << std::flush;
  return false;
}

}  // namespace orvane
