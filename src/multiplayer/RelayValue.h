#pragma once

#include <any>
#include <concepts>
#include <cstddef>
#include <functional>
#include <string>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

namespace multiplayer {

class RelayMap;

namespace detail {

// What a value needs to be a map key that matches others by value. Arrays
// and maps are never the same key, whatever their contents.
template <class T>
constexpr bool kComparesAsKey = std::is_same_v<T, std::string> ||
                                (std::equality_comparable<T> && !std::is_same_v<T, RelayMap> &&
                                 !requires { typename T::allocator_type::value_type; });

struct RelayValueOps {
  bool (*equals)(const std::any&, const std::any&);   // deep equality (nullptr: never)
  bool (*sameKey)(const std::any&, const std::any&);  // key identity (nullptr: never)
  std::size_t (*hash)(const std::any&);               // consistent with sameKey
};

template <class T>
const RelayValueOps& OpsFor() {
  static const RelayValueOps ops{
      [] {
        if constexpr (std::equality_comparable<T>) {
          return +[](const std::any& a, const std::any& b) {
            return *std::any_cast<T>(&a) == *std::any_cast<T>(&b);
          };
        } else {
          return static_cast<bool (*)(const std::any&, const std::any&)>(nullptr);
        }
      }(),
      [] {
        if constexpr (kComparesAsKey<T>) {
          return +[](const std::any& a, const std::any& b) {
            return *std::any_cast<T>(&a) == *std::any_cast<T>(&b);
          };
        } else {
          return static_cast<bool (*)(const std::any&, const std::any&)>(nullptr);
        }
      }(),
      [] {
        if constexpr (kComparesAsKey<T> && requires(const T& t) { std::hash<T>{}(t); }) {
          return +[](const std::any& a) { return std::hash<T>{}(*std::any_cast<T>(&a)); };
        } else {
          return +[](const std::any&) { return std::size_t{0}; };
        }
      }(),
  };
  return ops;
}

}  // namespace detail

// Readable name of a type, for messages.
std::string TypeNameOf(const std::type_info& type);

// One value of the relay serializer: null, or a value of any type. An
// enumeration is held as its underlying integer (that is what travels), with
// the enumeration's own type kept for error messages.
class RelayValue {
 public:
  RelayValue() = default;
  RelayValue(std::nullptr_t) {}
  RelayValue(const char* text) : RelayValue(std::string(text)) {}

  template <class T>
  requires(!std::is_same_v<std::decay_t<T>, RelayValue> &&
           !std::is_same_v<std::decay_t<T>, std::nullptr_t> &&
           !std::is_same_v<std::decay_t<T>, const char*>) RelayValue(T&& value) {
    using D = std::decay_t<T>;
    declared_ = &typeid(D);
    if constexpr (std::is_enum_v<D>) {
      using U = std::underlying_type_t<D>;
      value_ = static_cast<U>(value);
      ops_ = &detail::OpsFor<U>();
    } else {
      value_ = std::forward<T>(value);
      ops_ = &detail::OpsFor<D>();
    }
  }

  bool IsNull() const { return !value_.has_value(); }
  // The type that is stored (the underlying type for an enumeration).
  std::type_index Type() const { return value_.type(); }
  // The type the value was made from, for messages.
  std::string DeclaredTypeName() const;

  template <class T>
  const T* TryGet() const {
    return std::any_cast<T>(&value_);
  }
  // Throws std::bad_any_cast when the value holds another type.
  template <class T>
  const T& Get() const {
    return std::any_cast<const T&>(value_);
  }
  const std::any& Any() const { return value_; }

  // Same type and, for keys that compare by value, equal values.
  bool SameKeyAs(const RelayValue& other) const;
  // False for null, arrays, maps and types without equality: such a key
  // never matches another one.
  bool ComparesAsKey() const { return ops_ != nullptr && ops_->sameKey != nullptr; }
  std::size_t KeyHash() const;

  // Deep equality: both null, or same type and equal values.
  friend bool operator==(const RelayValue& a, const RelayValue& b);

 private:
  std::any value_;
  const std::type_info* declared_ = nullptr;
  const detail::RelayValueOps* ops_ = nullptr;
};

}  // namespace multiplayer
