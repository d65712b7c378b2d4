#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace platform::io {

struct Guid;

// Raised by ByteReader on any short or malformed read. Callers that handle
// outside input catch it and refuse the message.
class ReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Bounds-checked little-endian reader over bytes it does not own.
class ByteReader {
 public:
  ByteReader() = default;
  explicit ByteReader(std::span<const std::uint8_t> data) : data_(data) {}
  ByteReader(const void* data, std::size_t size)
      : data_(static_cast<const std::uint8_t*>(data), size) {}

  std::size_t Position() const { return pos_; }
  void SetPosition(std::size_t pos);
  std::size_t Size() const { return data_.size(); }
  std::size_t Remaining() const { return data_.size() - pos_; }
  bool AtEnd() const { return pos_ == data_.size(); }
  std::span<const std::uint8_t> Data() const { return data_; }
  std::span<const std::uint8_t> RemainingBytes() const { return data_.subspan(pos_); }

  std::uint8_t ReadU8();
  std::int8_t ReadI8() { return static_cast<std::int8_t>(ReadU8()); }
  // Only 1 is true.
  bool ReadBool() { return ReadU8() == 1; }
  std::uint16_t ReadU16();
  std::int16_t ReadI16() { return static_cast<std::int16_t>(ReadU16()); }
  std::uint32_t ReadU32();
  std::int32_t ReadI32() { return static_cast<std::int32_t>(ReadU32()); }
  std::uint64_t ReadU64();
  std::int64_t ReadI64() { return static_cast<std::int64_t>(ReadU64()); }
  float ReadF32();
  double ReadF64();
  std::span<const std::uint8_t> ReadBytes(std::size_t count);
  void Skip(std::size_t count) { (void)ReadBytes(count); }
  // Inverse of ByteWriter::WriteString; invalid UTF-8 is refused. A count of 0 gives "".
  std::string ReadString(std::size_t maxBytes = 65534);
  Guid ReadGuid();

 private:
  const std::uint8_t* Take(std::size_t count);

  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, <= U+10FFFF).
bool IsValidUtf8(std::string_view bytes);

}  // namespace platform::io
