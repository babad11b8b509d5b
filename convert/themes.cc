#include <iostream>

#include "convert/conversions.h"

namespace orvane {

ThemeResult ConvertThemes() {
  std::cout << "Updating Theme definitions: 1.10 -> 1.12 : " << "NOT BUILT" << '\n' << std::flush;
  return ThemeResult::kFailed;
}

}  // namespace orvane
