#pragma once

#include <optional>
#include <string>

namespace platform::json {

// Why a document could not be read as its type: where (a path such as
// "$.mods[2].uniqueId", "$" for the document itself) and what was wrong.
struct ReadFailure {
  std::string path;
  std::string reason;

  // "reason (at path)", for logs and exception texts; never sent to a client.
  std::string ToString() const { return reason + " (at " + path + ")"; }
};

// Outcome of reading one document: a value, the JSON literal null (Ok with no
// value, which a caller may refuse or accept), or a failure.
template <class T>
struct ReadResult {
  std::optional<T> value;
  std::optional<ReadFailure> failure;

  bool Ok() const { return !failure.has_value(); }
  bool IsNull() const { return Ok() && !value.has_value(); }
};

}  // namespace platform::json
