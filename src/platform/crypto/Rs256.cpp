/*
 * Builds RSA public keys from raw or base64url numbers and checks RS256 signatures with them. Key
 * text is decoded to bytes, the bytes become big numbers, and these pass size and parity checks
 * before OpenSSL assembles a key. Malformed input and OpenSSL failures give an empty optional or
 * false, not an exception raised here. Each OpenSSL object has an owning wrapper, so early returns
 * release what was already created.
 */
#include "platform/crypto/Rs256.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <climits>

#include "platform/crypto/Base64.h"

namespace platform::crypto {
namespace {

// The free function is a template argument, so the deleter has no state and each alias is bound to
// its matching OpenSSL release call.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using BldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;

// Largest public exponent accepted (RSA keys use 65537; anything longer is
// not a key a token authority would publish).
constexpr std::size_t kMaxExponentBytes = 8;

BnPtr ToBn(ByteSpan bytes) {
  // The bytes are read as an unsigned big-endian number: 01 00 01 becomes 65537.
  return BnPtr(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

}  // namespace

struct RsaPublicKey::Impl {
  EVP_PKEY* key = nullptr;
  ~Impl() { EVP_PKEY_free(key); }
};

RsaPublicKey::RsaPublicKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RsaPublicKey::~RsaPublicKey() = default;
RsaPublicKey::RsaPublicKey(RsaPublicKey&&) noexcept = default;
RsaPublicKey& RsaPublicKey::operator=(RsaPublicKey&&) noexcept = default;

std::optional<RsaPublicKey> RsaPublicKey::FromJwk(std::string_view nBase64Url,
                                                  std::string_view eBase64Url) {
  const auto n = Base64UrlDecode(nBase64Url);
  const auto e = Base64UrlDecode(eBase64Url);
  if (!n || !e) return std::nullopt;
  return FromComponents(*n, *e);
}

std::optional<RsaPublicKey> RsaPublicKey::FromComponents(ByteSpan modulus, ByteSpan exponent) {
  // Lengths are bounded before any big number is built. The modulus may take 16384 / 8 + 1 = 2049
  // bytes, which leaves room for one leading zero byte; the exact bit count is checked below.
  if (modulus.empty() || exponent.empty() || exponent.size() > kMaxExponentBytes ||
      modulus.size() > kMaxRsaModulusBits / 8 + 1) {
    return std::nullopt;
  }
  BnPtr n = ToBn(modulus);
  BnPtr e = ToBn(exponent);
  if (!n || !e) return std::nullopt;
  // Leading zero bits do not count, so padding cannot make a short modulus reach the minimum.
  const int bits = BN_num_bits(n.get());
  if (bits < static_cast<int>(kMinRsaModulusBits) || bits > static_cast<int>(kMaxRsaModulusBits)) {
    return std::nullopt;
  }
  // An RSA public exponent has to be odd, and with 1 the public operation would leave its input
  // unchanged.
  if (!BN_is_odd(e.get()) || BN_is_one(e.get())) return std::nullopt;
  BldPtr bld(OSSL_PARAM_BLD_new());
  // The builder keeps references to these numbers, so n and e must stay alive until the parameters
  // have been produced.
  if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
    return std::nullopt;
  }
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return std::nullopt;
  auto impl = std::make_unique<Impl>();
  if (EVP_PKEY_fromdata(ctx.get(), &impl->key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1 ||
      impl->key == nullptr) {
    return std::nullopt;
  }
  return RsaPublicKey(std::move(impl));
}

bool RsaPublicKey::VerifyRs256(ByteSpan data, ByteSpan signature) const {
  if (!impl_ || impl_->key == nullptr || signature.empty()) return false;
  // An RS256 signature is as long as the modulus, for example 256 bytes for a 2048-bit key; other
  // lengths are rejected before hashing.
  if (static_cast<int>(signature.size()) != EVP_PKEY_get_size(impl_->key)) return false;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) return false;
  EVP_PKEY_CTX* pctx = nullptr;
  if (EVP_DigestVerifyInit_ex(ctx.get(), &pctx, "SHA256", nullptr, nullptr, impl_->key, nullptr) !=
      1) {
    return false;
  }
  // pctx belongs to the digest context and is not freed separately.
  if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.data(),
                          data.size()) == 1;
}

}  // namespace platform::crypto
