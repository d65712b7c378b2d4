#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "platform/crypto/Bytes.h"

namespace platform::crypto {

inline constexpr std::size_t kAesKeySize = 32;
inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;

using AesKey = std::array<std::uint8_t, kAesKeySize>;

// A fresh random key.
AesKey NewAesKey();

// nonce (12 random bytes) || ciphertext || tag (16 bytes).
Bytes AesGcmSeal(const AesKey& key, ByteSpan plaintext, ByteSpan associatedData = {});
// The plaintext, or std::nullopt when the input is short or anything (nonce,
// ciphertext, tag, associated data, key) does not match.
std::optional<Bytes> AesGcmOpen(const AesKey& key, ByteSpan sealed, ByteSpan associatedData = {});

// With an explicit nonce, for known-answer tests; callers use AesGcmSeal.
Bytes AesGcmSealWithNonce(const AesKey& key, ByteSpan nonce12, ByteSpan plaintext,
                          ByteSpan associatedData);

}  // namespace platform::crypto
