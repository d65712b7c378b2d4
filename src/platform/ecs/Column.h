#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ecs/ComponentType.h"

namespace platform::ecs {

// Contiguous, type-erased array of constructed values of one component type.
class Column {
 public:
  explicit Column(const ComponentOps& ops) : ops_(&ops) {}
  Column(Column&& other) noexcept;
  Column& operator=(Column&&) = delete;
  Column(const Column&) = delete;
  Column& operator=(const Column&) = delete;
  ~Column();

  std::size_t Size() const { return size_; }
  const ComponentOps& Ops() const { return *ops_; }
  void* At(std::size_t row) { return data_ + row * ops_->size; }
  const void* At(std::size_t row) const { return data_ + row * ops_->size; }

  // Appends a default value.
  void PushDefault();
  // Moves the value at `row` to the end and shifts every value after it one
  // place up; `row` keeps a moved-from value (assign it next).
  void OpenAt(std::size_t row);
  // Keeps the values whose flag is set, in order; the others are destroyed.
  void Compact(const bool* keep, std::size_t count);

 private:
  void Reserve(std::size_t capacity);

  const ComponentOps* ops_;
  std::byte* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace platform::ecs
