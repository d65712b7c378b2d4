#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/Forward.h"

namespace platform::json {

// Layout of the written text. Compact has no white space between tokens;
// Indented puts every member and element on its own line, two spaces per
// level, with "Name": value (one space after the colon) and "\n" line ends.
enum class Layout : std::uint8_t { Compact, Indented };

// Appends JSON tokens to a string in our exact output forms. The caller keeps
// the token order valid (a Name before every value inside an object); the
// writer handles commas and indentation.
class Writer {
 public:
  explicit Writer(Layout layout = Layout::Compact) : layout_(layout) {}

  void StartObject();
  void EndObject();
  void StartArray();
  void EndArray();
  // A member name, escaped like a string.
  void Name(std::string_view name);
  // A member name already escaped and quoted ("\"name\"").
  void QuotedName(std::string_view quoted);

  void Null();
  void Bool(bool value);
  void Int(std::int64_t value);
  void UInt(std::uint64_t value);
  void String(std::string_view utf8);
  void Guid(const platform::io::Guid& value);
  void DateTime(const json::DateTime& value);
  void DateTimeOffset(const json::DateTimeOffset& value);

  const std::string& Text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();
  void NewLine(std::size_t depth);
  void Start(char open);
  void End(char close);

  Layout layout_;
  std::string out_;
  // One entry per open container: whether it has had an item yet.
  std::vector<bool> hasItems_;
  bool afterName_ = false;
};

}  // namespace platform::json
