/*
 * Parses flag and value pairs from the command line by handing each value to the setter registered
 * for its name.
 */
#include "IntFlags.h"

#include <algorithm>
#include <cstdlib>

namespace bench {

std::function<void(int)> Store(int& target, int most) {
  // target is held by reference and must outlive the setter.
  return [&target, most](int v) { target = std::min(v, most); };
}

std::function<void(int)> StoreOn(bool& target) {
  return [&target](int v) { target = v != 0; };
}

bool ParseIntFlags(int argc, char** argv, std::span<const IntFlag> flags) {
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 >= argc) return false;
    const std::string_view name = argv[i];
    const auto flag =
        std::find_if(flags.begin(), flags.end(), [&](const IntFlag& f) { return f.name == name; });
    if (flag == flags.end()) return false;
    // Text that isn't a number becomes 0, refused unless the flag allows zero.
    const int value = std::atoi(argv[i + 1]);
    if (value < 0 || (value == 0 && !flag->zeroAllowed)) return false;
    flag->set(value);
  }
  return true;
}

}  // namespace bench
