#pragma once

#include <cstdint>
#include <utility>

namespace platform::json {

// A member that tells apart "not in the document", "null" and a value, for
// the places where absent and null mean different things. Written as null
// unless it holds a value (every member is always written).
template <class T>
class Tristate {
 public:
  enum class State : std::uint8_t { Absent, Null, Value };

  Tristate() = default;
  static Tristate Null() { return Tristate(State::Null, T{}); }
  static Tristate Of(T value) { return Tristate(State::Value, std::move(value)); }

  State GetState() const { return state_; }
  bool IsAbsent() const { return state_ == State::Absent; }
  bool IsNull() const { return state_ == State::Null; }
  bool HasValue() const { return state_ == State::Value; }
  const T& Value() const { return value_; }
  T& Value() { return value_; }

  friend bool operator==(const Tristate&, const Tristate&) = default;

 private:
  Tristate(State state, T value) : state_(state), value_(std::move(value)) {}

  State state_ = State::Absent;
  T value_{};
};

}  // namespace platform::json
