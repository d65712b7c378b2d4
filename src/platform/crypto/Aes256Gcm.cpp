#include "platform/crypto/Aes256Gcm.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <stdexcept>

#include "platform/crypto/Random.h"

namespace platform::crypto {
namespace {

bool FitsInt(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX); }

// A cipher context that stays keyed between calls on one thread. Fetching the
// cipher and expanding the key cost more than sealing a cookie does, so both
// happen only when the key changes; each use starts again from its own nonce.
// One instance per thread and direction: a context is never shared.
class KeyedContext {
 public:
  explicit KeyedContext(int encrypt) : encrypt_(encrypt) {}
  KeyedContext(const KeyedContext&) = delete;
  KeyedContext& operator=(const KeyedContext&) = delete;
  ~KeyedContext() { Drop(); }

  // Ready for associated data under `key` and `nonce`, or nullptr.
  EVP_CIPHER_CTX* Begin(const AesKey& key, const std::uint8_t* nonce) {
    if (ctx_ == nullptr) {
      ctx_ = EVP_CIPHER_CTX_new();
      if (ctx_ == nullptr) return nullptr;
      if (EVP_CipherInit_ex(ctx_, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt_) != 1) {
        Drop();
        return nullptr;
      }
    }
    const bool sameKey = keyed_ && CRYPTO_memcmp(key_.data(), key.data(), key.size()) == 0;
    if (!sameKey) {
      keyed_ = false;
      OPENSSL_cleanse(key_.data(), key_.size());
    }
    if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, sameKey ? nullptr : key.data(), nonce,
                          encrypt_) != 1) {
      Drop();
      return nullptr;
    }
    if (!sameKey) {
      key_ = key;
      keyed_ = true;
    }
    return ctx_;
  }

  // After a step that failed for a reason other than a wrong tag: the next
  // use starts from a new context rather than trust this one's state.
  void Drop() {
    EVP_CIPHER_CTX_free(ctx_);  // wipes the key schedule
    ctx_ = nullptr;
    keyed_ = false;
    OPENSSL_cleanse(key_.data(), key_.size());
  }

 private:
  const int encrypt_;
  EVP_CIPHER_CTX* ctx_ = nullptr;
  AesKey key_{};
  bool keyed_ = false;
};

KeyedContext& SealContext() {
  thread_local KeyedContext context(1);
  return context;
}

KeyedContext& OpenContext() {
  thread_local KeyedContext context(0);
  return context;
}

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
  auto& context = SealContext();
  EVP_CIPHER_CTX* ctx = context.Begin(key, nonce12.data());
  int len = 0;
  bool ok = ctx != nullptr;
  if (ok && !associatedData.empty()) {
    ok = EVP_EncryptUpdate(ctx, nullptr, &len, associatedData.data(),
                           static_cast<int>(associatedData.size())) == 1;
  }
  std::uint8_t* cipher = out.data() + kGcmNonceSize;
  int written = 0;
  if (ok && !plaintext.empty()) {
    ok = EVP_EncryptUpdate(ctx, cipher, &len, plaintext.data(),
                           static_cast<int>(plaintext.size())) == 1;
    written = len;
  }
  if (ok) ok = EVP_EncryptFinal_ex(ctx, cipher + written, &len) == 1;
  if (ok) {
    ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize),
                             out.data() + kGcmNonceSize + plaintext.size()) == 1;
  }
  if (!ok) {
    context.Drop();
    throw std::runtime_error("AES-GCM encryption failed");
  }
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
  const ByteSpan cipher =
      sealed.subspan(kGcmNonceSize, sealed.size() - kGcmNonceSize - kGcmTagSize);
  std::array<std::uint8_t, kGcmTagSize> tag{};
  std::copy(sealed.end() - kGcmTagSize, sealed.end(), tag.begin());
  auto& context = OpenContext();
  EVP_CIPHER_CTX* ctx = context.Begin(key, sealed.data());
  if (ctx == nullptr) return std::nullopt;
  Bytes plain(cipher.size());
  int len = 0;
  bool ok = true;
  if (!associatedData.empty()) {
    ok = EVP_DecryptUpdate(ctx, nullptr, &len, associatedData.data(),
                           static_cast<int>(associatedData.size())) == 1;
  }
  int written = 0;
  if (ok && !cipher.empty()) {
    ok = EVP_DecryptUpdate(ctx, plain.data(), &len, cipher.data(),
                           static_cast<int>(cipher.size())) == 1;
    written = len;
  }
  if (ok) {
    ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize),
                             tag.data()) == 1;
  }
  if (!ok) {
    context.Drop();
    return std::nullopt;
  }
  // A wrong tag is the usual refusal; the context is fine for the next nonce.
  std::uint8_t finalBlock[16];
  if (EVP_DecryptFinal_ex(ctx, plain.empty() ? finalBlock : plain.data() + written, &len) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::nullopt;
  }
  return plain;
}

}  // namespace platform::crypto
