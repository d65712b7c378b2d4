/*
 * Turns declared names into camel case and compares names, treating only A to Z as capitals.
 */
#include "platform/json/Naming.h"

namespace platform::json {
namespace {

bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
char Lower(char c) { return IsUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string ToCamelCase(std::string_view name) {
  std::string out(name);
  if (out.empty() || !IsUpper(out[0])) return out;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i == 1 && !IsUpper(out[i])) break;
    const bool hasNext = i + 1 < out.size();
    // A capital before a non-capital starts the next word and stays, like the V in "URLValue";
    // before a space it ends its own word, so "ID x" gives "id x".
    if (i > 0 && hasNext && !IsUpper(out[i + 1])) {
      if (out[i + 1] == ' ') out[i] = Lower(out[i]);
      break;
    }
    out[i] = Lower(out[i]);
  }
  return out;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

}  // namespace platform::json
