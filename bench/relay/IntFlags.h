#pragma once

#include <climits>
#include <functional>
#include <span>
#include <string_view>

// The load programs' command lines: "--flag value" pairs of non-negative integers.
namespace bench {

struct IntFlag {
  std::string_view name;
  std::function<void(int)> set;
  bool zeroAllowed = false;
};

// A flag's `set` that stores its value into `target`, capped at `most`.
std::function<void(int)> Store(int& target, int most = INT_MAX);
// A flag's `set` that stores whether its value is non-zero.
std::function<void(int)> StoreOn(bool& target);

// Hands each value to its flag's `set`; false on an unknown flag, a flag without a value, a
// negative value, or zero where the flag does not allow it.
bool ParseIntFlags(int argc, char** argv, std::span<const IntFlag> flags);

}  // namespace bench
