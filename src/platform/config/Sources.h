#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/config/Configuration.h"

namespace platform::config {

// Largest configuration file read; anything bigger is refused rather than
// loaded into memory.
inline constexpr std::size_t kMaxConfigFileBytes = 16 * 1024 * 1024;

// One source of settings. Sources are applied lowest precedence first; each
// one overrides the keys it sets.
class ISource {
 public:
  virtual ~ISource() = default;
  virtual void Load(Settings& into) const = 0;
};

// A JSON file: objects flatten to "A:B", arrays to "A:0", "A:1". Comments and
// trailing commas are accepted. A required file that is missing or unreadable,
// and any file that is not valid JSON, raise ConfigurationError naming it.
class JsonFileSource : public ISource {
 public:
  JsonFileSource(std::filesystem::path path, bool required);
  void Load(Settings& into) const override;

 private:
  std::filesystem::path path_;
  bool required_;
};

// JSON text held in memory; `origin` names it in errors.
class JsonTextSource : public ISource {
 public:
  JsonTextSource(std::string json, std::string origin = "JSON text");
  void Load(Settings& into) const override;

 private:
  std::string json_;
  std::string origin_;
};

// Parses JSON configuration text into flattened settings (what the two JSON
// sources do). Duplicate keys differing only in case are refused.
void LoadJsonText(std::string_view json, std::string_view origin, Settings& into);

// (name, value) pairs of environment variables.
using EnvironmentMap = std::vector<std::pair<std::string, std::string>>;

// The process environment, read once at the call.
EnvironmentMap CurrentEnvironment();

// Environment variables whose names start with `prefix` (any case); the prefix
// is removed and "__" becomes ":". An empty prefix takes every variable.
class EnvironmentSource : public ISource {
 public:
  EnvironmentSource(EnvironmentMap environment, std::string prefix);
  void Load(Settings& into) const override;

 private:
  EnvironmentMap environment_;
  std::string prefix_;
};

// Command-line arguments (without the program name): "--Key=Value",
// "--Key Value", "/Key=Value", "/Key Value" and "Key=Value". A lone "--Key"
// at the end and words without "=" are ignored; "-k=v" (a short switch,
// which this program defines none of) raises ConfigurationError.
class CommandLineSource : public ISource {
 public:
  explicit CommandLineSource(std::vector<std::string> args);
  void Load(Settings& into) const override;

 private:
  std::vector<std::string> args_;
};

// Fixed pairs, for defaults and tests.
class MemorySource : public ISource {
 public:
  explicit MemorySource(Settings values);
  void Load(Settings& into) const override;

 private:
  Settings values_;
};

// An ordered list of sources, lowest precedence first.
class ConfigurationBuilder {
 public:
  ConfigurationBuilder& Add(std::shared_ptr<const ISource> source);
  template <class S, class... A>
  ConfigurationBuilder& Emplace(A&&... args) {
    return Add(std::make_shared<const S>(std::forward<A>(args)...));
  }
  const std::vector<std::shared_ptr<const ISource>>& Sources() const { return sources_; }
  // Loads every source in order. Errors of a source propagate.
  Configuration Build() const;

 private:
  std::vector<std::shared_ptr<const ISource>> sources_;
};

}  // namespace platform::config
