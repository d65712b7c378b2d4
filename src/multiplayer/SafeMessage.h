#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/io/ByteReader.h"
#include "platform/io/ByteWriter.h"

namespace multiplayer {

// A message reader that may cross threads: it either views the bytes of a
// reader on the owner thread or owns a private copy of them. Move only; the
// reader stays valid across moves because a moved vector keeps its buffer.
class SafeReader {
 public:
  static SafeReader Borrow(platform::io::ByteReader view);
  static SafeReader Copy(std::span<const std::uint8_t> bytes);

  SafeReader(SafeReader&& other) noexcept;
  SafeReader& operator=(SafeReader&& other) noexcept;
  SafeReader(const SafeReader&) = delete;
  SafeReader& operator=(const SafeReader&) = delete;

  platform::io::ByteReader& Reader() { return reader_; }
  bool OwnsBytes() const { return owns_; }

 private:
  SafeReader() = default;

  std::vector<std::uint8_t> owned_;
  platform::io::ByteReader reader_;
  bool owns_ = false;
};

// The bytes of a written message that may cross threads: a view of the
// writer's bytes on the owner thread, or a private copy. Move only.
class SafeBytes {
 public:
  static SafeBytes Borrow(std::span<const std::uint8_t> bytes);
  static SafeBytes Copy(std::span<const std::uint8_t> bytes);

  SafeBytes(SafeBytes&& other) noexcept;
  SafeBytes& operator=(SafeBytes&& other) noexcept;
  SafeBytes(const SafeBytes&) = delete;
  SafeBytes& operator=(const SafeBytes&) = delete;

  std::span<const std::uint8_t> Data() const { return data_; }
  std::size_t Length() const { return data_.size(); }
  bool OwnsBytes() const { return owns_; }

 private:
  SafeBytes() = default;

  std::vector<std::uint8_t> owned_;
  std::span<const std::uint8_t> data_;
  bool owns_ = false;
};

}  // namespace multiplayer
