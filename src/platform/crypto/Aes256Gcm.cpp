#include "platform/crypto/Aes256Gcm.h"

#include <openssl/evp.h>

#include <climits>
#include <memory>
#include <stdexcept>

#include "platform/crypto/Random.h"

namespace platform::crypto {
namespace {

struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

Ctx NewCtx() {
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw std::runtime_error("cipher context allocation failed");
  return ctx;
}

bool FitsInt(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX); }

}  // namespace

AesKey NewAesKey() {
  AesKey key{};
  FillRandom(key);
  return key;
}

Bytes AesGcmSealWithNonce(const AesKey& key, ByteSpan nonce12, ByteSpan plaintext,
                          ByteSpan associatedData) {
  if (nonce12.size() != kGcmNonceSize)
    throw std::invalid_argument("AES-GCM nonce must be 12 bytes");
  if (!FitsInt(plaintext.size()) || !FitsInt(associatedData.size())) {
    throw std::invalid_argument("AES-GCM input too large");
  }
  Bytes out(kGcmNonceSize + plaintext.size() + kGcmTagSize);
  std::copy(nonce12.begin(), nonce12.end(), out.begin());
  auto ctx = NewCtx();
  int len = 0;
  bool ok =
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce12.data()) == 1;
  if (ok && !associatedData.empty()) {
    ok = EVP_EncryptUpdate(ctx.get(), nullptr, &len, associatedData.data(),
                           static_cast<int>(associatedData.size())) == 1;
  }
  std::uint8_t* cipher = out.data() + kGcmNonceSize;
  int written = 0;
  if (ok && !plaintext.empty()) {
    ok = EVP_EncryptUpdate(ctx.get(), cipher, &len, plaintext.data(),
                           static_cast<int>(plaintext.size())) == 1;
    written = len;
  }
  if (ok) ok = EVP_EncryptFinal_ex(ctx.get(), cipher + written, &len) == 1;
  if (ok) {
    ok = EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize),
                             out.data() + kGcmNonceSize + plaintext.size()) == 1;
  }
  if (!ok) throw std::runtime_error("AES-GCM encryption failed");
  return out;
}

Bytes AesGcmSeal(const AesKey& key, ByteSpan plaintext, ByteSpan associatedData) {
  std::array<std::uint8_t, kGcmNonceSize> nonce{};
  FillRandom(nonce);
  return AesGcmSealWithNonce(key, nonce, plaintext, associatedData);
}

std::optional<Bytes> AesGcmOpen(const AesKey& key, ByteSpan sealed, ByteSpan associatedData) {
  if (sealed.size() < kGcmNonceSize + kGcmTagSize) return std::nullopt;
  if (!FitsInt(sealed.size()) || !FitsInt(associatedData.size())) return std::nullopt;
  const ByteSpan nonce = sealed.first(kGcmNonceSize);
  const ByteSpan cipher =
      sealed.subspan(kGcmNonceSize, sealed.size() - kGcmNonceSize - kGcmTagSize);
  Bytes tag(sealed.end() - kGcmTagSize, sealed.end());
  Bytes plain(cipher.size());
  auto ctx = NewCtx();
  int len = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1) {
    return std::nullopt;
  }
  if (!associatedData.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, associatedData.data(),
                                                   static_cast<int>(associatedData.size())) != 1) {
    return std::nullopt;
  }
  int written = 0;
  if (!cipher.empty()) {
    if (EVP_DecryptUpdate(ctx.get(), plain.data(), &len, cipher.data(),
                          static_cast<int>(cipher.size())) != 1) {
      return std::nullopt;
    }
    written = len;
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize),
                          tag.data()) != 1) {
    return std::nullopt;
  }
  std::uint8_t finalBlock[16];
  if (EVP_DecryptFinal_ex(ctx.get(), plain.empty() ? finalBlock : plain.data() + written, &len) !=
      1) {
    return std::nullopt;
  }
  return plain;
}

}  // namespace platform::crypto
