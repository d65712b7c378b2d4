/*
 * Manages raw aligned memory for values whose type is known only through a table of operations.
 * Slots below the size hold constructed objects and those above it are raw memory, so each step
 * must pick construction, assignment or destruction to match. Growth relocates the values, which
 * invalidates pointers into the column.
 */
#include "platform/ecs/Column.h"

#include <cstring>
#include <new>
#include <utility>

namespace platform::ecs {

namespace {
std::byte* Allocate(std::size_t bytes, std::size_t align) {
  return static_cast<std::byte*>(::operator new(bytes, std::align_val_t(align)));
}
void Release(std::byte* p, std::size_t align) {
  if (p != nullptr) ::operator delete(p, std::align_val_t(align));
}
}  // namespace

Column::Column(Column&& other) noexcept
    : ops_(other.ops_),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

Column::~Column() {
  for (std::size_t i = 0; i < size_; ++i) ops_->destroy(At(i));
  Release(data_, ops_->align);
}

void Column::Reserve(std::size_t capacity) {
  if (capacity <= capacity_) return;
  std::byte* fresh = Allocate(capacity * ops_->size, ops_->align);
  if (ops_->trivial) {
    if (size_ > 0) std::memcpy(fresh, data_, size_ * ops_->size);
  } else {
    for (std::size_t i = 0; i < size_; ++i) {
      ops_->moveConstruct(fresh + i * ops_->size, At(i));
      ops_->destroy(At(i));
    }
  }
  Release(data_, ops_->align);
  data_ = fresh;
  capacity_ = capacity;
}

void Column::PushDefault() {
  if (size_ == capacity_) Reserve(capacity_ == 0 ? 16 : capacity_ * 2);
  ops_->defaultConstruct(At(size_));
  ++size_;
}

void Column::OpenAt(std::size_t row) {
  if (size_ == capacity_) Reserve(capacity_ == 0 ? 16 : capacity_ * 2);
  if (row == size_) {
    ops_->defaultConstruct(At(size_));
    ++size_;
    return;
  }
  // The slot past the end is raw, so it needs construction; the rest are assigned from the top
  // down so nothing is overwritten early. Opening row 1 of a b c d moves d, then c, then b.
  ops_->moveConstruct(At(size_), At(size_ - 1));
  ++size_;
  for (std::size_t i = size_ - 2; i > row; --i) ops_->moveAssign(At(i), At(i - 1));
}

void Column::Compact(const bool* keep, std::size_t count) {
  std::size_t w = 0;
  for (std::size_t r = 0; r < count; ++r) {
    if (!keep[r]) continue;
    if (w != r) ops_->moveAssign(At(w), At(r));
    ++w;
  }
  // The tail holds moved-from or dropped values that still need destroying.
  for (std::size_t i = w; i < size_; ++i) ops_->destroy(At(i));
  size_ = w;
}

}  // namespace platform::ecs
