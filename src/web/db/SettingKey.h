#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace web::db {

// A setting's key in the Settings table. Keys are compared by identity: the
// catalogue holds one object per setting, and Find hands out that object.
class SettingKeyBase {
 public:
  using Validator = std::function<bool(std::string_view)>;

  SettingKeyBase(std::string name, Validator validator)
      : Name(std::move(name)), validator_(std::move(validator)) {}
  virtual ~SettingKeyBase() = default;
  SettingKeyBase(const SettingKeyBase&) = delete;
  SettingKeyBase& operator=(const SettingKeyBase&) = delete;

  // Whether `text` is acceptable as this setting's stored value.
  bool IsValid(std::string_view text) const { return validator_(text); }

  const std::string Name;

 private:
  Validator validator_;
};

// A key of value type T with its default and its text conversions. Parse never
// fails: text it cannot read gives the default.
template <class T>
class SettingKey final : public SettingKeyBase {
 public:
  SettingKey(std::string name, T defaultValue, std::function<T(std::string_view)> parse,
             std::function<std::string(const T&)> format, Validator validator)
      : SettingKeyBase(std::move(name), std::move(validator)),
        Default(std::move(defaultValue)),
        Parse(std::move(parse)),
        Format(std::move(format)) {}

  const T Default;
  const std::function<T(std::string_view)> Parse;
  const std::function<std::string(const T&)> Format;
};

// "true" or "false" in any letter case; white space and NULs around the word
// are ignored. Anything else is not a boolean text.
bool TryParseBooleanText(std::string_view text, bool& value);

}  // namespace web::db
