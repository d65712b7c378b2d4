#pragma once

// The web API's JSON contract: every record of the API is read and written
// through these functions, under one of the two settings. Only the types
// instantiated in this folder's sources exist; any other type fails to link.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/json/ReadResult.h"
#include "platform/json/TokenReader.h"
#include "relay/logging/LogEntry.h"
#include "web/contract/AdminRecords.h"
#include "web/contract/Error.h"
#include "web/contract/GameRecords.h"
#include "web/contract/UserRecords.h"

namespace web::contract {

// WebApi: request bodies and handler results, camelCase names. Context: the
// context's own settings, declared names (the direct writes of Error, the
// connect refusal and log events; the reads of manifests and the authority's
// answers). Both read names without regard to case, take numbers only from
// JSON numbers, skip unknown members and let the last duplicate win.
enum class Settings : std::uint8_t { WebApi, Context };

inline constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";

template <class T>
using ReadResult = platform::json::ReadResult<T>;

// Compact JSON text of `value`.
template <class T>
std::string Write(const T& value, Settings settings);

// One document as a T. A failure carries the path and reason (for the
// binder's log, never for a client); the JSON literal null is Ok without a
// value, which a required body refuses and an optional one binds as none.
template <class T>
ReadResult<T> Read(std::string_view json, Settings settings);

// The members of an enumeration with their values, in declared order, for
// binders that parse route and query texts with their own rules.
template <class E>
std::span<const platform::json::EnumName> EnumMembers();

// The log stream's event: "Timestamp" (with its offset), "Level", "Message",
// "Exception", "SourceContext", the last two null when absent.
template <>
std::string Write<relay::LogEntry>(const relay::LogEntry& value, Settings settings);
template <>
ReadResult<relay::LogEntry> Read<relay::LogEntry>(std::string_view json, Settings settings);

}  // namespace web::contract
