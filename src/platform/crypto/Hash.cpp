/*
 * Computes SHA-256, MD5 and HMAC-SHA256 through OpenSSL, either in one call or incrementally. The
 * one-shot functions return fixed-size arrays, while the incremental hasher keeps an OpenSSL
 * context behind a pointer and returns a byte vector. A hasher takes any number of updates, then
 * one finish. OpenSSL failures surface as runtime errors, and misuse of the order as logic errors.
 */
#include "platform/crypto/Hash.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>

namespace platform::crypto {
namespace {

const EVP_MD* Md(HashAlgorithm algorithm) {
  return algorithm == HashAlgorithm::Sha256 ? EVP_sha256() : EVP_md5();
}

template <std::size_t N>
std::array<std::uint8_t, N> Digest(const EVP_MD* md, ByteSpan data) {
  std::array<std::uint8_t, N> out{};
  unsigned int size = 0;
  // The reported length must equal N, so an algorithm paired with the wrong array size throws
  // instead of returning a partly filled result.
  if (EVP_Digest(data.data(), data.size(), out.data(), &size, md, nullptr) != 1 || size != N) {
    throw std::runtime_error("digest failed");
  }
  return out;
}

}  // namespace

Sha256Digest Sha256(ByteSpan data) { return Digest<kSha256Size>(EVP_sha256(), data); }
std::string Sha256Hex(ByteSpan data) { return ToHex(Sha256(data)); }
Md5Digest Md5(ByteSpan data) { return Digest<kMd5Size>(EVP_md5(), data); }
std::string Md5Hex(ByteSpan data) { return ToHex(Md5(data)); }

Sha256Digest HmacSha256(ByteSpan key, ByteSpan data) {
  Sha256Digest out{};
  unsigned int size = 0;
  static const std::uint8_t kEmpty = 0;
  // An empty span may hold a null pointer, which OpenSSL can take to mean that no key was given; a
  // valid address with length 0 avoids that.
  const void* k = key.empty() ? &kEmpty : key.data();
  if (HMAC(EVP_sha256(), k, static_cast<int>(key.size()), data.data(), data.size(), out.data(),
           &size) == nullptr ||
      size != kSha256Size) {
    throw std::runtime_error("HMAC-SHA256 failed");
  }
  return out;
}

struct Hasher::Impl {
  EVP_MD_CTX* ctx = nullptr;
  bool finished = false;
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Hasher::Hasher(HashAlgorithm algorithm) : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  if (impl_->ctx == nullptr || EVP_DigestInit_ex(impl_->ctx, Md(algorithm), nullptr) != 1) {
    // The impl is already owned here, so throwing still frees the context.
    throw std::runtime_error("digest init failed");
  }
}

// Defaulted here because destroying the impl needs its complete type.
Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

void Hasher::Update(ByteSpan data) {
  if (impl_->finished) throw std::logic_error("Hasher updated after Finish");
  if (EVP_DigestUpdate(impl_->ctx, data.data(), data.size()) != 1) {
    throw std::runtime_error("digest update failed");
  }
}

Bytes Hasher::Finish() {
  if (impl_->finished) throw std::logic_error("Hasher finished twice");
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(impl_->ctx, out.data(), &size) != 1) {
    throw std::runtime_error("digest final failed");
  }
  impl_->finished = true;
  // The buffer starts at OpenSSL's maximum digest size and shrinks to the real one, 32 bytes for
  // SHA-256 or 16 for MD5.
  out.resize(size);
  return out;
}

}  // namespace platform::crypto
