#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/config/Configuration.h"

namespace platform::config {

// A value that does not convert to the requested type. The message names the
// key's path and the type: "Failed to convert configuration value '...' at
// 'Server:Port' to type 'Int32'".
class ConversionError : public ConfigurationError {
 public:
  ConversionError(std::string key, std::string type, const std::string& value);
  const std::string& Key() const { return key_; }
  const std::string& Type() const { return type_; }

 private:
  std::string key_;
  std::string type_;
};

// Text of `key` unchanged (no trimming), or `fallback` when absent.
std::string GetString(const Configuration& c, std::string_view key, std::string fallback = {});
// Text of `key` unchanged, or std::nullopt when absent.
std::optional<std::string> GetOptionalString(const Configuration& c, std::string_view key);

// "true"/"false" in any case, surrounding blanks ignored; `fallback` when
// absent. Any other text (the empty text included) raises ConversionError.
bool GetBool(const Configuration& c, std::string_view key, bool fallback = false);

// Decimal integer with optional sign, surrounding blanks ignored, checked
// against [min, max]; `fallback` when absent. Anything else raises
// ConversionError naming `typeName`.
std::int64_t GetInteger(const Configuration& c, std::string_view key, std::int64_t fallback,
                        std::int64_t min, std::int64_t max, std::string_view typeName);
// As GetInteger, but absent or empty text gives std::nullopt.
std::optional<std::int64_t> GetOptionalInteger(const Configuration& c, std::string_view key,
                                               std::int64_t min, std::int64_t max,
                                               std::string_view typeName);

namespace detail {
template <std::integral T>
constexpr std::string_view IntegerTypeName() {
  if constexpr (std::is_same_v<T, std::int8_t>)
    return "SByte";
  else if constexpr (std::is_same_v<T, std::uint8_t>)
    return "Byte";
  else if constexpr (std::is_same_v<T, std::int16_t>)
    return "Int16";
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return "UInt16";
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return "Int32";
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return "UInt32";
  else
    return "Int64";
}
}  // namespace detail

// Integer of type T (its whole range); `fallback` when absent.
template <std::integral T>
requires(!std::same_as<T, bool> && (sizeof(T) <= 4 || std::same_as<T, std::int64_t>)) T
    Get(const Configuration& c, std::string_view key, T fallback = T{}) {
  return static_cast<T>(GetInteger(c, key, fallback, std::numeric_limits<T>::min(),
                                   std::numeric_limits<T>::max(), detail::IntegerTypeName<T>()));
}

template <std::integral T>
requires(!std::same_as<T, bool> && (sizeof(T) <= 4 || std::same_as<T, std::int64_t>))
    std::optional<T> GetOptional(const Configuration& c, std::string_view key) {
  auto v = GetOptionalInteger(c, key, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                              detail::IntegerTypeName<T>());
  if (!v) return std::nullopt;
  return static_cast<T>(*v);
}

// A double in the invariant form ("1.5", "-2e3"), surrounding blanks ignored.
double GetDouble(const Configuration& c, std::string_view key, double fallback = 0.0);

// The values of "Key:0", "Key:1", ... in index order (indices that are not
// numbers are skipped); empty when absent.
std::vector<std::string> GetStringList(const Configuration& c, std::string_view key);

}  // namespace platform::config
