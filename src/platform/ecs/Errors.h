#pragma once

#include <stdexcept>

namespace platform::ecs {

// A handle whose entity was deleted (or never existed in this store).
class StaleEntityError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A component read or changed on an entity that does not carry it.
class MissingComponentError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// A structural change (create, delete, add or remove a type) while a query
// walks the world; such changes go through a command buffer.
class StructuralChangeError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

}  // namespace platform::ecs
