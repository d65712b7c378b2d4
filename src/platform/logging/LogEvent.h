#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace platform::logging {

enum class Level : std::uint8_t { Verbose, Debug, Information, Warning, Error, Fatal };

// Three capital letters: VRB, DBG, INF, WRN, ERR, FTL.
std::string_view LevelU3(Level level);

// Text of a non-string scalar (numbers, ids with their own text form). Rendered
// without quotes everywhere.
struct ScalarText {
  std::string text;
  friend bool operator==(const ScalarText&, const ScalarText&) = default;
};

// A property value: null, bool, integers, double, string (quoted where the
// sink quotes strings) or the text of another scalar.
using Value = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, ScalarText>;

struct Property {
  std::string name;
  Value value;
};

struct LogEvent {
  std::chrono::system_clock::time_point timestamp;
  Level level = Level::Information;
  std::string category;  // "SourceContext"; empty when the logger has none
  std::string messageTemplate;
  std::vector<Property> properties;
  std::optional<std::string> exception;

  const Value* Find(std::string_view name) const;
  // Renders the template with its properties. With quoteStrings, string values
  // are written in double quotes (the buffer's form); without, as they are (the
  // console's ":l" form). A hole without a property is written as it stands.
  std::string Render(bool quoteStrings) const;
};

std::string ValueText(const Value& v, bool quoteStrings);

namespace detail {
template <class T>
concept HasToString = requires(const T& t) {
  { t.ToString() } -> std::convertible_to<std::string>;
};
}  // namespace detail

// Turns an argument of a log call into a property value.
template <class T>
Value ToValue(const T& v) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    return v;
  } else if constexpr (std::is_enum_v<D>) {
    if constexpr (fmt::is_formattable<D>::value) {
      return ScalarText{fmt::format("{}", v)};
    } else {
      return static_cast<std::int64_t>(v);
    }
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    return static_cast<std::int64_t>(v);
  } else if constexpr (std::is_integral_v<D>) {
    return static_cast<std::uint64_t>(v);
  } else if constexpr (std::is_floating_point_v<D>) {
    return static_cast<double>(v);
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    return std::string(std::string_view(v));
  } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
    return std::monostate{};
  } else if constexpr (detail::HasToString<D>) {
    return ScalarText{v.ToString()};
  } else {
    return ScalarText{fmt::format("{}", v)};
  }
}

template <class T>
Value ToValue(const std::optional<T>& v) {
  if (!v) return std::monostate{};
  return ToValue(*v);
}

// Names of the holes of a template, in order ("{Name}", "{Name:format}", "{@Name}").
std::vector<std::string_view> HoleNames(std::string_view messageTemplate);

}  // namespace platform::logging
