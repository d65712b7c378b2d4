/*
 * Turns JSON, environment variables, command-line arguments and fixed pairs into flat "A:B" keys
 * and merges them. ConfigurationBuilder::Build hands one map to its sources in the order they were
 * added, and each writes with insert_or_assign, so the last writer of a key wins. Since the map
 * ignores case, an override keeps the spelling of the key that was there first. JSON goes through
 * a map of its own before it reaches the shared one.
 */
#include "platform/config/Sources.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

extern char** environ;

namespace platform::config {
namespace {

// Nesting deeper than this in a configuration file is refused; real files
// have a handful of levels.
constexpr std::size_t kMaxJsonDepth = 64;

std::string ScalarText(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::string:
      return std::string(v.get_string());
    case boost::json::kind::bool_:
      return v.get_bool() ? "True" : "False";
    case boost::json::kind::int64:
      return std::to_string(v.get_int64());
    case boost::json::kind::uint64:
      return std::to_string(v.get_uint64());
    case boost::json::kind::double_:
      return fmt::format("{}", v.get_double());
    default:
      return {};
  }
}

// Walks the JSON depth first and stores one entry per leaf under its joined path. For example
// {"A":{"B":[5,true]}} gives "A:B:0" = "5" and "A:B:1" = "True".
void Flatten(const boost::json::value& v, const std::string& path, std::string_view origin,
             Settings& out, Settings& seen) {
  auto put = [&](std::optional<std::string> value) {
    // The check is on the full path, so {"A:B":1,"A":{"B":2}} is refused just like "Port" beside
    // "port" in one object.
    if (!seen.emplace(path, std::nullopt).second) {
      throw ConfigurationError(fmt::format("A duplicate key '{}' was found in {}", path, origin));
    }
    out.insert_or_assign(path, std::move(value));
  };
  auto child = [&](std::string_view name) {
    return path.empty() ? std::string(name) : path + std::string(kKeyDelimiter) + std::string(name);
  };
  switch (v.kind()) {
    case boost::json::kind::object:
      // An empty object has no leaves, so its own path is stored as null to keep the key known.
      // The root has no path, and an empty file object simply adds nothing.
      if (v.get_object().empty() && !path.empty()) {
        put(std::nullopt);
        return;
      }
      for (const auto& member : v.get_object()) {
        Flatten(member.value(), child(member.key()), origin, out, seen);
      }
      return;
    case boost::json::kind::array: {
      if (v.get_array().empty()) {
        put(std::nullopt);
        return;
      }
      std::size_t i = 0;
      // Elements are separate keys, so overriding works by index: [x] over a lower [a,b,c]
      // replaces only element 0 and the result is x, b, c.
      for (const auto& item : v.get_array())
        Flatten(item, child(std::to_string(i++)), origin, out, seen);
      return;
    }
    case boost::json::kind::null:
      put(std::nullopt);
      return;
    default:
      put(ScalarText(v));
      return;
  }
}

}  // namespace

void LoadJsonText(std::string_view json, std::string_view origin, Settings& into) {
  boost::json::parse_options options;
  options.allow_comments = true;
  options.allow_trailing_commas = true;
  // Flatten recurses once per nesting level, so this limit also bounds its stack use.
  options.max_depth = kMaxJsonDepth;
  std::error_code ec;
  boost::json::value root = boost::json::parse(json, ec, {}, options);
  if (ec) {
    throw ConfigurationError(fmt::format("{} is not valid JSON: {}", origin, ec.message()));
  }
  if (!root.is_object()) {
    throw ConfigurationError(fmt::format("{} must hold a JSON object at its top level", origin));
  }
  // Filling a local map first means a duplicate key found halfway throws before anything has been
  // written to the caller's settings.
  Settings local;
  Settings seen;
  Flatten(root, {}, origin, local, seen);
  for (auto& [key, value] : local) into.insert_or_assign(key, std::move(value));
}

JsonFileSource::JsonFileSource(std::filesystem::path path, bool required)
    : path_(std::move(path)), required_(required) {}

