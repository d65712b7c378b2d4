#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "platform/crypto/Bytes.h"

namespace platform::crypto {

// Smallest RSA modulus accepted from a key set; weaker keys are refused.
inline constexpr std::size_t kMinRsaModulusBits = 2048;
inline constexpr std::size_t kMaxRsaModulusBits = 16384;

// An RSA public key for RS256 (RSASSA-PKCS1-v1_5 with SHA-256).
class RsaPublicKey {
 public:
  // From a JWK's "n" and "e" (base64url, big-endian). std::nullopt when they
  // do not decode or the modulus is outside the accepted sizes.
  static std::optional<RsaPublicKey> FromJwk(std::string_view nBase64Url,
                                             std::string_view eBase64Url);
  // From big-endian modulus and exponent bytes.
  static std::optional<RsaPublicKey> FromComponents(ByteSpan modulus, ByteSpan exponent);

  ~RsaPublicKey();
  RsaPublicKey(RsaPublicKey&&) noexcept;
  RsaPublicKey& operator=(RsaPublicKey&&) noexcept;

  // True when `signature` is a valid RS256 signature of `data`.
  bool VerifyRs256(ByteSpan data, ByteSpan signature) const;

 private:
  struct Impl;
  explicit RsaPublicKey(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::crypto
