#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http {

// ASCII case-insensitive comparison used for header names, methods, literal
// route segments and media types.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix);
std::string ToLowerAscii(std::string_view text);
std::string_view TrimWhitespace(std::string_view text);

// An ordered list of header fields; names compare ignoring case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  std::optional<std::string_view> Get(std::string_view name) const;
  std::vector<std::string_view> GetAll(std::string_view name) const;
  bool Contains(std::string_view name) const;
  // Replaces every field of that name with one field.
  void Set(std::string name, std::string value);
  void Add(std::string name, std::string value);
  void Remove(std::string_view name);

  const std::vector<Field>& Fields() const { return fields_; }
  bool Empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace platform::http
