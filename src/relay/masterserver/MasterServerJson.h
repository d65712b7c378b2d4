#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/io/Guid.h"

namespace relay::masterserver {

// Writes the master server's documents in their one exact text form: indented by two
// spaces per level, "\n" line ends, no line end after the last brace, properties in the
// order they are written, every string escaped the way the master server's contract
// serializer escapes by default (non-ASCII and HTML-sensitive characters as \uXXXX).
class MasterServerJsonWriter {
 public:
  void StartObject();
  void EndObject();
  void PropertyName(std::string_view name);

  void String(std::string_view utf8);
  void Number(std::int64_t value);
  void Bool(bool value);
  void Null();
  // Lower-case hyphenated form.
  void Guid(const platform::io::Guid& value);
  // ISO 8601 in universal time: fraction of up to 7 digits without trailing zeros, then
  // "+00:00".
  void DateTime(std::chrono::system_clock::time_point value);

  void OptionalString(const std::optional<std::string>& value) {
    value ? String(std::string_view(*value)) : Null();
  }
  void OptionalNumber(const std::optional<std::int32_t>& value) { value ? Number(*value) : Null(); }

  // The document written so far; the writer is empty afterwards.
  std::string Take();

 private:
  void BeforeValue();
  void NewLine();

  std::string out_;
  // One entry per open object: whether it has a property yet.
  std::vector<bool> hasMembers_;
  bool afterName_ = false;
};

// A string as a JSON string literal (quotes included), escaped as above. Invalid UTF-8 is
// written as U+FFFD.
std::string JsonQuote(std::string_view utf8);

// The date-time text form used for every timestamp of the contract.
std::string FormatUtcDateTime(std::chrono::system_clock::time_point value);

}  // namespace relay::masterserver
