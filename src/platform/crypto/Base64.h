#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/crypto/Bytes.h"

namespace platform::crypto {

// Standard alphabet with "=" padding.
std::string Base64Encode(ByteSpan data);
// Strict: only the standard alphabet, correct padding, no blanks, no
// non-zero trailing bits. std::nullopt on anything else.
std::optional<Bytes> Base64Decode(std::string_view text);

// URL-safe alphabet ("-", "_"), no padding.
std::string Base64UrlEncode(ByteSpan data);
// URL-safe alphabet; padding is optional but must be right when present.
std::optional<Bytes> Base64UrlDecode(std::string_view text);

}  // namespace platform::crypto