void JsonFileSource::Load(Settings& into) const {
  const std::string name = fmt::format("The configuration file '{}'", path_.string());
  std::error_code ec;
  // With the error code overload a failed check yields false instead of throwing, so a directory
  // or a path that cannot be examined is handled like a missing file.
  const bool exists = std::filesystem::is_regular_file(path_, ec);
  if (!exists) {
    if (!required_) return;
    throw ConfigurationError(fmt::format("{} was not found and is not optional", name));
  }
  // The size is checked before reading so that an oversized file never fills memory; a file of
  // exactly the limit is accepted.
  const auto size = std::filesystem::file_size(path_, ec);
  if (ec) throw ConfigurationError(fmt::format("{} could not be read: {}", name, ec.message()));
  if (size > kMaxConfigFileBytes) {
    throw ConfigurationError(fmt::format("{} is larger than {} bytes", name, kMaxConfigFileBytes));
  }
  std::ifstream in(path_, std::ios::binary);
  if (!in) throw ConfigurationError(fmt::format("{} could not be opened", name));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw ConfigurationError(fmt::format("{} could not be read", name));
  LoadJsonText(text, name, into);
}

JsonTextSource::JsonTextSource(std::string json, std::string origin)
    : json_(std::move(json)), origin_(std::move(origin)) {}

void JsonTextSource::Load(Settings& into) const { LoadJsonText(json_, origin_, into); }

EnvironmentMap CurrentEnvironment() {
  EnvironmentMap out;
  // The array ends with a null pointer, and environ itself may be null once the environment has
  // been cleared.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    // Splitting at the first '=' keeps later ones in the value: "A=b=c" gives "A" and "b=c".
    // Entries without a name are skipped.
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    out.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

EnvironmentSource::EnvironmentSource(EnvironmentMap environment, std::string prefix)
    : environment_(std::move(environment)), prefix_(std::move(prefix)) {}

void EnvironmentSource::Load(Settings& into) const {
  for (const auto& [name, value] : environment_) {
    if (name.size() < prefix_.size() ||
        !KeyEquals(std::string_view(name).substr(0, prefix_.size()), prefix_)) {
      continue;
    }
    std::string key;
    std::string_view rest = std::string_view(name).substr(prefix_.size());
    key.reserve(rest.size());
    for (std::size_t i = 0; i < rest.size(); ++i) {
      // Pairs are taken from the left and both characters are consumed: "A__B" becomes "A:B",
      // "A___B" becomes "A:_B", and a single underscore stays.
      if (rest[i] == '_' && i + 1 < rest.size() && rest[i + 1] == '_') {
        key += kKeyDelimiter;
        ++i;
      } else {
        key += rest[i];
      }
    }
    // A variable named exactly like the prefix leaves no key.
    if (key.empty()) continue;
    into.insert_or_assign(std::move(key), value);
  }
}

CommandLineSource::CommandLineSource(std::vector<std::string> args) : args_(std::move(args)) {}

void CommandLineSource::Load(Settings& into) const {
  for (std::size_t i = 0; i < args_.size(); ++i) {
    std::string_view arg = args_[i];
    std::size_t keyStart = 0;
    bool shortSwitch = false;
    if (arg.starts_with("--")) {
      keyStart = 2;
    } else if (arg.starts_with("-")) {
      keyStart = 1;
      shortSwitch = true;
    } else if (arg.starts_with("/")) {
      keyStart = 1;
    }
    const auto eq = arg.find('=');
    std::string key;
    std::string value;
    if (eq == std::string_view::npos) {
      // A bare word or a short switch without '=' is dropped alone; the argument after it is still
      // read in its own right.
      if (keyStart == 0 || shortSwitch) continue;
      if (i + 1 >= args_.size()) continue;
      key = std::string(arg.substr(keyStart));
      // The increment consumes the next argument as the value, whatever it looks like: "--A --B=1"
      // sets A to "--B=1" and leaves B unset.
      value = args_[++i];
    } else {
      if (shortSwitch) {
        throw ConfigurationError(fmt::format(
            "The short switch '{}' is not defined; use --Key=Value", arg.substr(0, eq)));
      }
      key = std::string(arg.substr(keyStart, eq - keyStart));
      value = std::string(arg.substr(eq + 1));
    }
    if (key.empty()) continue;
    into.insert_or_assign(std::move(key), std::move(value));
  }
}

MemorySource::MemorySource(Settings values) : values_(std::move(values)) {}

void MemorySource::Load(Settings& into) const {
  for (const auto& [key, value] : values_) into.insert_or_assign(key, value);
}

ConfigurationBuilder& ConfigurationBuilder::Add(std::shared_ptr<const ISource> source) {
  sources_.push_back(std::move(source));
  return *this;
}

Configuration ConfigurationBuilder::Build() const {
  Settings merged;
  // Sources stay in the list, so Build can run again after more are added; each run starts from an
  // empty map and reads files anew.
  for (const auto& source : sources_) source->Load(merged);
  return Configuration(std::move(merged));
}

}  // namespace platform::config
