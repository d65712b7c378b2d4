#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace platform::io {

struct Guid;

// Little-endian writer over a growable buffer. The buffer starts at 64 bytes and
// doubles when it must grow; Reset() keeps the capacity so a reused writer does
// not allocate in steady state. Length and position can be moved back to patch
// a count written earlier.
class ByteWriter {
 public:
  static constexpr std::size_t kInitialCapacity = 64;

  ByteWriter();
  explicit ByteWriter(std::size_t initialCapacity);

  void Reset() { length_ = 0; }
  std::size_t Length() const { return length_; }
  // Sets the write position (and length); growing fills with zero bytes.
  void SetLength(std::size_t length);
  std::size_t Capacity() const { return buffer_.size(); }

  std::span<const std::uint8_t> Data() const { return {buffer_.data(), length_}; }
  std::uint8_t* MutableData() { return buffer_.data(); }

  void WriteU8(std::uint8_t v);
  void WriteI8(std::int8_t v) { WriteU8(static_cast<std::uint8_t>(v)); }
  void WriteBool(bool v) { WriteU8(v ? 1 : 0); }
  void WriteU16(std::uint16_t v);
  void WriteI16(std::int16_t v) { WriteU16(static_cast<std::uint16_t>(v)); }
  void WriteU32(std::uint32_t v);
  void WriteI32(std::int32_t v) { WriteU32(static_cast<std::uint32_t>(v)); }
  void WriteU64(std::uint64_t v);
  void WriteI64(std::int64_t v) { WriteU64(static_cast<std::uint64_t>(v)); }
  void WriteF32(float v);
  void WriteF64(double v);
  void WriteBytes(std::span<const std::uint8_t> bytes);
  void WriteBytes(const void* data, std::size_t size);
  // u16 holding the UTF-8 byte count plus one (0 for an empty string), then the bytes.
  // Throws std::length_error when the text does not fit the 16-bit count.
  void WriteString(std::string_view utf8);
  // u16 16, then the 16 bytes in the mixed-endian order of the GUID's binary form.
  void WriteGuid(const Guid& guid);

  // Overwrites bytes already written (for back-patching counts).
  void PatchU16(std::size_t offset, std::uint16_t v);
  void PatchU32(std::size_t offset, std::uint32_t v);

 private:
  std::uint8_t* Grow(std::size_t extra);

  std::vector<std::uint8_t> buffer_;
  std::size_t length_ = 0;
};

}  // namespace platform::io
