/*
 * Both public encoders share one helper and differ only in the digit table they hand it.
 */
#include "platform/crypto/Bytes.h"

namespace platform::crypto {
namespace {
std::string Hex(ByteSpan bytes, const char* digits) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // High nibble first, so 0x3A gives "3a".
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0F]);
  }
  return out;
}
}  // namespace

std::string ToHex(ByteSpan bytes) { return Hex(bytes, "0123456789abcdef"); }
std::string ToHexUpper(ByteSpan bytes) { return Hex(bytes, "0123456789ABCDEF"); }

}  // namespace platform::crypto
