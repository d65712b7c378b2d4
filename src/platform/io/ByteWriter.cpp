/*
 * Builds a little-endian message in a growable buffer. The vector's size serves as capacity while
 * length_ marks what has been written, and the write methods obtain their space through Grow.
 * Patching overwrites bytes already written, so a field can be reserved first and filled in once
 * its value is known.
 */
#include "platform/io/ByteWriter.h"

#include <bit>
#include <cstring>
#include <stdexcept>

#include "platform/io/Guid.h"

namespace platform::io {

static_assert(std::endian::native == std::endian::little, "the wire format is little-endian");

ByteWriter::ByteWriter() : ByteWriter(kInitialCapacity) {}
// The capacity must be at least 1, because doubling 0 in Grow would never end.
ByteWriter::ByteWriter(std::size_t initialCapacity) : buffer_(initialCapacity ? initialCapacity : 1) {}

// Reserves space and advances the length; the caller must fill the bytes. With capacity 64 and
// length 60, asking for 10 needs 70 and doubles to 128. Resizing invalidates pointers returned
// earlier.
std::uint8_t* ByteWriter::Grow(std::size_t extra) {
  const std::size_t needed = length_ + extra;
  if (needed > buffer_.size()) {
    std::size_t cap = buffer_.size();
    while (cap < needed) cap *= 2;
    buffer_.resize(cap);
  }
  std::uint8_t* p = buffer_.data() + length_;
  length_ = needed;
  return p;
}

void ByteWriter::SetLength(std::size_t length) {
  if (length > length_) {
    // Grow changes length_, so the old end is saved first. The new range is zeroed because it may
    // hold bytes left from before an earlier shrink.
    const std::size_t old = length_;
    Grow(length - length_);
    std::memset(buffer_.data() + old, 0, length - old);
  }
  length_ = length;
}

void ByteWriter::WriteU8(std::uint8_t v) { *Grow(1) = v; }
void ByteWriter::WriteU16(std::uint16_t v) { std::memcpy(Grow(2), &v, 2); }
void ByteWriter::WriteU32(std::uint32_t v) { std::memcpy(Grow(4), &v, 4); }
void ByteWriter::WriteU64(std::uint64_t v) { std::memcpy(Grow(8), &v, 8); }
void ByteWriter::WriteF32(float v) { std::memcpy(Grow(4), &v, 4); }
void ByteWriter::WriteF64(double v) { std::memcpy(Grow(8), &v, 8); }

void ByteWriter::WriteBytes(std::span<const std::uint8_t> bytes) {
  WriteBytes(bytes.data(), bytes.size());
}
void ByteWriter::WriteBytes(const void* data, std::size_t size) {
  // Returns early because memcpy must not be given a null pointer, even for zero bytes. The source
  // must not lie in this writer's own buffer, which Grow may reallocate.
  if (size == 0) return;
  std::memcpy(Grow(size), data, size);
}

void ByteWriter::WriteString(std::string_view utf8) {
  if (utf8.empty()) {
    WriteU16(0);
    return;
  }
  // Checked before anything is written. The longest string, 65,534 bytes, gets prefix 65,535, the
  // largest a u16 can hold.
  if (utf8.size() >= 0xFFFF) throw std::length_error("string longer than 65,534 bytes");
  WriteU16(static_cast<std::uint16_t>(utf8.size() + 1));
  WriteBytes(utf8.data(), utf8.size());
}

// Takes 18 bytes: the length prefix that ReadGuid insists on, then the 16 wire bytes.
void ByteWriter::WriteGuid(const Guid& guid) {
  WriteU16(16);
  guid.ToWireBytes(Grow(16));
}

// The offset counts from the start of the buffer, and the whole field must lie within the written
// length; the length itself does not change.
void ByteWriter::PatchU16(std::size_t offset, std::uint16_t v) {
  if (offset + 2 > length_) throw std::out_of_range("patch beyond written length");
  std::memcpy(buffer_.data() + offset, &v, 2);
}
void ByteWriter::PatchU32(std::size_t offset, std::uint32_t v) {
  if (offset + 4 > length_) throw std::out_of_range("patch beyond written length");
  std::memcpy(buffer_.data() + offset, &v, 4);
}

}  // namespace platform::io
