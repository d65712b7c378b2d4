/*
 * Converts between C++ values and SQLite's bound parameters and result columns. The overload is
 * chosen by the C++ type, while reads also check the type stored in the row, since SQLite may hold
 * another type than the column declares. Whole-number reads go through ToInt64 and text reads
 * through ToText, which both refuse NULL; the optional overloads handle NULL first and then take
 * the same route. A value that does not fit throws and leaves the target unchanged. The last
 * functions fold names, hash text and check parameter counts.
 */
#include "web/db/RowMapping.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>
#include <sqlite3.h>

namespace web::db::mapping {
namespace {

// The standard 32-bit FNV-1a parameters; changing either one changes the hashes Fnv1a returns.
constexpr std::uint32_t kFnvOffsetBasis = 2166136261u;
constexpr std::uint32_t kFnvPrime = 16777619u;

[[noreturn]] void ThrowNull(const SQLite::Column& column) {
  throw std::invalid_argument(
      fmt::format("Column '{}' is NULL where a value is required", column.getName()));
}

// Accepts integers, floats and text that hold a whole number in range. Bytes and malformed text
// raise invalid_argument, while a number too large for 64 bits raises overflow_error.
std::int64_t ToInt64(const SQLite::Column& column) {
  switch (column.getType()) {
    case SQLITE_INTEGER:
      return column.getInt64();
    case SQLITE_FLOAT: {
      // Rounds by the current floating-point mode; in the default mode halves go to the even
      // neighbour, so 2.5 gives 2 and 3.5 gives 4. The range check is written as a negation so
      // that NaN, which fails both comparisons, is refused before the cast.
      double value = std::nearbyint(column.getDouble());
      // 2^63 itself is out of range; every double below it converts exactly.
      if (!(value >= -9223372036854775808.0 && value < 9223372036854775808.0)) {
        throw std::overflow_error(
            fmt::format("Column '{}' is out of the 64-bit range", column.getName()));
      }
      return static_cast<std::int64_t>(value);
    }
    case SQLITE_TEXT: {
      std::string text = column.getString();
      std::string_view trimmed = text;
      while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front())))
        trimmed.remove_prefix(1);
      while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back())))
        trimmed.remove_suffix(1);
      // from_chars takes a minus sign but no plus sign, so " +42 " is trimmed and stripped to "42"
      // first.
      if (!trimmed.empty() && trimmed.front() == '+') trimmed.remove_prefix(1);
      std::int64_t value = 0;
      auto [end, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
      if (ec == std::errc::result_out_of_range) {
        throw std::overflow_error(
            fmt::format("Column '{}' is out of the 64-bit range", column.getName()));
      }
      // The whole text must be consumed: "42.0" parses as 42 but stops at the point, so it is
      // refused.
      if (ec != std::errc{} || end != trimmed.data() + trimmed.size() || trimmed.empty()) {
        throw std::invalid_argument(
            fmt::format("Column '{}' does not hold a whole number", column.getName()));
      }
      return value;
    }
    case SQLITE_NULL:
      ThrowNull(column);
    default:
      throw std::invalid_argument(
          fmt::format("Column '{}' does not hold a whole number", column.getName()));
  }
}

std::string ToText(const SQLite::Column& column) {
  switch (column.getType()) {
    case SQLITE_INTEGER:
      return fmt::format("{}", column.getInt64());
    case SQLITE_FLOAT:
      return fmt::format("{}", column.getDouble());
    case SQLITE_NULL:
      ThrowNull(column);
    default:
      // Text and bytes are taken whole, embedded NULs included.
      return column.getString();
  }
}

}  // namespace

void BindValue(SQLite::Statement& statement, const char* name, const std::string& value) {
  statement.bind(name, value);
}

// An empty optional is bound as NULL, through the bind overload that takes only a name.
void BindValue(SQLite::Statement& statement, const char* name,
               const std::optional<std::string>& value) {
  if (value) {
    statement.bind(name, *value);
  } else {
    statement.bind(name);
  }
}

void BindValue(SQLite::Statement& statement, const char* name, std::int64_t value) {
  statement.bind(name, value);
}

void BindValue(SQLite::Statement& statement, const char* name,
               const std::optional<std::int64_t>& value) {
  if (value) {
    statement.bind(name, *value);
  } else {
    statement.bind(name);
  }
}

void BindValue(SQLite::Statement& statement, const char* name, std::int32_t value) {
  statement.bind(name, value);
}

