#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/crypto/Bytes.h"

namespace platform::crypto {

inline constexpr std::size_t kSha256Size = 32;
inline constexpr std::size_t kMd5Size = 16;

using Sha256Digest = std::array<std::uint8_t, kSha256Size>;
using Md5Digest = std::array<std::uint8_t, kMd5Size>;

Sha256Digest Sha256(ByteSpan data);
std::string Sha256Hex(ByteSpan data);
Md5Digest Md5(ByteSpan data);
std::string Md5Hex(ByteSpan data);
Sha256Digest HmacSha256(ByteSpan key, ByteSpan data);

enum class HashAlgorithm { Sha256, Md5 };

// Incremental digest, for files read in chunks.
class Hasher {
 public:
  explicit Hasher(HashAlgorithm algorithm);
  ~Hasher();
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;

  void Update(ByteSpan data);
  // Ends the digest; the hasher can not be updated afterwards.
  Bytes Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::crypto
