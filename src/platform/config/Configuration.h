#pragma once

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform::config {

// Key separator between a section and its key ("Server:Port").
inline constexpr std::string_view kKeyDelimiter = ":";

// Any fault of the configuration: a missing required file, unreadable JSON,
// a value that does not convert. The message names the file or the key.
class ConfigurationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Keys are matched without regard to ASCII letter case.
struct KeyLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};

bool KeyEquals(std::string_view a, std::string_view b);

// Flattened key/value pairs. A value of std::nullopt is a key that a source
// set to null: it hides lower sources and reads as absent.
using Settings = std::map<std::string, std::optional<std::string>, KeyLess>;

// The merged, read-only result of all sources. Cheap to copy (shares its data).
class Configuration {
 public:
  Configuration();
  explicit Configuration(Settings settings);

  // The value of `key` ("A:B"), or std::nullopt when absent or null.
  std::optional<std::string> Get(std::string_view key) const;
  bool Contains(std::string_view key) const { return Get(key).has_value(); }

  // The keys under `section` + ":" as a new configuration with the prefix
  // removed. An absent section gives an empty configuration.
  Configuration GetSection(std::string_view section) const;

  // The distinct first segments of the keys directly below `section`
  // (the whole configuration when `section` is empty), in key order.
  std::vector<std::string> ChildKeys(std::string_view section = {}) const;

  const Settings& All() const;

 private:
  std::shared_ptr<const Settings> settings_;
};

}  // namespace platform::config