// Stored as the integer 1 or 0, which the bool overload of ReadValue reads back.
void BindValue(SQLite::Statement& statement, const char* name, bool value) {
  statement.bind(name, static_cast<std::int32_t>(value ? 1 : 0));
}

// Times are stored as text in the format of FormatDbTime, and ReadValue accepts only text for
// them.
void BindValue(SQLite::Statement& statement, const char* name, DbTime value) {
  statement.bind(name, FormatDbTime(value));
}

void BindValue(SQLite::Statement& statement, const char* name, const std::optional<DbTime>& value) {
  if (value) {
    statement.bind(name, FormatDbTime(*value));
  } else {
    statement.bind(name);
  }
}

void ReadValue(const SQLite::Column& column, std::string& out) { out = ToText(column); }

void ReadValue(const SQLite::Column& column, std::optional<std::string>& out) {
  if (column.isNull()) {
    out.reset();
  } else {
    out = ToText(column);
  }
}

void ReadValue(const SQLite::Column& column, std::int64_t& out) { out = ToInt64(column); }

void ReadValue(const SQLite::Column& column, std::optional<std::int64_t>& out) {
  if (column.isNull()) {
    out.reset();
  } else {
    out = ToInt64(column);
  }
}

// Reads at 64 bits first, so 2147483648 raises overflow_error instead of wrapping to a negative
// number.
void ReadValue(const SQLite::Column& column, std::int32_t& out) {
  std::int64_t value = ToInt64(column);
  if (value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    throw std::overflow_error(
        fmt::format("Column '{}' is out of the 32-bit range", column.getName()));
  }
  out = static_cast<std::int32_t>(value);
}

// Any nonzero number is true. Text is refused even when it reads "1" or "true", unlike the integer
// overloads, which parse text.
void ReadValue(const SQLite::Column& column, bool& out) {
  switch (column.getType()) {
    case SQLITE_INTEGER:
      out = column.getInt64() != 0;
      return;
    case SQLITE_FLOAT:
      out = column.getDouble() != 0.0;
      return;
    case SQLITE_NULL:
      ThrowNull(column);
    default:
      throw std::invalid_argument(
          fmt::format("Column '{}' does not hold a boolean", column.getName()));
  }
}

void ReadValue(const SQLite::Column& column, DbTime& out) {
  // Checked before the type test, so that NULL gets its own message rather than the one for a
  // wrong type.
  if (column.isNull()) ThrowNull(column);
  if (column.getType() != SQLITE_TEXT) {
    throw std::invalid_argument(
        fmt::format("Column '{}' does not hold a date and time", column.getName()));
  }
  auto parsed = ParseDbTime(column.getString());
  if (!parsed) {
    throw std::invalid_argument(
        fmt::format("Column '{}' does not hold a date and time", column.getName()));
  }
  out = *parsed;
}

// Only NULL gives an empty result; text that is not a valid time still throws. Parsing into a
// local keeps the target as it was in that case.
void ReadValue(const SQLite::Column& column, std::optional<DbTime>& out) {
  if (column.isNull()) {
    out.reset();
    return;
  }
  DbTime value{};
  ReadValue(column, value);
  out = value;
}

// Drops underscores and whitespace and lowers the case, so "User_Id" and "userid" both give
// "userid". Different spellings can therefore collide on purpose, and both sides of a comparison
// must be normalized.
std::string NormalizeName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == '_' || std::isspace(static_cast<unsigned char>(c))) continue;
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// XORs each byte in before multiplying, the order that sets FNV-1a apart from FNV-1. The unsigned
// product wraps modulo 2^32, and empty text returns the offset basis.
std::uint32_t Fnv1a(std::string_view text) {
  std::uint32_t hash = kFnvOffsetBasis;
  for (char c : text) {
    // Without the cast, a byte of 0x80 or more could be sign-extended and alter the upper 24 bits
    // of the hash.
    hash ^= static_cast<unsigned char>(c);
    hash *= kFnvPrime;
  }
  return hash;
}

// Compares counts only, not names. SQLite counts a named parameter once however often the
// statement uses it, so a query with @UserId in two places still expects one member.
void CheckParameterCount(const SQLite::Statement& statement, std::size_t expected) {
  auto count = static_cast<std::size_t>(statement.getBindParameterCount());
  if (count != expected) {
    throw std::logic_error(
        fmt::format("Statement has {} parameters but its record has {} members: {}", count,
                    expected, statement.getQuery()));
  }
}

}  // namespace web::db::mapping
