/*
 * Shared byte types and hex helpers; the spans only borrow their storage.
 */
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

// The view points into the text, which must outlive it.
inline ByteSpan AsBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Lower-case hexadecimal.
std::string ToHex(ByteSpan bytes);
std::string ToHexUpper(ByteSpan bytes);

}  // namespace platform::crypto
