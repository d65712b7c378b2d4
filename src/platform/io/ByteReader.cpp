/*
 * Reads fixed-size numbers, length-prefixed strings and GUIDs from a borrowed buffer. Every read
 * goes through Take, which checks the bounds and advances the shared position. A composite read
 * that throws may already have consumed its prefix, so a caller wanting to retry must restore the
 * position itself.
 */
#include "platform/io/ByteReader.h"

#include <cstring>

#include "platform/io/Guid.h"

namespace platform::io {

const std::uint8_t* ByteReader::Take(std::size_t count) {
  // Since pos_ never exceeds the size, the subtraction cannot wrap, whereas pos_ + count could for
  // a huge count. Throwing here leaves the position unchanged.
  if (count > data_.size() - pos_) {
    throw ReadError("read of " + std::to_string(count) + " bytes at offset " + std::to_string(pos_) +
                    " beyond end of " + std::to_string(data_.size()) + "-byte message");
  }
  const std::uint8_t* p = data_.data() + pos_;
  pos_ += count;
  return p;
}

void ByteReader::SetPosition(std::size_t pos) {
  if (pos > data_.size()) throw ReadError("position beyond end of message");
  pos_ = pos;
}

std::uint8_t ByteReader::ReadU8() { return *Take(1); }
std::uint16_t ByteReader::ReadU16() {
  std::uint16_t v;
  // Copying avoids unaligned access. The bytes are taken in host order, which the little-endian
  // assertion in ByteWriter.cpp covers.
  std::memcpy(&v, Take(2), 2);
  return v;
}
std::uint32_t ByteReader::ReadU32() {
  std::uint32_t v;
  std::memcpy(&v, Take(4), 4);
  return v;
}
std::uint64_t ByteReader::ReadU64() {
  std::uint64_t v;
  std::memcpy(&v, Take(8), 8);
  return v;
}
float ByteReader::ReadF32() {
  float v;
  std::memcpy(&v, Take(4), 4);
  return v;
}
double ByteReader::ReadF64() {
  double v;
  std::memcpy(&v, Take(8), 8);
  return v;
}

// The span points into the reader's source, so it is valid only as long as that buffer is.
std::span<const std::uint8_t> ByteReader::ReadBytes(std::size_t count) {
  const std::uint8_t* p = Take(count);
  return {p, count};
}

std::string ByteReader::ReadString(std::size_t maxBytes) {
  const std::uint16_t counted = ReadU16();
  if (counted == 0) return {};
  // The prefix is the byte count plus one: 5 announces 4 bytes, and both 0 and 1 give an empty
  // string.
  const std::size_t size = counted - 1u;
  if (size > maxBytes) throw ReadError("string of " + std::to_string(size) + " bytes exceeds limit");
  const std::uint8_t* p = Take(size);
  std::string_view text(reinterpret_cast<const char*>(p), size);
  if (!IsValidUtf8(text)) throw ReadError("string is not valid UTF-8");
  return std::string(text);
}

Guid ByteReader::ReadGuid() {
  const std::uint16_t len = ReadU16();
  if (len != 16) throw ReadError("GUID length prefix is " + std::to_string(len) + ", expected 16");
  return Guid::FromWireBytes(Take(16));
}

bool IsValidUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Checked before the continuation bytes are read, so a truncated sequence never reads past the
    // end.
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC goes from 0x2 through 0x82 to 0x20AC.
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Refuses values that fit a shorter form, such as C0 80, which decodes to 0.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;
    // Lead bytes F5 to F7 pass the mask above and are stopped here, as is F4 90 80 80, which gives
    // 0x110000.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace platform::io
