/*
 * Builds readers and byte views that either alias the caller's memory or point into a vector they
 * own. Each object pairs that vector with a view and a flag telling which case holds. A move hands
 * over the vector, copies the view and flag, then resets both in the source.
 */
#include "multiplayer/SafeMessage.h"

#include <utility>

namespace multiplayer {

SafeReader SafeReader::Borrow(platform::io::ByteReader view) {
  SafeReader r;
  // Nothing is copied, so the viewed bytes must outlive r and whatever it is moved into.
  r.reader_ = view;
  return r;
}

SafeReader SafeReader::Copy(std::span<const std::uint8_t> bytes) {
  SafeReader r;
  r.owned_.assign(bytes.begin(), bytes.end());
  // Taken after the assign, which may allocate; an earlier view would miss the new buffer.
  r.reader_ = platform::io::ByteReader(std::span<const std::uint8_t>(r.owned_));
  r.owns_ = true;
  return r;
}

SafeReader::SafeReader(SafeReader&& other) noexcept
    : owned_(std::move(other.owned_)), reader_(other.reader_), owns_(other.owns_) {
  // The old view would still point into the buffer that now belongs to this object.
  other.reader_ = {};
  other.owns_ = false;
}

SafeReader& SafeReader::operator=(SafeReader&& other) noexcept {
  if (this != &other) {
    owned_ = std::move(other.owned_);
    reader_ = other.reader_;
    owns_ = other.owns_;
    other.reader_ = {};
    other.owns_ = false;
  }
  return *this;
}

SafeBytes SafeBytes::Borrow(std::span<const std::uint8_t> bytes) {
  SafeBytes b;
  b.data_ = bytes;
  return b;
}

SafeBytes SafeBytes::Copy(std::span<const std::uint8_t> bytes) {
  SafeBytes b;
  b.owned_.assign(bytes.begin(), bytes.end());
  b.data_ = b.owned_;
  b.owns_ = true;
  return b;
}

SafeBytes::SafeBytes(SafeBytes&& other) noexcept
    : owned_(std::move(other.owned_)), data_(other.data_), owns_(other.owns_) {
  other.data_ = {};
  other.owns_ = false;
}

SafeBytes& SafeBytes::operator=(SafeBytes&& other) noexcept {
  if (this != &other) {
    owned_ = std::move(other.owned_);
    data_ = other.data_;
    owns_ = other.owns_;
    other.data_ = {};
    other.owns_ = false;
  }
  return *this;
}

}  // namespace multiplayer
